/*
 * Owns the SIP stack of the engine: it opens the transports, runs the main loop and turns the
 * stack's callbacks into calls on the objects that started the transactions and dialogs. Stack
 * work belongs to the thread that constructs and polls the user agent; other threads hand theirs
 * over through post(), which queues it in the loop. A request that comes in goes first to the user
 * of its dialog, then by method to a handler, to a NOTIFY route or to a refusal. Events and log
 * lines leave through the one handler given at construction. Attributes that other threads read
 * are guarded by their own lock, and dealloc() closes the way in for other threads before it takes
 * the stack down.
 */
#include "core/ua.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "core/belle_util.h"
#include "core/core_internal.h"
#include "core/message_util.h"
#include "core/version.h"
#include "foundation/format.h"
#include "foundation/system.h"

namespace corvane::core {

namespace {

// How other threads reach the running user agent.
struct EngineLink {
    // Guards the other members; post() keeps it while queueing, so the loop cannot be taken away
    // in between.
    std::mutex lock;
    SIPUA* ua = nullptr;
    belle_sip_main_loop_t* loop = nullptr;
    std::thread::id thread;
};
// Allocated once and not deleted, so that a thread still posting while the process's static
// objects are destroyed finds a valid mutex.
EngineLink& link() {
    static EngineLink* l = new EngineLink();
    return *l;
}


// A missing or null option means that the transport stays closed. That differs from 0, which
// open() turns into a random port.
std::optional<int> optional_port(const Map& options, const char* name) {
    const Value* v = options.find(name);
    if (!v || v->is_none()) return std::nullopt;
    return static_cast<int>(v->as_int());
}

// Items may be bytes or strings, and duplicates fold together in the set.
std::set<std::string> string_set(const Map& options, const char* name) {
    std::set<std::string> out;
    const Value* v = options.find(name);
    if (!v || v->is_none()) return out;
    for (const auto& item : v->as_list()) out.insert(item.is_bytes() ? item.as_bytes().data : item.as_string());
    return out;
}

// Set just in the thread that constructed the user agent, so it tells who is calling as well as
// where the user agent is. Construction, poll() and dealloc() therefore belong in one thread.
thread_local SIPUA* engine_ua = nullptr;

// Each level includes those below it: 3 gives fatal, error, warning and message, 0 gives nothing.
// Values above 5 act like 5.
int level_mask(std::int64_t level) {
    int mask = 0;
    if (level >= 1) mask |= BCTBX_LOG_FATAL | BCTBX_LOG_ERROR;
    if (level >= 2) mask |= BCTBX_LOG_WARNING;
    if (level >= 3) mask |= BCTBX_LOG_MESSAGE;
    if (level >= 4) mask |= BCTBX_LOG_TRACE;
    if (level >= 5) mask |= BCTBX_LOG_DEBUG;
    return mask;
}

// The way back from a stack level to the engine's numbers. Fatal and error share 1, as they do in
// level_mask(), and whatever is not named counts as debug.
int level_number(BctbxLogLevel level) {
    switch (level) {
        case BCTBX_LOG_FATAL:
        case BCTBX_LOG_ERROR: return 1;
        case BCTBX_LOG_WARNING: return 2;
        case BCTBX_LOG_MESSAGE: return 3;
        case BCTBX_LOG_TRACE: return 4;
        default: return 5;
    }
}

// The stack's log lines become SIPEngineLog events while they come from the engine
// thread's poll; lines from elsewhere have no poll to be posted from and are dropped.
// belle-sip has no hook for each packet, but it logs every one it sends or receives with
// its text; while trace_sip is on those lines become SIPEngineSIPTrace events.
void log_handler(const char*, BctbxLogLevel level, const char* fmt, va_list args) {
    if (!engine_ua) return;
    // The first vsnprintf measures and the second writes. A va_list can be walked once, so the
    // measuring pass gets a copy.
    va_list copy;
    va_copy(copy, args);
    int size = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string line(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The size passed includes the terminator, which lands on the string's own terminating null.
    if (size > 0) vsnprintf(line.data(), line.size() + 1, fmt, args);
    engine_ua->log_line(level_number(level), line);
}

}  // namespace

// The base that the constructor lays the caller's options over. A null port means that the
// transport is not opened, so by default there is UDP alone, on a random port. The types under
// "events" become the Accept header of a subscription and the check of its NOTIFYs.
Map default_start_options() {
    auto list = [](std::initializer_list<const char*> items) {
        List out;
        for (const char* i : items) out.push_back(Value(std::string(i)));
        return Value(out);
    };
    Map events;
    events.insert_or_assign("conference", list({"application/conference-info+xml"}));
    events.insert_or_assign("message-summary", list({"application/simple-message-summary"}));
    events.insert_or_assign("presence", list({"multipart/related", "application/rlmi+xml", "application/pidf+xml"}));
    events.insert_or_assign("presence.winfo", list({"application/watcherinfo+xml"}));
    events.insert_or_assign("dialog",
                            list({"multipart/related", "application/rlmi+xml", "application/dialog-info+xml"}));
    events.insert_or_assign("dialog.winfo", list({"application/watcherinfo+xml"}));
    events.insert_or_assign("refer", list({"message/sipfrag;version=2.0"}));
    events.insert_or_assign("xcap-diff", list({"application/xcap-diff+xml"}));
    Map o;
    o.insert_or_assign("ip_address", Value());
    o.insert_or_assign("udp_port", Value(0));
    o.insert_or_assign("tcp_port", Value());
    o.insert_or_assign("tls_port", Value());
    o.insert_or_assign("tls_verify_server", Value(false));
    o.insert_or_assign("tls_ca_file", Value());
    o.insert_or_assign("tls_cert_file", Value());
    o.insert_or_assign("tls_privkey_file", Value());
    o.insert_or_assign("tls_timeout", Value(3000));
    o.insert_or_assign("user_agent", Value(default_user_agent()));
    o.insert_or_assign("log_level", Value(0));
    o.insert_or_assign("trace_sip", Value(false));
    o.insert_or_assign("detect_sip_loops", Value(true));
    o.insert_or_assign("rtp_port_range", Value(List{Value(50000), Value(50500)}));
    o.insert_or_assign("zrtp_cache", Value());
    o.insert_or_assign("codecs", list({"G722", "speex", "PCMU", "PCMA"}));
    o.insert_or_assign("video_codecs", list({"H264", "H263-1998", "VP8"}));
    o.insert_or_assign("enable_colorbar_device", Value(false));
    o.insert_or_assign("events", Value(events));
    o.insert_or_assign("incoming_events", Value(List{}));
    o.insert_or_assign("incoming_requests", Value(List{}));
    return o;
}

// --- the stack's callbacks ----------------------------------------------------------------

struct Dispatch {
    // The context is the user agent that the constructor passed along when it created the
    // listener.
    static SIPUA& ua(void* ctx) { return *static_cast<SIPUA*>(ctx); }

