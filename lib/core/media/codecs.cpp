/*
 * Turns lists of wanted codec names into the payload types of SDP media lines, and agreed payload
 * types into an oRTP profile. The choices it builds point into one static codec table rather than
 * copying its entries. An offer gets its payload numbers in formats_for_offer, an answer takes the
 * peer's numbers in formats_for_answer, and write_formats puts either on a line. With both lines
 * at hand, negotiated_formats intersects them, and make_profile turns the result into an RTP
 * profile. The offer and answer builders need a running MediaEngine, because they ask its factory
 * which codecs exist.
 */
#include "core/media/codecs.h"

#include <mediastreamer2/msfactory.h>
#include <ortp/ortp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "core/media/engine.h"

namespace corvane::core::media_detail {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters where char is signed: std::tolower is undefined for
    // negative values other than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The H.264 profile-level-id for the engine's H.264 options: profile_idc, the constraint
// flags (constrained baseline for "baseline"), level_idc.
std::string h264_fmtp() {
    // With no engine running, the defaults of VideoOptions are used instead of failing.
    VideoOptions options;
    if (auto engine = MediaEngine::current_or_null()) options = engine->video_options();
    const char* profile = "42e0";
    if (options.h264_profile == "main") profile = "4d00";
    else if (options.h264_profile == "high") profile = "6400";
    int level = 31;
    auto dot = options.h264_level.find('.');
    try {
        // "3.1" gives 3 * 10 + 1 = 31, printed as 1f, so baseline becomes profile-level-id=42e01f;
        // "4" has no dot and gives 40, printed as 28.
        level = std::stoi(options.h264_level.substr(0, dot)) * 10;
        if (dot != std::string::npos) level += std::stoi(options.h264_level.substr(dot + 1));
    } catch (const std::exception&) {
        // Reached when a part is not a number. "3." has already set level to 30 when the empty
        // second part throws, so the value is set again here.
        level = 31;
    }
    char text[64];
    std::snprintf(text, sizeof text, "profile-level-id=%s%02x;packetization-mode=1", profile, level & 0xff);
    return text;
}

// H.264 parameters are worked out on each call because they follow the engine's current options;
// the other codecs use the fixed text of the table.
std::string local_fmtp(const CodecSpec& spec) {
    if (spec.name == "H264") return h264_fmtp();
    return spec.fmtp;
}

const char* const video_feedback[] = {"nack pli", "ccm fir"};

// Payload types 96 to 127 are the dynamic range of RTP. Returns -1 once all 32 are taken, which
// callers must check before using the number.
int first_free_dynamic(const std::set<int>& used) {
    for (int pt = 96; pt < 128; ++pt)
        if (!used.contains(pt)) return pt;
    return -1;
}

}  // namespace

const std::vector<CodecSpec>& codec_specs() {
    // PayloadChoice::spec points into this vector, so it must stay const and static: a
    // reallocation would leave those pointers dangling. The three speex rows share a name and
    // differ by clock rate, and their order decides which one a lookup without a rate finds.
    static const std::vector<CodecSpec> specs = {
        {"opus", 48000, 2, -1, "useinbandfec=1", 48000, false, &payload_type_opus},
        {"G722", 8000, 1, 9, "", 16000, false, &payload_type_g722},
        {"speex", 32000, 1, -1, "", 32000, false, &payload_type_speex_uwb},
        {"speex", 16000, 1, -1, "", 16000, false, &payload_type_speex_wb},
        {"speex", 8000, 1, -1, "", 8000, false, &payload_type_speex_nb},
        {"GSM", 8000, 1, 3, "", 8000, false, &payload_type_gsm},
        {"G729", 8000, 1, 18, "annexb=no", 8000, false, &payload_type_g729},
        {"PCMU", 8000, 1, 0, "", 8000, false, &payload_type_pcmu8000},
        {"PCMA", 8000, 1, 8, "", 8000, false, &payload_type_pcma8000},
        {"H264", 90000, 1, -1, "", 90000, true, &payload_type_h264},
        {"VP8", 90000, 1, -1, "", 90000, true, &payload_type_vp8},
    };
    return specs;
}

bool same_codec_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

std::vector<std::string> supported_codec_names(MSFactory* factory, bool video) {
    std::vector<std::string> names;
    for (const auto& spec : codec_specs()) {
        if (spec.video != video) continue;
        // speex has three rows in the table but is listed once.
        if (std::find(names.begin(), names.end(), spec.name) != names.end()) continue;
        if (!ms_factory_codec_supported(factory, spec.name.c_str())) continue;
        names.push_back(spec.name);
    }
    return names;
}

// A clock_rate of 0 takes the first row of that name, so "speex" alone finds the 32000 row. The
// result points into the static table and is not to be freed.
const CodecSpec* find_codec(std::string_view name, int clock_rate, bool video) {
    for (const auto& spec : codec_specs()) {
        if (spec.video != video || !same_codec_name(spec.name, name)) continue;
        if (clock_rate == 0 || spec.clock_rate == clock_rate) return &spec;
    }
    return nullptr;
}

