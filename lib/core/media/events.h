// How the media core hands its events to the rest of the library.
//
// Every event of a media object becomes a notification with the object as sender. Events
// that arise on mediastreamer2's threads (tickers, the stream iteration) go through one
// process-wide poster: by default it posts at once in the calling thread; the engine
// installs one that re-posts into its own thread, so that observers see every core event
// from the engine thread. Video frames never pass here: they go straight to renderers.
#pragma once

#include <memory>
#include <string>

#include "foundation/notification.h"

namespace corvane::core {

class MediaEventPoster {
public:
    virtual ~MediaEventPoster() = default;
    virtual void post(std::string name, ObjectRef sender, Value data) = 0;

    // The poster in force.
    static std::shared_ptr<MediaEventPoster> current();
    // Replaces the poster; null brings back the default one.
    static void install(std::shared_ptr<MediaEventPoster> poster);
};

// Posts in the calling thread through the default notification center.
class DirectMediaEventPoster final : public MediaEventPoster {
public:
    void post(std::string name, ObjectRef sender, Value data) override;
};

// Hands one event to the poster in force.
void post_media_event(std::string name, ObjectRef sender,
                      Value data = foundation::NotificationData::empty());

}  // namespace corvane::core
