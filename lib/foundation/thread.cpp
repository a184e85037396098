#include <pthread.h>

#include "foundation/eventqueue.h"

namespace corvane::foundation {

void set_current_thread_name(const std::string& name) {
    // The kernel keeps 15 characters of a thread's name.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace corvane::foundation
