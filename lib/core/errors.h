// The errors of the native SIP core.
#pragma once

#include <string>

#include "foundation/errors.h"

namespace corvane::core {

// Any operation of the core that failed.
CORVANE_DECLARE_EXCEPTION(SIPCoreError, Exception);

// The object's state forbids the operation (an answer to an INVITE the peer cancelled).
CORVANE_DECLARE_EXCEPTION(SIPCoreInvalidStateError, SIPCoreError);

// The stack refused an operation. Callers test the status; the text ends with the
// status name in brackets, as "Too many items (PJ_ETOOMANY)".
class SIPStackError : public SIPCoreError {
public:
    enum class Status {
        Failed,
        TooMany,
        InvalidArgument,
        NotFound,
        Busy,
        TransportError,
    };

    SIPStackError(std::string text, Status status)
        : SIPCoreError(text + " (" + status_name(status) + ")"), status_(status) {}

    Status status() const noexcept { return status_; }
    const char* type_name() const noexcept override { return "SIPStackError"; }

    static std::string status_name(Status status) {
        switch (status) {
            case Status::Failed: return "PJ_EUNKNOWN";
            case Status::TooMany: return "PJ_ETOOMANY";
            case Status::InvalidArgument: return "PJ_EINVAL";
            case Status::NotFound: return "PJ_ENOTFOUND";
            case Status::Busy: return "PJ_EBUSY";
            case Status::TransportError: return "PJSIP_ETPNOTAVAIL";
        }
        return "PJ_EUNKNOWN";
    }

private:
    Status status_;
};

}  // namespace corvane::core
