// What clients send to the runner's OpenIGTLink server, message after message as the server frames
// them: the header reader, the body CRC check and the STT_TDATA resolution reader.
#include <IgtlMessages.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace nditrack;
    std::size_t at = 0;
    while (size - at >= kIgtlHeaderBytes)
    {
        const IgtlRequestHeader header = parseIgtlHeader(data + at);
        if (header.check != IgtlRequestHeader::Check::Ok)
        {
            return 0; // the server closes the connection
        }
        if (header.type.size() > 12 || header.deviceName.size() > kIgtlNameBytes)
        {
            __builtin_trap(); // the header's name fields are 12 and 20 bytes
        }
        if (header.bodySize > size - at - kIgtlHeaderBytes)
        {
            return 0; // the rest has not arrived
        }
        const auto body = static_cast<std::size_t>(header.bodySize);
        const std::vector<std::uint8_t> message(data + at, data + at + kIgtlHeaderBytes + body);
        if (igtlBodyCrcMatches(header, message.data() + kIgtlHeaderBytes) && header.type == "STT_TDATA" &&
            igtlRequestedResolution(header, message) < 0)
        {
            __builtin_trap();
        }
        at += kIgtlHeaderBytes + body;
    }
    return 0;
}