// One wanted name can yield several payload types. For opus, speex and PCMU the numbers are 96 for
// opus, 97 to 99 for speex at 32000, 16000 and 8000, and the static 0 for PCMU; telephone-event
// then takes 100 to 103 for the four clock rates.
MediaFormats formats_for_offer(const std::vector<std::string>& wanted, bool video) {
    MediaFormats formats;
    auto supported = supported_codec_names(MediaEngine::current()->factory(), video);
    std::set<int> used;
    for (const auto& name : wanted) {
        if (std::none_of(supported.begin(), supported.end(), [&](auto& s) { return same_codec_name(s, name); })) continue;
        for (const auto& spec : codec_specs()) {
            if (spec.video != video || !same_codec_name(spec.name, name)) continue;
            // A name given twice, perhaps in another case, must not offer the same row under a
            // second number.
            if (std::any_of(formats.codecs.begin(), formats.codecs.end(), [&](auto& c) { return c.spec == &spec; }))
                continue;
            int pt = spec.static_payload;
            if (pt < 0 || used.contains(pt)) pt = first_free_dynamic(used);
            if (pt < 0) break;
            used.insert(pt);
            // No peer has answered yet, so both the send and the receive parameters start as our
            // own.
            PayloadChoice choice{pt, &spec, spec.clock_rate, local_fmtp(spec), local_fmtp(spec), {}};
            if (video) choice.rtcp_fb.assign(std::begin(video_feedback), std::end(video_feedback));
            formats.codecs.push_back(std::move(choice));
        }
    }
    if (!video) {
        // One telephone-event per clock rate in use: oRTP wants it at the codec's clock.
        std::set<int> rates;
        for (const auto& c : formats.codecs) rates.insert(c.clock_rate);
        for (const auto& c : formats.codecs) {
            // erase succeeds just once per rate, so the first codec at a rate creates its event
            // and later ones are skipped. This keeps the events in codec order, where walking the
            // set would sort them by rate.
            if (!rates.erase(c.clock_rate)) continue;
            int pt = first_free_dynamic(used);
            if (pt < 0) break;
            used.insert(pt);
            formats.telephone_events.push_back({pt, nullptr, c.clock_rate, "0-15", "0-15", {}});
        }
    }
    return formats;
}

namespace {

std::vector<std::string> feedback_for(const SDPMediaStream& line, int pt) {
    std::vector<std::string> out;
    // The trailing space keeps payload type 9 from matching a value that starts with "96 ". A "*"
    // value applies to every payload type of the line.
    std::string own = std::to_string(pt) + " ";
    for (const auto& value : line.attributes.getall("rtcp-fb")) {
        if (value.rfind("* ", 0) == 0) out.push_back(value.substr(2));
        else if (value.rfind(own, 0) == 0) out.push_back(value.substr(own.size()));
    }
    return out;
}

}  // namespace

// The outer loop runs over our names, so our preference decides the order; among payload types of
// one name the order of the offer is kept.
MediaFormats formats_for_answer(const std::vector<std::string>& wanted, bool video, const SDPMediaStream& offer) {
    MediaFormats formats;
    auto supported = supported_codec_names(MediaEngine::current()->factory(), video);
    auto offered = offer.codec_list();
    for (const auto& name : wanted) {
        if (std::none_of(supported.begin(), supported.end(), [&](auto& s) { return same_codec_name(s, name); })) continue;
        for (const auto& codec : offered) {
            if (!same_codec_name(codec.name, name)) continue;
            const CodecSpec* spec = find_codec(codec.name, codec.rate, video);
            if (!spec) continue;
            // The key is the payload number, not the spec: an offer may list one codec several
            // times with different parameters, and each number can be accepted once.
            if (std::any_of(formats.codecs.begin(), formats.codecs.end(),
                            [&](auto& c) { return c.payload_type == codec.payload_type; }))
                continue;
            PayloadChoice choice{codec.payload_type, spec, codec.rate, codec.parameters, local_fmtp(*spec), {}};
            if (video) {
                auto theirs = feedback_for(offer, codec.payload_type);
                for (const char* fb : video_feedback)
                    if (std::find(theirs.begin(), theirs.end(), fb) != theirs.end()) choice.rtcp_fb.push_back(fb);
            }
            // An H.264 answer keeps the offer's packetization and profile, which is what
            // the peer will decode.
            if (spec->name == "H264" && !codec.parameters.empty()) choice.local_fmtp = codec.parameters;
            formats.codecs.push_back(std::move(choice));
        }
    }
    if (!video) {
        for (const auto& codec : offered) {
            if (!same_codec_name(codec.name, "telephone-event")) continue;
            // An event is accepted just for clock rates that an accepted codec uses, so if no
            // codec matched, no events are answered either.
            bool rate_used = std::any_of(formats.codecs.begin(), formats.codecs.end(),
                                         [&](auto& c) { return c.clock_rate == codec.rate; });
            if (!rate_used) continue;
            formats.telephone_events.push_back(
                {codec.payload_type, nullptr, codec.rate, codec.parameters, codec.parameters.empty() ? "0-15" : codec.parameters, {}});
        }
    }
    return formats;
}

