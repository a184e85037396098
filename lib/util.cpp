/*
 * Holds general helpers: timestamps that read and write ISO 8601, translated texts, a timer with
 * doubling intervals and a SHA-1 whose progress can be saved. A timestamp is stored as
 * microseconds since 1970 in UTC, plus either a fixed offset or a flag for local time; parsing and
 * the field constructor meet in set, and printing goes back through fields. The timer keeps at
 * most two reactor calls pending and posts a notification at each firing. The hash gathers input
 * into whole blocks, and its state text can be turned back into an object that carries on.
 */
#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/notification.h"
#include "foundation/repr.h"
#include "foundation/system.h"

namespace corvane::util {

log::Logger& logger() { return log::get_logger("corvane"); }

// These references are bound to heap objects that are not deleted, so they stay usable while other
// static objects are being destroyed at exit.
Marker& All = *new Marker("All");
Marker& Any = *new Marker("Any");

// ---- ISOTimestamp ----

namespace {

constexpr std::int64_t kMicros = 1000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day comes last and one formula covers the month
    // lengths. 1970-01-01 becomes day 306 of 1969: era 4, yoe 369, doe 135080, and 584388 + 135080
    // - 719468 is 0.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years, which keeps yoe in
    // 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, using the same March-based year. Day 0 gives doe 135080, yoe
// 369, doy 306 and mp 10, which is 1 January; the last line adds one to 1969 because January and
// February belong to the next calendar year.
void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// Rounds down for negative values too, where plain division rounds toward zero: -1 by 1000000
// gives -1, not 0. Times before 1970 rely on this.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month must be 1 to 12, as it indexes the table; both callers test it before the day.
    return month == 2 && leap ? 29 : days[month - 1];
}

// The local zone's offset east of UTC at the instant (seconds since the epoch).
int local_offset_at(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    // This offset already includes daylight saving time where it applies at that instant.
    return static_cast<int>(local.tm_gmtoff);
}

// A cursor over text it does not own. The peek methods leave the position alone, take moves on
// only when the character matches, and digits and fraction throw through fail when a digit is
// missing.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    [[noreturn]] void fail() const { throw ValueError(format("Invalid ISO 8601 date-time: %r", std::string(text_))); }
    bool done() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    bool peek_digit() const { return pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_])); }
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }
    int digits(std::size_t count) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!peek_digit()) fail();
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }
    // A fraction of a second in microseconds (digits beyond the sixth are dropped).
    int fraction() {
        if (!peek_digit()) fail();
        // For ".25" value becomes 25 with two digits used, and four multiplications by ten give
        // 250000.
        int value = 0, used = 0;
        while (peek_digit()) {
            if (used < 6) {
                value = value * 10 + (text_[pos_] - '0');
                ++used;
            }
            ++pos_;
        }
        while (used++ < 6) value *= 10;
        return value;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

// Accepts a date alone or with a time, in the extended form "2024-01-31T10:30:00+02:00" or the
// basic "20240131T103000+0200". Text without an offset is taken as local time, and a date alone as
// local midnight.
ISOTimestamp::ISOTimestamp(std::string_view text) : micros_(0) {
    Parser p(text);
    Fields f{0, 1, 1, 0, 0, 0, 0};
    f.year = p.digits(4);
    // A hyphen after the year makes the second one compulsory, so "2024-0131" fails.
    bool extended = p.take('-');
    f.month = p.digits(2);
    if (extended && !p.take('-')) p.fail();
    f.day = p.digits(2);
    std::optional<int> offset;
    if (!p.done()) {
        if (!p.take('T') && !p.take('t') && !p.take(' ')) p.fail();
        f.hour = p.digits(2);
        // The first separator settles the style for the seconds: "10:30:15" and "103015" pass,
        // while in "10:3015" the last digits remain unread and fail below.
        bool colons = p.take(':');
        if (colons || p.peek_digit()) {
            f.minute = p.digits(2);
            if ((colons && p.take(':')) || (!colons && p.peek_digit())) {
                f.second = p.digits(2);
                if (p.take('.') || p.take(',')) f.microsecond = p.fraction();
            }
        }
        if (p.take('Z') || p.take('z')) {
            offset = 0;
        } else if (p.peek('+') || p.peek('-')) {
            // The sign is consumed in either branch before the digits are read. "-05:30" gives
            // -(18000 + 1800), or -19800 seconds.
            int sign = p.take('-') ? -1 : (p.take('+'), 1);
            int hours = p.digits(2), minutes = 0;
            if (p.take(':') || p.peek_digit()) minutes = p.digits(2);
            if (hours > 23 || minutes > 59) p.fail();
            offset = sign * (hours * 3600 + minutes * 60);
        }
        if (!p.done()) p.fail();
    }
    // The month is tested before days_in_month uses it as an index. The parser cannot produce
    // negative numbers, so the time fields need only upper limits; a leap second of 60 is refused.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month) || f.hour > 23 ||
        f.minute > 59 || f.second > 59) {
        p.fail();
    }
    set(f, offset);
}

