// The SDP model: sessions, media lines, connections and attributes, with parsing and
// printing. Text fields are byte strings as they stand on the wire.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "foundation/object.h"

namespace corvane::core {

// "a=name:value", or "a=name" when the value is empty.
class SDPAttribute final : public Object {
public:
    SDPAttribute(std::string name, std::string value = {})
        : name(std::move(name)), value(std::move(value)) {}

    std::string name;
    std::string value;

    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const SDPAttribute& a, const SDPAttribute& b) {
        return a.name == b.name && a.value == b.value;
    }
};

// The attributes of a session or a media line, in their order.
class SDPAttributeList {
public:
    SDPAttributeList() = default;
    SDPAttributeList(std::initializer_list<SDPAttribute> attributes) : items_(attributes) {}
    explicit SDPAttributeList(std::vector<SDPAttribute> attributes) : items_(std::move(attributes)) {}

    // The value of the first attribute of that name.
    std::optional<std::string> getfirst(std::string_view name) const;
    // The values of every attribute of that name, in order.
    std::vector<std::string> getall(std::string_view name) const;
    bool contains(std::string_view name) const;

    void append(SDPAttribute attribute) { items_.push_back(std::move(attribute)); }
    // Removes every attribute of that name.
    void remove(std::string_view name);
    void clear() { items_.clear(); }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const SDPAttribute& operator[](std::size_t index) const { return items_.at(index); }
    SDPAttribute& operator[](std::size_t index) { return items_.at(index); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }

    friend bool operator==(const SDPAttributeList&, const SDPAttributeList&) = default;

private:
    std::vector<SDPAttribute> items_;
};

// "b=modifier:value".
struct SDPBandwidthInfo {
    std::string modifier;
    std::int64_t value = 0;
    friend bool operator==(const SDPBandwidthInfo&, const SDPBandwidthInfo&) = default;
};

// "c=net_type address_type address".
class SDPConnection final : public Object {
public:
    explicit SDPConnection(std::string address, std::string net_type = "IN", std::string address_type = "IP4")
        : address(std::move(address)), net_type(std::move(net_type)), address_type(std::move(address_type)) {}

    std::string address;
    std::string net_type;
    std::string address_type;

    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const SDPConnection& a, const SDPConnection& b) {
        return a.address == b.address && a.net_type == b.net_type && a.address_type == b.address_type;
    }
};

// One payload type of an RTP line: its rtpmap and fmtp.
struct SDPCodec {
    int payload_type = 0;
    std::string name;        // "PCMU", "telephone-event"
    int rate = 0;            // clock rate
    std::string channels;    // the encoding parameters ("2"), empty when absent
    std::string parameters;  // the fmtp value, empty when absent
    friend bool operator==(const SDPCodec&, const SDPCodec&) = default;
};

// One media line ("m=") with what belongs to it.
class SDPMediaStream final : public Object {
public:
    SDPMediaStream(std::string media, int port, std::string transport, std::vector<std::string> formats = {},
                   std::optional<SDPConnection> connection = std::nullopt, SDPAttributeList attributes = {},
                   std::vector<SDPBandwidthInfo> bandwidth_info = {}, int port_count = 1);

    std::string media;      // "audio", "video", "message"
    int port;
    std::string transport;  // "RTP/AVP", "TCP/TLS/MSRP"
    int port_count;
    std::vector<std::string> formats;
    std::optional<SDPConnection> connection;
    SDPAttributeList attributes;
    std::vector<SDPBandwidthInfo> bandwidth_info;

    // The payload types of the formats with their rtpmap and fmtp lines; static payload
    // types without rtpmap take their standard names.
    std::vector<SDPCodec> codec_list() const;
    // "sendrecv", "sendonly", "recvonly" or "inactive"; "sendrecv" when no attribute says.
    std::string direction() const;
    // Replaces the direction attribute.
    void set_direction(std::string_view direction);
    bool has_ice_attributes() const;  // ice-ufrag and ice-pwd
    bool has_ice_candidates() const;  // candidate
    // A refused or removed line: port 0, no attributes, no bandwidth lines.
    void disable();

    // The line and its attributes in wire form, each line ended by CRLF.
    std::string print() const;

    std::string repr() const override;
    bool equals(const Object& other) const override;
    friend bool operator==(const SDPMediaStream& a, const SDPMediaStream& b);
};

// A whole session description.
class SDPSession final : public Object {
public:
    // Without an id or version, both are taken from the clock (RFC 4566 suggests an NTP
    // timestamp); a new offer thus never repeats an older one's origin.
    explicit SDPSession(std::string address, std::optional<std::uint64_t> id = std::nullopt,
                        std::optional<std::uint64_t> version = std::nullopt, std::string user = "-",
                        std::string net_type = "IN", std::string address_type = "IP4", std::string name = " ",
                        std::optional<SDPConnection> connection = std::nullopt, std::int64_t start_time = 0,
                        std::int64_t stop_time = 0, SDPAttributeList attributes = {},
                        std::vector<SDPBandwidthInfo> bandwidth_info = {}, std::vector<SDPMediaStream> media = {});

    std::string address;  // of the origin line
    std::uint64_t id;
    std::uint64_t version;
    std::string user;
    std::string net_type;
    std::string address_type;
    std::string name;
    std::optional<SDPConnection> connection;
    std::int64_t start_time;
    std::int64_t stop_time;
    SDPAttributeList attributes;
    std::vector<SDPBandwidthInfo> bandwidth_info;
    std::vector<SDPMediaStream> media;

    bool has_ice_attributes() const;

    // SIPCoreError "Invalid SDP: %s" when the text is no session description.
    static SDPSession parse(std::string_view text);
    // The whole description in wire form, lines ended by CRLF.
    std::string print() const;

    std::string repr() const override;
    std::string str() const override { return print(); }
    bool equals(const Object& other) const override;
    friend bool operator==(const SDPSession& a, const SDPSession& b);
};

}  // namespace corvane::core
