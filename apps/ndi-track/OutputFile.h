#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace nditrack
{

// Where the poses go: standard output or a file, written with write(2) through a stream buffer that
// keeps the reason of the first failed write, so that a full disk and a closed pipe can be told apart.
class OutputFile
{
public:
    // Standard output (not closed at the end).
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens (or creates) a file for writing without emptying it: an existing file is emptied by the
    // first bytes written, so a run that fails before it leaves the file as it was. False with the
    // reason (strerror) in `error`.
    bool open(const std::string& path, std::string& error);

    std::ostream& stream() { return m_stream; }
    // errno of the first failed write (or of the close), 0 while all went well.
    int error() const;
    // The reader went away (EPIPE): the run ends quietly.
    bool readerGone() const;
    // Flushes and, for a file, closes it; false when that failed (error() tells why).
    bool close();

private:
    class Buffer : public std::streambuf
    {
    public:
        Buffer();
        int fd = 1;
        int error = 0;
        bool truncatePending = false; // a regular file not yet emptied
        bool flushAll();

    protected:
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        std::vector<char> m_data;
    };

    Buffer m_buffer;
    std::ostream m_stream;
    bool m_ownsFd = false;
};

} // namespace nditrack
