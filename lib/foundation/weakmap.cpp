/*
 * Keeps one vector per thread, so printing maps needs no lock.
 */
#include "foundation/weakmap.h"

namespace corvane::detail {

std::vector<const void*>& weakmap_repr_guard() {
    thread_local std::vector<const void*> guard;
    return guard;
}

}  // namespace corvane::detail
