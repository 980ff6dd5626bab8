#pragma once
// A stream whose open, close, start, stop and work all succeed at once, for tests that need a stream
// object rather than a device. Base is Stream or one of its descendants; its constructors are kept.

#include <optional>

namespace zndi::test
{

template <class Base> class NoOpStream : public Base
{
public:
    using Base::Base;

protected:
    bool openImpl() override { return true; }
    bool closeImpl() override { return true; }
    bool startImpl() override { return true; }
    bool stopImpl() override { return true; }
    std::optional<typename Base::WorkContinuation> doWork() override { return std::nullopt; }
};

} // namespace zndi::test
