// A sink filter that hands every YUV 4:2:0 frame it gets to a callback. Private to the
// media core.
#pragma once

struct _MSFilter;
struct _MSFactory;
struct _MSPicture;

namespace corvane::core::media_detail {

using FrameCallback = void (*)(void* user, const _MSPicture& picture);

_MSFilter* create_frame_tap(_MSFactory* factory, int width, int height, FrameCallback callback, void* user);

}  // namespace corvane::core::media_detail
