#pragma once
// Distinct tool definitions for the stream benchmarks, made from one sample under tests/data/roms.

#include <instruments/NDITrackingInstrumentInfo.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace ndibench
{

// Writes a copy of a sample tool definition with another part number (offset 592, 20 bytes) to the
// temp folder as <prefix><partNumber>.rom and returns its path, so that several distinct tools can
// be listed. Throws std::runtime_error when the sample is missing.
inline std::string romWithPartNumber(const std::string& partNumber, const std::string& prefix)
{
    const auto roms = std::filesystem::path(__FILE__).parent_path() / "../../tests/data/roms";
    std::ifstream in(roms / "tool_8700339.rom", std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 612)
        throw std::runtime_error("sample tool definition not found under " + roms.string());
    std::fill(image.begin() + 592, image.begin() + 612, '\0');
    std::copy(partNumber.begin(), partNumber.end(), image.begin() + 592);
    const auto path = std::filesystem::temp_directory_path() / (prefix + partNumber + ".rom");
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path.string();
}

inline constexpr unsigned kSampleTools = 4;

// Registers kSampleTools distinct tools made by romWithPartNumber and opens the stream. Throws
// std::runtime_error unless it opens with all of them.
template <class Stream> void openWithSampleTools(Stream& stream, const std::string& prefix)
{
    for (const char* part : {"8700339", "8700340", "8700449", "8700500"})
    {
        Zentarik::NDITrackingInstrumentInfo tool;
        tool.name = std::string(part) + ".rom";
        tool.path = romWithPartNumber(part, prefix);
        stream.registerTool(tool);
    }
    if (!stream.open() || stream.numInstruments(false) != static_cast<int>(kSampleTools))
        throw std::runtime_error("stream could not open with " + std::to_string(kSampleTools) + " tools");
}

// The lines the stream benchmarks run over: loopback TCP, or a pseudo-terminal paced at a line speed.
enum class Line
{
    Tcp,
    Pty115200,
    Pty921600,
};

inline const char* lineName(Line line)
{
    switch (line)
    {
    case Line::Tcp:
        return "TCP";
    case Line::Pty115200:
        return "pty 115200";
    case Line::Pty921600:
        return "pty 921600";
    }
    return "?";
}

} // namespace ndibench
