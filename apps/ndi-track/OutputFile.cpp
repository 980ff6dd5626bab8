#include "OutputFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nditrack
{

namespace
{

constexpr std::size_t kBufferSize = 64 * 1024;

} // namespace

OutputFile::Buffer::Buffer() : m_data(kBufferSize)
{
    setp(m_data.data(), m_data.data() + m_data.size());
}

bool OutputFile::Buffer::flushAll()
{
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    // An existing file is emptied only by the first bytes of a run that got that far.
    if (left > 0 && truncatePending && error == 0)
    {
        truncatePending = false;
        if (::ftruncate(fd, 0) != 0)
            error = errno;
    }
    // After a failure nothing more is written: the output is already incomplete.
    while (left > 0 && error == 0)
    {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            error = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    setp(m_data.data(), m_data.data() + m_data.size());
    return error == 0;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c)
{
    if (!flushAll())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputFile::Buffer::sync()
{
    return flushAll() ? 0 : -1;
}

OutputFile::OutputFile() : m_stream(&m_buffer) {}

OutputFile::~OutputFile()
{
    close();
}

bool OutputFile::open(const std::string& path, std::string& error)
{
    // Not truncated here: a run that fails before its first frame leaves an earlier file as it was.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        error = std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    // A regular file is emptied at the first write; a pipe or terminal has nothing to empty.
    m_buffer.truncatePending = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    m_buffer.fd = fd;
    m_ownsFd = true;
    return true;
}

int OutputFile::error() const
{
    return m_buffer.error;
}

bool OutputFile::readerGone() const
{
    return m_buffer.error == EPIPE;
}

bool OutputFile::close()
{
    m_buffer.flushAll();
    if (m_ownsFd)
    {
        if (::close(m_buffer.fd) != 0 && m_buffer.error == 0)
            m_buffer.error = errno;
        m_ownsFd = false;
        m_buffer.fd = -1;
    }
    return m_buffer.error == 0;
}

} // namespace nditrack
