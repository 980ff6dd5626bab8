#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Zentarik
{

template <typename Signature> class FunctionRef;

// Non-owning reference to a callable, valid for the duration of the call it is passed to.
// Unlike std::function it never allocates, so it suits callbacks that run once per frame.
template <typename R, typename... Args> class FunctionRef<R(Args...)>
{
public:
    template <typename F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
                                               std::is_invocable_r_v<R, F&, Args...>,
                                           int> = 0>
    FunctionRef(F&& f) noexcept
        : m_object(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_call([](void* object, Args... args) -> R
                 { return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...); })
    {
    }

    R operator()(Args... args) const { return m_call(m_object, std::forward<Args>(args)...); }

private:
    void* m_object;
    R (*m_call)(void*, Args...);
};

} // namespace Zentarik
