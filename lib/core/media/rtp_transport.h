// The network side of one RTP stream: the RTP/RTCP port pair, ICE, SDES-SRTP and ZRTP.
//
// A transport is made, initialised (set_INIT: ports bound, candidates gathered, then
// RTPTransportDidInitialize or RTPTransportDidFail), and then carries the media of one
// AudioTransport or VideoTransport at a time; a new media transport may follow on the same
// RTP transport. Events are posted with the transport as sender:
//   RTPTransportDidInitialize, RTPTransportDidFail (reason)
//   RTPTransportICENegotiationStateDidChange (state), ...DidSucceed (chosen_local_candidate,
//     chosen_remote_candidate, duration), ...DidFail (reason)
//   RTPTransportZRTPSecureOn (cipher), ...SecureOff, ...ReceivedSAS (sas bytes, verified),
//   ...NegotiationFailed (reason), ...NotSupportedByRemote
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/media/engine.h"
#include "core/sdp.h"
#include "foundation/object.h"
#include "foundation/value.h"

struct _MSMediaStreamSessions;
struct _MediaStream;
struct _IceSession;
struct _IceCheckList;

namespace corvane::core {

// One ICE candidate as negotiated: "host", "srflx", "prflx" or "relay".
class ICECandidate final : public Object {
public:
    ICECandidate(std::string type, std::string address, int port, int component, std::uint32_t priority,
                 std::string foundation)
        : type(std::move(type)), address(std::move(address)), port(port), component(component), priority(priority),
          foundation(std::move(foundation)) {}
    const std::string type;
    const std::string address;
    const int port;
    const int component;
    const std::uint32_t priority;
    const std::string foundation;
    std::string repr() const override;
    std::string str() const override;
};

class RTPTransport final : public Object, public MediaIterable {
public:
    enum class Encryption { None, SDESOptional, SDESMandatory, ZRTP };

    // encryption: none, "sdes_optional", "sdes_mandatory" or "zrtp" (SIPCoreError else).
    // The STUN server is an IPv4 address; it is asked for a reflexive candidate when ICE is used.
    static std::shared_ptr<RTPTransport> create(std::optional<std::string> ice_stun_address = std::nullopt,
                                                int ice_stun_port = 3478,
                                                std::optional<std::string> encryption = std::nullopt,
                                                bool use_ice = false);
    ~RTPTransport() override;

    // Binds the ports and gathers candidates; the outcome comes as an event. SIPCoreError
    // when called twice.
    void set_INIT();
    // "NULL", "INIT", "INITIALIZED", "FAILED", "ACTIVE" (media flows).
    std::string state() const;

    Encryption encryption() const { return encryption_; }
    std::optional<std::string> encryption_name() const;
    bool use_ice() const { return use_ice_; }

    std::optional<std::string> local_rtp_address() const;
    std::optional<int> local_rtp_port() const;
    std::shared_ptr<ICECandidate> local_rtp_candidate() const;
    std::optional<std::string> remote_rtp_address() const;
    std::optional<int> remote_rtp_port() const;
    std::shared_ptr<ICECandidate> remote_rtp_candidate() const;
    bool ice_active() const;

    bool srtp_active() const;
    std::optional<std::string> srtp_cipher() const;
    bool zrtp_active() const;
    std::optional<std::string> zrtp_cipher() const;
    // The peer's ZID in hex, once its Hello arrived.
    std::optional<std::string> zrtp_peer_id() const;
    // The name kept in the ZRTP cache for the peer (UTF-8), empty when none.
    std::string zrtp_peer_name() const;
    void set_zrtp_peer_name(const std::string& name);
    // Marks (or clears) the SAS as verified, kept in the ZRTP cache.
    void set_zrtp_sas_verified(bool verified);
    // Starts ZRTP on the running stream; with a master, keyed from the master's session
    // (multistream). SIPCoreError when the transport has no ZRTP or nothing runs yet.
    void set_zrtp_enabled(bool enabled, const std::shared_ptr<RTPTransport>& master = nullptr);

    std::string repr() const override;

    // ---- For the media transports over this one.

    // The part of the media line that is the transport's: port, connection, profile,
    // crypto or zrtp-hash, ICE. `remote` is the offer when answering.
    void fill_local_media(SDPMediaStream& line, const SDPMediaStream* remote, const SDPSession* remote_session);
    // The sessions a new media stream is made over; SIPCoreError when another stream has
    // them or the transport is not initialised. attach() then hands them over.
    const _MSMediaStreamSessions* sessions_for_stream();
    void attach(_MediaStream* stream);
    // Applies what the negotiation decided before the stream starts: SRTP keys (SIPCoreError
    // when SRTP is mandatory and nothing was agreed) and the peer's ICE candidates.
    void negotiate(const SDPMediaStream& local, const SDPMediaStream& remote, const SDPSession& remote_session);
    // After the stream started: begins the ICE checks.
    void media_started();
    // The stream gives the sessions back before it stops.
    void detach(_MediaStream* stream);
    // The remote address and port to send to, from the remote line and its session.
    static std::pair<std::string, int> remote_address(const SDPMediaStream& remote, const SDPSession& remote_session);

    void iterate() override;

    // The transport's state; defined with the implementation only.
    struct Impl;

private:
    RTPTransport(std::shared_ptr<MediaEngine> engine, std::optional<std::string> stun_address, int stun_port,
                 Encryption encryption, bool use_ice);

    std::shared_ptr<MediaEngine> engine_;
    const std::optional<std::string> stun_address_;
    const int stun_port_;
    const Encryption encryption_;
    const bool use_ice_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::core
