// The user agent: the belle-sip stack, its listening points and the routing of every
// stack event to the core object it belongs to. It lives in the engine thread; the
// static entry points below are how any other thread reaches it.
#pragma once

#include <belle-sip/belle-sip.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/belle_util.h"
#include "core/errors.h"
#include "core/sip.h"
#include "foundation/value.h"

namespace corvane::core {

class MediaEngine;

// What a client transaction reports to the object that sent it (engine thread).
class TransactionUser {
public:
    virtual ~TransactionUser() = default;
    virtual void on_response(belle_sip_client_transaction_t* transaction, belle_sip_response_t* response) = 0;
    // No final answer in time (408) or the transport failed (503): a local failure.
    virtual void on_local_failure(belle_sip_client_transaction_t* transaction, int code, const std::string& reason) = 0;
    virtual void on_terminated(belle_sip_transaction_t* transaction) {}
};

// What a dialog reports to the object that owns it (engine thread).
class DialogUser {
public:
    virtual ~DialogUser() = default;
    virtual void on_request(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) = 0;
    virtual void on_server_terminated(belle_sip_server_transaction_t* transaction) {}
    virtual void on_dialog_terminated() {}
};

// A receiver of NOTIFYs that belle-sip gives no dialog for: a REFER outside a dialog, or
// the last NOTIFY after an unsubscription ended the dialog.
class NotifyUser {
public:
    virtual ~NotifyUser() = default;
    virtual void on_notify(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request) = 0;
};

// Answers the digest challenges of one request. A challenge is answered once; a second
// one means the credentials do not meet it, and the request fails with that code rather
// than loop.
class DigestState {
public:
    DigestState() = default;
    DigestState(const DigestState&) = delete;
    DigestState& operator=(const DigestState&) = delete;
    ~DigestState();
    // The request again with the answer to a 401/407, or null when it is not answered.
    belle_sip_request_t* answer(belle_sip_client_transaction_t* transaction, int code,
                                const std::optional<Credentials>& credentials);
    // A success: a later challenge (a refresh's) is answered again.
    void reset() { attempts_ = 0; }

    // A request of a dialog challenged with a 401/407: the same request again in the
    // dialog (next CSeq, same headers and body) with the answer, or null when it is no
    // challenge, there are no credentials, or the request already answered one. Null
    // also when the dialog cannot take it; the challenge then stands as the failure.
    static belle_sip_request_t* answer_in_dialog(belle_sip_dialog_t* dialog, belle_sip_client_transaction_t* transaction,
                                                 belle_sip_response_t* response,
                                                 const std::optional<Credentials>& credentials);

private:
    belle_sip_list_t* auth_infos_ = nullptr;
    int attempts_ = 0;
};

// The options of the user agent with their defaults, in order.
Map default_start_options();

class SIPUA final {
public:
    using EventHandler = std::function<void(const std::string& name, Map fields)>;

    // Raises SIPCoreError when the stack cannot start (a port taken, bad options).
    SIPUA(EventHandler handler, const Map& options);
    ~SIPUA();
    SIPUA(const SIPUA&) = delete;
    SIPUA& operator=(const SIPUA&) = delete;

    // One turn of the stack's loop (at most ~100 ms, woken by work from other threads);
    // true when the core has failed.
    bool poll();
    void dealloc();

    // Attributes read and set through the engine.
    bool has_attribute(const std::string& name) const;
    Value get_attribute(const std::string& name) const;
    void set_attribute(const std::string& name, const Value& value);
    std::vector<std::string> attribute_names() const;

    std::optional<int> udp_port() const;
    std::optional<int> tcp_port() const;
    std::optional<int> tls_port() const;
    std::string user_agent() const;
    // null closes the transport, a port (0: any) binds it anew.
    void set_udp_port(std::optional<int> port);
    void set_tcp_port(std::optional<int> port);
    void set_tls_options(std::optional<int> port, bool verify_server, std::optional<std::string> ca_file,
                         std::optional<std::string> cert_file, std::optional<std::string> privkey_file);
    void set_nameservers(const std::vector<std::string>& nameservers);

    // The media half: devices, codecs, ports and the ZRTP cache (ua_media.cpp).
    MediaEngine& media() const;
    // Sender of the device-change events: the engine that owns this user agent.
    void set_media_event_sender(ObjectRef sender);
    void refresh_sound_devices();
    void set_video_options(std::pair<int, int> resolution, double framerate, std::optional<double> max_bitrate);
    void set_h264_options(const std::string& profile, const std::string& level);

    // --- for the core's objects --------------------------------------------------------
    // Runs the work in the engine thread, later; SIPCoreError when the engine is not running.
    static void post(std::function<void()> work);
    // Runs the work in the engine thread and hands back its result or error; inline when
    // already there.
    template <class F>
    static auto call(F&& work) -> decltype(work());
    static bool in_engine_thread();
    // The user agent of the engine thread; only valid there.
    static SIPUA& here();

