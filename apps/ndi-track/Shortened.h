#pragma once
// Values as the runner's messages show them: a device text, a path or an option value can be of any
// length (a 15 MB workspace field), a message line stays readable.

#include <cstddef>
#include <string>

namespace nditrack
{

inline constexpr std::size_t kShownLength = 200;

// The value itself up to kShownLength characters; beyond, its start and "... (N bytes)".
inline std::string shortened(const std::string& value)
{
    if (value.size() <= kShownLength)
        return value;
    return value.substr(0, kShownLength) + "... (" + std::to_string(value.size()) + " bytes)";
}

// The message with every word (a run without spaces) longer than kShownLength shortened: the last
// guard of a line that names a value no check shortened.
inline std::string withWordsShortened(const std::string& message)
{
    std::string out;
    std::size_t at = 0;
    while (at < message.size())
    {
        const std::size_t space = message.find(' ', at);
        const std::size_t end = space == std::string::npos ? message.size() : space;
        // A value shortened already ends in "..." (its size follows as the next words), maybe quoted.
        const std::string word = message.substr(at, end - at);
        out += word.size() <= kShownLength + 8 ? word : shortened(word);
        if (space == std::string::npos)
            break;
        out += ' ';
        at = space + 1;
    }
    return out;
}

} // namespace nditrack