    // Returns a shared pointer of its own, so the user outlives a callback that removes the table
    // entry. Transactions that nobody bound give null, and their events are ignored.
    static std::shared_ptr<TransactionUser> user_of(SIPUA& ua, belle_sip_transaction_t* t) {
        auto it = ua.transactions_.find(t);
        return it == ua.transactions_.end() ? nullptr : it->second;
    }

    static void request_event(void* ctx, const belle_sip_request_event_t* event) {
        ua(ctx).handle_new_request(const_cast<belle_sip_request_event_t*>(event));
    }

    static void response_event(void* ctx, const belle_sip_response_event_t* event) {
        auto* t = belle_sip_response_event_get_client_transaction(event);
        if (!t) return;  // a retransmitted 2xx the dialog handles
        if (auto user = user_of(ua(ctx), BELLE_SIP_TRANSACTION(t)))
            user->on_response(t, belle_sip_response_event_get_response(event));
    }

    static void timeout(void* ctx, const belle_sip_timeout_event_t* event) {
        auto* t = belle_sip_timeout_event_get_client_transaction(event);
        // Time-outs of server transactions carry no client transaction and have no request of ours
        // to fail.
        if (!t) return;
        if (auto user = user_of(ua(ctx), BELLE_SIP_TRANSACTION(t))) user->on_local_failure(t, 408, "Request Timeout");
    }

    // belle-sip reports a failed transport with no response at all: the request failed
    // as if answered 503 (RFC 3261 8.1.3.1).
    static void io_error(void* ctx, const belle_sip_io_error_event_t* event) {
        belle_sip_object_t* source = belle_sip_io_error_event_get_source(event);
        // Other objects report I/O errors here too; just a client transaction stands for a request
        // that someone waits on.
        if (!source || !BELLE_SIP_OBJECT_IS_INSTANCE_OF(source, belle_sip_client_transaction_t)) return;
        auto* t = BELLE_SIP_CLIENT_TRANSACTION(source);
        if (auto user = user_of(ua(ctx), BELLE_SIP_TRANSACTION(t)))
            user->on_local_failure(t, 503, "Service Unavailable");
    }

    static void transaction_terminated(void* ctx, const belle_sip_transaction_terminated_event_t* event) {
        SIPUA& u = ua(ctx);
        belle_sip_transaction_t* t = nullptr;
        if (auto* c = belle_sip_transaction_terminated_event_get_client_transaction(event))
            t = BELLE_SIP_TRANSACTION(c);
        else if (auto* s = belle_sip_transaction_terminated_event_get_server_transaction(event))
            t = BELLE_SIP_TRANSACTION(s);
        if (!t) return;
        // The loop detection keeps a table of its own, and its entry has to go even when no user
        // was bound to the transaction.
        u.forget_server_transaction(t);
        auto it = u.transactions_.find(t);
        if (it == u.transactions_.end()) return;
        auto user = it->second;  // alive through its callback
        // Erased before the callback, so a user that binds or unbinds in on_terminated() does not
        // disturb an iterator still in use.
        u.transactions_.erase(it);
        user->on_terminated(t);
    }

    static void dialog_terminated(void* ctx, const belle_sip_dialog_terminated_event_t* event) {
        SIPUA& u = ua(ctx);
        auto* d = belle_sip_dialog_terminated_event_get_dialog(event);
        auto it = u.dialogs_.find(d);
        if (it == u.dialogs_.end()) return;
        auto user = it->second;
        // As with transactions, the entry goes first and the local pointer keeps the user alive
        // through the call.
        u.dialogs_.erase(it);
        user->on_dialog_terminated();
    }

