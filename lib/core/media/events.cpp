#include "core/media/events.h"

#include <mutex>

namespace corvane::core {

namespace {
std::mutex poster_mutex;
// Never destroyed: the engine thread may still install and take posters while the process
// runs its exit handlers.
std::shared_ptr<MediaEventPoster>& poster_slot() {
    static auto* poster = new std::shared_ptr<MediaEventPoster>(std::make_shared<DirectMediaEventPoster>());
    return *poster;
}
}  // namespace

std::shared_ptr<MediaEventPoster> MediaEventPoster::current() {
    std::lock_guard lock(poster_mutex);
    return poster_slot();
}

void MediaEventPoster::install(std::shared_ptr<MediaEventPoster> poster) {
    std::lock_guard lock(poster_mutex);
    poster_slot() = poster ? std::move(poster) : std::make_shared<DirectMediaEventPoster>();
}

void DirectMediaEventPoster::post(std::string name, ObjectRef sender, Value data) {
    foundation::NotificationCenter::instance().post_notification(std::move(name), std::move(sender), std::move(data));
}

void post_media_event(std::string name, ObjectRef sender, Value data) {
    MediaEventPoster::current()->post(std::move(name), std::move(sender), std::move(data));
}

}  // namespace corvane::core