ISOTimestamp::ISOTimestamp(int year, int month, int day, int hour, int minute, int second, int microsecond,
                           std::optional<int> utc_offset)
    : micros_(0) {
    if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
    if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
    if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
    if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
    if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
    if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
    set(Fields{year, month, day, hour, minute, second, microsecond}, utc_offset);
}

ISOTimestamp::ISOTimestamp(std::chrono::system_clock::time_point instant, std::optional<int> utc_offset)
    : micros_(std::chrono::duration_cast<Duration>(instant.time_since_epoch()).count()),
      local_(!utc_offset),
      offset_(utc_offset.value_or(0)) {}

void ISOTimestamp::set(const Fields& f, std::optional<int> utc_offset) {
    // These are seconds as if the fields were UTC. With an offset of 7200, 12:00 loses two hours
    // and is stored as 10:00 UTC.
    std::int64_t wall = (days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                         f.hour * 3600 + f.minute * 60 + f.second);
    if (utc_offset) {
        local_ = false;
        offset_ = *utc_offset;
        micros_ = (wall - offset_) * kMicros + f.microsecond;
        return;
    }
    // The local rules decide the offset of a local wall time.
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    // A value of -1 makes mktime decide whether daylight saving time applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    local_ = true;
    micros_ = static_cast<std::int64_t>(t) * kMicros + f.microsecond;
}

ISOTimestamp ISOTimestamp::now() { return ISOTimestamp(std::chrono::system_clock::now()); }

ISOTimestamp ISOTimestamp::utcnow() { return ISOTimestamp(std::chrono::system_clock::now(), 0); }

// Local timestamps work out the offset from the instant each time, so a sum that crosses a clock
// change prints with the new offset.
int ISOTimestamp::utcoffset() const { return local_ ? local_offset_at(floor_div(micros_, kMicros)) : offset_; }

std::chrono::system_clock::time_point ISOTimestamp::instant() const {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(micros_)));
}

ISOTimestamp::Fields ISOTimestamp::fields() const {
    // Rounding down keeps the microseconds in 0..999999. In UTC, micros_ of -1 gives second -1 and
    // 999999 microseconds, then day -1 and 86399 seconds into it: 1969-12-31T23:59:59.999999.
    std::int64_t seconds = floor_div(micros_, kMicros);
    int micro = static_cast<int>(micros_ - seconds * kMicros);
    std::int64_t wall = seconds + utcoffset();
    std::int64_t days = floor_div(wall, 86400);
    int in_day = static_cast<int>(wall - days * 86400);
    Fields f{};
    civil_from_days(days, f.year, f.month, f.day);
    f.hour = in_day / 3600;
    f.minute = in_day / 60 % 60;
    f.second = in_day % 60;
    f.microsecond = micro;
    return f;
}

std::string ISOTimestamp::str() const {
    Fields f = fields();
    int offset = utcoffset();
    char sign = offset < 0 ? '-' : '+';
    // The sign is split off so that hours and minutes both come from a positive number; -19800
    // prints as "-05:30". UTC prints as "+00:00".
    int magnitude = offset < 0 ? -offset : offset;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    if (f.microsecond) n += std::snprintf(text + n, sizeof text - n, ".%06d", f.microsecond);
    std::snprintf(text + n, sizeof text - n, "%c%02d:%02d", sign, magnitude / 3600, magnitude / 60 % 60);
    return text;
}

