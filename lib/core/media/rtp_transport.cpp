/*
 * Owns one RTP session with its ICE, SRTP and ZRTP state and carries it from port binding to a
 * negotiated stream. set_INIT() binds ports and gathers candidates; fill_local_media() writes the
 * offer or answer; sessions_for_stream() and attach() tie a MediaStream to the session;
 * negotiate() applies the peer's description, media_started() begins the ICE checks and detach()
 * takes the session back. Impl's mutex guards the state shared with library callbacks and the STUN
 * thread. Events are queued under that mutex and posted by iterate() once it is released;
 * iterate() also watches the ICE and ZRTP time limits.
 */
#include "core/media/rtp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <bctoolbox/crypto.h>
#include <mediastreamer2/ice.h>
#include <mediastreamer2/mediastream.h>
#include <mediastreamer2/ms_srtp.h>
#include <mediastreamer2/zrtp.h>
#include <ortp/ortp.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>

#include "core/media/events.h"
#include "core/media/media_common.h"
#include "core/media/zrtp_cache.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "foundation/notification.h"

namespace corvane::core {

using foundation::NotificationData;
using Clock = std::chrono::steady_clock;

namespace {

// ICE checks that have not concluded by then have failed: an unreachable peer or a
// wrong password leaves the library's check list running with no event at all.
constexpr auto ice_timeout = std::chrono::seconds(8);
// ZRTP: no Hello from the peer by then means it has no ZRTP; a Hello but no secure
// session by the later limit means the negotiation failed.
constexpr auto zrtp_hello_timeout = std::chrono::seconds(6);
constexpr auto zrtp_secure_timeout = std::chrono::seconds(15);

// Both are constants, so they cannot tell one peer from another in the cache; peer names are
// looked up by ZID instead.
const char* const self_uri = "corvane:self";
const char* const peer_uri = "corvane:peer";

struct SuiteName {
    MSCryptoSuite suite;
    const char* name;
};
// set_INIT() makes one local key for the first entry and one for the second, under tags 1 and 2,
// so a suite added here also needs a key there before it can be offered or answered.
const SuiteName suites[] = {
    {MS_AES_128_SHA1_80, "AES_CM_128_HMAC_SHA1_80"},
    {MS_AES_128_SHA1_32, "AES_CM_128_HMAC_SHA1_32"},
};

MSCryptoSuite suite_by_name(const std::string& name) {
    for (const auto& s : suites)
        if (name == s.name) return s.suite;
    return MS_CRYPTO_SUITE_INVALID;
}

// The raw bytes come from the crypto library's random generator. The encoder is called twice:
// without a buffer it reports the size needed, then it fills the string. 30 bytes become 40
// characters.
std::string random_base64(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    bctbx_rng_context_t* rng = bctbx_rng_context_new();
    bctbx_rng_get(rng, raw.data(), raw.size());
    bctbx_rng_context_free(rng);
    std::size_t length = 0;
    bctbx_base64_encode(nullptr, &length, raw.data(), raw.size());
    std::string out(length, '\0');
    bctbx_base64_encode(reinterpret_cast<unsigned char*>(out.data()), &length, raw.data(), raw.size());
    // The size reported first has room for a terminating zero. The string is cut to the length
    // written, and zeros left at its end are removed so that none gets into the SDP.
    out.resize(length);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

struct Crypto {
    int tag = 0;
    std::string suite;
    std::string key;  // base64 key and salt
};

// "1 AES_CM_128_HMAC_SHA1_80 inline:KEY|2^20|1:32" (lifetime and MKI are ignored).
std::optional<Crypto> parse_crypto(const std::string& value) {
    std::istringstream in(value);
    Crypto c;
    std::string params;
    // Reads three words parted by blanks and leaves anything after them unread. A missing word or
    // a tag that is not a number refuses the line.
    if (!(in >> c.tag >> c.suite >> params)) return std::nullopt;
    if (params.rfind("inline:", 0) != 0) return std::nullopt;
    // Drops the 7 characters of the prefix, then all from the first bar on: inline:KEY|2^20|1:32
    // leaves KEY.
    c.key = params.substr(7);
    if (auto bar = c.key.find('|'); bar != std::string::npos) c.key.resize(bar);
    if (c.key.empty()) return std::nullopt;
    return c;
}

std::string candidate_type(IceCandidateType type) {
    switch (type) {
        case ICT_HostCandidate: return "host";
        case ICT_ServerReflexiveCandidate: return "srflx";
        case ICT_PeerReflexiveCandidate: return "prflx";
        case ICT_RelayedCandidate: return "relay";
        default: return "host";
    }
}

// Null gives null, so iterate() may pass on a candidate the check list left unset.
std::shared_ptr<ICECandidate> wrap(const IceCandidate* c) {
    if (!c) return nullptr;
    return std::make_shared<ICECandidate>(candidate_type(c->type), c->taddr.ip, c->taddr.port, c->componentID,
                                          c->priority, c->foundation);
}

// Two digits a byte, high half first: 0x0f gives 0f, and a 12-byte ZID gives 24 characters.
std::string hex(const uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// One STUN Binding Request (RFC 5389) from the RTP socket; the reflexive address.
std::optional<std::pair<std::string, int>> stun_binding(int fd, const std::string& server, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // Takes a numeric IPv4 address; a host name is not resolved and gives no result at once.
    if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return std::nullopt;
    // A header without attributes: type 0x0001, length 0 and the magic cookie, then 12 random
    // bytes as the transaction ID. The ID stays the same over all attempts, so a late reply to the
    // first still counts during the second.
    uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    bctbx_rng_context_t* rng = bctbx_rng_context_new();
    bctbx_rng_get(rng, request + 8, 12);
    bctbx_rng_context_free(rng);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        // The attempts wait 250, 500 and 1000 ms, so a silent server costs about 1.75 s in all.
        auto deadline = Clock::now() + std::chrono::milliseconds(250 << attempt);
        while (Clock::now() < deadline) {
            int wait = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
            if (::poll(&p, 1, std::max(wait, 1)) <= 0) break;
            uint8_t buf[548];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            // Accepts a Binding success response that repeats our cookie and transaction ID. Other
            // datagrams arriving at the RTP port are discarded, and the wait goes on until the
            // same deadline.
            if (n < 20 || buf[0] != 0x01 || buf[1] != 0x01 || std::memcmp(buf + 4, request + 4, 16) != 0) continue;
            // Parsing ends at the smaller of the bytes received and 20 plus the length the header
            // states, so a header that claims more than arrived does not lead past the data.
            std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(n), 20u + ((buf[2] << 8) | buf[3]));
            for (std::size_t at = 20; at + 4 <= length;) {
                int type = (buf[at] << 8) | buf[at + 1];
                std::size_t size = static_cast<std::size_t>((buf[at + 2] << 8) | buf[at + 3]);
                const uint8_t* v = buf + at + 4;
                // The value must lie wholly inside the message before its bytes are used below.
                if (at + 4 + size > length) break;
                // 0x0020 is XOR-MAPPED-ADDRESS and 0x0001 the plain MAPPED-ADDRESS. The second
                // byte of the value is the address family, 1 for IPv4.
                bool xored = type == 0x0020;
                if ((xored || type == 0x0001) && size >= 8 && v[1] == 0x01) {
                    int mapped_port = (v[2] << 8) | v[3];
                    uint8_t ip[4] = {v[4], v[5], v[6], v[7]};
                    if (xored) {
                        // The port is masked with the upper half of the cookie and the address
                        // with all of it: 0xA147 on the wire is port 0x8055, or 32853.
                        mapped_port ^= 0x2112;
                        const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
                        for (int i = 0; i < 4; ++i) ip[i] ^= cookie[i];
                    }
                    char text[INET_ADDRSTRLEN];
                    inet_ntop(AF_INET, ip, text, sizeof text);
                    return std::make_pair(std::string(text), mapped_port);
                }
                // Attributes are padded to 4 bytes, but size does not count the padding: a size of
                // 5 moves on by 4 + 8 = 12.
                at += 4 + ((size + 3) & ~std::size_t{3});
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string ICECandidate::repr() const {
    return format("<ICECandidate %s %s:%d component=%d>", type, address, port, component);
}

std::string ICECandidate::str() const { return format("%s:%d (%s)", address, port, type); }

// The mutex guards these fields. Library callbacks and the sniffer reach this struct by raw
// pointer, so it has to outlive both the RTP session and the connection to a stream.
struct RTPTransport::Impl {
    std::mutex mutex;
    std::string state = "NULL";
    RtpSession* rtp = nullptr;
    MSMediaStreamSessions sessions{};
    MediaStream* stream = nullptr;
    int port = 0;
    std::vector<std::pair<std::string, Value>> pending;  // events posted after the lock
    std::thread stun_thread;

    // ICE
    IceSession* ice = nullptr;
    IceCheckList* check_list = nullptr;
    // Idle until negotiate() decides, Waiting once the check list is on the stream, Negotiating
    // from media_started() on; iterate() then ends it in Succeeded or Failed. negotiate() can also
    // go straight from Idle to Failed.
    enum class Ice { Idle, Waiting, Negotiating, Succeeded, Failed } ice_state = Ice::Idle;
    Clock::time_point ice_started;
    std::shared_ptr<ICECandidate> chosen_local, chosen_remote;

    // SRTP
    std::vector<Crypto> local_crypto;
    bool srtp_on = false;
    std::string srtp_suite;

    // ZRTP
    std::shared_ptr<ZRTPCache> cache;
    bool zrtp_started = false;
    bool zrtp_secure = false;
    bool zrtp_failed_reported = false;
    Clock::time_point zrtp_started_at;
    // The ZID in hex, set by the sniffer from the first Hello. iterate() takes its absence as the
    // sign that the peer has no ZRTP.
    std::optional<std::string> peer_zid;
    std::string peer_name;
    RtpTransportModifier* sniffer = nullptr;

    // Remote address as the stream was started with it.
    std::optional<std::string> remote_address;
    std::optional<int> remote_port;

    // The caller holds the mutex. Nothing is sent here; the entry waits for the next iterate().
    void queue(std::string name, Value data = NotificationData::empty()) {
        pending.emplace_back(std::move(name), std::move(data));
    }
    // While a stream is attached, the contexts in use are those in the stream's sessions;
    // otherwise they are the ones kept here. The caller holds the mutex, as attach() and detach()
    // switch between the two.
    MSMediaStreamSessions* live_sessions() { return stream ? &stream->sessions : &sessions; }
};

namespace {

// Watches the peer's ZRTP Hello go by to learn its ZID, which the library keeps to itself.
int sniff_receive(RtpTransportModifier* t, mblk_t* msg) {
    auto* impl = static_cast<RTPTransport::Impl*>(t->data);
    const uint8_t* p = msg->b_rptr;
    std::size_t size = static_cast<std::size_t>(msg->b_wptr - msg->b_rptr);
    // ZRTP packet: version bits 0001, magic cookie "ZRTP", then the message; a Hello has
    // its ZID 12 bytes long at offset 64 of the message (RFC 6189 5.2).
    if (size >= 12 + 76 && (p[0] & 0xF0) == 0x10 && std::memcmp(p + 4, "ZRTP", 4) == 0 &&
        std::memcmp(p + 12 + 4, "Hello   ", 8) == 0) {
        // Locked only when a Hello passes, so ordinary packets do not touch the mutex. The first
        // Hello decides; repeats change nothing.
        std::lock_guard lock(impl->mutex);
        if (!impl->peer_zid) impl->peer_zid = hex(p + 12 + 64, 12);
    }
    // Returning the full length lets the packet move on unchanged. An RTP packet starts with
    // version bits 10, as in 0x80, and so fails the test above.
    return static_cast<int>(msgdsize(msg));
}
int sniff_send(RtpTransportModifier*, mblk_t* msg) { return static_cast<int>(msgdsize(msg)); }
// Pairs with ortp_malloc0 in set_INIT(). The data pointer is left alone because it leads to Impl,
// which the transport owns.
void sniff_destroy(RtpTransportModifier* t) { ortp_free(t); }

}  // namespace

// ---------------------------------------------------------------------------------------

std::shared_ptr<RTPTransport> RTPTransport::create(std::optional<std::string> ice_stun_address, int ice_stun_port,
                                                   std::optional<std::string> encryption, bool use_ice) {
    // No name means no encryption, while an unknown name is an error and does not fall back to
    // clear media.
    Encryption mode = Encryption::None;
    if (encryption) {
        if (*encryption == "sdes_optional") mode = Encryption::SDESOptional;
        else if (*encryption == "sdes_mandatory") mode = Encryption::SDESMandatory;
        else if (*encryption == "zrtp") mode = Encryption::ZRTP;
        else throw SIPCoreError(format("Invalid encryption: %r", *encryption));
    }
    // Support is checked before anything is built, so a refusal leaves no half-made transport
    // behind.
    if (mode == Encryption::ZRTP && !ms_zrtp_available()) throw SIPCoreError("ZRTP is not available");
    if ((mode == Encryption::SDESOptional || mode == Encryption::SDESMandatory) && !ms_srtp_supported())
        throw SIPCoreError("SRTP is not available");
    std::shared_ptr<RTPTransport> transport(
        new RTPTransport(MediaEngine::current(), std::move(ice_stun_address), ice_stun_port, mode, use_ice));
    // Done once the shared pointer exists, since that is what gets registered. The events this
    // class queues leave through iterate().
    transport->engine_->add_iterable(transport);
    return transport;
}

RTPTransport::RTPTransport(std::shared_ptr<MediaEngine> engine, std::optional<std::string> stun_address,
                           int stun_port, Encryption encryption, bool use_ice)
    : engine_(std::move(engine)),
      stun_address_(std::move(stun_address)),
      stun_port_(stun_port),
      encryption_(encryption),
      use_ice_(use_ice),
      impl_(std::make_unique<Impl>()) {}

RTPTransport::~RTPTransport() {
    // The thread reads from the RTP socket and may use impl_, so it has to end before either goes.
    // With a silent STUN server the wait can take about 1.75 s.
    if (impl_->stun_thread.joinable()) impl_->stun_thread.join();
    // A stream still attached was already stopped by its media transport, which holds us.
    if (impl_->sessions.zrtp_context) ms_zrtp_context_destroy(impl_->sessions.zrtp_context);
    impl_->sessions.zrtp_context = nullptr;
    if (impl_->sessions.srtp_context) ms_srtp_context_delete(impl_->sessions.srtp_context);
    impl_->sessions.srtp_context = nullptr;
    if (impl_->ice) ice_session_destroy(impl_->ice);
    if (impl_->rtp) rtp_session_destroy(impl_->rtp);
    // Given back last, after the session has been destroyed; earlier, another transport could be
    // handed a port that is still bound.
    if (impl_->port) engine_->release_port(impl_->port);
}

std::optional<std::string> RTPTransport::encryption_name() const {
    switch (encryption_) {
        case Encryption::None: return std::nullopt;
        case Encryption::SDESOptional: return "sdes_optional";
        case Encryption::SDESMandatory: return "sdes_mandatory";
        case Encryption::ZRTP: return "zrtp";
    }
    return std::nullopt;
}

std::string RTPTransport::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void RTPTransport::set_INIT() {
    std::unique_lock lock(impl_->mutex);
    // Any state but NULL is refused. If no port can be bound, the state stays NULL and the call
    // may be repeated.
    if (impl_->state != "NULL") throw SIPCoreError(format("Cannot initialise an RTP transport in the %s state", impl_->state));
    const std::string& ip = engine_->ip_address();
    RtpSession* rtp = rtp_session_new(RTP_SESSION_SENDRECV);
    int bound = 0;
    // Reserving first keeps two transports of this engine from trying the same port. The candidate
    // goes to RTP and the next number to RTCP. If the bind fails, as when another program holds
    // the port, the reservation is undone and the next candidate is tried.
    for (int port : engine_->candidate_ports()) {
        if (!engine_->reserve_port(port)) continue;
        if (rtp_session_set_local_addr(rtp, ip.c_str(), port, port + 1) == 0) {
            bound = port;
            break;
        }
        engine_->release_port(port);
    }
    if (!bound) {
        rtp_session_destroy(rtp);
        auto [start, end] = engine_->rtp_port_range();
        throw SIPCoreError(format("No free RTP port in the range %d-%d", start, end));
    }
    // ICE learns the local candidate of each packet from its destination address.
    if (use_ice_) rtp_session_set_pktinfo(rtp, TRUE);
    // Symmetric RTP sends to the address that packets come from. With ICE the checks choose the
    // address, so it is turned off.
    rtp_session_set_symmetric_rtp(rtp, use_ice_ ? FALSE : TRUE);
    impl_->rtp = rtp;
    impl_->port = bound;
    // Has to be set before the ZRTP context is created from sessions below.
    impl_->sessions.rtp_session = rtp;

    RtpTransport *rtpt = nullptr, *rtcpt = nullptr;
    rtp_session_get_transports(rtp, &rtpt, &rtcpt);

    if (encryption_ == Encryption::ZRTP) {
        // Cipher and authentication are fixed to the ones every ZRTP endpoint has, so that
        // what we report is what runs.
        MSZrtpParams params{};
        impl_->cache = engine_->zrtp_cache_db();
        // Without a cache the database fields stay zero, and the context is created without a
        // store.
        if (impl_->cache) {
            params.zidCacheDB = impl_->cache->database();
            params.zidCacheDBMutex = impl_->cache->database_mutex();
            params.selfUri = self_uri;
            params.peerUri = peer_uri;
        }
        // The exchange does not begin by itself; set_zrtp_enabled() starts the channel once a
        // stream is attached.
        params.autoStart = FALSE;
        params.ciphers[0] = MS_ZRTP_CIPHER_AES1;
        params.ciphersCount = 1;
        params.authTags[0] = MS_ZRTP_AUTHTAG_HS80;
        params.authTagsCount = 1;
        impl_->sessions.zrtp_context = ms_zrtp_context_new(&impl_->sessions, &params);
        if (!impl_->sessions.zrtp_context) {
            impl_->state = "FAILED";
            throw SIPCoreError("Cannot set up ZRTP");
        }
        auto* sniffer = static_cast<RtpTransportModifier*>(ortp_malloc0(sizeof(RtpTransportModifier)));
        sniffer->data = impl_.get();
        sniffer->t_process_on_send = sniff_send;
        sniffer->t_process_on_receive = sniff_receive;
        sniffer->t_destroy = sniff_destroy;
        meta_rtp_transport_append_modifier(rtpt, sniffer);
        impl_->sniffer = sniffer;
    } else if (encryption_ != Encryption::None) {
        // Made once per transport, so a repeated offer or answer carries the same keys. Each suite
        // has a random key and salt of its own.
        impl_->local_crypto = {{1, suites[0].name, random_base64(30)}, {2, suites[1].name, random_base64(30)}};
    }

    if (use_ice_) {
        impl_->ice = ice_session_new();
        impl_->check_list = ice_check_list_new();
        ice_session_add_check_list(impl_->ice, impl_->check_list, 0);
        ice_check_list_set_rtp_session(impl_->check_list, rtp);
        // Component 1 is RTP on the bound port, and component 2 is RTCP on the next one.
        ice_add_local_candidate(impl_->check_list, "host", AF_INET, ip.c_str(), bound, 1, nullptr);
        ice_add_local_candidate(impl_->check_list, "host", AF_INET, ip.c_str(), bound + 1, 2, nullptr);
        impl_->queue("RTPTransportICENegotiationStateDidChange", NotificationData::make({{"state", "GATHERING"}}));
    }
    // INIT means that the ports are bound but gathering may still be under way.
    // sessions_for_stream() refuses a stream until INITIALIZED.
    impl_->state = "INIT";

    if (use_ice_ && stun_address_) {
        // The reflexive candidate, asked for from the RTP socket before anything reads it.
        int fd = rtp_session_get_rtp_socket(rtp);
        std::string server = *stun_address_;
        int stun_port = stun_port_;
        // A weak reference, so the thread does not keep the transport alive while it waits for the
        // server.
        std::weak_ptr<RTPTransport> weak = std::static_pointer_cast<RTPTransport>(shared_object());
        impl_->stun_thread = std::thread([this, weak, fd, server, stun_port, ip, bound] {
            auto mapped = stun_binding(fd, server, stun_port);
            // If the last owner has let go, the result is dropped. The captured this is not used
            // before this lock has succeeded.
            auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(impl_->mutex);
            // Without an answer the transport ends in FAILED and RTPTransportDidInitialize is not
            // sent, even though host candidates exist.
            if (!mapped) {
                impl_->state = "FAILED";
                impl_->queue("RTPTransportDidFail",
                             NotificationData::make({{"reason", format("STUN server %s:%d did not answer", server, stun_port)}}));
                return;
            }
            // The RTP host candidate becomes the base of the reflexive one; fill_local_media()
            // later writes its address and port as raddr and rport.
            IceCandidate* base = nullptr;
            for (MSList* l = impl_->check_list->local_candidates; l; l = l->next) {
                auto* c = static_cast<IceCandidate*>(l->data);
                if (c->componentID == 1) base = c;
            }
            ice_add_local_candidate(impl_->check_list, "srflx", AF_INET, mapped->first.c_str(), mapped->second, 1, base);
            // Done after the last candidate is in, as foundations, duplicates and the default
            // choice depend on the full list.
            ice_session_compute_candidates_foundations(impl_->ice);
            ice_session_eliminate_redundant_candidates(impl_->ice);
            ice_session_choose_default_candidates(impl_->ice);
            impl_->state = "INITIALIZED";
            impl_->queue("RTPTransportICENegotiationStateDidChange", NotificationData::make({{"state", "GATHERING_COMPLETE"}}));
            impl_->queue("RTPTransportDidInitialize");
        });
        // The thread finishes the initialisation; until then the state is INIT.
        return;
    }
    if (use_ice_) {
        ice_session_compute_candidates_foundations(impl_->ice);
        ice_session_eliminate_redundant_candidates(impl_->ice);
        ice_session_choose_default_candidates(impl_->ice);
        impl_->queue("RTPTransportICENegotiationStateDidChange", NotificationData::make({{"state", "GATHERING_COMPLETE"}}));
    }
    impl_->state = "INITIALIZED";
    impl_->queue("RTPTransportDidInitialize");
}

std::optional<std::string> RTPTransport::local_rtp_address() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->port) return std::nullopt;
    // With ICE this is the address of the default candidate, the same one the SDP shows, and it
    // may be the reflexive address. Without such a candidate it is the engine's own.
    if (impl_->check_list) {
        IceCandidate *rtp = nullptr, *rtcp = nullptr;
        if (ice_check_list_default_local_candidate(impl_->check_list, &rtp, &rtcp) && rtp) return std::string(rtp->taddr.ip);
    }
    return engine_->ip_address();
}

std::optional<int> RTPTransport::local_rtp_port() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->port) return std::nullopt;
    if (impl_->check_list) {
        IceCandidate *rtp = nullptr, *rtcp = nullptr;
        if (ice_check_list_default_local_candidate(impl_->check_list, &rtp, &rtcp) && rtp) return rtp->taddr.port;
    }
    return impl_->port;
}

std::shared_ptr<ICECandidate> RTPTransport::local_rtp_candidate() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chosen_local;
}

std::optional<std::string> RTPTransport::remote_rtp_address() const {
    std::lock_guard lock(impl_->mutex);
    // The candidate ICE settled on goes before the address given in the peer's SDP.
    if (impl_->chosen_remote) return impl_->chosen_remote->address;
    return impl_->remote_address;
}

std::optional<int> RTPTransport::remote_rtp_port() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->chosen_remote) return impl_->chosen_remote->port;
    return impl_->remote_port;
}

