// Timers of the generic hubs, which keep them in a timer list of their own and invoke the
// due ones. The reactor's hub uses the reactor's delayed calls instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/object.h"
#include "foundation/value.h"
#include "green/greenlet.h"
#include "green/hub.h"

namespace corvane::green {

// Calls its callback once, with its stored arguments, when the hub invokes it.
class Timer : public Object {
public:
    using Callback = std::function<void(const List& args, const Map& kwargs)>;

    // `name` is the callback's text form.
    Timer(Seconds seconds, Callback callback, List args = {}, Map kwargs = {}, std::string name = "<function>");

    Seconds seconds() const { return seconds_; }
    // True once it has run or been cancelled; false again when scheduled.
    bool called() const { return called_; }
    virtual bool cancelled() const { return cancelled_; }
    // The hub clock time at which it is due, once scheduled.
    std::optional<double> scheduled_time() const { return scheduled_time_; }

    // Hands it to the calling thread's hub; returns it.
    std::shared_ptr<Timer> schedule();
    // The hub's call: runs the callback once (later calls do nothing), then tells the hub
    // that it finished, also when the callback failed.
    virtual void operator()();
    virtual void cancel();
    // A new timer of the same kind with the same delay, callback and arguments, not scheduled.
    virtual std::shared_ptr<Timer> copy() const;

    // "Timer(5, f, *[1], **{})"; the callback parts read None once cancelled.
    std::string repr() const override;

protected:
    void mark_called() { called_ = true; }

    Seconds seconds_;
    Callback callback_;
    List args_;
    Map kwargs_;
    std::string name_;

private:
    bool called_ = false;
    bool cancelled_ = false;
    std::optional<double> scheduled_time_;
};

// A timer that does nothing once the green thread that made it has ended.
class LocalTimer final : public Timer {
public:
    LocalTimer(Seconds seconds, Callback callback, List args = {}, Map kwargs = {}, std::string name = "<function>");

    // Also true when its green thread is gone or has ended.
    bool cancelled() const override;
    void operator()() override;
    void cancel() override;
    // Bound to the green thread current at the copy.
    std::shared_ptr<Timer> copy() const override;

private:
    std::weak_ptr<Greenlet> greenlet_;
    bool forgotten_ = false;
};

}  // namespace corvane::green
