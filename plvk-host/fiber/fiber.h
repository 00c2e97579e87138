// Stackful fibers on a worker's loop. The module's contract is synchronous
// (ZqBxrSubmitRequest returns with the reply), so a relayed request's event
// runs on a fiber that suspends where it would block and is resumed by the
// loop when its I/O completes; the loop meanwhile serves everyone else.
//
// A fiber belongs to one loop and is only touched by that loop's thread.
// Each loop keeps a pool (FibersOf); a fiber's stack has a guard page below
// it, and the switches are announced to AddressSanitizer, ThreadSanitizer
// and valgrind, so that their runs stay meaningful.
#pragma once

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace plvk {

// What runs on a fiber: Run on the fiber's stack, where it may suspend; then
// Done on the loop's own stack, where it may start further work.
class FiberWork {
public:
    virtual void Run() = 0;
    virtual void Done() = 0;

protected:
    ~FiberWork() = default;
};

struct FiberStackOptions {
    size_t bytes;  // usable, a multiple of the page size; the guard page is extra
    // Fill the stack with a pattern when it is made, so that StackUsed can
    // tell the deepest point a run reached. For measurements only: it
    // touches every page.
    bool measure = false;
};

// The stack a fiber gets unless a pool is told otherwise: several times the
// deepest path measured (the relay with a dump trace and a failure logged),
// more under the sanitizers, whose frames are larger.
FiberStackOptions DefaultFiberStack();

class FiberPool;
struct FiberStack;

class Fiber {
public:
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    // The fiber running on this thread now, or null on a loop's own stack.
    static Fiber* Current();

    // From the fiber's work: waits until the loop resumes it.
    void Suspend();
    // From the loop's own stack: runs the fiber until it suspends again or
    // its work ends; then, on this stack, the work's Done runs.
    void Resume();

    asio::io_context& Loop() const;
    // The deepest the stack has been used since it was made; 0 unless its
    // pool measures.
    size_t StackUsed() const;
    // Whether address lies in the guard page below this fiber's stack.
    bool GuardHit(const void* address) const;

private:
    friend class FiberPool;

    Fiber(FiberPool& pool, const FiberStackOptions& stack);
    boost::context::fiber Body(boost::context::fiber&& loop);
    void SwitchIn();
    void SwitchOut(bool forGood);

    FiberPool& pool_;
    std::unique_ptr<FiberStack> stack_;
    // The fiber's side while it is suspended; the loop's while it runs.
    boost::context::fiber self_;
    boost::context::fiber loop_;
    FiberWork* work_ = nullptr;
    bool workEnded_ = false;
    bool quit_ = false;
    // What the sanitizers need to follow the switches.
    [[maybe_unused]] void* fakeStack_ = nullptr;
    [[maybe_unused]] const void* loopStackBottom_ = nullptr;
    [[maybe_unused]] size_t loopStackSize_ = 0;
    [[maybe_unused]] void* tsanFiber_ = nullptr;
    [[maybe_unused]] void* tsanLoop_ = nullptr;
};

class FiberPool final : public asio::execution_context::service {
public:
    // What asio::use_service knows the service by.
    static asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

    explicit FiberPool(asio::execution_context& loop);
    FiberPool(const FiberPool&) = delete;
    FiberPool& operator=(const FiberPool&) = delete;
    ~FiberPool() override;

    // For the fibers made from now on.
    void SetStack(const FiberStackOptions& stack);
    // Runs work on an idle fiber, or a new one, until it first suspends or
    // ends; false, with nothing run, when no fiber could be made.
    [[nodiscard]] bool Start(FiberWork& work);
    // Fibers whose work has begun and not ended: requests waiting on I/O.
    // From any thread; only the loop changes it.
    size_t Busy() const {
        return busy_.load(std::memory_order_relaxed);
    }
    size_t Idle() const {
        return idle_.size();
    }
    // The fiber last used, for a measurement of its stack.
    const Fiber* LastUsed() const {
        return lastUsed_;
    }

private:
    friend class Fiber;
    void shutdown() override;
    void Ended(Fiber* fiber);

    asio::io_context& loop_;
    FiberStackOptions stack_;
    std::vector<std::unique_ptr<Fiber>> idle_;
    std::atomic<size_t> busy_{0};
    const Fiber* lastUsed_ = nullptr;
};

// The pool of loop's fibers; made at its first use.
FiberPool& FibersOf(asio::io_context& loop);

// Every fiber stack overflow that reaches a guard page is reported on
// standard error as such before the process dies of it; once per process.
void ReportFiberStackOverflows();

}  // namespace plvk