std::shared_ptr<ICECandidate> RTPTransport::remote_rtp_candidate() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->chosen_remote;
}

bool RTPTransport::ice_active() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->ice_state == Impl::Ice::Succeeded;
}

bool RTPTransport::srtp_active() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->srtp_on;
}

std::optional<std::string> RTPTransport::srtp_cipher() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->srtp_on) return std::nullopt;
    return impl_->srtp_suite;
}

bool RTPTransport::zrtp_active() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->zrtp_secure;
}

std::optional<std::string> RTPTransport::zrtp_cipher() const {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->zrtp_secure) return std::nullopt;
    // Fixed, because set_INIT() allows a single cipher and a single authentication tag.
    return std::string("AES_CM_128_HMAC_SHA1_80");
}

std::optional<std::string> RTPTransport::zrtp_peer_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peer_zid;
}

std::string RTPTransport::zrtp_peer_name() const {
    std::optional<std::string> zid;
    std::shared_ptr<ZRTPCache> cache;
    {
        std::lock_guard lock(impl_->mutex);
        // A name set on this transport comes first; without a ZID there is nothing to look up.
        if (!impl_->peer_name.empty() || !impl_->peer_zid) return impl_->peer_name;
        zid = impl_->peer_zid;
        cache = impl_->cache;
    }
    // The cache is asked after the mutex is released, so the lookup does not hold up the library's
    // callbacks.
    if (cache) return cache->peer_name(*zid).value_or("");
    return {};
}

