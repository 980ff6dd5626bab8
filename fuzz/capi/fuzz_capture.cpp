// The capture file reader (the file as a replay reads it, record by record), the text parser beside
// it (both must take the same records), and a replay of what they accept through a connection.
#include <ndi/Capture.h>
#include <ndi/Connection.h>
#include <ndi/ScriptedTransport.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// One in-memory file for every input, read through its path.
struct InputFile
{
    int fd = ::memfd_create("fuzz-capture", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    bool hold(const std::uint8_t* data, std::size_t size) const
    {
        return fd >= 0 && ::ftruncate(fd, 0) == 0 &&
               (size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    }
};

bool sameRecords(const std::vector<ndi::CaptureRecord>& a, const std::vector<ndi::CaptureRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].tag != b[i].tag || a[i].bytes != b[i].bytes || a[i].seconds != b[i].seconds)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const InputFile file;
    if (!file.hold(data, size))
        return 0;
    std::vector<ndi::CaptureRecord> records;
    const bool read = ndi::readCapture(file.path, records);
    std::vector<ndi::CaptureRecord> parsed;
    const bool parsedOk = ndi::parseCapture(std::string(reinterpret_cast<const char*>(data), size), parsed);
    if (read != parsedOk || (read && !sameRecords(records, parsed)))
        __builtin_trap(); // the file and its text read differently
    if (!read || records.size() > 1024)
        return 0;
    ndi::Connection* c = ndi::openTransport(ndi::ScriptedTransport::fromCapture(records));
    ndi::setReceiveTimeout(c, 5);
    for (const ndi::CaptureRecord& r : records)
    {
        if (r.tag == 'W' && r.bytes.size() > 1)
        {
            const std::string text = r.bytes.substr(0, r.bytes.size() - 1);
            ndi::command(c, "%s", text.c_str());
        }
    }
    ndi::close(c);
    return 0;
}
