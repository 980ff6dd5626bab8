#include "stream/DeviceAddress.h"

#include <cstddef>

namespace Zentarik
{

namespace
{

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of the run of digits at `at`, at most 3.
std::size_t digitsAt(const std::string& text, std::size_t at)
{
    std::size_t n = 0;
    while (n < 3 && at + n < text.size() && isDigit(text[at + n]))
        ++n;
    return n;
}

// The search of \d{1,3}(\.\d{1,3}){3}, anchored at `start`. A group that is not followed by its dot
// cannot match with fewer digits either (a digit would follow), so taking up to three is enough.
bool dottedQuadAt(const std::string& text, std::size_t start)
{
    std::size_t at = start;
    for (int group = 0; group < 4; ++group)
    {
        const std::size_t n = digitsAt(text, at);
        if (n == 0)
            return false;
        at += n;
        if (group == 3)
            return true;
        if (at >= text.size() || text[at] != '.')
            return false;
        ++at;
    }
    return false;
}

} // namespace

bool containsIpAddress(const std::string& text)
{
    for (std::size_t start = 0; start < text.size(); ++start)
    {
        if (dottedQuadAt(text, start))
            return true;
    }
    return false;
}

} // namespace Zentarik