void RTPTransport::set_zrtp_peer_name(const std::string& name) {
    std::optional<std::string> zid;
    std::shared_ptr<ZRTPCache> cache;
    {
        std::lock_guard lock(impl_->mutex);
        if (encryption_ != Encryption::ZRTP) throw SIPCoreError("ZRTP is not used on this transport");
        impl_->peer_name = name;
        zid = impl_->peer_zid;
        cache = impl_->cache;
    }
    // Before the first Hello there is no ZID, and the name then stays on this transport without a
    // cache entry.
    if (cache && zid) cache->set_peer_name(*zid, name);
}

void RTPTransport::set_zrtp_sas_verified(bool verified) {
    std::lock_guard lock(impl_->mutex);
    MSZrtpContext* ctx = impl_->live_sessions()->zrtp_context;
    if (!ctx) throw SIPCoreError("ZRTP is not used on this transport");
    if (verified) ms_zrtp_sas_verified(ctx);
    else ms_zrtp_sas_reset_verified(ctx);
}

// With a master, this stream is keyed from the master's finished ZRTP session (multistream).
// Without one, or with itself as master, it runs an exchange of its own. It needs an attached
// stream, and a second call after a start does nothing.
void RTPTransport::set_zrtp_enabled(bool enabled, const std::shared_ptr<RTPTransport>& master) {
    if (encryption_ != Encryption::ZRTP) throw SIPCoreError("ZRTP is not used on this transport");
    if (!enabled) return;
    MSZrtpContext* master_context = nullptr;
    if (master && master.get() != this) {
        // The master's mutex is released before our own is taken, so two transports cannot block
        // each other here. The context is used after that, so the caller must keep the master's
        // session in place until this returns.
        std::lock_guard lock(master->impl_->mutex);
        if (!master->impl_->zrtp_secure) throw SIPCoreError("The master stream has no active ZRTP session");
        master_context = master->impl_->live_sessions()->zrtp_context;
    }
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stream) throw SIPCoreError("ZRTP can only be enabled on a started stream");
    if (impl_->zrtp_started) return;
    MSMediaStreamSessions* sessions = impl_->live_sessions();
    if (master_context) {
        // The follower's own context gives way to one keyed from the master's session.
        if (sessions->zrtp_context) ms_zrtp_context_destroy(sessions->zrtp_context);
        sessions->zrtp_context = ms_zrtp_multistream_new(sessions, master_context);
        if (!sessions->zrtp_context) throw SIPCoreError("Cannot set up ZRTP multistream");
    }
    // For a follower a non-zero result is not an error here; if its session does not turn secure,
    // iterate() reports that when the time limit passes.
    if (ms_zrtp_channel_start(sessions->zrtp_context) != 0 && !master_context)
        throw SIPCoreError("Cannot start ZRTP");
    impl_->zrtp_started = true;
    // Both ZRTP limits in iterate() count from this moment.
    impl_->zrtp_started_at = Clock::now();
}

