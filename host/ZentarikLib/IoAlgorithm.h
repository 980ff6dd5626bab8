#pragma once

#include <ZentarikCore/Flags.h>
#include <ZentarikLib/Algorithm.h>
#include <ZentarikLib/Filesystem.h>

#include <string>
#include <vector>

namespace Zentarik
{

/// An algorithm that brings data into the host (from a file, a network source or a device) or writes it out.
class IoAlgorithm : public Algorithm
{
public:
    enum class IoMode
    {
        Input,
        Output,
    };

    /// Kinds of location an IO algorithm reads or writes.
    enum class LocationType : unsigned
    {
        File = 1,
        Network = 2,
        Device = 4,
    };

    IoAlgorithm();
    ~IoAlgorithm() override;

    /// The host's saved settings for IO algorithms: one sub-block per algorithm id, named by the id.
    /// Main thread only.
    static Properties& globalSettings();
    /// Configures the algorithm with the sub-block of `globalSettings` named by its factory id, if there is
    /// one; otherwise changes nothing.
    void configureFromGlobalSettings();

    /// Whether the algorithm reads (the base) or writes.
    virtual IoMode ioMode() const;
    /// File extensions handled, lower case without the dot; the base handles none.
    virtual std::vector<std::string> supportedFileExtensions() const;
    /// File name proposed when saving; the base proposes none (empty text).
    virtual std::string suggestedSaveFileName() const;
    /// Whether `path` can be read: the base accepts a file whose extension is one of
    /// `supportedFileExtensions` (case-insensitive).
    virtual bool canLoad(const Filesystem::Path& path) const;
    /// Kinds of location supported; the base supports files.
    virtual Flags<LocationType> supportedLocations() const;
    /// Where to read or write: a file path, an address or a device name.
    virtual void setLocation(const std::string& location);
    virtual std::string location() const;

private:
    std::string m_location;
};

ZENTARIK_DECLARE_FLAG_OPERATORS(IoAlgorithm::LocationType)

} // namespace Zentarik
