/*
 * Runs one SIPUA on a detached worker thread and lets other threads control it. start launches
 * run, which builds the SIPUA, publishes it in ua_ and polls it until stop sets a flag or polling
 * fails; join waits for the end. lock_ guards the options, the flags and ua_, while done_lock_
 * guards ended_. Outside calls reach the SIPUA through with_ua, and its events come back through
 * handle_event as notifications.
 */
#include "core/engine.h"

#include <algorithm>
#include <cstdlib>

#include "core/version.h"
#include "foundation/format.h"
#include "foundation/log.h"

namespace corvane::core {

using foundation::NotificationCenter;
using foundation::NotificationData;

namespace {
void stop_engine_at_exit() { Engine::instance().stop(); }
}  // namespace

Engine::Engine() {
    check_core_revision();
    std::atexit(stop_engine_at_exit);
}

// started_ is never cleared, so a second call throws even after the thread has ended or failed to
// start.
void Engine::start(const Map& options) {
    std::lock_guard lock(lock_);
    if (started_) throw SIPCoreError("Worker thread was already started once");
    options_ = options;
    started_ = true;
    thread_ = std::thread([this] { run(); });
    thread_.detach();  // a daemon: it never keeps the process alive
}

// Only raises a flag that run reads between polls, so the thread may still be busy on return; join
// tells when it is done. Before start this does nothing, and a later start still runs.
void Engine::stop() {
    std::lock_guard lock(lock_);
    if (stopping_ || !started_) return;
    stopping_ = true;
}

// True once run has finished, false if timeout seconds pass first (0.5 is half a second). The
// predicate lets a join made after the end return at once.
bool Engine::join(double timeout) {
    std::unique_lock lock(done_lock_);
    return done_.wait_for(lock, std::chrono::duration<double>(timeout), [this] { return ended_; });
}

// Stays false after start until run has stored the SIPUA in ua_, and turns false as soon as stop
// sets its flag.
bool Engine::is_running() const {
    std::lock_guard lock(lock_);
    return ua_ && started_ && !stopping_;
}

void Engine::handle_event(const std::string& name, Map fields) {
    ObjectRef sender(*this);
    if (const Value* obj = fields.find("obj")) {
        // The sender is taken before the erase, which destroys the value obj points to. An obj
        // that holds no object is dropped too, leaving the engine as sender.
        if (obj->is_object() && obj->as_object()) sender = obj->as_object();
        fields.erase("obj");
    }
    NotificationCenter::instance().post_notification(name, sender, NotificationData::make(std::move(fields)));
}

void Engine::run() {
    auto& center = NotificationCenter::instance();
    auto post_exception = [&](std::exception_ptr error) {
        center.post_notification("SIPEngineGotException", *this,
                                 NotificationData::make({{"type", Value(exception_type_name(error))},
                                                         {"value", Value(error)},
                                                         {"traceback", Value(format_exception(error))}}));
    };
    center.post_notification("SIPEngineWillStart", *this);
    Map merged = default_start_options();
    {
        std::lock_guard lock(lock_);
        for (const auto& [k, v] : options_) merged.insert_or_assign(k, v);
    }
    std::shared_ptr<SIPUA> ua;
    try {
        ua = std::make_shared<SIPUA>([this](const std::string& n, Map f) { handle_event(n, std::move(f)); }, merged);
    } catch (...) {
        log::get_logger("corvane").error("Exception occurred while starting the Engine\n%s",
                                          format_exception(std::current_exception()));
        post_exception(std::current_exception());
        center.post_notification("SIPEngineDidFail", *this);
        // A failed start ends without SIPEngineDidEnd, but ended_ must still be set or join would
        // wait out its timeout.
        std::lock_guard lock(done_lock_);
        ended_ = true;
        done_.notify_all();
        return;
    }
    ua->set_media_event_sender(*this);  // device changes come from the engine
    {
        std::lock_guard lock(lock_);
        ua_ = ua;
    }
    center.post_notification("SIPEngineDidStart", *this);
    bool failed = false;
    while (true) {
        {
            // The lock covers only the flag test; held through poll, it would block stop and
            // with_ua callers.
            std::lock_guard lock(lock_);
            if (stopping_) break;
        }
        try {
            failed = ua->poll();
        } catch (...) {
            log::get_logger("corvane").error("Exception occurred while running the Engine\n%s",
                                              format_exception(std::current_exception()));
            post_exception(std::current_exception());
            failed = true;
        }
        // A true result from poll and an exception both lead here. Observers get either
        // SIPEngineDidFail or SIPEngineWillEnd, then SIPEngineDidEnd in both cases.
        if (failed) {
            center.post_notification("SIPEngineDidFail", *this);
            break;
        }
    }
    if (!failed) center.post_notification("SIPEngineWillEnd", *this);
    {
        // Unpublished before dealloc, so later with_ua calls find null. An earlier caller may
        // still hold a copy, so dropping this reference need not destroy the object; teardown is
        // therefore an explicit call.
        std::lock_guard lock(lock_);
        ua_.reset();
    }
    ua->dealloc();
    ua.reset();
    center.post_notification("SIPEngineDidEnd", *this);
    std::lock_guard lock(done_lock_);
    ended_ = true;
    done_.notify_all();
}

// Copies the pointer under the lock and calls f without it, so a long call does not hold up stop
// or the worker. f must handle null, which it gets while no SIPUA is published.
template <class F>
auto Engine::with_ua(F&& f) const {
    std::shared_ptr<SIPUA> ua;
    {
        std::lock_guard lock(lock_);
        ua = ua_;
    }
    return f(ua);
}

bool Engine::has_attribute(const std::string& name) const {
    return with_ua([&](const std::shared_ptr<SIPUA>& ua) { return ua && ua->has_attribute(name); });
}

Value Engine::get_attribute(const std::string& name) const {
    return with_ua([&](const std::shared_ptr<SIPUA>& ua) {
        if (!ua || !ua->has_attribute(name))
            throw AttributeError(format("'%s' object has no attribute '%s'", "Engine", name));
        return ua->get_attribute(name);
    });
}

void Engine::set_attribute(const std::string& name, const Value& value) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) {
        if (!ua || !ua->has_attribute(name))
            throw AttributeError(format("'%s' object has no attribute '%s'", "Engine", name));
        ua->set_attribute(name, value);
    });
}

