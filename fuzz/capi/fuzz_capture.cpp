// The capture file reader, and a replay of what it accepts through a connection.
#include <ndi/Capture.h>
#include <ndi/Connection.h>
#include <ndi/ScriptedTransport.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<ndi::CaptureRecord> records;
    if (!ndi::parseCapture(std::string(reinterpret_cast<const char*>(data), size), records) ||
        records.size() > 1024)
    {
        return 0;
    }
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
