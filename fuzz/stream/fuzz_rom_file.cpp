// The tool definition file reader on a file holding the input: the image, its PVWR chunks and its part
// number.
#include <stream/RomImage.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace
{

// One in-memory file for the whole run, rewritten for each input and opened by its /proc path, as a
// file-system path is opened.
struct InputFile
{
    InputFile() : fd(::memfd_create("fuzz_rom_file", 0)), path("/proc/self/fd/" + std::to_string(fd)) {}
    int fd;
    std::string path;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zentarik;
    static const InputFile file;
    if (file.fd < 0 || ::ftruncate(file.fd, 0) != 0 ||
        ::pwrite(file.fd, data, size, 0) != static_cast<ssize_t>(size))
    {
        __builtin_trap(); // memfd_create works on every kernel this runs on
    }
    const std::string& path = file.path;
    const std::optional<RomImage> image = loadRomImage(path);
    if (!image)
    {
        return 0;
    }
    for (std::size_t i = 0; i < kRomImageSize; ++i)
    {
        const std::uint8_t expected = i < size ? data[i] : 0;
        if ((*image)[i] != expected)
        {
            __builtin_trap(); // the first 1024 bytes, zero-padded
        }
    }
    for (std::size_t address = 0; address < kRomImageSize; address += kRomChunkSize)
    {
        if (romChunkHex(*image, address).size() != 2 * kRomChunkSize)
        {
            __builtin_trap();
        }
    }
    try
    {
        if (const std::optional<std::int32_t> number = romPartNumber(*image); number && *number < 0)
        {
            __builtin_trap();
        }
    }
    catch (const std::out_of_range&)
    {
        // A part number beyond 32 bits, as documented.
    }
    return 0;
}
