#pragma once

#include <string>

namespace Zentarik
{

// True when the text contains a dotted quad of 1-3 digit numbers anywhere (a search, not a whole
// match; the numbers are not range checked), so "cam 10.0.0.5:8765" counts as an address.
bool containsIpAddress(const std::string& text);

} // namespace Zentarik
