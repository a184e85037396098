/*
 * Ends a filter chain by handing its pictures to a plain function. create_frame_tap() fills the
 * filter's state with the picture size and callback; on each tick the process function then drains
 * the input queue and calls back on the ticker's thread.
 */
#include "core/media/video_common.h"

#include <mediastreamer2/msfactory.h>
#include <mediastreamer2/msfilter.h>
#include <mediastreamer2/msvideo.h>

namespace corvane::core::media_detail {

namespace {

struct TapState {
    int width = 0;
    int height = 0;
    FrameCallback callback = nullptr;
    void* user = nullptr;
};

void tap_init(MSFilter* f) { f->data = new TapState(); }
void tap_uninit(MSFilter* f) { delete static_cast<TapState*>(f->data); }

void tap_process(MSFilter* f) {
    auto* st = static_cast<TapState*>(f->data);
    mblk_t* m;
    while ((m = ms_queue_get(f->inputs[0])) != nullptr) {
        MSPicture picture;
        // The picture's planes point into the message, so the callback has to copy whatever it
        // wants to keep past freemsg().
        if (ms_yuv_buf_init_from_mblk_with_size(&picture, m, st->width, st->height) == 0 && st->callback)
            st->callback(st->user, picture);
        freemsg(m);
    }
}

int tap_set_size(MSFilter* f, void* arg) {
    auto* size = static_cast<MSVideoSize*>(arg);
    auto* st = static_cast<TapState*>(f->data);
    st->width = size->width;
    st->height = size->height;
    return 0;
}

MSFilterMethod tap_methods[] = {{MS_FILTER_SET_VIDEO_SIZE, tap_set_size}, {0, nullptr}};

MSFilterDesc tap_desc = {
    MS_FILTER_PLUGIN_ID, "CorvaneFrameTap", "Hands video frames to the core", MS_FILTER_OTHER, nullptr, 1, 0,
    tap_init, nullptr, tap_process, nullptr, tap_uninit, tap_methods, 0,
};

}  // namespace

MSFilter* create_frame_tap(MSFactory* factory, int width, int height, FrameCallback callback, void* user) {
    MSFilter* f = ms_factory_create_filter_from_desc(factory, &tap_desc);
    // The factory has already run tap_init() here, so the state exists and only needs filling.
    auto* st = static_cast<TapState*>(f->data);
    st->width = width;
    st->height = height;
    st->callback = callback;
    st->user = user;
    return f;
}

}  // namespace corvane::core::media_detail
