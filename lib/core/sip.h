// SIP values of the core: URIs, headers, credentials and dialog ids. Every value copies;
// text fields are byte strings as they stand on the wire.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "foundation/object.h"
#include "foundation/ordered_map.h"

namespace corvane::core {

// URI and header parameters in their order; a parameter may have no value (";lr").
using SIPParameters = OrderedMap<std::string, std::optional<std::string>>;

struct SIPURIFields {
    std::optional<std::string> user;
    std::string host;
    int port = 0;  // 0: none given
    SIPParameters parameters;
    SIPParameters headers;  // "?Replaces=..."
    bool secure = false;    // sips:
};

// The base of the core's URI kinds.
class BaseSIPURI : public Object {
public:
    const std::optional<std::string>& user() const { return f_.user; }
    const std::string& host() const { return f_.host; }
    int port() const { return f_.port; }
    const SIPParameters& parameters() const { return f_.parameters; }
    const SIPParameters& headers() const { return f_.headers; }
    bool secure() const { return f_.secure; }
    // The "transport" parameter, else "udp".
    std::string transport() const;
    const SIPURIFields& fields() const { return f_; }

    // The full URI with its scheme: "sip:alice@127.0.0.1:5080;transport=tcp".
    std::string str() const override;
    std::string repr() const override;
    bool equals(const Object& other) const override;
    // Whether an address text, with or without scheme ("alice@example.com",
    // "sip:alice@example.com"), names this URI: same user and host.
    bool matches(std::string_view address) const;

protected:
    BaseSIPURI() = default;
    explicit BaseSIPURI(SIPURIFields fields) : f_(std::move(fields)) {}
    SIPURIFields f_;
};

class SIPURI final : public BaseSIPURI {
public:
    explicit SIPURI(std::string host, int port = 0, SIPParameters parameters = {});
    SIPURI(std::optional<std::string> user, std::string host, int port = 0, SIPParameters parameters = {},
           SIPParameters headers = {}, bool secure = false);
    explicit SIPURI(SIPURIFields fields) : BaseSIPURI(std::move(fields)) {}
    // A changeable copy of any core URI.
    static SIPURI new_(const BaseSIPURI& uri) { return SIPURI(uri.fields()); }
    // "sip:" and "sips:" URIs; anything else is a SIPCoreError.
    static SIPURI parse(std::string_view text);

    void set_user(std::optional<std::string> user) { f_.user = std::move(user); }
    void set_host(std::string host) { f_.host = std::move(host); }
    void set_port(int port) { f_.port = port; }
    void set_secure(bool secure) { f_.secure = secure; }
    SIPParameters& parameters() { return f_.parameters; }
    SIPParameters& headers() { return f_.headers; }
    using BaseSIPURI::headers;
    using BaseSIPURI::parameters;
};

// An unchangeable URI with the same readers.
class FrozenSIPURI final : public BaseSIPURI {
public:
    explicit FrozenSIPURI(const BaseSIPURI& uri) : BaseSIPURI(uri.fields()) {}
    static FrozenSIPURI parse(std::string_view text) { return FrozenSIPURI(SIPURI::parse(text)); }
};

// Any header: its name and its body text.
class BaseHeader : public Object {
public:
    virtual std::string name() const = 0;
    virtual std::string body() const = 0;
    // "Name: body".
    std::string str() const override { return name() + ": " + body(); }
    std::string repr() const override;
};

// A header given by name and body ("Expires: 600", "Event: presence").
class Header final : public BaseHeader {
public:
    Header(std::string name, std::string body) : name_(std::move(name)), body_(std::move(body)) {}
    std::string name() const override { return name_; }
    std::string body() const override { return body_; }
    bool equals(const Object& other) const override;

private:
    std::string name_;
    std::string body_;
};

// A received Content-Type: prints with every parameter; `content_type` is the bare type.
class ContentTypeHeader final : public BaseHeader {
public:
    explicit ContentTypeHeader(std::string value);
    std::string name() const override { return "Content-Type"; }
    std::string body() const override { return value; }
    std::string value;         // "text/plain;charset=utf-8"
    std::string content_type;  // "text/plain"
};

// Name-addr headers: a URI, a display name and parameters (the tag among them).
class AddressHeader : public BaseHeader {
public:
    SIPURI uri;
    std::optional<std::string> display_name;
    SIPParameters parameters;

