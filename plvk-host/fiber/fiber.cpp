#include "plvk-host/fiber/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define PLVK_ASAN 1
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define PLVK_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#define PLVK_VALGRIND 1
#include <valgrind/valgrind.h>
#endif

namespace plvk {

namespace {

// Idle fibers a loop keeps for the next requests; beyond them a fiber whose
// work ends goes, so that a burst does not hold its stacks for good.
constexpr size_t IdleKept = 256;
constexpr unsigned char StackPattern = 0xA5;

// Only this thread's loop runs or resumes this thread's fibers.
thread_local Fiber* current [[gnu::tls_model("initial-exec")]] = nullptr;

size_t PageSize() {
    static const size_t Page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return Page;
}

}  // namespace

// One mapping: the guard page, then the usable stack, which grows down
// from top.
struct FiberStack {
    char* base = nullptr;  // the guard page
    size_t mapped = 0;
    size_t bytes = 0;
    bool measured = false;
    unsigned valgrindId = 0;

    char* Bottom() const {
        return base + PageSize();
    }
    char* Top() const {
        return Bottom() + bytes;
    }

    explicit FiberStack(const FiberStackOptions& options) : bytes(options.bytes) {
        mapped = bytes + PageSize();
        void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (at == MAP_FAILED) throw std::bad_alloc();
        base = static_cast<char*>(at);
        if (::mprotect(base, PageSize(), PROT_NONE) != 0) {
            ::munmap(base, mapped);
            throw std::bad_alloc();
        }
#ifdef PLVK_ASAN
        // The mapping may reuse an earlier stack's addresses, whose frames
        // AddressSanitizer still marks.
        __asan_unpoison_memory_region(Bottom(), bytes);
#endif
        measured = options.measure;
        if (measured) std::memset(Bottom(), StackPattern, bytes);
#ifdef PLVK_VALGRIND
        valgrindId = VALGRIND_STACK_REGISTER(Bottom(), Top());
#endif
    }
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;
    ~FiberStack() {
#ifdef PLVK_VALGRIND
        VALGRIND_STACK_DEREGISTER(valgrindId);
#endif
#ifdef PLVK_ASAN
        __asan_unpoison_memory_region(Bottom(), bytes);
#endif
        ::munmap(base, mapped);
    }