std::string RTPTransport::repr() const {
    std::lock_guard lock(impl_->mutex);
    return format("<RTPTransport %s:%d %s>", engine_->ip_address(), impl_->port, impl_->state);
}

// ---------------------------------------------------------------------------------------

std::pair<std::string, int> RTPTransport::remote_address(const SDPMediaStream& remote, const SDPSession& remote_session) {
    // The connection of the media line goes before that of the session; with neither, the address
    // is empty.
    std::string address;
    if (remote.connection) address = remote.connection->address;
    else if (remote_session.connection) address = remote_session.connection->address;
    return {address, remote.port};
}

// Without remote the line becomes an offer; with it, an answer to that line. The ports must have
// been bound by set_INIT(), and with STUN the reflexive candidate appears only if the server has
// already answered.
void RTPTransport::fill_local_media(SDPMediaStream& line, const SDPMediaStream* remote, const SDPSession* remote_session) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->port) throw SIPCoreError("The RTP transport is not initialised");
    int port = impl_->port;
    std::string address = engine_->ip_address();
    // The line shows the default candidate so that the peer finds the same address among the
    // candidates listed below. negotiate() makes that very test on the peer's line.
    if (impl_->check_list) {
        IceCandidate *rtp = nullptr, *rtcp = nullptr;
        if (ice_check_list_default_local_candidate(impl_->check_list, &rtp, &rtcp) && rtp) {
            port = rtp->taddr.port;
            address = rtp->taddr.ip;
        }
    }
    line.port = port;
    line.connection = SDPConnection(address);
    // A mandatory line says RTP/SAVP from the start. An optional one is offered as RTP/AVP and
    // turns to RTP/SAVP when it answers a line that has it.
    line.transport = encryption_ == Encryption::SDESMandatory ? "RTP/SAVP" : "RTP/AVP";
    if (remote && (encryption_ == Encryption::SDESOptional || encryption_ == Encryption::SDESMandatory) &&
        remote->transport == "RTP/SAVP")
        line.transport = "RTP/SAVP";
    line.attributes.append({"rtcp", std::to_string(port + 1)});

    if (encryption_ == Encryption::SDESOptional || encryption_ == Encryption::SDESMandatory) {
        if (!remote) {
            // An offer lists both keys and leaves the choice of suite to the peer.
            for (const auto& c : impl_->local_crypto)
                line.attributes.append({"crypto", format("%d %s inline:%s", c.tag, c.suite, c.key)});
        } else {
            // Answer with our key for the first suite of the offer that we have.
            for (const auto& value : remote->attributes.getall("crypto")) {
                auto offered = parse_crypto(value);
                if (!offered || suite_by_name(offered->suite) == MS_CRYPTO_SUITE_INVALID) continue;
                auto mine = std::find_if(impl_->local_crypto.begin(), impl_->local_crypto.end(),
                                         [&](const Crypto& c) { return c.suite == offered->suite; });
                if (mine == impl_->local_crypto.end()) continue;
                // The tag is the offer's and the key is ours: an offered line with tag 7 and
                // AES_CM_128_HMAC_SHA1_80 is answered with tag 7 and our key for that suite.
                // negotiate() pairs the two lines by that tag and suite.
                line.attributes.append({"crypto", format("%d %s inline:%s", offered->tag, mine->suite, mine->key)});
                break;
            }
        }
    } else if (encryption_ == Encryption::ZRTP && impl_->sessions.zrtp_context) {
        char hash[128] = {};
        if (ms_zrtp_getHelloHash(impl_->sessions.zrtp_context, reinterpret_cast<uint8_t*>(hash), sizeof hash) == 0)
            line.attributes.append({"zrtp-hash", hash});
    }

    if (impl_->ice && impl_->check_list) {
        // An answer to an offer without ICE carries none: the peer would not understand it.
        bool remote_ice = !remote || remote->has_ice_attributes() ||
                          (remote_session && remote_session->has_ice_attributes());
        if (remote_ice) {
            // The offering side controls the ICE checks. Once negotiate() has left Idle, later
            // offers and answers keep the role.
            if (impl_->ice_state == Impl::Ice::Idle)
                ice_session_set_role(impl_->ice, remote ? IR_Controlled : IR_Controlling);
            line.attributes.append({"ice-ufrag", ice_session_local_ufrag(impl_->ice)});
            line.attributes.append({"ice-pwd", ice_session_local_pwd(impl_->ice)});
            for (MSList* l = impl_->check_list->local_candidates; l; l = l->next) {
                auto* c = static_cast<IceCandidate*>(l->data);
                std::string value = format("%s %d UDP %s %s %d typ %s", std::string(c->foundation), c->componentID,
                                           std::to_string(c->priority), std::string(c->taddr.ip), c->taddr.port,
                                           candidate_type(c->type));
                if (c->type != ICT_HostCandidate && c->base)
                    value += format(" raddr %s rport %d", std::string(c->base->taddr.ip), c->base->taddr.port);
                line.attributes.append({"candidate", value});
            }
        }
    }
}

