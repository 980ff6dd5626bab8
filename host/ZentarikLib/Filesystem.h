#pragma once

#include <filesystem>
#include <string>

namespace Zentarik::Filesystem
{

/// A file or directory path as the host passes it around (workspace files, plugin modules, data files).
class Path
{
public:
    Path() = default;
    Path(std::string path);
    Path(const char* path);
    Path(std::filesystem::path path);

    /// The path as UTF-8 text, as given.
    std::string str() const;
    /// The path for the standard library.
    const std::filesystem::path& native() const { return m_path; }

    bool empty() const { return m_path.empty(); }
    /// Last component ("dir/file.xml" -> "file.xml").
    std::string fileName() const;
    /// Extension without the dot, lower case ("A.ROM" -> "rom"); empty if there is none.
    std::string extension() const;
    /// Directory part ("dir/file.xml" -> "dir").
    Path parent() const;
    /// This path with `child` appended as a further component.
    Path operator/(const std::string& child) const;
    bool exists() const;

    friend bool operator==(const Path& a, const Path& b) { return a.m_path == b.m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace Zentarik::Filesystem
