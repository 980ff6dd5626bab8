#pragma once
// Bytes of the wire as a person reads them, for logs and messages (never on the poll path unless
// asked for).

#include <string>
#include <string_view>

namespace ndi
{

// Text with CR, LF and other control or non-ASCII bytes escaped: "OKAYA896\r", "\xC4\xA5".
std::string escapedText(std::string_view bytes);
// Upper-case hex, two digits per byte, no spaces: "C4A50501".
std::string hexText(std::string_view bytes);

} // namespace ndi
