/*
 * Translates between the core's header and URI values and belle-sip's message objects. For
 * sending, it builds a request with its dialog headers and optional Route, adds further headers
 * and a body, and works out the URI of the next hop. For receiving, it turns a message's headers
 * into a map of typed values and hands out its contacts and body. Text is the common ground in
 * both directions: headers are mostly written out and parsed again, while address headers are read
 * from belle-sip's own parsed form.
 */
#include "core/message_util.h"

#include <random>

#include "core/belle_convert.h"
#include "core/belle_util.h"
#include "foundation/format.h"

namespace corvane::core {

std::string random_token(std::size_t length) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // One generator per thread, seeded on first use there, so calls need no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // The bounds are inclusive and sizeof counts the closing NUL: 62 characters make 63 bytes, so
    // the last valid index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet[pick(generator)];
    return out;
}

belle_sip_header_t* header_to_belle(const BaseHeader& header) {
    std::string name = header.name();
    std::string body = header.body();
    std::string text = name + ": " + body;
    // Parsing the whole line gives belle-sip's typed header where it can. When the parse yields
    // nothing, the name and body go in as a generic header instead.
    if (belle_sip_header_t* typed = belle_sip_header_parse(text.c_str())) return typed;
    return belle_sip_header_create(name.c_str(), body.c_str());
}

void add_header(belle_sip_message_t* message, const BaseHeader& header) {
    belle_sip_message_add_header(message, header_to_belle(header));
}

void add_headers(belle_sip_message_t* message, const HeaderList& headers) {
    for (const auto& h : headers)
        if (h) add_header(message, *h);
}

// Uses set rather than add, so an earlier Content-Type or Content-Length is replaced instead of
// doubled. Content-Length is written even without a body, as 0. Without a content_type, a
// Content-Type already on the message stays.
void set_body(belle_sip_message_t* message, const std::optional<std::string>& content_type,
              const std::optional<std::string>& body) {
    if (content_type) {
        std::string text = "Content-Type: " + *content_type;
        belle_sip_message_set_header(message, BELLE_SIP_HEADER(belle_sip_header_content_type_parse(text.c_str())));
    }
    std::size_t size = body ? body->size() : 0;
    if (body) belle_sip_message_set_body(message, body->data(), body->size());
    belle_sip_message_set_header(message, BELLE_SIP_HEADER(belle_sip_header_content_length_create(size)));
}

