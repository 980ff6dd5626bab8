// The runner's option parser over an argument vector: the input's lines are the arguments. Parsed
// options lie in their documented ranges; a refusal gives a one-line reason.
#include <apps/ndi-track/Options.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace nditrack;
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i)
    {
        // A newline ends an argument even when nothing precedes it: "a\n\nb" gives "a", "" and
        // "b", so the parser meets empty arguments too.
        if (data[i] == '\n')
        {
            args.push_back(current);
            current.clear();
        }
        else
        {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    // The last line needs no newline to count, and input that ends in one adds no extra empty
    // argument.
    if (!current.empty())
    {
        args.push_back(current);
    }
    Options options;
    std::string error;
    if (!parseOptions(args, options, error))
    {
        if (error.empty() || error.find('\n') != std::string::npos)
        {
            __builtin_trap();
        }
        return 0;
    }
    // Options that were not given are skipped. The duration test is a negated "inside the range",
    // so a NaN, which fails both comparisons, traps as well.
    if ((options.ipPort && (*options.ipPort < 1 || *options.ipPort > 65535)) ||
        (options.rate && (*options.rate < 0 || *options.rate > 1000)) ||
        (options.range && (*options.range < 0 || *options.range > 1000)) ||
        (options.duration && !(*options.duration > 0.0 && *options.duration <= 1e9)))
    {
        __builtin_trap();
    }
    for (const RomOption& rom : options.roms)
    {
        // A ROM may come without a port, but not without a path.
        if (rom.path.empty() || (rom.port && (*rom.port < 0 || *rom.port > 99)))
        {
            __builtin_trap();
        }
    }
    return 0;
}
