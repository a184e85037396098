// What the audio and video transports share: directions, statistics, media lines.
// Private to the media core.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/media/codecs.h"
#include "core/media/rtp_transport.h"
#include "core/sdp.h"
#include "foundation/value.h"

struct _RtpSession;

namespace corvane::core::media_detail {

struct Direction {
    bool send = true;
    bool receive = true;
    static std::optional<Direction> parse(const std::string& text);
    std::string text() const;
    // What a line of ours says when the peer offered `offer` and we want `wanted`.
    static Direction answer(Direction offer, Direction wanted) {
        return {wanted.send && offer.receive, wanted.receive && offer.send};
    }
};

// SIPCoreError unless the text is one of the four directions.
Direction checked_direction(const std::string& text);

// The statistics record of an RTP session: rx, tx and rtt, times in microseconds.
Value session_statistics(_RtpSession* session, int clock_rate);

// The media line at `index`; SIPCoreError when there is none.
const SDPMediaStream& media_at(const SDPSession& sdp, int index, const char* media);

// The whole local line: formats, the RTP transport's part, the direction.
SDPMediaStream build_local_media(const char* media, RTPTransport& transport, const MediaFormats& formats,
                                 Direction direction, const SDPMediaStream* remote, const SDPSession* remote_session);

// A transport's line: an offer, or the answer to line `index` of the remote SDP, whose
// direction follows from the offer's and the one wanted.
SDPMediaStream local_media(const char* media, RTPTransport& transport, const std::vector<std::string>& codecs,
                           const SDPSession* remote_sdp, int index, Direction wanted);
// SIPCoreError unless some of the codecs are in the stack and, for an answer, in the offer.
void check_codecs(const char* media, const std::vector<std::string>& codecs, const SDPSession* remote_sdp, int index);
// The RTCP port of a line: its "rtcp" attribute, else the RTP port plus one.
int rtcp_port(const SDPMediaStream& line);

// Events that arise on the library's threads, posted later from the engine's iteration
// with their object as sender.
class PendingEvents {
public:
    void add(std::string name, Value data);
    void post_all(const Object& sender);

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, Value>> events_;
};

// Whether RTP stopped arriving for longer than the time-out; reported once per silence.
class RtpInactivity {
public:
    void start(int timeout_seconds);
    // True the one time the silence passes the time-out.
    bool check(_RtpSession* session);

private:
    int timeout_ = 0;
    std::uint64_t packets_ = 0;
    std::chrono::steady_clock::time_point last_;
    bool reported_ = false;
};

}  // namespace corvane::core::media_detail
