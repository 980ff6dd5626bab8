// The workspace reader, the legacy conversion after it, and the writer on what was read: a document
// that reads and writes back reads again as the same tree.
#include <ZentarikCore/Log.h>
#include <ZentarikCore/Properties.h>
#include <ZentarikCore/PropertiesXml.h>
#include <plugin/LegacyWorkspaceConversion.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace Zentarik;
    Log::g_globalLevel = Log::Error + 1; // the conversion warns about unreadable values
    const std::string xml(reinterpret_cast<const char*>(data), size);
    Properties tree;
    int polls = 0;
    if (!PropertiesXml::fromString(xml, tree, nullptr, [&] { return ++polls < 0; }))
    {
        return 0;
    }
    convertLegacyTrackingStreams(tree, "fuzz.xml");
    std::string written;
    if (!PropertiesXml::toString(tree, written))
    {
        return 0; // what XML cannot carry (say, a character reference to U+0001) is refused on writing
    }
    Properties again;
    PropertiesXml::Error error;
    if (!PropertiesXml::fromString(written, again, &error) || again != tree)
    {
        __builtin_trap();
    }
    return 0;
}
