// The errors and exits of the green-thread runtime.
#pragma once

#include <exception>
#include <string>

#include "foundation/errors.h"

namespace corvane::green {

// A green time limit expired.
CORVANE_DECLARE_EXCEPTION(TimeoutError, Exception);

// The exit of a green thread: ends it quietly. Not an error: handlers of ordinary errors
// never catch it.
class GreenletExit : public Exit {
public:
    const char* type_name() const noexcept override { return "GreenletExit"; }
};
using CoroutineExit = GreenletExit;

// The default exit with which linkable green threads are killed.
class ProcExit : public GreenletExit {
public:
    const char* type_name() const noexcept override { return "ProcExit"; }
};

// What a silent time limit throws: each limit its own instance, caught only by its own
// scope. An exit, so that ordinary handlers inside the block leave it alone.
class SilentException : public Exit {
public:
    const char* type_name() const noexcept override { return "_SilentException"; }
};

// Whether the exception is of kind E (or derived from it).
template <class E>
bool exception_is(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace corvane::green
