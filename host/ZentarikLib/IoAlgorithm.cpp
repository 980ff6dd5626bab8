/*
 * Supplies the defaults of an IO algorithm: it reads, supports file locations and accepts a path
 * by its extension. Saved settings live in one shared Properties object, from which an algorithm
 * picks the block named by its factory id.
 */
#include <ZentarikLib/IoAlgorithm.h>

#include <ZentarikCore/Properties.h>

#include <algorithm>
#include <cctype>

namespace Zentarik
{

IoAlgorithm::IoAlgorithm() = default;
IoAlgorithm::~IoAlgorithm() = default;

Properties& IoAlgorithm::globalSettings()
{
    static Properties settings("IoAlgorithmSettings");
    return settings;
}

void IoAlgorithm::configureFromGlobalSettings()
{
    // An algorithm without a factory id has no block to look up and keeps its present
    // configuration.
    const std::string& id = factoryInfo().id;
    if (id.empty())
        return;
    const Properties& settings = globalSettings();
    if (const Properties* mine = settings.subProperties(id))
        configure(mine);
}

IoAlgorithm::IoMode IoAlgorithm::ioMode() const
{
    return IoMode::Input;
}

std::vector<std::string> IoAlgorithm::supportedFileExtensions() const
{
    return {};
}

std::string IoAlgorithm::suggestedSaveFileName() const
{
    return {};
}

bool IoAlgorithm::canLoad(const Filesystem::Path& path) const
{
    // Already lower case and without the dot, so the candidates only need lowering: a listed "ROM"
    // matches "a.rom", but a listed ".rom" never matches. The file itself is not opened or checked
    // for existence.
    const std::string extension = path.extension();
    if (extension.empty())
        return false;
    const std::vector<std::string> supported = supportedFileExtensions();
    return std::any_of(supported.begin(), supported.end(),
                       [&](std::string candidate)
                       {
                           // The candidate is taken by value, so lowering it leaves the list
                           // untouched. The unsigned char parameter matters because tolower is
                           // undefined for negative values.
                           std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                                          [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                           return candidate == extension;
                       });
}

Flags<IoAlgorithm::LocationType> IoAlgorithm::supportedLocations() const
{
    return LocationType::File;
}

void IoAlgorithm::setLocation(const std::string& location)
{
    m_location = location;
}

std::string IoAlgorithm::location() const
{
    return m_location;
}

} // namespace Zentarik
