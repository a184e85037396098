// Small shared pieces of the SIP library: its version and logger, the markers All and Any,
// ISO 8601 time stamps, translated texts, the doubling timer, the operating-system user,
// the run-once decorator and the resumable SHA-1.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/descriptors.h"
#include "foundation/log.h"
#include "foundation/object.h"
#include "foundation/ordered_map.h"
#include "foundation/singleton.h"
#include "foundation/value.h"
#include "reactor/reactor.h"

namespace corvane::util {

// The library's version; the default SIP User-Agent is "corvane <version>".
inline constexpr const char* version = "5.3.0";

// The library's logger, "corvane", a child of the root logger.
log::Logger& logger();

// Every element (deleting the key All from an XML list container removes all children).
extern Marker& All;
// Declared beside All for the same use; not the notification center's Any.
extern Marker& Any;

// A date and time with a time zone: a fixed offset from UTC, or the local zone (whose
// offset follows the local rules at each instant). Compared and shifted as instants.
class ISOTimestamp {
public:
    using Duration = std::chrono::microseconds;

    // Parses ISO 8601 date-times: "YYYY-MM-DD" or "YYYYMMDD", optionally followed by "T" (or a
    // blank) and "HH:MM[:SS[.ffffff]]" or "HHMM[SS]", then optionally "Z" or an offset
    // "+HH:MM", "+HHMM", "+HH". Without an offset the time is local. ValueError otherwise.
    explicit ISOTimestamp(std::string_view text);
    // Separate fields; the local zone unless an offset (seconds east of UTC) is given.
    ISOTimestamp(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int microsecond = 0,
                 std::optional<int> utc_offset = std::nullopt);
    // An instant, in the local zone unless an offset is given.
    explicit ISOTimestamp(std::chrono::system_clock::time_point instant, std::optional<int> utc_offset = std::nullopt);

    // The current time in the local zone; with the UTC zone attached.
    static ISOTimestamp now();
    static ISOTimestamp utcnow();

    int year() const { return fields().year; }
    int month() const { return fields().month; }
    int day() const { return fields().day; }
    int hour() const { return fields().hour; }
    int minute() const { return fields().minute; }
    int second() const { return fields().second; }
    int microsecond() const { return fields().microsecond; }
    // Seconds east of UTC at this instant.
    int utcoffset() const;
    bool local() const { return local_; }
    std::chrono::system_clock::time_point instant() const;

    // "2005-06-22T13:10:04.123456+02:00": microseconds only when not zero, a zero offset
    // as "+00:00" (never "Z").
    std::string str() const;
    std::string repr() const { return str(); }

    ISOTimestamp operator+(Duration d) const;
    ISOTimestamp operator-(Duration d) const;
    Duration operator-(const ISOTimestamp& other) const { return Duration(micros_ - other.micros_); }
    friend bool operator==(const ISOTimestamp& a, const ISOTimestamp& b) { return a.micros_ == b.micros_; }
    friend auto operator<=>(const ISOTimestamp& a, const ISOTimestamp& b) { return a.micros_ <=> b.micros_; }

private:
    struct Fields {
        int year, month, day, hour, minute, second, microsecond;
    };
    ISOTimestamp(std::int64_t micros, bool local, int offset) : micros_(micros), local_(local), offset_(offset) {}
    void set(const Fields& fields, std::optional<int> utc_offset);
    Fields fields() const;

    std::int64_t micros_;  // since the Unix epoch, UTC
    bool local_ = false;
    int offset_ = 0;  // for fixed zones
};

// A text (the default text) with translations by language tag.
class MultilingualText {
public:
    // Without a default text, the "en" translation is the default, or the empty text.
    explicit MultilingualText(std::optional<std::string> default_text = std::nullopt,
                              OrderedMap<std::string, std::string> translations = {});

    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }  // NOLINT: a text value
    // The translation for the tag, or the default text.
    const std::string& get_translation(const std::string& language) const;
    const OrderedMap<std::string, std::string>& translations() const { return translations_; }

    friend bool operator==(const MultilingualText& a, const std::string& b) { return a.text_ == b; }
    friend bool operator==(const MultilingualText& a, const MultilingualText& b) {
        return a.text_ == b.text_ && a.translations_ == b.translations_;
    }

private:
    std::string text_;
    OrderedMap<std::string, std::string> translations_;
};

// A timer whose interval doubles at each firing: with base b it fires at b, 3b, 7b, ...
// after start, or at 0, b, 3b, ... when immediate. Each firing posts
// ExponentialTimerDidTimeout with the timer as sender. Used in the reactor thread only.
class ExponentialTimer : public Object {
public:
    explicit ExponentialTimer(reactor::Reactor& reactor = reactor::Reactor::global());
    ~ExponentialTimer() override;
    ExponentialTimer(const ExponentialTimer&) = delete;
    ExponentialTimer& operator=(const ExponentialTimer&) = delete;

    // Restarts a running timer. AssertionError unless base_interval, and iterations and
    // time_limit when given, are greater than 0.
    void start(double base_interval, bool immediate = false, std::optional<int> iterations = std::nullopt,
               std::optional<double> time_limit = std::nullopt);
    void stop();
    // Whether a firing is pending.
    bool active() const;

private:
    void step();

    reactor::Reactor& reactor_;
    std::shared_ptr<reactor::DelayedCall> step_call_;
    std::shared_ptr<reactor::DelayedCall> limit_call_;
    double interval_ = 0;
    std::optional<int> iterations_;
};

// The operating-system user, worked out at each read.
class UserInfo final : public Singleton<UserInfo> {
public:
    static UserInfo& instance() { return Singleton::instance(); }
    // The login name of the process's user.
    std::string username() const;
    // The part of the full-name field before its first comma, or the login name.
    std::string fullname() const;

private:
    friend class Singleton<UserInfo>;
    UserInfo() = default;
};
inline UserInfo& user_info() { return UserInfo::instance(); }

// Wraps a function so that its first call runs it and returns its result, and every later
// call returns nothing (null, or false for a function without result) without running it.
// The flag belongs to the wrapper; the test and the marking are one atomic step.
template <class F>
auto execute_once(F function) {
    auto once = std::make_shared<ExecuteOnce>();
    return [once, function = std::move(function)](auto&&... args) mutable {
        return (*once)([&] { return function(std::forward<decltype(args)>(args)...); });
    };
}

// An incremental SHA-1 (RFC 3174) whose running state can be stored and restored later to
// go on hashing, as a resumed file transfer does.
class sha1 {
public:
    static constexpr std::size_t digest_size = 20;
    static constexpr std::size_t block_size = 64;

    sha1();
    explicit sha1(std::string_view data) : sha1() { update(data); }

    void update(std::string_view data);
    // The digest of what was fed so far; feeding may go on.
    Bytes digest() const;
    std::string hexdigest() const;
    std::string name() const { return "sha1"; }

    // The running state as text: "sha1:" then the five chaining words, the number of bytes
    // fed and the pending partial block, in hexadecimal, separated by colons.
    std::string state() const;
    // ValueError when the text is no stored state.
    static sha1 from_state(std::string_view state);

private:
    void block(const unsigned char* data);

    std::uint32_t h_[5];
    std::uint64_t length_ = 0;
    std::string pending_;
};

}  // namespace corvane::util