std::vector<std::string> Engine::attribute_names() const {
    std::vector<std::string> names = {"is_running", "join", "start", "stop"};
    with_ua([&](const std::shared_ptr<SIPUA>& ua) {
        if (ua)
            for (auto& n : ua->attribute_names()) names.push_back(n);
    });
    // unique drops only adjacent duplicates, so the sort must come first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// nullopt means the attribute is none; with no SIPUA, get_attribute throws AttributeError instead.
std::optional<int> Engine::port(const char* name) const {
    Value v = get_attribute(name);
    if (v.is_none()) return std::nullopt;
    return static_cast<int>(v.as_int());
}

namespace {
// Makes the setters below throw SIPCoreError when no SIPUA is published, where get_attribute and
// set_attribute throw AttributeError.
std::shared_ptr<SIPUA> require(const std::shared_ptr<SIPUA>& ua) {
    if (!ua) throw SIPCoreError("Engine is not running");
    return ua;
}
}  // namespace

void Engine::set_udp_port(std::optional<int> port) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->set_udp_port(port); });
}
void Engine::set_tcp_port(std::optional<int> port) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->set_tcp_port(port); });
}
void Engine::set_tls_options(std::optional<int> port, bool verify_server, std::optional<std::string> ca_file,
                             std::optional<std::string> cert_file, std::optional<std::string> privkey_file) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) {
        require(ua)->set_tls_options(port, verify_server, ca_file, cert_file, privkey_file);
    });
}
void Engine::set_nameservers(const std::vector<std::string>& nameservers) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->set_nameservers(nameservers); });
}
void Engine::refresh_sound_devices() {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->refresh_sound_devices(); });
}
void Engine::set_video_options(std::pair<int, int> resolution, double framerate, std::optional<double> max_bitrate) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->set_video_options(resolution, framerate, max_bitrate); });
}
void Engine::set_h264_options(const std::string& profile, const std::string& level) {
    with_ua([&](const std::shared_ptr<SIPUA>& ua) { require(ua)->set_h264_options(profile, level); });
}

}  // namespace corvane::core
