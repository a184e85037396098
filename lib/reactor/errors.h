// The errors of the networking reactor: misuse of delayed calls and of the loop, and the
// reasons with which connection attempts fail and connections end.
#pragma once

#include <string>

#include "foundation/errors.h"

namespace corvane::reactor {

// Cancelling or moving a delayed call that has already run.
class AlreadyCalled : public ValueError {
public:
    AlreadyCalled() : ValueError("Tried to cancel a delayed call that has already run.") {}
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "AlreadyCalled"; }
};

// Cancelling or moving a delayed call that was cancelled before.
class AlreadyCancelled : public ValueError {
public:
    AlreadyCancelled() : ValueError("Tried to cancel a delayed call that was already cancelled.") {}
    using ValueError::ValueError;
    const char* type_name() const noexcept override { return "AlreadyCancelled"; }
};

// Firing a deferred result a second time.
CORVANE_DECLARE_EXCEPTION(AlreadyCalledError, AssertionError);

// Stopping a loop that does not run; running a loop that runs already.
CORVANE_DECLARE_EXCEPTION(ReactorNotRunning, RuntimeError);
CORVANE_DECLARE_EXCEPTION(ReactorAlreadyRunning, RuntimeError);

// Base of every failed connection attempt.
CORVANE_DECLARE_EXCEPTION(ConnectError, Exception);
// The peer refused the connection (nothing listens there).
CORVANE_DECLARE_EXCEPTION(ConnectionRefusedError, ConnectError);
// The attempt did not complete within the connector's time limit.
CORVANE_DECLARE_EXCEPTION(TimeoutError, ConnectError);
// The host name could not be resolved.
CORVANE_DECLARE_EXCEPTION(DNSLookupError, ConnectError);
// The caller gave up the attempt (stopConnecting).
CORVANE_DECLARE_EXCEPTION(UserError, ConnectError);

// Base of the reasons with which an established connection ends.
CORVANE_DECLARE_EXCEPTION(ConnectionClosed, Exception);

// The connection was closed in order, by either side: the clean-close reason.
class ConnectionDone : public ConnectionClosed {
public:
    ConnectionDone() : ConnectionClosed("Connection was closed cleanly.") {}
    using ConnectionClosed::ConnectionClosed;
    const char* type_name() const noexcept override { return "ConnectionDone"; }
};

// The connection broke (a reset, a failed read or write).
class ConnectionLost : public ConnectionClosed {
public:
    ConnectionLost() : ConnectionClosed("Connection to the other side was lost.") {}
    using ConnectionClosed::ConnectionClosed;
    const char* type_name() const noexcept override { return "ConnectionLost"; }
};

// The local side dropped the connection without sending what was buffered.
class ConnectionAborted : public ConnectionLost {
public:
    ConnectionAborted() : ConnectionLost("Connection was aborted locally.") {}
    using ConnectionLost::ConnectionLost;
    const char* type_name() const noexcept override { return "ConnectionAborted"; }
};

// A port could not be opened for listening: "Couldn't listen on %s:%s: %s."
CORVANE_DECLARE_EXCEPTION(CannotListenError, Exception);

}  // namespace corvane::reactor