// The pointer leads into this transport and must not be used after the transport is gone. The two
// errors tell a transport that is busy from one that is not ready.
const MSMediaStreamSessions* RTPTransport::sessions_for_stream() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->state != "INITIALIZED") {
        if (impl_->stream) throw SIPCoreError("The RTP transport already carries a stream");
        throw SIPCoreError("The RTP transport is not initialised");
    }
    return &impl_->sessions;
}

void RTPTransport::attach(MediaStream* stream) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stream) throw SIPCoreError("The RTP transport already carries a stream");
    // From here live_sessions() answers with the stream's sessions, and the ACTIVE state makes
    // sessions_for_stream() refuse a second stream.
    impl_->stream = stream;
    impl_->state = "ACTIVE";
}

namespace {

// The library's events for the stream, called inside its iteration.
void on_zrtp_encryption_changed(const OrtpEventData* data, void* user) {
    // The callback takes the mutex itself, so the stream must not be iterated by code that already
    // holds it.
    auto* impl = static_cast<RTPTransport::Impl*>(user);
    std::lock_guard lock(impl->mutex);
    bool secure = data->info.zrtp_stream_encrypted;
    if (secure == impl->zrtp_secure) return;
    impl->zrtp_secure = secure;
    if (secure) impl->queue("RTPTransportZRTPSecureOn", NotificationData::make({{"cipher", "AES_CM_128_HMAC_SHA1_80"}}));
    else impl->queue("RTPTransportZRTPSecureOff");
}

void on_zrtp_sas_ready(const OrtpEventData* data, void* user) {
    auto* impl = static_cast<RTPTransport::Impl*>(user);
    std::lock_guard lock(impl->mutex);
    impl->queue("RTPTransportZRTPReceivedSAS",
                NotificationData::make({{"sas", Bytes(std::string(data->info.zrtp_info.sas))},
                                        {"verified", static_cast<bool>(data->info.zrtp_info.verified)}}));
}

void on_zrtp_peer_obsolete(const OrtpEventData*, void* user) {
    auto* impl = static_cast<RTPTransport::Impl*>(user);
    std::lock_guard lock(impl->mutex);
    // Keeps iterate() from also reporting a timeout for the same failure.
    impl->zrtp_failed_reported = true;
    impl->queue("RTPTransportZRTPNegotiationFailed", NotificationData::make({{"reason", "peer version is obsolete"}}));
}

struct StreamEvent {
    OrtpEventType type;
    OrtpEvDispatcherCb callback;
};
// negotiate() connects and detach() disconnects by this one table, so an event added here is
// handled in both.
const StreamEvent stream_events[] = {
    {ORTP_EVENT_ZRTP_ENCRYPTION_CHANGED, on_zrtp_encryption_changed},
    {ORTP_EVENT_ZRTP_SAS_READY, on_zrtp_sas_ready},
    {ORTP_EVENT_ZRTP_PEER_VERSION_OBSOLETE, on_zrtp_peer_obsolete},
};

}  // namespace