ISOTimestamp ISOTimestamp::operator+(Duration d) const { return ISOTimestamp(micros_ + d.count(), local_, offset_); }

ISOTimestamp ISOTimestamp::operator-(Duration d) const { return ISOTimestamp(micros_ - d.count(), local_, offset_); }

// ---- MultilingualText ----

MultilingualText::MultilingualText(std::optional<std::string> default_text, OrderedMap<std::string, std::string> translations)
    : translations_(std::move(translations)) {
    // An explicit default wins over the "en" translation; with neither, the text stays empty.
    if (default_text) text_ = std::move(*default_text);
    else if (const std::string* en = translations_.find("en")) text_ = *en;
}

const std::string& MultilingualText::get_translation(const std::string& language) const {
    if (const std::string* found = translations_.find(language)) return *found;
    return text_;
}

// ---- ExponentialTimer ----

ExponentialTimer::ExponentialTimer(reactor::Reactor& reactor) : reactor_(reactor) {}

// The pending calls capture this object, so they must be cancelled before it goes away.
ExponentialTimer::~ExponentialTimer() { stop(); }

void ExponentialTimer::start(double base_interval, bool immediate, std::optional<int> iterations,
                             std::optional<double> time_limit) {
    // All arguments are checked before stop, so a refused start leaves a running timer as it was.
    // The negated comparison also rejects NaN.
    if (!(base_interval > 0)) throw AssertionError("the base interval must be greater than 0");
    if (iterations && *iterations <= 0) throw AssertionError("the number of iterations must be greater than 0");
    if (time_limit && !(*time_limit > 0)) throw AssertionError("the time limit must be greater than 0");
    stop();
    // Since step doubles the interval before it schedules, halving it here makes the first wait
    // after an immediate firing the base itself. With base 2 the timer fires at 0, 2, 6 and 14
    // seconds, and without immediate at 2, 6 and 14.
    interval_ = immediate ? base_interval / 2 : base_interval;
    iterations_ = iterations;
    if (time_limit) {
        limit_call_ = reactor_.callLater(*time_limit, [this] {
            // This call is the one now running, so it is forgotten before stop looks for calls to
            // cancel. Reaching the limit posts no notification.
            limit_call_ = nullptr;
            stop();
        });
    }
    step_call_ = reactor_.callLater(immediate ? 0 : base_interval, [this] { step(); });
}

void ExponentialTimer::stop() {
    for (auto* call : {&step_call_, &limit_call_}) {
        // A call that is missing or no longer active is skipped, so stopping twice does no harm.
        if (*call && (*call)->active()) (*call)->cancel();
        *call = nullptr;
    }
}

bool ExponentialTimer::active() const { return step_call_ && step_call_->active(); }

void ExponentialTimer::step() {
    step_call_ = nullptr;
    // A count of 3 goes to 2, 1 and 0 and ends with the third firing. Without a count the timer
    // runs until it is stopped or reaches its time limit.
    bool last = iterations_ && --*iterations_ == 0;
    if (last) {
        stop();
    } else {
        interval_ *= 2;
        step_call_ = reactor_.callLater(interval_, [this] { step(); });
    }
    // Posted last, so that an observer of the last firing sees the timer inactive.
    foundation::NotificationCenter::instance().post_notification("ExponentialTimerDidTimeout", *this);
}

// ---- UserInfo ----

std::string UserInfo::username() const { return foundation::user_info().username; }

std::string UserInfo::fullname() const { return foundation::user_info().fullname; }

// ---- sha1 ----

namespace {

// The count must be 1 to 31, because shifting a 32-bit value by 32 is undefined.
std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string to_hex(std::string_view octets) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(octets.size() * 2);
    for (unsigned char c : octets) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// These are the five starting words that the SHA-1 standard defines.
sha1::sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void sha1::block(const unsigned char* data) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        // SHA-1 reads words with the high byte first, so they are put together by shifts whatever
        // the byte order of the machine.
        w[t] = (std::uint32_t(data[t * 4]) << 24) | (std::uint32_t(data[t * 4 + 1]) << 16) |
               (std::uint32_t(data[t * 4 + 2]) << 8) | std::uint32_t(data[t * 4 + 3]);
    }
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        std::uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    // The result is added to the previous hash value, so blocks must be processed in message
    // order.
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
}

