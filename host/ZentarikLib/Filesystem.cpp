/*
 * Wraps std::filesystem::path for the host, with null-tolerant construction, a normalized
 * extension and an existence test that does not throw on filesystem errors.
 */
#include <ZentarikLib/Filesystem.h>

#include <algorithm>
#include <cctype>
#include <system_error>

namespace Zentarik::Filesystem
{

Path::Path(std::string path) : m_path(std::move(path)) {}

// Null becomes the empty path, since a std::string must not be built from a null pointer.
Path::Path(const char* path) : m_path(path ? path : "") {}

Path::Path(std::filesystem::path path) : m_path(std::move(path)) {}

std::string Path::str() const
{
    return m_path.string();
}

std::string Path::fileName() const
{
    return m_path.filename().string();
}

std::string Path::extension() const
{
    // The standard extension keeps its dot: "A.ROM" gives ".ROM", then "ROM", then "rom". Only the
    // last suffix counts, so "a.tar.gz" gives "gz", and a name such as ".profile" has none.
    std::string ext = m_path.extension().string();
    if (!ext.empty() && ext.front() == '.')
        ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

Path Path::parent() const
{
    return Path(m_path.parent_path());
}

Path Path::operator/(const std::string& child) const
{
    // Follows the standard operator: an absolute child replaces the whole path instead of
    // extending it.
    return Path(m_path / child);
}

bool Path::exists() const
{
    std::error_code ec;
    // The error_code overload reports a failed query as false instead of throwing.
    return std::filesystem::exists(m_path, ec);
}

} // namespace Zentarik::Filesystem