void RTPTransport::negotiate(const SDPMediaStream& local, const SDPMediaStream& remote, const SDPSession& remote_session) {
    std::lock_guard lock(impl_->mutex);
    MediaStream* stream = impl_->stream;
    if (!stream) throw SIPCoreError("The RTP transport carries no stream");
    // Kept as the remote address that the accessors give until ICE has chosen a pair.
    auto [address, port] = remote_address(remote, remote_session);
    impl_->remote_address = address;
    impl_->remote_port = port;

    if (encryption_ == Encryption::SDESOptional || encryption_ == Encryption::SDESMandatory) {
        std::optional<Crypto> theirs, ours;
        // Goes through the peer's lines in their order and takes the first whose tag and suite are
        // also in our own description. If we offered tags 1 and 2 and the peer answers with tag 2,
        // our second key is paired with theirs.
        for (const auto& value : remote.attributes.getall("crypto")) {
            auto r = parse_crypto(value);
            if (!r || suite_by_name(r->suite) == MS_CRYPTO_SUITE_INVALID) continue;
            for (const auto& lvalue : local.attributes.getall("crypto")) {
                auto l = parse_crypto(lvalue);
                if (l && l->tag == r->tag && l->suite == r->suite) {
                    theirs = r;
                    ours = l;
                    break;
                }
            }
            if (theirs) break;
        }
        if (theirs) {
            MSCryptoSuite suite = suite_by_name(theirs->suite);
            MSMediaStreamSessions* sessions = &stream->sessions;
            // We encrypt with our own key and decrypt with the peer's; swapped, neither side could
            // read the other.
            if (ms_media_stream_sessions_set_srtp_send_key_b64(sessions, suite, ours->key.c_str()) != 0 ||
                ms_media_stream_sessions_set_srtp_recv_key_b64(sessions, suite, theirs->key.c_str()) != 0)
                throw SIPCoreError("Cannot set up SRTP with the negotiated keys");
            if (encryption_ == Encryption::SDESMandatory)
                ms_media_stream_sessions_set_encryption_mandatory(sessions, TRUE);
            impl_->srtp_on = true;
            impl_->srtp_suite = theirs->suite;
        } else if (encryption_ == Encryption::SDESMandatory) {
            // In the optional mode the same situation is no error, and the stream goes on without
            // SRTP.
            throw SIPCoreError("SRTP is mandatory but the peer agreed to no key");
        }
    }

    // The ICE decision is made once; a later negotiate() leaves a running or finished outcome
    // alone.
    if (impl_->ice && impl_->ice_state == Impl::Ice::Idle) {
        std::string ufrag = remote.attributes.getfirst("ice-ufrag").value_or(
            remote_session.attributes.getfirst("ice-ufrag").value_or(""));
        std::string pwd =
            remote.attributes.getfirst("ice-pwd").value_or(remote_session.attributes.getfirst("ice-pwd").value_or(""));
        auto candidates = remote.attributes.getall("candidate");
        bool usable = !ufrag.empty() && !pwd.empty() && !candidates.empty();
        int added = 0;
        bool default_found = false;
        int rtcp_port = media_detail::rtcp_port(remote);
        if (usable) {
            ice_session_set_remote_credentials(impl_->ice, ufrag.c_str(), pwd.c_str());
            ice_check_list_set_remote_credentials(impl_->check_list, ufrag.c_str(), pwd.c_str());
            for (const auto& value : candidates) {
                std::istringstream in(value);
                std::string foundation, transport, ip, typ, type;
                int component = 0, cport = 0;
                std::uint32_t priority = 0;
                // Reads the eight leading fields. What follows the type, such as raddr, is left
                // unread, and a line that does not parse is skipped.
                if (!(in >> foundation >> component >> transport >> priority >> ip >> cport >> typ >> type)) continue;
                // TCP candidates, components other than RTP and RTCP, and IPv6 addresses, known by
                // their colon, are passed over, since the local candidates are UDP over IPv4.
                if (typ != "typ" || (transport != "UDP" && transport != "udp") || component < 1 || component > 2 ||
                    ip.find(':') != std::string::npos)
                    continue;
                // Component 1 is held against the port of the media line and component 2 against
                // the RTCP port. Only a match for RTP counts as the default being found.
                bool is_default = ip == address && cport == (component == 1 ? port : rtcp_port);
                default_found = default_found || (is_default && component == 1);
                ice_add_remote_candidate(impl_->check_list, type.c_str(), AF_INET, ip.c_str(), cport,
                                         static_cast<uint16_t>(component), priority, foundation.c_str(), is_default);
                ++added;
            }
        }
        if (!usable || added == 0 || !default_found) {
            // RFC 8445: without ICE on the other side, or when its default address is not
            // among its candidates, media goes to the line's address without checks.
            impl_->ice_state = Impl::Ice::Failed;
            impl_->queue("RTPTransportICENegotiationDidFail",
                         NotificationData::make({{"reason", usable && added ? "ICE mismatch" : "Remote does not support ICE"}}));
        } else {
            ice_session_compute_candidates_foundations(impl_->ice);
            ice_session_eliminate_redundant_candidates(impl_->ice);
            ice_session_choose_default_remote_candidates(impl_->ice);
            ice_session_check_mismatch(impl_->ice);
            media_stream_set_ice_check_list(stream, impl_->check_list);
            // The checks do not start yet: Waiting holds them back until media_started().
            impl_->ice_state = Impl::Ice::Waiting;
        }
    }

    // The library's ZRTP events for this stream; the ICE outcome is read from the check
    // list on each iteration.
    OrtpEvDispatcher* evd = media_stream_get_event_dispatcher(stream);
    // The callbacks get a raw pointer to Impl, which is why detach() has to disconnect them before
    // the transport goes.
    for (const auto& e : stream_events) ortp_ev_dispatcher_connect(evd, e.type, static_cast<rtcp_type_t>(0), e.callback, impl_.get());
}

