#include "green/greenlet.h"

#include <cxxabi.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

#include <boost/context/protected_fixedsize_stack.hpp>
#include <boost/context/stack_traits.hpp>

#include "foundation/format.h"
#include "green/errors.h"

#if defined(ORVEX_SANITIZE) && defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#define GREEN_ASAN 1
#endif

namespace corvane::green {

namespace ctx = boost::context;

// Everything the greenlets of one OS thread share.
struct ThreadGreenlets {
    ThreadGreenlets();
    ~ThreadGreenlets();

    std::shared_ptr<Greenlet> main;
    Greenlet* current = nullptr;
    // Started greenlets that have not ended: alive whoever else holds them.
    std::unordered_map<Greenlet*, std::shared_ptr<Greenlet>> active;
    // Set by the side that switches away, read by the side that lands.
    Greenlet* from = nullptr;
    Greenlet::Payload payload;
    // Stacks of ended greenlets, kept for the next ones.
    std::vector<ctx::stack_context> free_stacks;
    // The C++ runtime's record of the exceptions being handled in this thread.
    void* eh_globals = abi::__cxa_get_globals();
#ifdef GREEN_ASAN
    // The thread's own stack, a leak-check root while a greenlet runs.
    const void* rooted_stack = nullptr;
    std::size_t rooted_size = 0;
#endif
};

namespace {

// Read on every switch: a plain pointer in the initial-exec model costs one load.
__attribute__((tls_model("initial-exec"))) thread_local ThreadGreenlets* thread_state = nullptr;

ThreadGreenlets& make_thread_greenlets() {
    // Destroyed when the thread ends, after every green thread of it has had its last switch.
    thread_local ThreadGreenlets state;
    thread_state = &state;
    return state;
}

inline ThreadGreenlets& thread_greenlets() {
    ThreadGreenlets* state = thread_state;
    return state ? *state : make_thread_greenlets();
}

constexpr std::size_t kKeptStacks = 64;

#ifdef GREEN_ASAN
// The leak checker scans only the stack a thread runs on. What a suspended stack holds is
// still in use, so every greenlet stack is a root while a greenlet owns it (whole, as its
// depth in use is not known), and so is the thread's own stack while a greenlet runs.
void root_greenlet_stack(const ctx::stack_context& stack, bool rooted) {
    std::size_t page = ctx::stack_traits::page_size();
    char* usable = static_cast<char*>(stack.sp) - stack.size + page;
    if (rooted) __lsan_register_root_region(usable, stack.size - page);
    else __lsan_unregister_root_region(usable, stack.size - page);
}
#endif

// Hands out guarded stacks, reusing those of ended greenlets of the same thread.
struct PooledStack {
    ctx::stack_context allocate() {
        auto& pool = thread_greenlets().free_stacks;
        ctx::stack_context stack;
        if (pool.empty()) {
            stack = ctx::protected_fixedsize_stack(Greenlet::kStackSize).allocate();
        } else {
            stack = pool.back();
            pool.pop_back();
#ifdef GREEN_ASAN
            // Frames of the earlier greenlet may still be marked in the shadow memory.
            std::size_t page = ctx::stack_traits::page_size();
            __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size + page, stack.size - page);
#endif
        }
#ifdef GREEN_ASAN
        root_greenlet_stack(stack, true);
#endif
        return stack;
    }
    void deallocate(ctx::stack_context& stack) noexcept {
#ifdef GREEN_ASAN
        root_greenlet_stack(stack, false);
#endif
        auto& pool = thread_greenlets().free_stacks;
        if (pool.size() < kKeptStacks) {
            pool.push_back(stack);
            return;
        }
        ctx::protected_fixedsize_stack(Greenlet::kStackSize).deallocate(stack);
    }
};


}  // namespace

ThreadGreenlets::ThreadGreenlets() {
    main = std::shared_ptr<Greenlet>(new Greenlet(nullptr, nullptr, this, true));
    main->self_ = main;
    main->started_ = true;
    current = main.get();
}

ThreadGreenlets::~ThreadGreenlets() {
    thread_state = nullptr;
    // Greenlets still suspended when their thread ends are left as they are: unwinding them
    // now would run their code after the thread's own state is gone.
    for (auto& [raw, greenlet] : active) {
        if (greenlet->fiber_) new ctx::fiber(std::move(greenlet->fiber_));
    }
    for (auto& stack : free_stacks) ctx::protected_fixedsize_stack(Greenlet::kStackSize).deallocate(stack);
}

Greenlet::Greenlet(Function function, std::shared_ptr<Greenlet> parent, ThreadGreenlets* thread, bool main)
    : function_(std::move(function)), parent_(std::move(parent)), thread_(thread), main_(main) {}

Greenlet::~Greenlet() = default;

std::shared_ptr<Greenlet> Greenlet::create(Function function, std::shared_ptr<Greenlet> parent) {
    ThreadGreenlets& thread = thread_greenlets();
    if (!parent) parent = thread.current->self_.lock();
    if (parent->thread_ != &thread) throw ValueError("parent cannot be on a different thread");
    auto greenlet = std::shared_ptr<Greenlet>(new Greenlet(std::move(function), std::move(parent), &thread, false));
    greenlet->self_ = greenlet;
    return greenlet;
}

void Greenlet::set_parent(std::shared_ptr<Greenlet> parent) {
    if (!parent) throw ValueError("can't delete the parent attribute");
    if (parent->thread_ != thread_) throw ValueError("parent cannot be on a different thread");
    for (Greenlet* p = parent.get(); p; p = p->parent_.get()) {
        if (p == this) throw ValueError("cyclic parent chain");
    }
    parent_ = std::move(parent);
}

