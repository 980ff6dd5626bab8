/*
 * Reads tool definition files into a fixed, zero-padded image and takes from it the hex chunks and
 * the part number. Paths take one of two routes: Qt resources go through QFile, others through
 * openToolFile(), which yields a descriptor the caller must close. Failures come back as empty
 * values or a size of 0; only a part number too large for its type throws.
 */
#include "stream/RomImage.h"

#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A tool file opened without ever waiting: a FIFO without a writer or a device would block a plain
// open or read, so anything but a regular file is refused (problem says why). -1 when refused.
int openToolFile(const std::string& path, std::string& problem, std::uintmax_t& size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        problem = "the file cannot be read";
        return -1;
    }
    struct stat info
    {
    };
    // Checking the open descriptor instead of the path means the file tested is the very one read
    // later.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        problem = S_ISDIR(info.st_mode) ? "it is a folder, not a file" : "it is not a regular file";
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size as it was at opening; loadRomImage() ignores it and reads until the image is full
    // or the file ends.
    size = static_cast<std::uintmax_t>(info.st_size);
    return fd;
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
        // A 1500-byte resource is cut to 1024 bytes; one of 300 bytes leaves the remaining 724 at
        // the zeros set above.
        const auto size = std::min<std::size_t>(static_cast<std::size_t>(data.size()), kRomImageSize);
        std::memcpy(image.data(), data.constData(), size);
        return image;
    }
    std::string problem;
    std::uintmax_t size = 0;
    const int fd = openToolFile(path, problem, size);
    if (fd < 0)
    {
        return std::nullopt;
    }
    std::size_t done = 0;
    while (done < image.size())
    {
        // One read may deliver fewer bytes than asked, so each continues behind the last; an
        // interrupted one is repeated.
        const ssize_t n = ::read(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            ::close(fd);
            return std::nullopt;
        }
        // End of file before the image is full: the rest stays zero.
        if (n == 0)
        {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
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
        std::string problem;
        const int fd = openToolFile(path, problem, size);
        if (fd < 0)
        {
            return problem;
        }
        ::close(fd);
    }
    if (size == 0)
    {
        return "the file is empty";
    }
    return std::nullopt;
}

std::uintmax_t romFileSize(const std::string& path)
{
    if (isResourcePath(path))
    {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? static_cast<std::uintmax_t>(file.size()) : 0;
    }
    std::string problem;
    std::uintmax_t size = 0;
    const int fd = openToolFile(path, problem, size);
    if (fd < 0)
    {
        return 0;
    }
    ::close(fd);
    return size;
}

std::string romChunkHex(const RomImage& image, std::size_t address)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(2 * kRomChunkSize);
    // The second condition keeps an address near the end inside the image; the text is then
    // shorter than 128 digits. A byte 0x3C becomes "3C".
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
    // Without a zero byte the text runs to the end of the image, 432 bytes at most.
    const auto end = std::find(begin, image.end(), std::uint8_t{0});
    if (begin == end || !std::all_of(begin, end, [](std::uint8_t c) { return c >= '0' && c <= '9'; }))
    {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (auto it = begin; it != end; ++it)
    {
        value = value * 10 + (*it - '0');
        // Tested after each digit, so the 64-bit value cannot overflow: it is at most 2147483647
        // before the next step. 2147483647 passes, 2147483648 throws; leading zeros do no harm.
        if (value > std::numeric_limits<std::int32_t>::max())
        {
            throw std::out_of_range("part number " + std::string(begin, end) +
                                    " of the tool definition does not fit a 32-bit integer");
        }
    }
    return static_cast<std::int32_t>(value);
}

} // namespace Zentarik