void RTPTransport::media_started() {
    std::lock_guard lock(impl_->mutex);
    // Does nothing when ICE is off, has failed or is already running.
    if (impl_->ice_state != Impl::Ice::Waiting) return;
    ice_session_start_connectivity_checks(impl_->ice);
    impl_->ice_state = Impl::Ice::Negotiating;
    // Starts both the 8 s limit and the duration reported on success.
    impl_->ice_started = Clock::now();
    impl_->queue("RTPTransportICENegotiationStateDidChange", NotificationData::make({{"state", "NEGOTIATING"}}));
}

void RTPTransport::detach(MediaStream* stream) {
    std::lock_guard lock(impl_->mutex);
    // A stream other than the attached one is ignored, so a second detach of the same stream does
    // no harm.
    if (impl_->stream != stream) return;
    OrtpEvDispatcher* evd = media_stream_get_event_dispatcher(stream);
    for (const auto& e : stream_events) ortp_ev_dispatcher_disconnect(evd, e.type, static_cast<rtcp_type_t>(0), e.callback);
    if (stream->ice_check_list) media_stream_set_ice_check_list(stream, nullptr);
    // The RTP session and its security contexts outlive the stream.
    media_stream_reclaim_sessions(stream, &impl_->sessions);
    // Cleared after the sessions are back, so live_sessions() leads to them again. INITIALIZED
    // then lets another stream be attached.
    impl_->stream = nullptr;
    impl_->state = "INITIALIZED";
}

