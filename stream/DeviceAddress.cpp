#include "stream/DeviceAddress.h"

#include <regex>

namespace Zentarik
{

bool containsIpAddress(const std::string& text)
{
    static const std::regex dottedQuad(R"(\d{1,3}(\.\d{1,3}){3})", std::regex::ECMAScript);
    return std::regex_search(text, dottedQuad);
}

} // namespace Zentarik
