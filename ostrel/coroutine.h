#pragma once
// A generator over a fiber: call() runs the body until it yields a value (returned) or ends;
// what the body throws comes out of call(). Destroying or resetting a coroutine whose body is
// suspended raises CoroutineAbortedException inside the body, so its stack unwinds.
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/function.hpp>

#include "ostrel/exception.h"
#include "ostrel/fiber.h"
#include "ostrel/future.h"

namespace Ostrel {

namespace detail {
boost::exception_ptr coroutineAbortedException();
}

template <class Result, class Arg = DummyVoid>
class Coroutine;

template <class Result>
class Coroutine<Result, DummyVoid>
{
public:
    typedef boost::function<void(Coroutine &)> Body;

    explicit Coroutine(Body body = Body())
        : m_body(std::move(body)), m_fiber(new Fiber(boost::bind(&Coroutine::run, this)))
    {}
    ~Coroutine() { abort(); }
    Coroutine(const Coroutine &) = delete;
    Coroutine &operator=(const Coroutine &) = delete;

    // Aborts a suspended body and makes the coroutine start from the beginning.
    void reset()
    {
        abort();
        m_fiber->reset(boost::bind(&Coroutine::run, this));
    }
    void reset(Body body)
    {
        abort();
        m_body = std::move(body);
        m_fiber->reset(boost::bind(&Coroutine::run, this));
    }

    // Runs the body until it yields or ends; returns the last yielded value.
    Result call()
    {
        m_fiber->call();
        return m_result;
    }
    // Called by the body: hands a value to the resumer and suspends until the next call.
    void yield(const Result &result)
    {
        m_result = result;
        Fiber::yield();
    }

    Fiber::State state() const { return m_fiber->state(); }

private:
    void run() { m_body(*this); }

    void abort()
    {
        if (m_fiber->state() != Fiber::HOLD)
            return;
        try {
            m_fiber->inject(detail::coroutineAbortedException());
        } catch (const CoroutineAbortedException &) {
            // The body unwound as asked.
        } catch (...) {
            // The body failed otherwise while unwinding; it has ended all the same, and a
            // destructor has nowhere to report it.
        }
    }

    Body m_body;
    Result m_result;
    Fiber::ptr m_fiber;
};

}  // namespace Ostrel
