#pragma once

#include <type_traits>

namespace Zentarik
{

// A set of bits of the enumeration E (whose enumerators are single bits).
template <typename E> class Flags
{
public:
    using Underlying = std::make_unsigned_t<std::underlying_type_t<E>>;

    constexpr Flags() = default;
    constexpr Flags(E flag) : m_value(static_cast<Underlying>(flag)) {}
    constexpr explicit Flags(Underlying value) : m_value(value) {}

    // Raw bits.
    constexpr Underlying value() const { return m_value; }
    // True when every bit of `flag` is set (an empty flag tests false unless the set is empty too).
    constexpr bool testFlag(E flag) const
    {
        const auto bits = static_cast<Underlying>(flag);
        return bits == 0 ? m_value == 0 : (m_value & bits) == bits;
    }
    constexpr bool any() const { return m_value != 0; }
    constexpr bool none() const { return m_value == 0; }
    constexpr explicit operator bool() const { return m_value != 0; }

    constexpr Flags& setFlag(E flag, bool on = true)
    {
        if (on)
            m_value |= static_cast<Underlying>(flag);
        else
            m_value &= ~static_cast<Underlying>(flag);
        return *this;
    }

    constexpr Flags operator|(Flags other) const
    {
        return Flags(static_cast<Underlying>(m_value | other.m_value));
    }
    constexpr Flags operator&(Flags other) const
    {
        return Flags(static_cast<Underlying>(m_value & other.m_value));
    }
    constexpr Flags& operator|=(Flags other)
    {
        m_value |= other.m_value;
        return *this;
    }
    constexpr Flags& operator&=(Flags other)
    {
        m_value &= other.m_value;
        return *this;
    }
    constexpr bool operator==(const Flags& other) const = default;

private:
    Underlying m_value = 0;
};

} // namespace Zentarik

// Lets `A | B` of an enumeration give Flags<E>; use once after the enum, in its namespace.
#define ZENTARIK_DECLARE_FLAG_OPERATORS(E)                                                                   \
    constexpr ::Zentarik::Flags<E> operator|(E a, E b)                                                       \
    {                                                                                                        \
        return ::Zentarik::Flags<E>(a) | b;                                                                  \
    }