// Walks our line, so the result keeps our order. A codec matches on name and clock rate, not on
// payload number, which may differ between the two lines.
MediaFormats negotiated_formats(const SDPMediaStream& local, const SDPMediaStream& remote, bool video) {
    MediaFormats formats;
    auto mine = local.codec_list();
    auto theirs = remote.codec_list();
    for (const auto& codec : mine) {
        bool event = same_codec_name(codec.name, "telephone-event");
        const CodecSpec* spec = event ? nullptr : find_codec(codec.name, codec.rate, video);
        if (!event && !spec) continue;
        auto match = std::find_if(theirs.begin(), theirs.end(), [&](const SDPCodec& t) {
            return same_codec_name(t.name, codec.name) && t.rate == codec.rate;
        });
        if (match == theirs.end()) continue;
        // An answer carries the offer's numbers; keep the number the peer gave where the
        // two differ, since that is what it sends and expects.
        PayloadChoice choice{match->payload_type, spec, codec.rate, match->parameters, codec.parameters, {}};
        if (video) {
            // Each side's feedback is looked up under that side's own payload number, as the two
            // may differ.
            auto ours = feedback_for(local, codec.payload_type);
            auto peer = feedback_for(remote, match->payload_type);
            for (const auto& fb : ours)
                if (std::find(peer.begin(), peer.end(), fb) != peer.end()) choice.rtcp_fb.push_back(fb);
        }
        (event ? formats.telephone_events : formats.codecs).push_back(std::move(choice));
    }
    return formats;
}

// The format list is replaced but attributes are appended, so the line should come without rtpmap,
// fmtp or rtcp-fb entries of its own. Codecs go before telephone events, giving values such as "96
// opus/48000/2".
void write_formats(SDPMediaStream& line, const MediaFormats& formats) {
    line.formats.clear();
    auto write = [&](const PayloadChoice& c) {
        line.formats.push_back(std::to_string(c.payload_type));
        std::string name = c.spec ? c.spec->name : "telephone-event";
        std::string rtpmap = std::to_string(c.payload_type) + " " + name + "/" + std::to_string(c.clock_rate);
        if (c.spec && c.spec->channels > 1) rtpmap += "/" + std::to_string(c.spec->channels);
        line.attributes.append({"rtpmap", rtpmap});
        if (!c.local_fmtp.empty()) line.attributes.append({"fmtp", std::to_string(c.payload_type) + " " + c.local_fmtp});
        for (const auto& fb : c.rtcp_fb) line.attributes.append({"rtcp-fb", std::to_string(c.payload_type) + " " + fb});
    };
    for (const auto& c : formats.codecs) write(c);
    for (const auto& c : formats.telephone_events) write(c);
}

// Entries in formats.codecs must have a spec, since it is read without a check; entries without
// one belong in telephone_events.
RtpProfile* make_profile(const MediaFormats& formats, bool with_feedback) {
    RtpProfile* profile = rtp_profile_new("corvane");
    for (const auto& c : formats.codecs) {
        // The template is shared by the whole process, so changes to clock rate, parameters and
        // flags are made on a clone.
        PayloadType* pt = payload_type_clone(c.spec->base);
        pt->clock_rate = c.clock_rate;
        // The directions must not be swapped: what we send follows the peer's parameters, what we
        // receive follows ours.
        if (!c.fmtp.empty()) payload_type_set_send_fmtp(pt, c.fmtp.c_str());
        if (!c.local_fmtp.empty()) payload_type_set_recv_fmtp(pt, c.local_fmtp.c_str());
        if (c.spec->video) {
            bool pli = std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), "nack pli") != c.rtcp_fb.end();
            bool fir = std::find(c.rtcp_fb.begin(), c.rtcp_fb.end(), "ccm fir") != c.rtcp_fb.end();
            if (with_feedback && (pli || fir)) {
                PayloadTypeAvpfParams params{};
                // Just the feedback kinds agreed for this payload type are enabled. The interval
                // between regular RTCP reports is in milliseconds.
                params.features = (pli ? PAYLOAD_TYPE_AVPF_PLI : 0) | (fir ? PAYLOAD_TYPE_AVPF_FIR : 0);
                params.trr_interval = 1000;
                payload_type_set_avpf_params(pt, params);
                payload_type_set_flag(pt, PAYLOAD_TYPE_RTCP_FEEDBACK_ENABLED);
            } else {
                // The clone starts with the template's flags, so feedback has to be switched off
                // explicitly.
                payload_type_unset_flag(pt, PAYLOAD_TYPE_RTCP_FEEDBACK_ENABLED);
            }
        }
        rtp_profile_set_payload(profile, c.payload_type, pt);
    }
    for (const auto& c : formats.telephone_events) {
        PayloadType* pt = payload_type_clone(&payload_type_telephone_event);
        pt->clock_rate = c.clock_rate;
        rtp_profile_set_payload(profile, c.payload_type, pt);
    }
    return profile;
}

}  // namespace corvane::core::media_detail
