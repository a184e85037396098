// The formatter that keeps every message literal as written.
//
// One pass takes both placeholder families that the messages use:
//   printf style: %s (str), %r (repr), %d %i %u, %x %X %o, %f %e %g, %c, with flags,
//                 width and precision ("%08X", "%-8s", "%.3f"), and %% for a percent sign;
//   brace style:  {} and {N} (str), {!r} (repr), {!s}, {:spec} with the usual
//                 format specification, and {{ }} for braces.
// Arguments are consumed in order; a placeholder without an argument, or an argument
// of a kind the conversion cannot take, raises ValueError/TypeError.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/value.h"

namespace corvane {

std::string vformat(std::string_view literal, const std::vector<Value>& args);

template <class... Args>
std::string format(std::string_view literal, const Args&... args) {
    return vformat(literal, std::vector<Value>{Value(args)...});
}

}  // namespace corvane