    void post_event(const std::string& name, ObjectRef obj, Map fields = {});
    // A line of the stack's log: SIPEngineLog at or below log_level, SIPEngineSIPTrace
    // for a packet while trace_sip is on.
    void log_line(int level, const std::string& line);
    belle_sip_provider_t* provider() const { return provider_; }
    belle_sip_main_loop_t* loop() const { return loop_; }
    const Map& options() const { return options_; }

    // Transactions and dialogs keep their owners alive until they end.
    void bind(belle_sip_transaction_t* transaction, std::shared_ptr<TransactionUser> user);
    void bind(belle_sip_dialog_t* dialog, std::shared_ptr<DialogUser> user);
    void unbind(belle_sip_dialog_t* dialog);
    void add_notify_route(const std::string& call_id, const std::string& local_tag, std::shared_ptr<NotifyUser> user);
    void remove_notify_route(const std::string& call_id, const std::string& local_tag);
    // The credentials that the next digest computation of this thread uses.
    void set_auth_credentials(const Credentials* credentials) { auth_credentials_ = credentials; }
    // Timers of the main loop; the returned source is cancelled with cancel_timer.
    belle_sip_source_t* add_timer(unsigned milliseconds, std::function<bool()> fire);
    void cancel_timer(belle_sip_source_t*& timer);

    // Sends a stateless answer to a request of a server transaction.
    void respond(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request, int code,
                 const std::string& reason = {}, const HeaderList& headers = {});

private:
    friend struct Dispatch;
    void open_transports(const Map& options);
    belle_sip_listening_point_t* open(const char* transport, int port);
    void close(belle_sip_listening_point_t*& lp);
    void handle_new_request(belle_sip_request_event_t* event);
    bool merged_or_looped(belle_sip_server_transaction_t* transaction, belle_sip_request_t* request);
    void forget_server_transaction(belle_sip_transaction_t* transaction);
    void update_log_mask();
    // What our TLS connections check and present: loaded first, so that a file that cannot
    // be read refuses the options before anything changes.
    struct TLSSettings {
        BelleRef<belle_tls_crypto_config_t> crypto;
        BelleRef<belle_sip_certificates_chain_t> client_chain;
        BelleRef<belle_sip_signing_key_t> client_key;
    };
    static TLSSettings load_tls(bool verify_server, const std::optional<std::string>& ca_file,
                                const std::optional<std::string>& cert_file,
                                const std::optional<std::string>& privkey_file);
    void use_tls(TLSSettings settings);
    void start_media(const Map& options);
    void stop_media();
    static bool is_media_attribute(const std::string& name);
    Value media_attribute(const std::string& name) const;
    void set_media_attribute(const std::string& name, const Value& value);

    EventHandler handler_;
    Map options_;
    belle_sip_stack_t* stack_ = nullptr;
    belle_sip_provider_t* provider_ = nullptr;
    belle_sip_listener_t* listener_ = nullptr;
    belle_sip_main_loop_t* loop_ = nullptr;
    belle_sip_listening_point_t* udp_ = nullptr;
    belle_sip_listening_point_t* tcp_ = nullptr;
    belle_sip_listening_point_t* tls_ = nullptr;
    std::string ip_address_ = "0.0.0.0";
    bool failed_ = false;

    mutable std::mutex attributes_lock_;  // guards the mirrors below for other threads
    std::optional<int> udp_port_, tcp_port_, tls_port_;
    std::string user_agent_;
    bool trace_sip_ = false;
    std::int64_t log_level_ = 0;
    std::set<std::string> incoming_requests_;
    std::set<std::string> incoming_events_;

    std::map<belle_sip_transaction_t*, std::shared_ptr<TransactionUser>> transactions_;
    std::map<belle_sip_dialog_t*, std::shared_ptr<DialogUser>> dialogs_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<NotifyUser>> notify_routes_;
    // Requests outside a dialog that we serve, by From tag, Call-ID, CSeq number and
    // method, while detect_sip_loops is on.
    bool detect_loops_ = true;
    using RequestKey = std::tuple<std::string, std::string, unsigned, std::string>;
    std::map<RequestKey, BelleRef<belle_sip_server_transaction_t>> server_requests_;
    std::size_t sweep_at_ = 64;
    const Credentials* auth_credentials_ = nullptr;
    // The client certificate and its key, presented when a TLS server asks for one.
    BelleRef<belle_sip_certificates_chain_t> client_chain_;
    BelleRef<belle_sip_signing_key_t> client_key_;
    std::shared_ptr<MediaEngine> media_;
};

namespace detail {
void post_to_engine(std::function<void()> work);
}

template <class F>
auto SIPUA::call(F&& work) -> decltype(work()) {
    using R = decltype(work());
    if (in_engine_thread()) return work();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, work = std::forward<F>(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    try {
        return future.get();
    } catch (const std::future_error&) {
        throw SIPCoreError("Engine is not running");
    }
}

}  // namespace corvane::core