Value Greenlet::switch_(Value value) { return switch_into(this, std::move(value), nullptr); }

// The payload slot of the thread stays empty between switches, so that the common switch
// without a value moves nothing.
void Greenlet::put(Payload& slot, Value&& value, std::exception_ptr&& error) {
    if (!value.is_none()) slot.value = std::move(value);
    if (error) slot.error = std::move(error);
}

Value Greenlet::throw_(std::exception_ptr exception) {
    if (!exception) throw ValueError("throw needs an exception");
    return switch_into(this, Value(), std::move(exception));
}

Greenlet* Greenlet::live_parent() const {
    Greenlet* p = parent_.get();
    while (p->dead_ || !p->started_) p = p->parent_.get();
    return p;
}

Value Greenlet::switch_into(Greenlet* target, Value&& value, std::exception_ptr&& error) {
    ThreadGreenlets& thread = thread_greenlets();
    if (target->thread_ != &thread) throw RuntimeError("cannot switch to a different thread");
    while (target->dead_) {
        // An ended greenlet hands over to its parent, and an exit thrown at it ends there:
        // the parent receives it as a value, as from a greenlet that ended by it.
        if (error && exception_is<GreenletExit>(error)) value = Value(std::exchange(error, nullptr));
        target = target->live_parent();
    }
    Greenlet* self = thread.current;
    if (target == self) {
        if (error) std::rethrow_exception(error);
        return std::move(value);
    }
    if (!target->started_) target->start();
    put(thread.payload, std::move(value), std::move(error));
    thread.from = self;
    thread.current = target;
    auto* eh = static_cast<EhState*>(thread.eh_globals);
    self->eh_ = *eh;
    *eh = target->eh_;
#ifdef GREEN_ASAN
    __sanitizer_start_switch_fiber(&self->fake_stack_, target->stack_bottom_, target->stack_size_);
#endif
    ctx::fiber from = std::move(target->fiber_).resume();
    self->landed(std::move(from));
    Payload& in = thread.payload;
    if (in.error) std::rethrow_exception(std::exchange(in.error, nullptr));
    Value result;
    if (!in.value.is_none()) result = std::exchange(in.value, Value());
    return result;
}

void Greenlet::start() {
    PooledStack stacks;
    ctx::stack_context stack = stacks.allocate();
    stack_bottom_ = static_cast<char*>(stack.sp) - stack.size;
    stack_size_ = stack.size;
    fiber_ = ctx::fiber(std::allocator_arg, ctx::preallocated(stack.sp, stack.size, stack), stacks,
                        [this](ctx::fiber&& caller) { return run(std::move(caller)); });
    started_ = true;
    thread_->active.emplace(this, self_.lock());
}

void Greenlet::landed(ctx::fiber&& from_context) {
    ThreadGreenlets& thread = *thread_;
    Greenlet* from = thread.from;
    thread.from = nullptr;
#ifdef GREEN_ASAN
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack_, &bottom, &size);
    if (from && from->main_) {
        // The thread's own stack: its bounds are known only from here.
        from->stack_bottom_ = const_cast<void*>(bottom);
        from->stack_size_ = size;
        if (bottom && size > 0) {
            thread.rooted_stack = bottom;
            thread.rooted_size = size;
            __lsan_register_root_region(bottom, size);
        }
    } else if (main_ && thread.rooted_stack) {
        __lsan_unregister_root_region(thread.rooted_stack, thread.rooted_size);
        thread.rooted_stack = nullptr;
    }
#endif
    if (!from) return;
    if (from->dead_) {
        // Its stack is gone; drop the thread's hold on it (this may destroy it).
        auto it = thread.active.find(from);
        if (it != thread.active.end()) {
            std::shared_ptr<Greenlet> ended = std::move(it->second);
            thread.active.erase(it);
        }
    } else {
        from->fiber_ = std::move(from_context);
    }
}

ctx::fiber Greenlet::run(ctx::fiber&& caller) {
    landed(std::move(caller));
    ThreadGreenlets& thread = *thread_;
    Payload in{std::exchange(thread.payload.value, Value()), std::exchange(thread.payload.error, nullptr)};
    Value result;
    std::exception_ptr error;
    try {
        if (in.error) std::rethrow_exception(in.error);
        if (function_) result = function_();
    } catch (const ctx::detail::forced_unwind&) {
        throw;
    } catch (...) {
        error = std::current_exception();
    }
    try {
        function_ = nullptr;  // what the function holds goes while its greenlet still runs
    } catch (...) {
    }
    dead_ = true;
    Greenlet* parent = live_parent();
    if (error && exception_is<GreenletExit>(error)) result = Value(std::exchange(error, nullptr));
    put(thread.payload, std::move(result), std::move(error));
    thread.from = this;
    thread.current = parent;
    *static_cast<EhState*>(thread.eh_globals) = parent->eh_;
#ifdef GREEN_ASAN
    __sanitizer_start_switch_fiber(nullptr, parent->stack_bottom_, parent->stack_size_);
#endif
    return std::move(parent->fiber_);
}

std::string Greenlet::repr() const {
    const char* state = main_ ? " (main)" : dead_ ? " (dead)" : started_ ? "" : " (unstarted)";
    return format("<Greenlet at 0x%x%s>", reinterpret_cast<std::uintptr_t>(this), state);
}

std::shared_ptr<Greenlet> getcurrent() { return thread_greenlets().current->self_.lock(); }

Greenlet* current_greenlet() { return thread_greenlets().current; }

}  // namespace corvane::green
