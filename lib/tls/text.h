// Text that GnuTLS hands back as octets and the layer reads as UTF-8. Internal.
#pragma once

#include <string>
#include <string_view>

namespace corvane::tls::detail {

// Whether the octets form valid UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view octets);
// The octets as text; ValueError "invalid UTF-8 text: %r" when they are not UTF-8.
const std::string_view& decode_utf8(const std::string_view& octets);
// ASCII lower case; other characters stay as they are.
std::string lower(std::string_view text);

}  // namespace corvane::tls::detail
