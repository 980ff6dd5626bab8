// What clients send to the runner's OpenIGTLink server, through the reader the server feeds: the same
// bytes cut in two anywhere give the same messages; every header read keeps within its name fields, and
// the STT_TDATA resolution reader stays within the message.
#include <IgtlMessages.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

using namespace nditrack;

// What the reader made of the bytes, fed in two pieces split at `cut`.
std::vector<std::string> readAt(const std::uint8_t* data, std::size_t size, std::size_t cut, bool& lost)
{
    std::vector<std::string> out;
    IgtlRequestReader reader;
    const IgtlRequestReader::Handler handler = [&](IgtlRequestReader::Outcome outcome,
                                                   const IgtlRequestHeader& header,
                                                   const std::vector<std::uint8_t>& message)
    {
        if (header.type.size() > 12 || header.deviceName.size() > kIgtlNameBytes)
            __builtin_trap(); // the header's name fields are 12 and 20 bytes
        std::string said = (outcome == IgtlRequestReader::Outcome::Request ? "R " : "I ") + header.type;
        if (outcome == IgtlRequestReader::Outcome::Request)
        {
            if (message.size() != kIgtlHeaderBytes + header.bodySize)
                __builtin_trap(); // a request is handed over whole
            if (header.type == "STT_TDATA")
                said += " " + std::to_string(igtlRequestedResolution(header, message));
        }
        out.push_back(said);
    };
    std::string why;
    lost = !reader.feed(data, cut, handler, why) || !reader.feed(data + cut, size - cut, handler, why);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    bool wholeLost = false;
    bool cutLost = false;
    const std::vector<std::string> whole = readAt(data, size, size, wholeLost);
    const std::vector<std::string> cut = readAt(data, size, data[0] % size, cutLost);
    if (whole != cut || wholeLost != cutLost)
        __builtin_trap();
    return 0;
}