    // Answers two kinds of question from the stack: a TLS server that wants a client certificate,
    // and a digest challenge. An event left unfilled means that there is nothing to offer.
    static void auth_requested(void* ctx, belle_sip_auth_event_t* event) {
        SIPUA& u = ua(ctx);
        if (belle_sip_auth_event_get_mode(event) == BELLE_SIP_AUTH_MODE_TLS) {
            // A TLS server asks for our certificate: the configured one, if any.
            if (u.client_chain_ && u.client_key_) {
                belle_sip_auth_event_set_client_certificates_chain(event, u.client_chain_.get());
                belle_sip_auth_event_set_signing_key(event, u.client_key_.get());
            }
            return;
        }
        // The credentials are set for the short time in which a request is being authenticated;
        // outside it the pointer is null and a digest question goes unanswered.
        if (belle_sip_auth_event_get_mode(event) != BELLE_SIP_AUTH_MODE_HTTP_DIGEST || !u.auth_credentials_) return;
        // Credentials without a user name leave the event's own name in place.
        if (u.auth_credentials_->username)
            belle_sip_auth_event_set_username(event, u.auth_credentials_->username->c_str());
        belle_sip_auth_event_set_passwd(event, u.auth_credentials_->password.c_str());
    }
};

// --- construction -------------------------------------------------------------------------

SIPUA::SIPUA(EventHandler handler, const Map& options) : handler_(std::move(handler)) {
    options_ = default_start_options();
    // A given option replaces the default as a whole. Passing "events" with one package therefore
    // drops the other default packages instead of adding to them.
    for (const auto& [name, value] : options) options_.insert_or_assign(name, value);
    if (const Value* ip = options_.find("ip_address"); ip && !ip->is_none()) ip_address_ = ip->as_string();
    user_agent_ = options_.at("user_agent").as_string();
    trace_sip_ = options_.at("trace_sip").truth();
    log_level_ = options_.at("log_level").as_int();
    detect_loops_ = options_.at("detect_sip_loops").truth();
    incoming_requests_ = string_set(options_, "incoming_requests");
    incoming_events_ = string_set(options_, "incoming_events");

    // The stack logs through our handler only, at the level asked for.
    belle_sip_set_log_handler(log_handler);
    // Set before the stack is created. Lines logged during construction are dropped all the same,
    // since engine_ua is not set yet.
    update_log_mask();
    stack_ = belle_sip_stack_new(nullptr);
    loop_ = belle_sip_stack_get_main_loop(stack_);
    // The core never resolves names: every request goes to an IPv4 route as given.
    belle_sip_stack_enable_dns_srv(stack_, 0);
    belle_sip_stack_set_dns_timeout(stack_, 1000);
    // How long a TCP or TLS connection may take to come up.
    belle_sip_stack_set_transport_timeout(stack_, static_cast<int>(options_.at("tls_timeout").as_int()));
    try {
        open_transports(options_);
    } catch (...) {
        close(udp_);
        close(tcp_);
        close(tls_);
        belle_sip_object_unref(stack_);
        throw;
    }
    // The entries are positional and must follow the order of belle-sip's callback struct; the
    // last slot, for the listener's destruction, stays empty.
    static const belle_sip_listener_callbacks_t callbacks = {
        Dispatch::dialog_terminated, Dispatch::io_error,
        Dispatch::request_event,     Dispatch::response_event,
        Dispatch::timeout,           Dispatch::transaction_terminated,
        Dispatch::auth_requested,    nullptr,
    };
    listener_ = belle_sip_listener_create_from_callbacks(&callbacks, this);
    belle_sip_provider_add_sip_listener(provider_, listener_);
    // Media comes after the transports and the listener, so a failure here has to undo them: the
    // listener first, then the listening points while the provider still exists, then provider and
    // stack.
    try {
        start_media(options_);
    } catch (...) {
        belle_sip_provider_remove_sip_listener(provider_, listener_);
        belle_sip_object_unref(listener_);
        close(udp_);
        close(tcp_);
        close(tls_);
        belle_sip_object_unref(provider_);
        belle_sip_object_unref(stack_);
        stack_ = nullptr;
        throw;
    }

    // Published last: other threads can post work once everything is built, and a constructor that
    // throws leaves the link closed.
    engine_ua = this;
    std::lock_guard lock(link().lock);
    link().ua = this;
    link().loop = loop_;
    link().thread = std::this_thread::get_id();
}

SIPUA::~SIPUA() { dealloc(); }

// The mask decides what the stack formats at all, log_line() what becomes an event. Call it after
// each change of log_level_ or trace_sip_.
void SIPUA::update_log_mask() {
    int mask = level_mask(log_level_);
    // Packet texts are logged at message level, so tracing needs that level even with log_level 0;
    // log_line() then drops the lines that the log level does not cover.
    if (trace_sip_) mask |= BCTBX_LOG_MESSAGE;
    bctbx_set_log_level_mask(BELLE_SIP_LOG_DOMAIN, mask);
}

namespace {
// "channel [0x..]: message sent to [UDP://1.2.3.4:5060], size: [378] bytes\n<text>" and
// "channel [0x..]: received [245] new bytes from [UDP://1.2.3.4:5060]:\n<text>".
struct Packet {
    bool received;
    std::string transport, ip, data;
    int port;
};
std::optional<Packet> packet_of(const std::string& line) {
    if (line.rfind("channel [", 0) != 0) return std::nullopt;
    bool sent = line.find("]: message sent to [") != std::string::npos;
    bool received = line.find("]: received [") != std::string::npos && line.find(" new bytes from [") != std::string::npos;
    if (!sent && !received) return std::nullopt;
    auto open = line.find(sent ? "sent to [" : "bytes from [");
    // The search phrase itself contains the bracket; one past it is the first character of the
    // scheme.
    open = line.find('[', open) + 1;
    auto scheme = line.find("://", open);
    auto close = line.find(']', open);
    auto newline = line.find('\n');
    if (scheme == std::string::npos || close == std::string::npos || newline == std::string::npos) return std::nullopt;
    std::string address = line.substr(scheme + 3, close - scheme - 3);
    // The last colon separates the port, whatever the address before it looks like.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    Packet p{received, line.substr(open, scheme - open), address.substr(0, colon), line.substr(newline + 1), 0};
    try {
        p.port = std::stoi(address.substr(colon + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (auto& c : p.transport) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return p;
}
}  // namespace

// Turns one stack line into a trace event, a log event, both or neither. With tracing on and
// log_level 1 a packet gives just the trace event; with log_level 3 it gives both.
void SIPUA::log_line(int level, const std::string& line) {
    bool trace;
    std::int64_t log_level;
    {
        // Both values are copied and the lock is released before anything else, since the port
        // getters below take the same lock and post_event() calls into the handler.
        std::lock_guard lock(attributes_lock_);
        trace = trace_sip_;
        log_level = log_level_;
    }
    if (trace) {
        if (auto packet = packet_of(line)) {
            std::optional<int> port = packet->transport == "tcp" ? tcp_port() : packet->transport == "tls" ? tls_port() : udp_port();
            std::string local = ip_address_;
            // A wildcard address says nothing to a reader of the trace, so the address that the
            // host would use towards this peer takes its place. When none is found the wildcard
            // stays.
            if (local == "0.0.0.0") local = foundation::host().outgoing_ip_for(packet->ip).value_or(local);
            Value local_port = port ? Value(*port) : Value();
            // Source and destination swap with the direction: the peer is the source of a received
            // packet and the destination of a sent one.
            post_event("SIPEngineSIPTrace", ObjectRef(),
                       {{"received", Value(packet->received)},
                        {"source_ip", Value(packet->received ? packet->ip : local)},
                        {"source_port", packet->received ? Value(packet->port) : local_port},
                        {"transport", Value(packet->transport)},
                        {"destination_ip", Value(packet->received ? local : packet->ip)},
                        {"destination_port", packet->received ? local_port : Value(packet->port)},
                        {"data", Value(Bytes(packet->data))}});
            // The packet is out as a trace event already. It is repeated as a log line just when
            // the level asks for messages anyway.
            if (log_level < 3) return;
        }
    }
    if (level <= log_level) post_event("SIPEngineLog", ObjectRef(), {{"level", Value(level)}, {"message", Value(line)}});
}

// Opens one transport. Port 0 asks for a random port, so callers read the real number back from
// the listening point. The first one creates the provider, later ones join it.
belle_sip_listening_point_t* SIPUA::open(const char* transport, int port) {
    int wanted = port == 0 ? BELLE_SIP_LISTENING_POINT_RANDOM_PORT : port;
    auto* lp = belle_sip_stack_create_listening_point(stack_, ip_address_.c_str(), wanted, transport);
    if (!lp) throw SIPCoreError(format("Could not listen on %s port %d", transport, port));
    // Our own reference, which close() gives back; without it the pointer would depend on the
    // provider keeping the point.
    belle_sip_object_ref(lp);
    if (!provider_)
        provider_ = belle_sip_stack_create_provider(stack_, lp);
    else
        belle_sip_provider_add_listening_point(provider_, lp);
    return lp;
}

// Takes the pointer by reference and clears it, so closing a transport that is not open, or
// closing it twice, does nothing. The point leaves the provider before our reference goes.
void SIPUA::close(belle_sip_listening_point_t*& lp) {
    if (!lp) return;
    if (provider_) belle_sip_provider_remove_listening_point(provider_, lp);
    belle_sip_object_unref(lp);
    lp = nullptr;
}

// Opens the transports that have a port in the options and throws at the first that fails; the
// constructor then closes those already open.
void SIPUA::open_transports(const Map& options) {
    auto udp = optional_port(options, "udp_port");
    auto tcp = optional_port(options, "tcp_port");
    auto tls = optional_port(options, "tls_port");
    if (udp) udp_ = open("UDP", *udp);
    if (tcp) tcp_ = open("TCP", *tcp);
    if (tls) {
        auto text = [&](const char* name) -> std::optional<std::string> {
            const Value* v = options.find(name);
            if (!v || v->is_none()) return std::nullopt;
            return v->as_string();
        };
        // The files are read before the port is opened, so a wrong path is reported without a
        // listening point left half configured.
        auto settings = load_tls(options.at("tls_verify_server").truth(), text("tls_ca_file"), text("tls_cert_file"),
                                 text("tls_privkey_file"));
        tls_ = open("TLS", *tls);
        use_tls(std::move(settings));
    }
    // With all transports off there is still a provider, because the constructor attaches its
    // listener to it.
    if (!provider_) provider_ = belle_sip_stack_create_provider(stack_, nullptr);
    // Ports are kept as plain numbers under the lock, so the getters need not touch listening
    // points that belong to the engine thread.
    std::lock_guard lock(attributes_lock_);
    udp_port_ = udp_ ? std::optional(belle_sip_listening_point_get_port(udp_)) : std::nullopt;
    tcp_port_ = tcp_ ? std::optional(belle_sip_listening_point_get_port(tcp_)) : std::nullopt;
    tls_port_ = tls_ ? std::optional(belle_sip_listening_point_get_port(tls_)) : std::nullopt;
}

// One turn of the engine: runs the main loop for 100 ms, with callbacks, timers and posted work
// all inside it. True means that it is over, because the stack is gone or failed_ is set.
bool SIPUA::poll() {
    if (!stack_) return true;
    belle_sip_main_loop_sleep(loop_, 100);
    return failed_;
}

// Takes everything down in the engine thread. The destructor calls it as well; a second call finds
// no stack and returns.
void SIPUA::dealloc() {
    if (!stack_) return;
    {
        // Closing the link comes first. post() queues under the same lock, so a piece of work is
        // either in the loop by now, and runs below, or its caller gets an exception.
        std::lock_guard lock(link().lock);
        link().ua = nullptr;
        link().loop = nullptr;
    }
    // Work posted before the link closed still runs against a living stack.
    belle_sip_main_loop_sleep(loop_, 0);
    stop_media();
    // The tables hold shared pointers to users and to server transactions. They are emptied while
    // the stack still exists, because destructors that run here may release objects of the stack.
    notify_routes_.clear();
    dialogs_.clear();
    transactions_.clear();
    server_requests_.clear();
    if (provider_ && listener_) belle_sip_provider_remove_sip_listener(provider_, listener_);
    close(udp_);
    close(tcp_);
    close(tls_);
    client_chain_.reset();
    client_key_.reset();
    if (listener_) belle_sip_object_unref(listener_);
    if (provider_) belle_sip_object_unref(provider_);
    belle_sip_object_unref(stack_);
    listener_ = nullptr;
    provider_ = nullptr;
    stack_ = nullptr;
    loop_ = nullptr;
    // Stays set until here because the posted work run above checks it and the users reach the
    // engine through here().
    engine_ua = nullptr;
}

// --- other threads ------------------------------------------------------------------------

void SIPUA::post(std::function<void()> work) {
    // Held until the work is queued, so dealloc() cannot release the loop between the check and
    // the call.
    std::lock_guard lock(link().lock);
    if (!link().loop) throw SIPCoreError("Engine is not running");
    belle_sip_main_loop_cpp_do_later(link().loop, [work = std::move(work)] {
        // Work that runs after the teardown is dropped.
        if (!engine_ua) return;
        try {
            work();
        } catch (const std::exception& e) {
            // An exception must not travel through the C code of the main loop, so it ends here as
            // an error line. The thread that posted the work does not learn of it.
            engine_ua->post_event("SIPEngineLog", ObjectRef(), {{"level", Value(1)}, {"message", Value(e.what())}});
        }
    });
}

bool SIPUA::in_engine_thread() { return engine_ua != nullptr; }

// Besides a stopped engine, this throws when called from any thread but the engine's, where the
// thread-local pointer is null. Code that needs it from elsewhere goes through post().
SIPUA& SIPUA::here() {
    if (!engine_ua) throw SIPCoreError("Engine is not running");
    return *engine_ua;
}

// Calls the handler directly, in the calling thread. The sender goes in first, so a field named
// "obj" would replace it.
void SIPUA::post_event(const std::string& name, ObjectRef obj, Map fields) {
    Map out;
    out.insert_or_assign("obj", obj ? Value(obj) : Value());
    for (auto& [k, v] : fields) out.insert_or_assign(k, v);
    if (handler_) handler_(name, std::move(out));
}

// --- routing -------------------------------------------------------------------------------

void SIPUA::bind(belle_sip_transaction_t* transaction, std::shared_ptr<TransactionUser> user) {
    // The table's shared pointer keeps the user alive until the stack reports the end of the
    // transaction or dealloc() empties the table. Binding again replaces the user.
    transactions_[transaction] = std::move(user);
}

void SIPUA::bind(belle_sip_dialog_t* dialog, std::shared_ptr<DialogUser> user) { dialogs_[dialog] = std::move(user); }

// From here on the dialog's end is not reported to its former user, and its requests fall to the
// general rules of handle_new_request().
void SIPUA::unbind(belle_sip_dialog_t* dialog) { dialogs_.erase(dialog); }

// The tag is ours, that is the From tag of our SUBSCRIBE, which comes back as the To tag of the
// NOTIFY. The same pair added twice keeps the later user.
void SIPUA::add_notify_route(const std::string& call_id, const std::string& local_tag,
                             std::shared_ptr<NotifyUser> user) {
    notify_routes_[{call_id, local_tag}] = std::move(user);
}

void SIPUA::remove_notify_route(const std::string& call_id, const std::string& local_tag) {
    notify_routes_.erase({call_id, local_tag});
}

// The source comes with a reference that belongs to the caller, to be given back through
// cancel_timer(), also after the timer has fired. The loop is used without a lock, so call it in
// the engine thread.
belle_sip_source_t* SIPUA::add_timer(unsigned milliseconds, std::function<bool()> fire) {
    belle_sip_source_t* source = belle_sip_main_loop_create_cpp_timeout_2(loop_, fire, milliseconds, "core timer");
    return source;
}

// Clears the caller's pointer, so repeated calls do nothing. Pass the field that holds the timer,
// not a copy, or the field would keep a released pointer.
void SIPUA::cancel_timer(belle_sip_source_t*& timer) {
    if (!timer) return;
    belle_sip_source_cancel(timer);
    belle_sip_object_unref(timer);
    timer = nullptr;
}

DigestState::~DigestState() {
    if (auth_infos_) belle_sip_list_free_with_data(auth_infos_, (void (*)(void*))belle_sip_auth_event_destroy);
}

// Builds the answer to a challenge, once per DigestState: a second 401 or 407 returns null,
// because the same credentials would fail again and the two sides could go on forever. A null
// result leaves the response to the caller as a failure.
belle_sip_request_t* DigestState::answer(belle_sip_client_transaction_t* transaction, int code,
                                         const std::optional<Credentials>& credentials) {
    if ((code != 401 && code != 407) || !credentials || attempts_ > 0) return nullptr;
    ++attempts_;
    SIPUA& ua = SIPUA::here();
    // The stack asks for the password while it builds the request, through auth_requested(), which
    // reads this pointer. It is cleared right after, so no other challenge picks up these
    // credentials.
    ua.set_auth_credentials(&*credentials);
    auto* retry = belle_sip_client_transaction_create_authenticated_request(transaction, &auth_infos_, nullptr);
    ua.set_auth_credentials(nullptr);
    return retry;
}

namespace {
// The mark of a request that answers a challenge: a challenge of it is a failure.
constexpr const char* kAnswersChallenge = "corvane.answers-challenge";
}  // namespace

// Answers a challenge inside a dialog. The request is created anew from the challenged one through
// the dialog, which keeps its numbering in step. Where answer() counts attempts, this marks the
// request itself, so each request of a long dialog may be challenged once.
belle_sip_request_t* DigestState::answer_in_dialog(belle_sip_dialog_t* dialog,
                                                   belle_sip_client_transaction_t* transaction,
                                                   belle_sip_response_t* response,
                                                   const std::optional<Credentials>& credentials) {
    int code = belle_sip_response_get_status_code(response);
    if ((code != 401 && code != 407) || !credentials || !dialog) return nullptr;
    auto* challenged = belle_sip_transaction_get_request(BELLE_SIP_TRANSACTION(transaction));
    std::string method = belle_sip_request_get_method(challenged);
    // A CANCEL is never challenged (RFC 3261 22.1), nor is an ACK answered.
    if (method == "CANCEL" || method == "ACK") return nullptr;
    if (belle_sip_object_data_get(BELLE_SIP_OBJECT(challenged), kAnswersChallenge)) return nullptr;
    auto* retry = belle_sip_dialog_create_request_from(dialog, challenged);
    // Our NOTIFYs queue in the dialog: another may be on its way, and this one follows it.
    if (!retry && method == "NOTIFY") retry = belle_sip_dialog_create_queued_request_from(dialog, challenged);
    if (!retry) return nullptr;
    auto* message = BELLE_SIP_MESSAGE(retry);
    // The copy may carry the credentials of an earlier answer. They have to go, both because they
    // are stale and because the check below takes either header as proof of a new answer.
    belle_sip_message_remove_header(message, "Authorization");
    belle_sip_message_remove_header(message, "Proxy-Authorization");
    SIPUA& ua = SIPUA::here();
    ua.set_auth_credentials(&*credentials);
    belle_sip_provider_add_authorization(ua.provider(), retry, response, nullptr, nullptr, nullptr);
    ua.set_auth_credentials(nullptr);
    // Its result does not tell whether an answer went in; the header does.
    if (!belle_sip_message_get_header(message, "Authorization") &&
        !belle_sip_message_get_header(message, "Proxy-Authorization")) {
        // Nothing has taken the request over yet; a reference taken and dropped frees it.
        belle_sip_object_unref(belle_sip_object_ref(retry));
        return nullptr;
    }
    // Only the presence of the mark is tested, so the key serves as its own value, and no
    // destructor is needed for a constant.
    belle_sip_object_data_set(BELLE_SIP_OBJECT(retry), kAnswersChallenge, const_cast<char*>(kAnswersChallenge), nullptr);
    return retry;
}

void SIPUA::respond(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request, int code,
                    const std::string& reason, const HeaderList& headers) {
    auto* response = belle_sip_response_create_from_request(request, code);
    // Without a reason the standard phrase for the code is used; if there is none either, the
    // response keeps what the stack gave it.
    std::string phrase = reason.empty() ? sip_status_message(code) : reason;
    if (!phrase.empty()) belle_sip_response_set_reason_phrase(response, phrase.c_str());
    add_headers(BELLE_SIP_MESSAGE(response), headers);
    // A request without a server transaction is answered statelessly through the provider.
    if (transaction)
        belle_sip_server_transaction_send_response(transaction, response);
    else
        belle_sip_provider_send_response(provider_, response);
}

// Sorts each request that the stack hands up. The order of the tests matters: a dialog's own user
// comes first, then merged copies are refused, then the methods with a handler, and last the
// refusals for what remains.
void SIPUA::handle_new_request(belle_sip_request_event_t* event) {
    belle_sip_request_t* request = belle_sip_request_event_get_request(event);
    std::string method = belle_sip_request_get_method(request);
    belle_sip_dialog_t* dialog = belle_sip_request_event_get_dialog(event);
    belle_sip_server_transaction_t* transaction = nullptr;
    if (method == "CANCEL") {
        // belle-sip hands a CANCEL with the INVITE's transaction; the CANCEL has its own.
        transaction = belle_sip_provider_create_server_transaction(provider_, request);
    } else if (method != "ACK") {
        // The event carries no transaction for a request that the stack sees for the first time,
        // so one is made. An ACK gets none, as it has no answer.
        transaction = belle_sip_request_event_get_server_transaction(event);
        if (!transaction) transaction = belle_sip_provider_create_server_transaction(provider_, request);
    }
    if (dialog) {
        auto it = dialogs_.find(dialog);
        if (it != dialogs_.end()) {
            // A copy, because the user may unbind the dialog while it handles the request. A
            // dialog without a bound user falls through to the rules below.
            auto user = it->second;
            user->on_request(transaction, request);
            return;
        }
    }
    // An ACK is not answered, not even with an error.
    if (method == "ACK") return;
    auto* to = belle_sip_message_get_header_by_type(request, belle_sip_header_to_t);
    const char* to_tag = to ? belle_sip_header_to_get_tag(to) : nullptr;
    // A To tag marks a request inside a dialog, to which the check for merged requests does not
    // apply.
    if (!to_tag && method != "CANCEL" && merged_or_looped(transaction, request)) {
        respond(transaction, request, 482, "Loop Detected");
        return;
    }
    if (method == "INVITE" && !to_tag) {
        handle_incoming_invite(*this, transaction, request);
    } else if (method == "CANCEL") {
        if (!handle_incoming_cancel(*this, transaction, request)) respond(transaction, request, 481);
    } else if (method == "MESSAGE" && !to_tag) {
        handle_incoming_message(*this, transaction, request);
    } else if (method == "NOTIFY") {
        auto* call_id = belle_sip_message_get_header_by_type(request, belle_sip_header_call_id_t);
        auto it = notify_routes_.end();
        // The To tag of a NOTIFY is the local tag under which the subscription registered. Without
        // a tag or Call-ID no route can match, and the sender gets 481.
        if (call_id && to_tag) it = notify_routes_.find({belle_sip_header_call_id_get_call_id(call_id), to_tag});
        if (it == notify_routes_.end()) {
            respond(transaction, request, 481);
        } else {
            // A NOTIFY that ends a subscription removes its route during the call; the copy keeps
            // the object alive until it returns.
            auto user = it->second;
            user->on_notify(transaction, request);
        }
    } else if (method == "OPTIONS") {
        respond(transaction, request, 200, {},
                {std::make_shared<Header>("Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, NOTIFY, REFER")});
    } else if (to_tag) {
        // A To tag names a dialog, and none of ours took the request. This test stands after
        // CANCEL, NOTIFY and OPTIONS, which are handled with or without a tag.
        respond(transaction, request, 481);
    } else if (method == "SUBSCRIBE") {
        auto event_header = header_body(BELLE_SIP_MESSAGE(request), "Event");
        // Parameters are cut off: "presence;id=7" becomes "presence". Without a semicolon find()
        // returns npos and the whole value stays.
        std::string package = event_header ? event_header->substr(0, event_header->find(';')) : "";
        respond(transaction, request, incoming_events_.contains(package) ? 501 : 489);
    } else {
        respond(transaction, request, incoming_requests_.contains(method) ? 501 : 405, {},
                {std::make_shared<Header>("Allow", "INVITE, ACK, BYE, CANCEL, OPTIONS, MESSAGE, NOTIFY, REFER")});
    }
}

namespace {
// Identifies a request by From tag, Call-ID, CSeq number and CSeq method, which stay the same on
// every path a request takes. A missing tag counts as empty; a missing header gives no key, and
// such a request is left out of the loop detection.
std::optional<std::tuple<std::string, std::string, unsigned, std::string>> request_key(belle_sip_request_t* request) {
    auto* from = belle_sip_message_get_header_by_type(request, belle_sip_header_from_t);
    auto* call_id = belle_sip_message_get_header_by_type(request, belle_sip_header_call_id_t);
    auto* cseq = belle_sip_message_get_header_by_type(request, belle_sip_header_cseq_t);
    if (!from || !call_id || !cseq) return std::nullopt;
    const char* tag = belle_sip_header_from_get_tag(from);
    const char* id = belle_sip_header_call_id_get_call_id(call_id);
    const char* method = belle_sip_header_cseq_get_method(cseq);
    return std::tuple(std::string(tag ? tag : ""), std::string(id ? id : ""), belle_sip_header_cseq_get_seq_number(cseq),
                      std::string(method ? method : ""));
}

bool ended(belle_sip_server_transaction_t* transaction) {
    return belle_sip_transaction_get_state(BELLE_SIP_TRANSACTION(transaction)) == BELLE_SIP_TRANSACTION_TERMINATED;
}
}  // namespace

// A request without a To tag whose From tag, Call-ID and CSeq are those of a transaction
// we still serve, yet which is not that transaction (another branch), is the same request
// come again by another path: merged after a proxy forked it, or looped (RFC 3261
// 8.2.2.2). Retransmissions never get here: the stack matches them to their transaction.
bool SIPUA::merged_or_looped(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) {
    // An ACK comes without a transaction and is not checked.
    if (!detect_loops_ || !transaction) return false;
    auto key = request_key(request);
    if (!key) return false;
    auto it = server_requests_.find(*key);
    // Say a proxy forks an INVITE and both branches reach us: the first copy is stored, the second
    // has the same key but another transaction, and while the first still lives this returns true
    // and the caller answers 482. If the first has ended, the new one takes its place below.
    if (it != server_requests_.end() && it->second.get() != transaction && !ended(it->second.get())) return true;
    // Ended transactions leave through forget_server_transaction when the stack reports
    // their end; any it did not report go in a sweep whenever the table has doubled.
    if (server_requests_.size() >= sweep_at_) {
        std::erase_if(server_requests_, [](const auto& entry) { return ended(entry.second.get()); });
        // The next sweep waits until the table has twice the entries left now, but at least 64:
        // with 10 left it comes at 64, with 100 left at 200. The cost per request thus stays small
        // on average.
        sweep_at_ = std::max<std::size_t>(64, 2 * server_requests_.size());
    }
    server_requests_[*key] = BelleRef(transaction);
    return false;
}

void SIPUA::forget_server_transaction(belle_sip_transaction_t* transaction) {
    // Called for both kinds of transaction, while the table holds server transactions only.
    if (!BELLE_SIP_OBJECT_IS_INSTANCE_OF(transaction, belle_sip_server_transaction_t)) return;
    auto key = request_key(belle_sip_transaction_get_request(transaction));
    if (!key) return;
    auto it = server_requests_.find(*key);
    // The key may belong to a newer transaction by now, one that replaced this one after it ended.
    // Its entry has to stay, so the transaction is compared as well.
    if (it != server_requests_.end() && BELLE_SIP_TRANSACTION(it->second.get()) == transaction)
        server_requests_.erase(it);
}

// --- attributes ---------------------------------------------------------------------------

namespace {
// has_attribute() and attribute_names() read this list, while get_attribute() and set_attribute()
// test the names one by one. A new attribute has to be added in all of these places.
const char* const own_attributes[] = {"udp_port",  "tcp_port",          "tls_port",
                                      "user_agent", "trace_sip",        "log_level",
                                      "incoming_requests", "incoming_events"};
Value port_value(const std::optional<int>& p) { return p ? Value(*p) : Value(); }
// Names whose values the media side keeps; getting and setting them is passed on to
// media_attribute() and set_media_attribute().
const char* const media_attributes[] = {"input_devices", "output_devices",   "video_devices",
                                        "available_codecs", "available_video_codecs", "codecs",
                                        "video_codecs", "rtp_port_range", "zrtp_cache",
                                        "enable_colorbar_device"};
}  // namespace

bool SIPUA::is_media_attribute(const std::string& name) {
    for (const char* n : media_attributes)
        if (name == n) return true;
    return false;
}

bool SIPUA::has_attribute(const std::string& name) const {
    for (const char* a : own_attributes)
        if (name == a) return true;
    return is_media_attribute(name);
}

// Reads the user agent's own values under the lock, which ends before the media side is asked. A
// closed transport gives a null port, and the incoming_ lists come out sorted and without
// duplicates because they are kept as sets. An unknown name throws AttributeError.
Value SIPUA::get_attribute(const std::string& name) const {
    {
        std::lock_guard lock(attributes_lock_);
        if (name == "udp_port") return port_value(udp_port_);
        if (name == "tcp_port") return port_value(tcp_port_);
        if (name == "tls_port") return port_value(tls_port_);
        if (name == "user_agent") return Value(user_agent_);
        if (name == "trace_sip") return Value(trace_sip_);
        if (name == "log_level") return Value(log_level_);
        auto as_list = [](const std::set<std::string>& s) {
            List out;
            for (const auto& i : s) out.push_back(Value(i));
            return Value(out);
        };
        if (name == "incoming_requests") return as_list(incoming_requests_);
        if (name == "incoming_events") return as_list(incoming_events_);
    }
    if (is_media_attribute(name)) return media_attribute(name);
    throw AttributeError(format("'%s' object has no attribute '%s'", "SIPUA", name));
}

// Changes one attribute from any thread. Unlike in get_attribute(), the lock is still held when
// set_media_attribute() runs.
void SIPUA::set_attribute(const std::string& name, const Value& value) {
    std::lock_guard lock(attributes_lock_);
    if (name == "user_agent") {
        user_agent_ = value.as_string();
    } else if (name == "trace_sip") {
        trace_sip_ = value.truth();
        update_log_mask();
    } else if (name == "log_level") {
        std::int64_t level = value.as_int();
        // Checked before anything is stored, so a refused level leaves the old one and its mask in
        // force.
        if (level < 0 || level > 5) throw ValueError(format("log_level must be between 0 and 5, got %d", level));
        log_level_ = level;
        update_log_mask();
    } else if (name == "incoming_requests" || name == "incoming_events") {
        std::set<std::string> s;
        // The set is built completely before it replaces the old one; an item of the wrong type
        // throws and changes nothing.
        for (const auto& i : value.as_list()) s.insert(i.as_string());
        (name == "incoming_requests" ? incoming_requests_ : incoming_events_) = s;
    } else if (name == "udp_port" || name == "tcp_port" || name == "tls_port") {
        // Assigning a number could not open a port, so port changes go through set_udp_port(),
        // set_tcp_port() and set_tls_options().
        throw AttributeError(format("attribute '%s' of '%s' objects is not writable", name, "SIPUA"));
    } else {
        if (is_media_attribute(name)) return set_media_attribute(name, value);
        throw AttributeError(format("'%s' object has no attribute '%s'", "SIPUA", name));
    }
}

std::vector<std::string> SIPUA::attribute_names() const {
    std::vector<std::string> out(std::begin(own_attributes), std::end(own_attributes));
    for (const char* n : media_attributes) out.emplace_back(n);
    return out;
}

std::optional<int> SIPUA::udp_port() const {
    std::lock_guard lock(attributes_lock_);
    return udp_port_;
}
std::optional<int> SIPUA::tcp_port() const {
    std::lock_guard lock(attributes_lock_);
    return tcp_port_;
}
std::optional<int> SIPUA::tls_port() const {
    std::lock_guard lock(attributes_lock_);
    return tls_port_;
}
std::string SIPUA::user_agent() const {
    std::lock_guard lock(attributes_lock_);
    return user_agent_;
}

// Moves the UDP transport to another port, or closes it when no port is given.
void SIPUA::set_udp_port(std::optional<int> port) {
    call([this, port] {
        // The old point goes first, so that the same port number can be bound again.
        close(udp_);
        if (port) udp_ = open("UDP", *port);
        std::lock_guard lock(attributes_lock_);
        // Read back from the listening point, since a request for port 0 ends on a number that the
        // system chose.
        udp_port_ = udp_ ? std::optional(belle_sip_listening_point_get_port(udp_)) : std::nullopt;
    });
}

void SIPUA::set_tcp_port(std::optional<int> port) {
    call([this, port] {
        close(tcp_);
        if (port) tcp_ = open("TCP", *port);
        std::lock_guard lock(attributes_lock_);
        tcp_port_ = tcp_ ? std::optional(belle_sip_listening_point_get_port(tcp_)) : std::nullopt;
    });
}

// Replaces the TLS transport together with its verification settings and client certificate.
// Without a port TLS is switched off and the certificate is dropped as well.
void SIPUA::set_tls_options(std::optional<int> port, bool verify_server, std::optional<std::string> ca_file,
                            std::optional<std::string> cert_file, std::optional<std::string> privkey_file) {
    call([=, this] {
        std::optional<TLSSettings> settings;
        // Loaded before the old transport is closed: a missing or unreadable file throws here and
        // leaves the running one as it was.
        if (port) settings = load_tls(verify_server, ca_file, cert_file, privkey_file);
        close(tls_);
        // These belong to the old settings. With a port use_tls() sets the new ones, and it may
        // set none.
        client_chain_.reset();
        client_key_.reset();
        if (port) {
            tls_ = open("TLS", *port);
            use_tls(std::move(*settings));
        }
        std::lock_guard lock(attributes_lock_);
        tls_port_ = tls_ ? std::optional(belle_sip_listening_point_get_port(tls_)) : std::nullopt;
    });
}

// The chain is checked against the CA file when verification is on; the name against the
// route's tls_name, which next_hop() makes the connection's expected name. The client
// certificate and its key may be one PEM file: without a key file the key is read from
// the certificate file.
SIPUA::TLSSettings SIPUA::load_tls(bool verify_server, const std::optional<std::string>& ca_file,
                                   const std::optional<std::string>& cert_file,
                                   const std::optional<std::string>& privkey_file) {
    // Every object goes straight into settings, so a throw further down releases what was loaded
    // before it.
    TLSSettings settings;
    auto* config = belle_tls_crypto_config_new();
    settings.crypto.reset(config);
    belle_sip_object_unref(config);  // created with a reference of its own
    if (ca_file && belle_tls_crypto_config_set_root_ca(config, ca_file->c_str()) != 0)
        throw SIPCoreError(format("Cannot load the CA file %r", *ca_file));
    // The value names the failures to overlook, so it reads the other way round: NONE overlooks
    // none and enforces verification, ANY_REASON lets every certificate through.
    belle_tls_crypto_config_set_verify_exceptions(config, verify_server ? BELLE_TLS_VERIFY_NONE : BELLE_TLS_VERIFY_ANY_REASON);
    if (privkey_file && !cert_file) throw SIPCoreError("A TLS private key needs its certificate file");
    if (cert_file) {
        settings.client_chain.reset(
            belle_sip_certificates_chain_parse_file(cert_file->c_str(), BELLE_SIP_CERTIFICATE_RAW_FORMAT_PEM));
        if (!settings.client_chain) throw SIPCoreError(format("Cannot load the TLS certificate file %r", *cert_file));
        const std::string& key_file = privkey_file ? *privkey_file : *cert_file;
        // No password is passed, so the key file has to be readable without one.
        settings.client_key.reset(belle_sip_signing_key_parse_file(key_file.c_str(), nullptr));
        if (!settings.client_key) throw SIPCoreError(format("Cannot load the TLS private key file %r", key_file));
    }
    return settings;
}

// Needs tls_ to be open, so it follows open("TLS") in both callers. The crypto settings go to the
// listening point, while certificate and key stay here for auth_requested() to hand out when a
// server asks for them.
void SIPUA::use_tls(TLSSettings settings) {
    belle_sip_tls_listening_point_set_crypto_config(BELLE_SIP_TLS_LISTENING_POINT(tls_), settings.crypto.get());
    client_chain_ = std::move(settings.client_chain);
    client_key_ = std::move(settings.client_key);
}

void SIPUA::set_nameservers(const std::vector<std::string>&) {
    // The core never resolves names (routes come resolved), so there is nothing to feed.
}

}  // namespace corvane::core
