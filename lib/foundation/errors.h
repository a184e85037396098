// The exception tree of the library, and the exits of green threads that are not errors.
#pragma once

#include <exception>
#include <string>

namespace corvane {

// Base of every error the library raises. what() is the message exactly as the
// caller wrote it; type_name() is the kind that messages and logs show.
class Exception : public std::exception {
public:
    Exception() = default;
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    virtual const char* type_name() const noexcept { return "Exception"; }

private:
    std::string message_;
};

#define CORVANE_DECLARE_EXCEPTION(Name, Base)                                  \
    class Name : public Base {                                                 \
    public:                                                                    \
        using Base::Base;                                                      \
        const char* type_name() const noexcept override { return #Name; }      \
    }

CORVANE_DECLARE_EXCEPTION(TypeError, Exception);
CORVANE_DECLARE_EXCEPTION(ValueError, Exception);
CORVANE_DECLARE_EXCEPTION(KeyError, Exception);
CORVANE_DECLARE_EXCEPTION(IndexError, Exception);
CORVANE_DECLARE_EXCEPTION(AttributeError, Exception);
CORVANE_DECLARE_EXCEPTION(RuntimeError, Exception);
CORVANE_DECLARE_EXCEPTION(NotImplementedError, RuntimeError);
CORVANE_DECLARE_EXCEPTION(AssertionError, Exception);

// An operating-system error with its error number. The message is the system's
// form: "[Errno 2] No such file or directory: 'path'" when made from an errno.
class OSError : public Exception {
public:
    OSError(int error_number, std::string message)
        : Exception(std::move(message)), errno_(error_number) {}
    // The message built from the error number's text, and the file name when given.
    static OSError from_errno(int error_number, const std::string& filename = {});

    int error_number() const noexcept { return errno_; }
    const char* type_name() const noexcept override { return "OSError"; }

protected:
    static std::string errno_message(int error_number, const std::string& filename);

private:
    int errno_;
};

// A file opened for exclusive creation exists already; callers try the next free name.
class FileExistsError : public OSError {
public:
    using OSError::OSError;
    static FileExistsError from_errno(int error_number, const std::string& filename = {}) {
        return FileExistsError(error_number, errno_message(error_number, filename));
    }
    const char* type_name() const noexcept override { return "FileExistsError"; }
};

// Base of the exits that end a green thread or a delivery without being errors (a
// kill, a process exit). Deliberately not a std::exception, so that handlers of
// ordinary errors never swallow them.
class Exit {
public:
    virtual ~Exit() = default;
    virtual const char* type_name() const noexcept = 0;
    virtual std::string message() const { return {}; }
};

// The text form of an exception for logs: "Type: message", one line per nested cause.
std::string format_exception(std::exception_ptr error);
// The kind of an exception as messages name it ("ValueError").
std::string exception_type_name(std::exception_ptr error);
// The message of an exception (what() for std::exception).
std::string exception_message(std::exception_ptr error);
// "ValueError('message')", the text representation of an exception value.
std::string exception_repr(std::exception_ptr error);

}  // namespace corvane
