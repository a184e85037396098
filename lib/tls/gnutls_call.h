// How the TLS layer calls GnuTLS: every function whose result is a signed integer goes
// through TLS_CALL, which hands the result to ErrorHandler::check_status; buffer-filling
// calls follow the short-buffer convention of fill_buffer. Internal to the layer.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "tls/errors.h"

namespace corvane::tls::detail {

inline gnutls_session_t session_argument() { return nullptr; }
template <class First, class... Rest>
gnutls_session_t session_argument(const First& first, const Rest&...) {
    if constexpr (std::is_same_v<std::decay_t<First>, gnutls_session_t>)
        return first;
    else
        return nullptr;
}

template <class Result>
Result checked(const char* function, Result result, gnutls_session_t session) {
    static_assert(std::is_signed_v<Result>, "only signed results carry a GnuTLS status");
    return static_cast<Result>(ErrorHandler::check_status(static_cast<long long>(result), function, session));
}

// Calls `fill(buffer, &size)` with a buffer of `start` bytes. When GnuTLS finds it too
// short it says how much it needs, and the call is made once more with exactly that;
// a second failure reaches the caller. The result holds the bytes GnuTLS reported.
template <class Fill>
std::string fill_buffer(std::size_t start, Fill&& fill) {
    std::string buffer(start, '\0');
    std::size_t size = start;
    try {
        fill(buffer.data(), &size);
    } catch (const MemoryError&) {
        buffer.assign(size, '\0');
        fill(buffer.data(), &size);
    }
    buffer.resize(size);
    return buffer;
}

}  // namespace corvane::tls::detail

#define TLS_CALL(function, ...) \
    ::corvane::tls::detail::checked(#function, function(__VA_ARGS__), ::corvane::tls::detail::session_argument(__VA_ARGS__))