    bool GuardHolds(const void* address) const {
        const char* at = static_cast<const char*>(address);
        return at >= base && at < Bottom();
    }
};

namespace {

// Hands boost the stack a Fiber mapped; the Fiber unmaps it, after boost's
// record on it is done with. Boost calls the two by these names.
// NOLINTBEGIN(readability-identifier-naming)
struct StackRef {
    FiberStack* stack;  // NOLINT(misc-non-private-member-variables-in-classes)
    boost::context::stack_context allocate() const {
        boost::context::stack_context context;
        context.size = stack->bytes;
        context.sp = stack->Top();
        return context;
    }
    void deallocate(boost::context::stack_context&) const noexcept {}
};
// NOLINTEND(readability-identifier-naming)

}  // namespace

FiberStackOptions DefaultFiberStack() {
#if defined(PLVK_ASAN) || defined(PLVK_TSAN)
    return {size_t{256} * 1024};
#else
    return {size_t{64} * 1024};
#endif
}

Fiber::Fiber(FiberPool& pool, const FiberStackOptions& stack)
    : pool_(pool), stack_(std::make_unique<FiberStack>(stack)) {
    self_ = boost::context::fiber(
        std::allocator_arg, StackRef{stack_.get()},
        [this](boost::context::fiber&& loop) { return Body(std::move(loop)); });
#ifdef PLVK_TSAN
    tsanFiber_ = __tsan_create_fiber(0);
#endif
}

// Only an idle fiber is destroyed: it is parked at the top of its body, and
// told to leave it, so that its stack unwinds through nothing.
Fiber::~Fiber() {
    if (self_) {
        quit_ = true;
        Resume();
    }
#ifdef PLVK_TSAN
    // Parked, never to run again: its handle is let go without the unwinding
    // that destroying it would begin.
    new boost::context::fiber(std::move(self_));  // NOLINT(cppcoreguidelines-owning-memory)
    __tsan_destroy_fiber(tsanFiber_);
#endif
}

Fiber* Fiber::Current() {
    return current;
}

asio::io_context& Fiber::Loop() const {
    return pool_.loop_;
}

size_t Fiber::StackUsed() const {
    if (!stack_->measured) return 0;
    const char* at = stack_->Bottom();
    while (at < stack_->Top() && static_cast<unsigned char>(*at) == StackPattern) ++at;
    return static_cast<size_t>(stack_->Top() - at);
}

boost::context::fiber Fiber::Body(boost::context::fiber&& loop) {
    loop_ = std::move(loop);
    SwitchIn();
    while (!quit_) {
        try {
            work_->Run();
        } catch (...) {
            // Work lets nothing out; should it, the fiber must still go back
            // to its loop, which is the only one that can carry on.
        }
        workEnded_ = true;
        SwitchOut(false);
    }
#ifdef PLVK_TSAN
    // ThreadSanitizer follows a switch, not the frames a returning body
    // unwinds after it; so here the fiber parks for good instead, and its
    // owner forgets it (its stack is the owner's to unmap).
    SwitchOut(false);
#endif
    SwitchOut(true);
    return std::move(loop_);
}

// On the fiber, just after the loop switched to it.
void Fiber::SwitchIn() {
#ifdef PLVK_ASAN
    __sanitizer_finish_switch_fiber(fakeStack_, &loopStackBottom_, &loopStackSize_);
#endif
}

// On the fiber, to go back to the loop; for good when its body ends.
void Fiber::SwitchOut(bool forGood) {
#ifdef PLVK_ASAN
    __sanitizer_start_switch_fiber(forGood ? nullptr : &fakeStack_, loopStackBottom_,
                                   loopStackSize_);
#endif
#ifdef PLVK_TSAN
    __tsan_switch_to_fiber(tsanLoop_, 0);
#endif
    if (forGood) return;
    loop_ = std::move(loop_).resume();
    SwitchIn();
}

void Fiber::Suspend() {
    SwitchOut(false);
}

void Fiber::Resume() {
    current = this;
#ifdef PLVK_ASAN
    void* loopFakeStack = nullptr;
    __sanitizer_start_switch_fiber(&loopFakeStack, stack_->Bottom(), stack_->bytes);
#endif
#ifdef PLVK_TSAN
    tsanLoop_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(tsanFiber_, 0);
#endif
    self_ = std::move(self_).resume();
#ifdef PLVK_ASAN
    __sanitizer_finish_switch_fiber(loopFakeStack, nullptr, nullptr);
#endif
    current = nullptr;
    if (workEnded_) pool_.Ended(this);
}

asio::execution_context::id FiberPool::id;

FiberPool::FiberPool(asio::execution_context& loop)
    : asio::execution_context::service(loop),
      loop_(static_cast<asio::io_context&>(loop)),
      stack_(DefaultFiberStack()) {}

FiberPool::~FiberPool() {
    shutdown();
}

void FiberPool::shutdown() {
    idle_.clear();
}

void FiberPool::SetStack(const FiberStackOptions& stack) {
    stack_ = stack;
}

namespace {

// A fault on a fiber's guard page can only be reported from another stack;
// each thread that runs fibers gets one, unless it has one already.
class AlternateSignalStack {
public:
    AlternateSignalStack() {
        stack_t existing{};
        if (::sigaltstack(nullptr, &existing) != 0 || (existing.ss_flags & SS_DISABLE) == 0) return;
        memory_ = std::make_unique<char[]>(Bytes);
        stack_t ours{};
        ours.ss_sp = memory_.get();
        ours.ss_size = Bytes;
        if (::sigaltstack(&ours, nullptr) != 0) memory_.reset();
    }
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;
    ~AlternateSignalStack() {
        if (!memory_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }

private:
    static constexpr size_t Bytes = size_t{64} * 1024;
    std::unique_ptr<char[]> memory_;
};

}  // namespace

bool FiberPool::Start(FiberWork& work) {
    thread_local AlternateSignalStack alternate;
    std::unique_ptr<Fiber> fiber;
    if (!idle_.empty()) {
        fiber = std::move(idle_.back());
        idle_.pop_back();
    } else {
        try {
            fiber.reset(new Fiber(*this, stack_));
        } catch (const std::exception&) {
            return false;
        }
    }
    Fiber* running = fiber.release();
    running->work_ = &work;
    running->workEnded_ = false;
    busy_.store(busy_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    running->Resume();
    return true;
}

// On the loop's stack, once a fiber's work has returned: the fiber is idle
// again before Done runs, so that Done may start the next work at once.
void FiberPool::Ended(Fiber* fiber) {
    FiberWork* work = fiber->work_;
    fiber->work_ = nullptr;
    fiber->workEnded_ = false;
    lastUsed_ = fiber;
    busy_.store(busy_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    std::unique_ptr<Fiber> owned(fiber);
    if (idle_.size() < IdleKept) {
        idle_.push_back(std::move(owned));
    } else {
        lastUsed_ = nullptr;
        owned.reset();
    }
    work->Done();
}

FiberPool& FibersOf(asio::io_context& loop) {
    return asio::use_service<FiberPool>(loop);
}

#if !defined(PLVK_ASAN) && !defined(PLVK_TSAN)
namespace {

struct sigaction previousSegv;

void WriteAll(const char* text) {
    size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t wrote = ::write(STDERR_FILENO, text, length);
        if (wrote <= 0) return;
        text += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// On the thread's alternate stack: the fault's own stack may be the one
// that has run out. Says what happened when it is a guard page, then lets
// the fault take its course as it would have without this handler.
void OnSegv(int signal, siginfo_t* info, void* context) {
    Fiber* fiber = current;
    if (fiber != nullptr && fiber->GuardHit(info->si_addr))
        WriteAll(
            "plvk-host: fiber stack overflow: a request's work ran past the guard page "
            "of its fiber's stack\n");
    if ((previousSegv.sa_flags & SA_SIGINFO) != 0 && previousSegv.sa_sigaction != nullptr) {
        previousSegv.sa_sigaction(signal, info, context);
        return;
    }
    // Returning re-runs the faulting instruction, now under the default action.
    static_cast<void>(::signal(SIGSEGV, SIG_DFL));
}

}  // namespace
#endif

bool Fiber::GuardHit(const void* address) const {
    return stack_->GuardHolds(address);
}

void ReportFiberStackOverflows() {
#if !defined(PLVK_ASAN) && !defined(PLVK_TSAN)
    // The sanitizers report a stack overflow themselves, and need their own
    // handler for it.
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = OnSegv;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, &previousSegv);
    });
#endif
}

}  // namespace plvk
