// Text representations: repr() is what messages quote with %r, str() with %s.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

class Value;
class Object;

// A text between single quotes (double quotes when it holds a single quote and no
// double one), with backslash escapes for controls and quotes.
std::string repr(std::string_view text);
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
inline std::string repr(const char* text) { return repr(std::string_view(text)); }
std::string repr(std::int64_t number);
std::string repr(double number);
std::string repr(bool flag);
std::string repr(const Object& object);
std::string repr(const Value& value);

std::string str(const Value& value);

// Octets in the b'...' form.
std::string bytes_repr(std::string_view octets);

}  // namespace corvane
