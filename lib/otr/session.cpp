// The conversation front end: negotiation, the engine's life, and the way every message
// in and out passes through OTR.
#include "foundation/format.h"
#include "foundation/handlers.h"
#include "otr/internal.h"

namespace corvane::otr {

using detail::starts_with;
using foundation::NotificationCenter;
using foundation::ObserverWeakrefProxy;

// Stands between the chat transport and the OTR engine and decides, for each message, whether it
// goes through the engine, starts one, or passes as plain text. An engine is created when the peer
// offers a version we support, by query or whitespace tag, or when a DH-Commit answers our own
// query. While one is attached, the session observes it and posts its notifications again with
// itself as sender. Attaching and detaching both go through set_protocol, which keeps the observer
// and the engine's back pointer in step with protocol_.
std::shared_ptr<OTRSession> OTRSession::create(std::shared_ptr<PrivateKey> private_key,
                                               std::shared_ptr<OTRTransport> transport,
                                               std::set<int> supported_versions) {
    if (!private_key) throw TypeError("private_key must be a PrivateKey instance");
    if (!transport) throw TypeError("transport must be an OTRTransport instance");
    for (int version : supported_versions) {
        if (!OTRProtocol::supported_versions().count(version)) {
            throw ValueError(format("unsupported protocol version: %d", version));
        }
    }
    return std::shared_ptr<OTRSession>(
        new OTRSession(std::move(private_key), std::move(transport), std::move(supported_versions)));
}

OTRSession::OTRSession(std::shared_ptr<PrivateKey> private_key, std::shared_ptr<OTRTransport> transport,
                       std::set<int> supported_versions)
    : local_private_key_(std::move(private_key)),
      transport_(transport),
      supported_versions_(std::move(supported_versions)) {}

// The engine holds a plain pointer to its session and may be kept alive by another owner, so the
// pointer is cleared here. After that the engine's send_message does nothing.
OTRSession::~OTRSession() {
    // The weak proxy leaves the notification center by itself when this object dies.
    if (protocol_) protocol_->session = nullptr;
}

std::string OTRSession::repr() const {
    return format("<OTRSession state={} versions={}>", to_string(state()), static_cast<std::int64_t>(supported_versions_.size()));
}

std::optional<std::string> OTRSession::id() const { return protocol_ ? protocol_->session_id : std::nullopt; }

// With no engine attached the conversation counts as plaintext, so callers needn't test for an
// engine first.
OTRState OTRSession::state() const { return protocol_ ? protocol_->state() : OTRState::Plaintext; }

std::shared_ptr<PublicKey> OTRSession::remote_public_key() const {
    return protocol_ ? protocol_->remote_public_key : nullptr;
}

// Replaces the engine, or removes it when given null. The old one is fully detached before the new
// one is stored, so notifications from a replaced engine no longer reach this session.
void OTRSession::set_protocol(std::shared_ptr<OTRProtocol> protocol) {
    if (protocol == protocol_) return;
    auto& center = NotificationCenter::instance();
    // The center is given a weak proxy instead of the session itself, so being registered there
    // doesn't keep the session alive.
    std::shared_ptr<foundation::IObserver> proxy = ObserverWeakrefProxy::get(*this);
    if (protocol_) {
        center.discard_observer(proxy, Any, ObjectRef(protocol_));
        protocol_->session = nullptr;
    }
    protocol_ = std::move(protocol);
    // The registration takes all notification names but just this one sender, so engines of other
    // conversations aren't heard.
    if (protocol_) center.add_observer(proxy, Any, ObjectRef(protocol_));
}

void OTRSession::start_protocol_for(const std::set<int>& offered) {
    std::optional<int> best;
    // The set is walked in ascending order and later matches overwrite earlier ones, so the
    // highest common version wins. An offer of {2, 3} gives 3 if we support both, and 2 if we
    // support just 2.
    for (int version : offered) {
        if (supported_versions_.count(version)) best = version;
    }
    // Without a common version nothing is started and the conversation stays in plaintext.
    if (!best) return;
    set_protocol(OTRProtocol::create(*best, *this));
    protocol_->start();
}

void OTRSession::start() {
    // With an engine attached, negotiation has already got past the query, so no new one is sent.
    if (protocol_) return;
    send_message(QueryMessage(supported_versions_).encode());
    // Remembered so that handle_input will accept a DH-Commit from the peer as the answer.
    sent_query_ = true;
}

void OTRSession::stop() {
    if (protocol_) {
        // The local copy keeps the engine alive until its stop has returned, even if an observer
        // reacting to the notices makes the session drop it.
        std::shared_ptr<OTRProtocol> protocol = protocol_;
        protocol->stop();
        // The engine is detached after it has stopped, because stopping may still send a
        // disconnect record through the session and post a state change that the session must pass
        // on.
        set_protocol(nullptr);
    }
    sent_query_ = false;
}

void OTRSession::smp_verify(std::string_view secret, std::optional<std::string> question) {
    if (encrypted()) {
        protocol_->smp_verify(secret, std::move(question));
    } else {
        // Posted directly under the session's name, since there may be no engine whose notice
        // could be passed on.
        NotificationCenter::instance().post_notification(
            OTRSessionSMPVerificationDidNotStart, ObjectRef(*this),
            foundation::NotificationData::make({{"reason", "not encrypted"}}));
    }
}

void OTRSession::smp_answer(std::string_view secret) {
    if (encrypted()) protocol_->smp_answer(secret);
}

void OTRSession::smp_abort() {
    if (encrypted()) protocol_->smp_abort();
}

// Returns the text to show, or throws when there is none: IgnoreMessage for protocol traffic,
// OTRError for an error from the peer, and UnencryptedMessage for plain text that arrives while
// encrypted. The prefixes are tested from the most specific to the general "?OTR", which the
// earlier ones share.
std::string OTRSession::handle_input(const std::string& content, std::string_view content_type) {
    std::string text;
    if (starts_with(content, "?OTR|") || starts_with(content, "?OTR,")) {
        // Fragments are gathered here, and the returned text runs through the same checks as a
        // message that came in one piece.
        text = fragment_handler.process(content, protocol_.get());
    } else {
        // A message that isn't a fragment breaks the sequence, so pieces collected so far are
        // dropped.
        fragment_handler.reset();
        text = content;
    }

    if (starts_with(text, "?OTR:")) {
        // A DH-Commit is the peer's answer to our query; without one sent it is no answer.
        if (!protocol_ && sent_query_ && text.size() >= OTRProtocol::marker_offset + OTRProtocol::marker_length) {
            // The version is read from the first characters of the payload, because an engine of
            // the right version must exist before the message can be decoded.
            auto version = OTRProtocol::version_with_marker(
                std::string_view(text).substr(OTRProtocol::marker_offset, OTRProtocol::marker_length));
            // Recognizing the marker isn't enough: a session limited to version 3 doesn't create
            // an engine for a version 2 commit.
            if (version && supported_versions_.count(*version)) set_protocol(OTRProtocol::create(*version, *this));
        }
        if (protocol_) return protocol_->handle_input(text, content_type);
    } else if (starts_with(text, "?OTR")) {
        std::optional<std::set<int>> offered;
        try {
            // Queries and error messages share the "?OTR" prefix, so a failed decode here just
            // means that the error form is tried next.
            offered = QueryMessage::decode(text);
        } catch (const ValueError&) {
        }
        if (offered) {
            if (!protocol_) start_protocol_for(*offered);
            // The query is swallowed whether or not it started an engine, so the user doesn't see
            // it.
            throw IgnoreMessage();
        }
        std::optional<std::string> error;
        try {
            error = ErrorMessage::decode(text);
        } catch (const ValueError&) {
        }
        if (error && protocol_) throw OTRError(*error);
    }

    // What gets this far wasn't handled by the engine. In the encrypted state it must not pass for
    // a protected message, so the caller is told.
    if (state() == OTRState::Encrypted) throw UnencryptedMessage();

    // The tag is looked for in text content only, and not once an engine exists, so a tagged
    // message can't restart a running negotiation.
    if (!protocol_ && starts_with(content_type, "text/") && text.find(WhitespaceBaseTag) != std::string::npos) {
        TaggedPlaintextMessage tagged = TaggedPlaintextMessage::decode(text);
        start_protocol_for(tagged.versions);
        // The key exchange starts in the background, while the user still gets the message the tag
        // came with.
        return tagged.message;
    }
    return text;
}

std::string OTRSession::handle_output(const std::string& content, std::string_view content_type) {
    // Finished goes to the engine as well as Encrypted, so after the peer has ended encryption,
    // text isn't simply returned here to be sent in clear.
    if (protocol_ && (protocol_->state() == OTRState::Encrypted || protocol_->state() == OTRState::Finished)) {
        return protocol_->handle_output(content, content_type);
    }
    return content;
}

void OTRSession::send_message(const std::string& message) {
    // The transport is held weakly, so the session doesn't prolong its life; once it is gone,
    // messages are dropped without an error.
    if (auto transport = transport_.lock()) transport->inject_otr_message(message);
}

// ---- The engine's notifications, posted again under the session's name

void OTRSession::handle_notification(const foundation::Notification& notification) {
    static const HandlerTable<OTRSession, const foundation::Notification&> handlers{
        CORVANE_HANDLER(OTRSession, NH_, OTRProtocolStateChanged),
        CORVANE_HANDLER(OTRSession, NH_, OTRProtocolSMPVerificationDidStart),
        CORVANE_HANDLER(OTRSession, NH_, OTRProtocolSMPVerificationDidNotStart),
        CORVANE_HANDLER(OTRSession, NH_, OTRProtocolSMPVerificationDidEnd),
    };
    handlers.dispatch(*this, notification.name, notification);
}

// This and the three handlers below pass on the same data and change only the name and the sender,
// so users of a session needn't know about its engine.
void OTRSession::NH_OTRProtocolStateChanged(const foundation::Notification& notification) {
    NotificationCenter::instance().post_notification(OTRSessionStateChanged, ObjectRef(*this), notification.data);
}

void OTRSession::NH_OTRProtocolSMPVerificationDidStart(const foundation::Notification& notification) {
    NotificationCenter::instance().post_notification(OTRSessionSMPVerificationDidStart, ObjectRef(*this),
                                                     notification.data);
}

void OTRSession::NH_OTRProtocolSMPVerificationDidNotStart(const foundation::Notification& notification) {
    NotificationCenter::instance().post_notification(OTRSessionSMPVerificationDidNotStart, ObjectRef(*this),
                                                     notification.data);
}

void OTRSession::NH_OTRProtocolSMPVerificationDidEnd(const foundation::Notification& notification) {
    NotificationCenter::instance().post_notification(OTRSessionSMPVerificationDidEnd, ObjectRef(*this),
                                                     notification.data);
}

}  // namespace corvane::otr
