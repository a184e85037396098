/*
 * Turns errno values and captured exceptions into text for messages and logs. An exception_ptr
 * cannot be inspected directly, so describe rethrows it and reads the type and message in the
 * matching handler; the public functions arrange those two parts. format_exception also follows
 * nested exceptions down to the root cause.
 */
#include "foundation/errors.h"

#include <cstring>
#include <typeinfo>

#include "foundation/object.h"
#include "foundation/repr.h"

namespace corvane {

std::string OSError::errno_message(int error_number, const std::string& filename) {
    std::string text = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!filename.empty()) text += ": " + repr(filename);
    return text;
}

OSError OSError::from_errno(int error_number, const std::string& filename) {
    return OSError(error_number, errno_message(error_number, filename));
}

namespace {

struct Described {
    std::string type;
    std::string message;
};

Described describe(std::exception_ptr error) {
    if (!error) return {"NoneType", {}};
    try {
        // Handler order matters: Exception derives from std::exception and must be caught before
        // it to keep its own type_name, while Exit lies outside std::exception and needs its own
        // handler.
        std::rethrow_exception(error);
    } catch (const Exception& e) {
        return {e.type_name(), e.message()};
    } catch (const Exit& e) {
        return {e.type_name(), e.message()};
    } catch (const std::exception& e) {
        return {short_type_name(typeid(e)), e.what()};
    } catch (...) {
        return {"UnknownException", {}};
    }
}

}  // namespace

std::string exception_type_name(std::exception_ptr error) { return describe(error).type; }

std::string exception_message(std::exception_ptr error) { return describe(error).message; }

std::string exception_repr(std::exception_ptr error) {
    auto d = describe(error);
    // An empty message leaves the parentheses empty, as in "ValueError()", rather than showing a
    // quoted empty text.
    return d.type + "(" + (d.message.empty() ? std::string() : repr(d.message)) + ")";
}

std::string format_exception(std::exception_ptr error) {
    std::string text;
    // Causes first, as a traceback shows them: the innermost error leads.
    std::vector<std::exception_ptr> chain;
    // Collects the outermost error first. An exception without a nested one, or with a null nested
    // pointer, leaves next null and ends the walk.
    for (std::exception_ptr current = error; current;) {
        chain.push_back(current);
        std::exception_ptr next;
        try {
            std::rethrow_exception(current);
        } catch (const std::nested_exception& nested) {
            next = nested.nested_ptr();
        } catch (...) {
        }
        current = next;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!text.empty()) text += "\n\nDuring handling of the above exception, another exception occurred:\n\n";
        auto d = describe(*it);
        text += d.message.empty() ? d.type : d.type + ": " + d.message;
    }
    return text;
}

}  // namespace corvane
