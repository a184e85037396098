/*
 * Repeats a function on the reactor's clock by chaining delayed calls: run() books the next call
 * only after the function has returned KeepRunning, so at most one call is pending at a time.
 */
#include "foundation/errors.h"
#include "tls/interfaces/reactor.h"

namespace corvane::tls::interfaces {

Marker& KeepRunning = *new Marker("KeepRunning");
Marker& CertificateOK = *new Marker("CertificateOK");

std::shared_ptr<RecurrentCall> RecurrentCall::start(reactor::Reactor& reactor, double period, Function function) {
    auto call = std::make_shared<RecurrentCall>(reactor, period, std::move(function));
    call->schedule(period);
    return call;
}

RecurrentCall::RecurrentCall(reactor::Reactor& reactor, double period, Function function)
    : reactor_(reactor), period_(period), function_(std::move(function)) {}

void RecurrentCall::schedule(double delay) {
    std::weak_ptr<RecurrentCall> weak = std::static_pointer_cast<RecurrentCall>(shared_object());
    call_ = reactor_.callLater(delay, [weak] {
        if (auto self = weak.lock()) self->run();
    });
}

void RecurrentCall::run() {
    // Cleared first, so pending() is false while the function runs.
    call_ = nullptr;
    // Each run has its nominal time, a period after the one before, so late runs do not
    // shift the schedule.
    if (first_run_) {
        first_run_ = false;
        now_ = reactor_.seconds();
        next_ = now_ + period_;
    } else {
        now_ = next_;
        next_ += period_;
    }
    auto result = function_();
    if (!result.is(KeepRunning)) return;
    // With a period of 300, a first run at 301 sets next_ to 601. If the second comes late, at
    // 605, next_ becomes 901 and the wait is 296, not 300.
    auto delay = next_ - reactor_.seconds();
    schedule(delay < 0 ? 0 : delay);
}

void RecurrentCall::cancel() {
    if (!call_) return;
    try {
        call_->cancel();
    } catch (const ValueError&) {
        // It ran or was cancelled already.
    }
    call_ = nullptr;
}

}  // namespace corvane::tls::interfaces
