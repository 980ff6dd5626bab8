// Arbitrary bytes into the simulator's command framer and protocol engine: never a crash, always
// exactly one reply per complete line.

#include <ndisim/Device.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    // The first byte picks the family, so that Aurora and Polaris paths are both reached.
    ndisim::DeviceConfig config;
    config.system = static_cast<ndisim::SystemKind>(data[0] % 4);
    ndisim::AuroraSensor sensor;
    config.sensors = {sensor};
    ndisim::Device device(config);
    ndisim::CommandFramer framer;
    std::uint32_t frame = 1;
    for (const ndisim::CommandLine& line : framer.feed(data + 1, size - 1))
    {
        const ndisim::DeviceReply reply =
            line.tooLong ? device.tooLong() : device.process(line.text, frame++);
        if (reply.bytes.empty())
        {
            std::abort();
        }
        if (reply.newBaud)
        {
            device.setBaud(*reply.newBaud);
        }
    }
    return 0;
}
