// Waiting on a fiber for an asynchronous operation of its loop: the fiber
// suspends, and the operation's completion, run by the loop, resumes it.
#pragma once

#include <asio/error_code.hpp>
#include <cstddef>

#include "plvk-host/fiber/fiber.h"

namespace plvk {

struct IoResult {
    asio::error_code error;
    size_t count = 0;
};

// The completion handler of one wait: keeps what the operation gave and
// resumes the fiber. The fiber's stack, where the result lives, stays until
// then, since a suspended fiber is never destroyed.
class FiberResumer {
public:
    FiberResumer(Fiber& fiber, IoResult& result) : fiber_(&fiber), result_(&result) {}
    void operator()(const asio::error_code& error, size_t count) {
        result_->error = error;
        result_->count = count;
        fiber_->Resume();
    }
    void operator()(const asio::error_code& error) {
        (*this)(error, 0);
    }

private:
    Fiber* fiber_;
    IoResult* result_;
};

// On a fiber: start(handler) begins an operation of the fiber's loop whose
// completion calls handler; returns what the operation gave it. asio never
// completes an operation within the call that starts it, so the one
// Suspend always comes first.
template <class Start>
IoResult AwaitIo(Fiber& fiber, Start&& start) {
    IoResult result;
    start(FiberResumer(fiber, result));
    fiber.Suspend();
    return result;
}

}  // namespace plvk