void RTPTransport::iterate() {
    // The events are moved here under the mutex and posted without it, because a handler may call
    // the accessors, which lock the same non-recursive mutex.
    std::vector<std::pair<std::string, Value>> events;
    {
        std::lock_guard lock(impl_->mutex);
        auto now = Clock::now();
        if (impl_->ice_state == Impl::Ice::Negotiating) {
            IceCheckListState cl = ice_check_list_state(impl_->check_list);
            if (cl == ICL_Completed) {
                IceCandidate *lrtp = nullptr, *lrtcp = nullptr, *rrtp = nullptr, *rrtcp = nullptr;
                ice_check_list_selected_valid_local_candidate(impl_->check_list, &lrtp, &lrtcp);
                ice_check_list_selected_valid_remote_candidate(impl_->check_list, &rrtp, &rrtcp);
                impl_->chosen_local = wrap(lrtp);
                impl_->chosen_remote = wrap(rrtp);
                // Leaving Negotiating means this branch is not entered again, so the outcome is
                // reported once.
                impl_->ice_state = Impl::Ice::Succeeded;
                double duration = std::chrono::duration<double>(now - impl_->ice_started).count();
                impl_->queue("RTPTransportICENegotiationDidSucceed",
                             NotificationData::make({{"chosen_local_candidate", Value(impl_->chosen_local)},
                                                     {"chosen_remote_candidate", Value(impl_->chosen_remote)},
                                                     {"duration", duration}}));
            } else if (cl == ICL_Failed || now - impl_->ice_started > ice_timeout) {
                impl_->ice_state = Impl::Ice::Failed;
                impl_->queue("RTPTransportICENegotiationDidFail",
                             NotificationData::make({{"reason", cl == ICL_Failed ? "ICE checks failed" : "ICE negotiation timed out"}}));
            }
        }
        if (impl_->zrtp_started && !impl_->zrtp_secure && !impl_->zrtp_failed_reported) {
            // With no Hello after 6 s the peer is reported as lacking ZRTP. With a Hello at 2 s
            // but no secure session, the second test reports a timeout after 15 s. The flag stops
            // further reports in both cases.
            if (!impl_->peer_zid && now - impl_->zrtp_started_at > zrtp_hello_timeout) {
                impl_->zrtp_failed_reported = true;
                impl_->queue("RTPTransportZRTPNotSupportedByRemote");
            } else if (now - impl_->zrtp_started_at > zrtp_secure_timeout) {
                impl_->zrtp_failed_reported = true;
                impl_->queue("RTPTransportZRTPNegotiationFailed", NotificationData::make({{"reason", "timeout"}}));
            }
        }
        events.swap(impl_->pending);
    }
    if (events.empty()) return;
    // The events name this object as their sender; without a shared owner they are dropped.
    auto self = shared_object();
    if (!self) return;
    for (auto& [name, data] : events) post_media_event(name, ObjectRef(self), data);
}

}  // namespace corvane::core
