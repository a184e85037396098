/*
 * Moves work into green threads of the reactor thread and carries outcomes back through events.
 * The two free functions accept calls from any thread by way of start_green, while a Worker spawns
 * directly and so demands the reactor thread. Waitable calls and workers have send_outcome fill
 * the event; a Command's event is filled through signal instead.
 */
#include "threading/green.h"

#include <map>
#include <mutex>

#include "foundation/format.h"
#include "foundation/repr.h"
#include "green/core.h"
#include "reactor/reactor.h"

namespace corvane::threading {

namespace {

void start_green(std::function<void()> function) {
    reactor::Reactor& reactor = reactor::Reactor::global();
    if (reactor.isInIOThread()) {
        green::spawn(std::move(function));
        return;
    }
    // The spawn itself runs in the reactor thread, in the order handed over.
    reactor.callFromThread([function = std::move(function)]() mutable { green::spawn(std::move(function)); });
}

struct Defaults {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Map> tables;  // (component, command name)
};

// Never deleted, so a command made while other statics are being destroyed still finds a live
// mutex and table.
Defaults& defaults() {
    static auto* d = new Defaults();
    return *d;
}

}  // namespace

void call_in_green_thread(std::function<void()> function) { start_green(std::move(function)); }

std::shared_ptr<green::event> call_in_waitable_green_thread(std::function<Value()> function) {
    auto outcome = std::make_shared<green::event>();
    // The closure shares ownership of the event, which stays valid even if the caller drops the
    // returned pointer.
    start_green([outcome, function = std::move(function)] { green::send_outcome(*outcome, function); });
    return outcome;
}

// ---- Command ----

Command::Command(std::string name, Map attributes, Options options)
    : name_(std::move(name)),
      event_(options.event ? std::move(options.event) : std::make_shared<green::event>()),
      timestamp_(options.timestamp ? *options.timestamp : Clock::now()) {
    if (!options.component.empty()) {
        Defaults& d = defaults();
        // Held through the copy, since another thread may be replacing the table.
        std::lock_guard lock(d.mutex);
        auto it = d.tables.find({options.component, name_});
        if (it != d.tables.end()) attributes_ = it->second;
    }
    // Applied after the defaults so that the caller wins: a default refresh_interval of 600 and a
    // given 300 leave 300.
    for (auto& [key, value] : attributes) attributes_.insert_or_assign(key, value);
}

void Command::register_defaults(const std::string& component, const std::string& name, Map attributes) {
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    d.tables[{component, name}] = std::move(attributes);
}

const Value& Command::get(const std::string& attribute) const {
    if (const Value* v = attributes_.find(attribute)) return *v;
    throw AttributeError(format("'Command' object has no attribute %r", attribute));
}

void Command::signal(Value result) {
    if (result.is_exception()) event_->send_exception(result.as_exception());
    else event_->send(std::move(result));
}

void Command::signal(std::exception_ptr exception) { event_->send_exception(std::move(exception)); }

Value Command::wait() { return event_->wait(); }

std::string Command::repr() const { return format("<Command %r %s>", name_, Value(attributes_).repr()); }

// ---- Worker ----

Worker::Worker(std::function<Value()> function)
    : function_(std::move(function)), event_(std::make_shared<green::event>()) {}

void Worker::start() {
    // Both checks precede the flag, so a start refused on the wrong thread can be repeated in the
    // reactor thread.
    if (started_) throw RuntimeError("worker has already been started");
    if (!reactor::Reactor::global().isInIOThread()) throw RuntimeError("worker can only be started in the IO thread");
    started_ = true;
    // Captures copies rather than this, so the worker may be destroyed before the function runs.
    green::spawn([function = function_, outcome = event_] { green::send_outcome(*outcome, function); });
}

Value Worker::wait() {
    // Only start leads to an outcome being sent, so an earlier wait would never end.
    if (!started_) throw RuntimeError("worker has not been started");
    return event_->wait();
}

Value Worker::wait_ex() {
    if (!started_) throw RuntimeError("worker has not been started");
    // GreenletExit needs its handler ahead of the catch-all, which would return it as a value.
    try {
        return event_->wait();
    } catch (const green::GreenletExit&) {
        throw;  // the runtime's own exit is no outcome to collect
    } catch (...) {
        return Value(std::current_exception());
    }
}

}  // namespace corvane::threading