    std::string body() const override;
    bool equals(const Object& other) const override;

protected:
    AddressHeader(SIPURI uri, std::optional<std::string> display_name)
        : uri(std::move(uri)), display_name(std::move(display_name)) {}
};

class FromHeader final : public AddressHeader {
public:
    explicit FromHeader(SIPURI uri, std::optional<std::string> display_name = std::nullopt)
        : AddressHeader(std::move(uri), std::move(display_name)) {}
    std::string name() const override { return "From"; }
    std::optional<std::string> tag() const;
    void set_tag(std::optional<std::string> tag);
    // SIPCoreError when the text is no From header body.
    static FromHeader parse(std::string_view body);
};

class ToHeader final : public AddressHeader {
public:
    explicit ToHeader(SIPURI uri, std::optional<std::string> display_name = std::nullopt)
        : AddressHeader(std::move(uri), std::move(display_name)) {}
    // A copy of a From header (a REGISTER's To is its From).
    explicit ToHeader(const FromHeader& from);
    std::string name() const override { return "To"; }
    std::optional<std::string> tag() const;
    void set_tag(std::optional<std::string> tag);
    static ToHeader parse(std::string_view body);
};

// Contact: parameters "+sip.instance" (written "\"<urn:uuid:...>\""), "+sip.ice" and
// "isfocus" without value; received "pub-gruu", "temp-gruu", "expires".
class ContactHeader final : public AddressHeader {
public:
    explicit ContactHeader(SIPURI uri, std::optional<std::string> display_name = std::nullopt)
        : AddressHeader(std::move(uri), std::move(display_name)) {}
    std::string name() const override { return "Contact"; }
    std::optional<int> expires() const;
    static ContactHeader parse(std::string_view body);
};

class RouteHeader final : public AddressHeader {
public:
    explicit RouteHeader(SIPURI uri) : AddressHeader(std::move(uri), std::nullopt) {}
    std::string name() const override { return "Route"; }
};

// Replaces: call-id;to-tag=...;from-tag=...[;early-only] (RFC 3891).
class ReplacesHeader final : public BaseHeader {
public:
    ReplacesHeader(std::string call_id, std::string from_tag, std::string to_tag, bool early_only = false)
        : call_id(std::move(call_id)), from_tag(std::move(from_tag)), to_tag(std::move(to_tag)),
          early_only(early_only) {}
    std::string name() const override { return "Replaces"; }
    std::string body() const override;
    // SIPCoreError when a tag is missing.
    static ReplacesHeader parse(std::string_view body);

    std::string call_id;
    std::string from_tag;
    std::string to_tag;
    bool early_only;
};

// Refer-To: the URI (text, it may carry "?Replaces=" headers) and parameters
// ("method" "INVITE" or "BYE").
class ReferToHeader final : public BaseHeader {
public:
    explicit ReferToHeader(std::string uri, SIPParameters parameters = {})
        : uri(std::move(uri)), parameters(std::move(parameters)) {}
    std::string name() const override { return "Refer-To"; }
    std::string body() const override;
    static ReferToHeader parse(std::string_view body);

    std::string uri;
    SIPParameters parameters;
};

// Reason: SIP ;cause=500 ;text="Missing ACK" (RFC 3326).
class ReasonHeader final : public BaseHeader {
public:
    ReasonHeader(std::string protocol, int cause, std::optional<std::string> text = std::nullopt)
        : protocol(std::move(protocol)), cause(cause), text(std::move(text)) {}
    std::string name() const override { return "Reason"; }
    std::string body() const override;
    static std::optional<ReasonHeader> parse(std::string_view body);

    std::string protocol;
    int cause;
    std::optional<std::string> text;
};

// Warning: 399 agent "text".
class WarningHeader final : public BaseHeader {
public:
    WarningHeader(int code, std::string agent, std::string text)
        : code(code), agent(std::move(agent)), text(std::move(text)) {}
    std::string name() const override { return "Warning"; }
    std::string body() const override;

    int code;
    std::string agent;
    std::string text;
};

// Digest credentials. The printed form shows the user name only.
class Credentials final : public Object {
public:
    Credentials(std::optional<std::string> username, std::string password)
        : username(std::move(username)), password(std::move(password)) {}
    std::optional<std::string> username;
    std::string password;
    std::string repr() const override;
};

// A dialog tag that also equals an absent tag (an early-only or "0" from-tag in Replaces).
struct OptionalTag {
    std::string text;
};

// A dialog: Call-ID and the two tags.
class DialogID final : public Object {
public:
    using RemoteTag = std::variant<std::monostate, std::string, OptionalTag>;
    DialogID(std::string call_id, std::string local_tag, RemoteTag remote_tag)
        : call_id(std::move(call_id)), local_tag(std::move(local_tag)), remote_tag(std::move(remote_tag)) {}

    std::string call_id;
    std::string local_tag;
    RemoteTag remote_tag;  // none before the peer's tag is known

    friend bool operator==(const DialogID& a, const DialogID& b);
    bool equals(const Object& other) const override;
    std::string repr() const override;
};

// The reason phrases of RFC 3261 by status code; the empty text for unknown codes.
const std::map<int, std::string>& sip_status_messages();
std::string sip_status_message(int code);

// "SIP/2.0 <code> <reason>" at the start of a message/sipfrag body; groups 1 (code)
// and 2 (reason).
const std::regex& sipfrag_re();
struct SipfragStatus {
    int code;
    std::string reason;
};
std::optional<SipfragStatus> match_sipfrag(std::string_view body);

// Typed views of received headers, as they appear in notification data.
using HeaderList = std::vector<std::shared_ptr<const BaseHeader>>;

}  // namespace corvane::core
