#pragma once
// Fixed-width fields of text replies: hex digits, and signed decimals with a mandatory sign.
// Every reader checks the bounds and every character; none reads past `size`.

#include <ndi/WireCodes.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ndi::detail
{

class TextCursor
{
public:
    TextCursor(const char* text, std::size_t size) : m_text(text), m_size(size) {}

    std::size_t remaining() const { return m_size - m_pos; }
    std::size_t position() const { return m_pos; }
    bool atEnd() const { return m_pos == m_size; }
    char peek() const { return m_pos < m_size ? m_text[m_pos] : '\0'; }

    // Consumes `word` when the text continues with it.
    bool take(std::string_view word)
    {
        if (remaining() < word.size() || std::string_view(m_text + m_pos, word.size()) != word)
        {
            return false;
        }
        m_pos += word.size();
        return true;
    }
    bool takeChar(char c)
    {
        if (peek() != c || atEnd())
        {
            return false;
        }
        ++m_pos;
        return true;
    }
    // `digits` hex digits (at most 8).
    bool hex(int digits, std::uint32_t& value)
    {
        if (remaining() < static_cast<std::size_t>(digits))
        {
            return false;
        }
        std::uint32_t v = 0;
        for (int i = 0; i < digits; ++i)
        {
            const int d = hexDigit(m_text[m_pos + i]);
            if (d < 0)
            {
                return false;
            }
            v = (v << 4) | static_cast<std::uint32_t>(d);
        }
        m_pos += digits;
        value = v;
        return true;
    }
    // Sign ('+' or '-') then `digits` decimal digits, scaled.
    bool signedDecimal(int digits, double scale, double& value)
    {
        if (remaining() < static_cast<std::size_t>(digits) + 1)
        {
            return false;
        }
        const char sign = m_text[m_pos];
        if (sign != '+' && sign != '-')
        {
            return false;
        }
        std::int64_t v = 0;
        for (int i = 1; i <= digits; ++i)
        {
            const char c = m_text[m_pos + i];
            if (c < '0' || c > '9')
            {
                return false;
            }
            v = v * 10 + (c - '0');
        }
        m_pos += digits + 1;
        value = static_cast<double>(sign == '-' ? -v : v) * scale;
        return true;
    }
    // Copies n characters (printable ASCII only) into out and NUL-terminates it.
    bool printable(std::size_t n, char* out)
    {
        if (remaining() < n)
        {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i)
        {
            const char c = m_text[m_pos + i];
            if (c < 0x20 || c > 0x7E)
            {
                return false;
            }
            out[i] = c;
        }
        out[n] = '\0';
        m_pos += n;
        return true;
    }
    bool skip(std::size_t n)
    {
        if (remaining() < n)
        {
            return false;
        }
        m_pos += n;
        return true;
    }
    // Moves to the next LF (not consuming it). False when there is none.
    bool skipToLineFeed()
    {
        while (m_pos < m_size && m_text[m_pos] != '\n')
        {
            ++m_pos;
        }
        return m_pos < m_size;
    }

private:
    const char* m_text;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace ndi::detail