void sha1::update(std::string_view data) {
    length_ += data.size();
    if (!pending_.empty()) {
        // Earlier leftovers are completed first. After 100 bytes one block is done and 36 wait; 30
        // more supply the missing 28 and leave 2.
        std::size_t take = std::min(block_size - pending_.size(), data.size());
        pending_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (pending_.size() < block_size) return;
        block(reinterpret_cast<const unsigned char*>(pending_.data()));
        pending_.clear();
    }
    while (data.size() >= block_size) {
        block(reinterpret_cast<const unsigned char*>(data.data()));
        data.remove_prefix(block_size);
    }
    // Fewer than block_size bytes remain here, which digest and from_state rely on.
    pending_.assign(data);
}

Bytes sha1::digest() const {
    // The padding goes into a copy, so this object can take more data afterwards.
    sha1 last = *this;
    std::uint64_t bits = length_ * 8;
    std::string padding(1, '\x80');
    // The marker byte and zeros fill up to 56, leaving 8 bytes for the bit length. Three bytes get
    // 52 zeros and end at 64; sixty bytes have no room left, so 59 zeros carry them to 128.
    std::size_t used = (length_ + 1) % block_size;
    padding.append((used <= 56 ? 56 - used : block_size + 56 - used), '\0');
    for (int i = 7; i >= 0; --i) padding += static_cast<char>((bits >> (i * 8)) & 0xff);
    last.update(padding);
    std::string out;
    for (std::uint32_t word : last.h_) {
        for (int i = 3; i >= 0; --i) out += static_cast<char>((word >> (i * 8)) & 0xff);
    }
    return Bytes(std::move(out));
}

std::string sha1::hexdigest() const { return to_hex(digest().data); }

std::string sha1::state() const {
    // The text holds 40 hex digits of hash words, the byte count in hex and the unprocessed bytes
    // in hex. After "abc" it ends in ":3:616263".
    char words[64];
    std::snprintf(words, sizeof words, "%08x%08x%08x%08x%08x", h_[0], h_[1], h_[2], h_[3], h_[4]);
    char length[32];
    std::snprintf(length, sizeof length, "%llx", static_cast<unsigned long long>(length_));
    return std::string("sha1:") + words + ":" + length + ":" + to_hex(pending_);
}

sha1 sha1::from_state(std::string_view state) {
    // This always throws; the declared return type only lets callers write "return fail()".
    auto fail = [&]() -> sha1 { throw ValueError(format("not a stored sha1 state: %r", std::string(state))); };
    if (state.substr(0, 5) != "sha1:") return fail();
    std::string_view rest = state.substr(5);
    std::size_t first = rest.find(':');
    // Also catches a missing colon, as npos is not 40.
    if (first != 40) return fail();
    std::size_t second = rest.find(':', first + 1);
    if (second == std::string_view::npos) return fail();
    std::string_view words = rest.substr(0, 40), length = rest.substr(41, second - 41), pending = rest.substr(second + 1);
    sha1 out;
    for (int i = 0; i < 5; ++i) {
        std::uint32_t word = 0;
        for (char c : words.substr(i * 8, 8)) {
            int v = hex_value(c);
            if (v < 0) return fail();
            word = word << 4 | static_cast<std::uint32_t>(v);
        }
        out.h_[i] = word;
    }
    // Sixteen hex digits are exactly 64 bits, so the shifts below cannot lose any.
    if (length.empty() || length.size() > 16) return fail();
    out.length_ = 0;
    for (char c : length) {
        int v = hex_value(c);
        if (v < 0) return fail();
        out.length_ = out.length_ << 4 | static_cast<std::uint64_t>(v);
    }
    // The leftover bytes must agree with the count. A length of "64" in hex is 100 bytes, so 36
    // must be pending, written as 72 digits.
    if (pending.size() % 2 || pending.size() / 2 >= block_size || pending.size() / 2 != out.length_ % block_size) return fail();
    for (std::size_t i = 0; i < pending.size(); i += 2) {
        int hi = hex_value(pending[i]), lo = hex_value(pending[i + 1]);
        if (hi < 0 || lo < 0) return fail();
        out.pending_ += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

}  // namespace corvane::util
