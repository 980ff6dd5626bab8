#include "stream/RomImage.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace Zentarik
{

namespace
{

bool isResourcePath(const std::string& path)
{
    return path.size() >= 3 && path.compare(0, 2, ":/") == 0;
}

} // namespace

std::optional<RomImage> loadRomImage(const std::string& path)
{
    RomImage image{};
    if (isResourcePath(path))
    {
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly))
        {
            return std::nullopt;
        }
        const QByteArray data = file.readAll();
        const auto size = std::min<std::size_t>(static_cast<std::size_t>(data.size()), kRomImageSize);
        std::memcpy(image.data(), data.constData(), size);
        return image;
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error))
    {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
    {
        return std::nullopt;
    }
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (file.bad())
    {
        return std::nullopt;
    }
    return image;
}

std::optional<std::string> romFileProblem(const std::string& path)
{
    std::uintmax_t size = 0;
    if (isResourcePath(path))
    {
        QFile file(QString::fromStdString(path));
        if (!file.open(QIODevice::ReadOnly))
        {
            return "the file cannot be read";
        }
        size = static_cast<std::uintmax_t>(file.size());
    }
    else
    {
        std::error_code error;
        if (std::filesystem::is_directory(path, error))
        {
            return "it is a folder, not a file";
        }
        size = std::filesystem::file_size(path, error);
        if (error || !std::ifstream(path, std::ios::binary))
        {
            return "the file cannot be read";
        }
    }
    if (size == 0)
    {
        return "the file is empty";
    }
    if (size > kRomImageSize)
    {
        return "the file holds " + std::to_string(size) + " bytes, more than the " +
               std::to_string(kRomImageSize) + " of a tool definition";
    }
    return std::nullopt;
}

std::string romChunkHex(const RomImage& image, std::size_t address)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * kRomChunkSize);
    for (std::size_t i = address; i < address + kRomChunkSize && i < image.size(); ++i)
    {
        hex.push_back(digits[image[i] >> 4]);
        hex.push_back(digits[image[i] & 0x0F]);
    }
    return hex;
}

std::optional<std::int32_t> romPartNumber(const RomImage& image)
{
    const auto begin = image.begin() + kRomPartNumberOffset;
    const auto end = std::find(begin, image.end(), std::uint8_t{0});
    if (begin == end || !std::all_of(begin, end, [](std::uint8_t c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (auto it = begin; it != end; ++it)
    {
        value = value * 10 + (*it - '0');
        if (value > std::numeric_limits<std::int32_t>::max())
        {
            throw std::out_of_range("part number " + std::string(begin, end) +
                                    " of the tool definition does not fit a 32-bit integer");
        }
    }
    return static_cast<std::int32_t>(value);
}

} // namespace Zentarik
