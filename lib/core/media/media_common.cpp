/*
 * Builds and checks our side of an SDP media line, turns RTP session counters into a value record,
 * and holds two small helpers that are polled over a stream's life. check_codecs and local_media
 * run the same codec selection, so an offer without a common codec can be refused before a line is
 * built. For an answer, media_at picks the remote line, and codecs and direction are narrowed to
 * what it allows before build_local_media puts the line together. PendingEvents locks because
 * events are added on one thread and posted on another; RtpInactivity remembers the packet count
 * between two checks.
 */
#include "core/media/media_common.h"

#include <ortp/ortp.h>

#include "core/media/events.h"
#include "foundation/format.h"

namespace corvane::core::media_detail {

std::optional<Direction> Direction::parse(const std::string& text) {
    if (text == "sendrecv") return Direction{true, true};
    if (text == "sendonly") return Direction{true, false};
    if (text == "recvonly") return Direction{false, true};
    if (text == "inactive") return Direction{false, false};
    return std::nullopt;
}

std::string Direction::text() const {
    if (send && receive) return "sendrecv";
    if (send) return "sendonly";
    if (receive) return "recvonly";
    return "inactive";
}

Direction checked_direction(const std::string& text) {
    auto d = Direction::parse(text);
    if (!d) throw SIPCoreError(format("Invalid direction: %r", text));
    return *d;
}

Value session_statistics(RtpSession* session, int clock_rate) {
    const rtp_stats_t* stats = rtp_session_get_stats(session);
    const jitter_stats_t* jitter = rtp_session_get_jitter_stats(session);
    // Jitter comes in RTP clock units, so it is divided by the clock rate: 80 units at 8000 Hz
    // give 10000 microseconds. A rate of zero or below counts as 8000, which avoids a division by
    // zero.
    auto us = [&](double units) { return static_cast<std::int64_t>(units * 1e6 / (clock_rate > 0 ? clock_rate : 8000)); };
    Map rx_jitter;
    rx_jitter.insert_or_assign("last", us(jitter ? jitter->jitter : 0));
    rx_jitter.insert_or_assign("max", us(jitter ? jitter->max_jitter : 0));
    Map rx;
    rx.insert_or_assign("packets", static_cast<std::int64_t>(stats->packet_recv));
    // The cumulative loss can fall below zero when duplicates arrive, since more packets are then
    // received than were expected; it is reported as 0.
    rx.insert_or_assign("packets_lost", std::max<std::int64_t>(0, stats->cum_packet_loss));
    rx.insert_or_assign("packets_discarded", static_cast<std::int64_t>(stats->discarded + stats->outoftime));
    rx.insert_or_assign("bytes", static_cast<std::int64_t>(stats->hw_recv));
    rx.insert_or_assign("jitter", Value(std::move(rx_jitter)));
    Map tx;
    tx.insert_or_assign("packets", static_cast<std::int64_t>(stats->packet_sent));
    tx.insert_or_assign("bytes", static_cast<std::int64_t>(stats->sent));
    Map rtt;
    float seconds = rtp_session_get_round_trip_propagation(session);
    // Seconds become microseconds, 0.25 giving 250000; a value that is not positive is recorded as
    // 0.
    rtt.insert_or_assign("last", static_cast<std::int64_t>(seconds > 0 ? seconds * 1e6 : 0));
    Map out;
    out.insert_or_assign("rx", Value(std::move(rx)));
    out.insert_or_assign("tx", Value(std::move(tx)));
    out.insert_or_assign("rtt", Value(std::move(rtt)));
    return Value(std::move(out));
}

// Also throws when the line exists but is of another media type. The result refers into sdp, which
// must outlive it.
const SDPMediaStream& media_at(const SDPSession& sdp, int index, const char* media) {
    if (index < 0 || static_cast<std::size_t>(index) >= sdp.media.size())
        throw SIPCoreError(format("The SDP has no media line %d", index));
    const auto& line = sdp.media[static_cast<std::size_t>(index)];
    if (line.media != media) throw SIPCoreError(format("Media line %d is %s, not %s", index, line.media, media));
    return line;
}

SDPMediaStream build_local_media(const char* media, RTPTransport& transport, const MediaFormats& formats,
                                 Direction direction, const SDPMediaStream* remote, const SDPSession* remote_session) {
    SDPMediaStream line(media, 0, "RTP/AVP");
    write_formats(line, formats);
    transport.fill_local_media(line, remote, remote_session);
    line.attributes.append({direction.text()});
    return line;
}

SDPMediaStream local_media(const char* media, RTPTransport& transport, const std::vector<std::string>& codecs,
                           const SDPSession* remote_sdp, int index, Direction wanted) {
    bool video = std::string_view(media) == "video";
    if (!remote_sdp) return build_local_media(media, transport, formats_for_offer(codecs, video), wanted, nullptr, nullptr);
    const auto& offer = media_at(*remote_sdp, index, media);
    auto formats = formats_for_answer(codecs, video, offer);
    if (formats.codecs.empty()) throw SIPCoreError(format("No compatible %s codec in the offer", media));
    // An offer direction that does not parse counts as sendrecv, the default of Direction. With
    // "sendonly" offered and sendrecv wanted, our send is dropped because the peer does not
    // receive, and the line says "recvonly".
    Direction offered = Direction::parse(offer.direction()).value_or(Direction{});
    return build_local_media(media, transport, formats, Direction::answer(offered, wanted), &offer, remote_sdp);
}

// Two stages with separate messages: first whether the stack has one of the codecs at all, then,
// with a remote SDP, whether the offer shares one. Without a remote SDP the index is not looked
// at.
void check_codecs(const char* media, const std::vector<std::string>& codecs, const SDPSession* remote_sdp, int index) {
    bool video = std::string_view(media) == "video";
    if (formats_for_offer(codecs, video).codecs.empty())
        throw SIPCoreError(format("None of the %s codecs is available", media));
    if (remote_sdp && formats_for_answer(codecs, video, media_at(*remote_sdp, index, media)).codecs.empty())
        throw SIPCoreError(format("No compatible %s codec in the offer", media));
}

int rtcp_port(const SDPMediaStream& line) {
    if (auto rtcp = line.attributes.getfirst("rtcp")) {
        try {
            // stoi stops after the leading digits, so "50001 IN IP4 host" gives 50001. Text
            // without a number, or one too large for an int, throws and falls through to the RTP
            // port plus one.
            return std::stoi(*rtcp);
        } catch (const std::exception&) {
        }
    }
    return line.port + 1;
}

void PendingEvents::add(std::string name, Value data) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(name), std::move(data));
}

