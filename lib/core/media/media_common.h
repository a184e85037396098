// What the audio and video transports share: directions, statistics, media lines.
// Private to the media core.
#pragma once

#include <optional>
#include <string>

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

}  // namespace corvane::core::media_detail