namespace {
// Takes the value out of a header's printed form: "Subject: hi" gives "hi". The first colon ends
// the name, so colons within the value survive, and text without a colon gives an empty string.
std::string header_value_text(belle_sip_header_t* header) {
    std::string text = belle_to_string(header);
    auto colon = text.find(':');
    if (colon == std::string::npos) return {};
    std::size_t start = colon + 1;
    while (start < text.size() && text[start] == ' ') ++start;
    std::size_t end = text.size();
    while (end > start && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    return text.substr(start, end - start);
}

// Maps a one-letter name to its full form, "m" to "Contact" for example, and returns other names
// unchanged; a null name becomes an empty string.
std::string canonical_name(const char* name) {
    std::string n = name ? name : "";
    // belle-sip keeps compact forms as received ("m", "f"); callers look up full names.
    static const std::pair<const char*, const char*> compact[] = {
        {"m", "Contact"}, {"f", "From"},      {"t", "To"},         {"i", "Call-ID"}, {"c", "Content-Type"},
        {"l", "Content-Length"}, {"v", "Via"}, {"o", "Event"},      {"r", "Refer-To"}, {"b", "Referred-By"},
        {"k", "Supported"}, {"u", "Allow-Events"}, {"s", "Subject"}, {"e", "Content-Encoding"}};
    for (auto [c, full] : compact)
        if (n == c) return full;
    return n;
}
}  // namespace

std::vector<ContactHeader> contacts_of(belle_sip_message_t* message) {
    std::vector<ContactHeader> out;
    // This list stays with the message and is not freed here, unlike the one
    // headers_from_message() gets.
    for (auto* l = belle_sip_message_get_headers(message, "Contact"); l; l = l->next) {
        auto* address = BELLE_SIP_HEADER_ADDRESS(l->data);
        if (!belle_sip_header_address_get_uri(address)) continue;  // "Contact: *"
        // The URI is only a placeholder to construct the value; address_from_belle() fills in the
        // real one.
        ContactHeader contact(SIPURI("invalid"));
        address_from_belle(address, contact.uri, contact.display_name, contact.parameters);
        out.push_back(std::move(contact));
    }
    return out;
}

std::optional<std::string> header_body(belle_sip_message_t* message, const char* name) {
    belle_sip_header_t* header = belle_sip_message_get_header(message, name);
    if (!header) return std::nullopt;
    return header_value_text(header);
}

Map headers_from_message(belle_sip_message_t* message) {
    Map out;
    List contacts;
    // Gathered up front because the map has one entry per name: with two Contact headers, each
    // pass below stores the same list of both, and neither overwrites the other.
    for (const auto& c : contacts_of(message)) contacts.push_back(Value(std::make_shared<const ContactHeader>(c)));
    belle_sip_list_t* all = belle_sip_message_get_all_headers(message);
    for (auto* l = all; l; l = l->next) {
        auto* header = static_cast<belle_sip_header_t*>(l->data);
        std::string name = canonical_name(belle_sip_header_get_name(header));
        std::string body = header_value_text(header);
        if (name == "Contact") {
            out.insert_or_assign(name, Value(contacts));
        } else if (name == "Min-Expires") {
            // "60" is stored as the integer 60. Text that is not a number, or one too large for a
            // long long, makes stoll throw and is kept as a string, so readers must allow for both
            // kinds.
            try {
                out.insert_or_assign(name, Value(std::stoll(body)));
            } catch (const std::exception&) {
                out.insert_or_assign(name, Value(body));
            }
        } else if (name == "SIP-ETag" || name == "Referred-By") {
            out.insert_or_assign(name, Value(body));
        } else if (name == "Content-Type") {
            out.insert_or_assign(name, Value(std::make_shared<const ContentTypeHeader>(body)));
        } else if (name == "From" || name == "To") {
            // The typed header belle-sip parsed already; no second parse of the text.
            auto* address = BELLE_SIP_HEADER_ADDRESS(header);
            // Without a SIP URI in the address, for example with a tel: one, the header is kept as
            // plain text rather than dropped.
            if (belle_sip_header_address_get_uri(address)) {
                if (name == "From") {
                    FromHeader from(SIPURI("invalid"));
                    address_from_belle(address, from.uri, from.display_name, from.parameters);
                    out.insert_or_assign(name, Value(std::make_shared<const FromHeader>(std::move(from))));
                } else {
                    ToHeader to(SIPURI("invalid"));
                    address_from_belle(address, to.uri, to.display_name, to.parameters);
                    out.insert_or_assign(name, Value(std::make_shared<const ToHeader>(std::move(to))));
                }
            } else {
                out.insert_or_assign(name, Value(std::make_shared<const Header>(name, body)));
            }
        } else if (name == "Replaces") {
            // A malformed Replaces from the peer falls back to a plain Header, so the rest of the
            // message can still be read.
            try {
                out.insert_or_assign(name, Value(std::make_shared<const ReplacesHeader>(ReplacesHeader::parse(body))));
            } catch (const SIPCoreError&) {
                out.insert_or_assign(name, Value(std::make_shared<const Header>(name, body)));
            }
        } else if (name == "Refer-To") {
            out.insert_or_assign(name, Value(std::make_shared<const ReferToHeader>(ReferToHeader::parse(body))));
        } else {
            out.insert_or_assign(name, Value(std::make_shared<const Header>(name, body)));
        }
    }
    // Frees the list cells only; the headers they point to still belong to the message.
    belle_sip_list_free(all);
    return out;
}

// The length comes from belle-sip, not from a terminating NUL, so binary bodies come through
// whole. An empty body counts as none.
std::optional<std::string> body_of(belle_sip_message_t* message) {
    const char* body = belle_sip_message_get_body(message);
    std::size_t size = belle_sip_message_get_body_size(message);
    if (!body || size == 0) return std::nullopt;
    return std::string(body, size);
}

std::optional<std::string> content_type_of(belle_sip_message_t* message) {
    return header_body(message, "Content-Type");
}

// Keeps two cases apart that next_hop() treats differently: no tls_name parameter gives none,
// while one without a value gives an empty string.
std::optional<std::string> tls_name_of(const RouteHeader& route) {
    const auto* name = route.uri.parameters().find("tls_name");
    if (!name) return std::nullopt;
    return *name ? **name : std::string();
}

belle_sip_uri_t* next_hop(const RouteHeader& route) {
    SIPURI hop = route.uri;
    hop.parameters().erase("tls_name");
    // A TLS peer must present the route's tls_name: the hop names it as its host, which
    // belle-sip checks the certificate against and sends as the server name, and
    // connects to the route's address given as maddr. A valueless tls_name knows no
    // name: the hop's host then stands for none.
    auto name = tls_name_of(route);
    if (hop.transport() == "tls" && name) {
        // maddr has to be filled before set_host() overwrites the address. A TLS route to host A
        // with tls_name N becomes host N with maddr A, on port 5061 if the route gave none. Other
        // transports only lose the tls_name parameter.
        hop.parameters().insert_or_assign("maddr", hop.host());
        hop.set_host(name->empty() ? unnamed_tls_host(hop.host()) : *name);
        if (!hop.port()) hop.set_port(5061);
    }
    return uri_to_belle(hop);
}

belle_sip_request_t* build_request(const std::string& method, const BaseSIPURI& request_uri,
                                   const FromHeader& from, const ToHeader& to,
                                   const std::optional<RouteHeader>& route, const std::string& call_id,
                                   unsigned cseq) {
    auto* from_h = belle_sip_header_from_parse(("From: " + from.body()).c_str());
    auto* to_h = belle_sip_header_to_parse(("To: " + to.body()).c_str());
    if (!from_h || !to_h) throw SIPCoreError("Invalid From or To header");
    // A tag the caller already put in From is kept, so requests that must share one can; otherwise
    // a fresh one is made.
    if (!from.tag()) belle_sip_header_from_set_tag(from_h, random_token(10).c_str());
    auto* call_h = belle_sip_header_call_id_new();
    belle_sip_header_call_id_set_call_id(call_h, call_id.c_str());
    auto* request = belle_sip_request_create(uri_to_belle(request_uri), method.c_str(), call_h,
                                             belle_sip_header_cseq_create(cseq, method.c_str()), from_h, to_h,
                                             belle_sip_header_via_new(), 70);
    if (route) {
        const auto& r = route->uri;
        // Host and port are compared as written: a route with an explicit port 5060 does not match
        // a request URI that leaves the port out, so the Route header is added in that case.
        bool same_target = r.host() == request_uri.host() && r.port() == request_uri.port();
        if (!same_target) {
            SIPURI loose = r;
            // tls_name is meant for next_hop() on this side and must not reach the peer. The
            // valueless lr marks the route as loose, which leaves the request URI as the real
            // target.
            loose.parameters().erase("tls_name");
            loose.parameters().insert_or_assign("lr", std::nullopt);
            RouteHeader h(loose);
            belle_sip_message_add_header(BELLE_SIP_MESSAGE(request), header_to_belle(h));
        }
    }
    return request;
}

}  // namespace corvane::core