void PendingEvents::post_all(const Object& sender) {
    std::vector<std::pair<std::string, Value>> events;
    {
        std::lock_guard lock(mutex_);
        // The list is emptied under the lock but posted after it is released, so an observer that
        // leads to another add() does not deadlock. Events added meanwhile wait for the next call.
        events.swap(events_);
    }
    if (events.empty()) return;
    // A sender on its way out has nobody left to tell.
    auto self = std::const_pointer_cast<Object>(sender.shared_object());
    if (!self) return;
    for (auto& [name, data] : events) post_media_event(name, ObjectRef(self), data);
}

void RtpInactivity::start(int timeout_seconds) {
    timeout_ = timeout_seconds;
    // Counting restarts from zero, so on a session that has already received packets the first
    // check sees a change and starts the silence from that moment.
    packets_ = 0;
    last_ = std::chrono::steady_clock::now();
    reported_ = false;
}

bool RtpInactivity::check(RtpSession* session) {
    auto now = std::chrono::steady_clock::now();
    std::uint64_t packets = rtp_session_get_stats(session)->packet_recv;
    if (packets != packets_) {
        packets_ = packets;
        last_ = now;
        reported_ = false;
        return false;
    }
    // A time-out of zero or less turns the report off. With 30 seconds, a check exactly 30 seconds
    // after the last change is still false; the first later one returns true, and reported_ then
    // holds back repeats until a packet arrives.
    if (timeout_ <= 0 || reported_ || now - last_ <= std::chrono::seconds(timeout_)) return false;
    reported_ = true;
    return true;
}

}  // namespace corvane::core::media_detail
