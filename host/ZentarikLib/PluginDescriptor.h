#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zentarik
{

/// A version "major.minor.patch" of decimal numbers.
struct Version
{
    int major = 0;
    int minor = 0;
    int patch = 0;

    /// Parses exactly three dot-separated decimal numbers; anything else gives none.
    static std::optional<Version> parse(std::string_view text);
    std::string str() const;
    friend bool operator==(const Version&, const Version&) = default;
};

/// Version of the host libraries this build provides.
Version hostVersion();

/// The fields of a plugin module's descriptor string
/// "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__|hostversion=X.Y.Z|buildflags=NAME:VALUE,...|pluginversion=...".
struct PluginDescriptor
{
    static constexpr std::string_view magic = "__ZENTARIK_PLUGIN_V2_MAGIC_STRING__";
    /// Longest descriptor read from a module; a longer text counts as unterminated.
    static constexpr std::size_t maxLength = 4096;

    Version hostVersion;
    /// Build flags in their order, as (name, value) pairs; recorded, not compared.
    std::vector<std::pair<std::string, std::string>> buildFlags;
    /// The plugin's own version; may be empty.
    std::string pluginVersion;

    /// Parses a descriptor. Fields after the magic are "key=value", each key at most once; "hostversion" is
    /// required, "buildflags" and "pluginversion" optional, unknown keys are ignored. On failure returns
    /// none and, if `error` is given, writes why.
    static std::optional<PluginDescriptor> parse(std::string_view text, std::string* error = nullptr);
};

/// Whether a module built against `pluginHost` runs on a host of version `host`: major and minor must be
/// equal (the plugin ABI only changes with them); the patch level may differ either way.
bool isHostVersionCompatible(const Version& pluginHost, const Version& host);

} // namespace Zentarik
