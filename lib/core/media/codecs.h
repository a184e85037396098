// The codecs the core knows, in its order, and the RTP profiles built from media lines.
// Private to the media core.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdp.h"

struct _OrtpPayloadType;
struct _RtpProfile;
struct _MSFactory;

namespace corvane::core::media_detail {

struct CodecSpec {
    std::string name;        // as offered and as callers name it ("opus", "PCMU")
    int clock_rate;          // the RTP clock
    int channels;            // encoding channels of the rtpmap (1 leaves them out)
    int static_payload;      // -1 for a dynamic payload type
    std::string fmtp;        // what we offer
    int sample_rate;         // the audio rate the codec carries (G.722: 16000 on an 8000 clock)
    bool video;
    const _OrtpPayloadType* base;  // oRTP's template for it
};

// Audio then video codecs, in the core's order.
const std::vector<CodecSpec>& codec_specs();
// Codec names the factory can both encode and decode, in the core's order.
std::vector<std::string> supported_codec_names(_MSFactory* factory, bool video);
// Whether two codec names are the same codec (rtpmap names are case-insensitive).
bool same_codec_name(std::string_view a, std::string_view b);
// The spec for a name and clock rate (any rate when 0).
const CodecSpec* find_codec(std::string_view name, int clock_rate = 0, bool video = false);

// One payload type of a negotiated or offered line.
struct PayloadChoice {
    int payload_type;
    const CodecSpec* spec;       // null for telephone-event
    int clock_rate;
    std::string fmtp;            // the peer's fmtp for what we send (answer/offer of the peer)
    std::string local_fmtp;      // ours
    std::vector<std::string> rtcp_fb;  // the a=rtcp-fb values both sides have for it
};

// What a media line of ours offers or answers.
struct MediaFormats {
    std::vector<PayloadChoice> codecs;       // in preference order
    std::vector<PayloadChoice> telephone_events;
};

// Formats for an offer: the wanted names, in order, that the stack has.
MediaFormats formats_for_offer(const std::vector<std::string>& wanted, bool video);
// Formats for an answer: the wanted names, in our order, that the offer carries too, with
// the offer's payload numbers. Empty codecs when nothing matches.
MediaFormats formats_for_answer(const std::vector<std::string>& wanted, bool video, const SDPMediaStream& offer);
// The formats both lines agree on, from our local line and the peer's line: the first of
// ours that the peer has is what we send.
MediaFormats negotiated_formats(const SDPMediaStream& local, const SDPMediaStream& remote, bool video);

// Writes the formats, rtpmap and fmtp (and rtcp-fb) lines of a media line.
void write_formats(SDPMediaStream& line, const MediaFormats& formats);

// An RTP profile holding the payload types of the formats; the caller frees it with
// rtp_profile_destroy. Telephone events go in at their clock rates.
_RtpProfile* make_profile(const MediaFormats& formats, bool with_feedback);

}  // namespace corvane::core::media_detail
