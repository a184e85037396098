// Logging: the root logger "main" with one output and a fixed line format, named
// levels, child loggers and loggers that add context to every message.
//
// Every line of a record carries the prefix, the level name padded to 8 and the
// logger's name in brackets: "WARNING  [main] text".
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"

namespace corvane::log {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// The name records show for a level number: a registered name, else "Level N".
std::string level_name(int number);

// An integer level that carries a name; one per number.
class NamedLevel {
public:
    // The named level of that number, made on first use with the facility's name for it.
    static NamedLevel& get(int number);

    int value() const { return value_; }
    std::string name() const;
    // Renaming registers the new name for the number.
    void set_name(std::string name);
    std::string repr() const { return name(); }
    // A specification ending in "s" formats the name; any other formats the number.
    std::string format(std::string_view spec) const;
    operator int() const { return value_; }  // NOLINT

private:
    explicit NamedLevel(int value) : value_(value) {}
    int value_;
};

struct LogRecord {
    int level = INFO;
    std::string logger;
    std::string message;  // arguments already merged in
    bool exc_info = false;
    std::exception_ptr exception;
    std::optional<std::string> exc_text;
    double created = 0;
};

// The default formatter: every line of the body gets the prefix.
class Formatter {
public:
    static constexpr const char* kDefaultPrefix = "%(levelname)-8s [%(name)s] ";

    explicit Formatter(std::string prefix_format = kDefaultPrefix, std::size_t prefix_length = 0)
        : prefix_format(std::move(prefix_format)), prefix_length(prefix_length) {}
    virtual ~Formatter() = default;

    virtual std::string format(LogRecord& record) const;
    std::string format_prefix(const LogRecord& record) const;

    // "%(levelname)-8s [%(name)s] " by default; keys: levelname, levelno, name, created.
    std::string prefix_format;
    std::size_t prefix_length;
};

class Handler {
public:
    virtual ~Handler() = default;
    // Formats and writes the record; an error while writing is reported on the standard
    // error stream and never reaches the code that logs.
    void handle(LogRecord& record);
    void set_formatter(std::shared_ptr<Formatter> formatter);
    std::shared_ptr<Formatter> formatter() const;
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }

protected:
    virtual void emit(const LogRecord& record, const std::string& text) = 0;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Formatter> formatter_;
    int level_ = NOTSET;
};

// Writes lines to a stdio stream, the standard error stream by default.
class StreamHandler : public Handler {
public:
    explicit StreamHandler(std::FILE* stream = stderr) : stream_(stream) {}

protected:
    void emit(const LogRecord& record, const std::string& text) override;

private:
    std::FILE* stream_;
};

// Merges the arguments into the message (format.h); without arguments the message stands
// as written. Bad arguments never raise into the code that logs.
std::string merge_message(std::string_view message, const std::vector<Value>& args);

// The logging calls of every logger kind, over the kind's is_enabled_for and emit.
template <class Derived>
class LoggingMethods {
public:
    template <class... Args>
    void log(int level, std::string_view message, const Args&... args) {
        auto& self = static_cast<Derived&>(*this);
        if (!self.is_enabled_for(level)) return;
        self.emit(level, merge_message(message, {Value(args)...}), nullptr, false);
    }
    template <class... Args>
    void debug(std::string_view message, const Args&... args) { log(DEBUG, message, args...); }
    template <class... Args>
    void info(std::string_view message, const Args&... args) { log(INFO, message, args...); }
    template <class... Args>
    void warning(std::string_view message, const Args&... args) { log(WARNING, message, args...); }
    template <class... Args>
    void error(std::string_view message, const Args&... args) { log(ERROR, message, args...); }
    template <class... Args>
    void critical(std::string_view message, const Args&... args) { log(CRITICAL, message, args...); }
    // ERROR with the exception being handled attached ("No exception" outside a handler).
    template <class... Args>
    void exception(std::string_view message = {}, const Args&... args) {
        exception_with(std::current_exception(), message, args...);
    }
    // ERROR with the given exception attached.
    template <class... Args>
    void exception_with(std::exception_ptr error, std::string_view message, const Args&... args) {
        auto& self = static_cast<Derived&>(*this);
        if (!self.is_enabled_for(ERROR)) return;
        self.emit(ERROR, merge_message(message, {Value(args)...}), error, true);
    }
};

class Logger : public LoggingMethods<Logger> {
public:
    const std::string& name() const { return name_; }
    void set_level(int level);
    int level() const;
    int effective_level() const;
    bool is_enabled_for(int level) const { return level >= effective_level(); }
    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    void clear_handlers();
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void emit_record(int level, std::string message, std::exception_ptr error, bool exc_info);
    void emit(int level, std::string message, std::exception_ptr error, bool exc_info) {
        emit_record(level, std::move(message), std::move(error), exc_info);
    }

private:
    friend Logger& get_logger(std::string_view name);
    Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
    std::string name_;
    Logger* parent_;
    int level_ = NOTSET;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that name (dotted names form a hierarchy); the root logger "main"
// when no name is given.
Logger& get_logger(std::string_view name = {});
inline Logger& root() { return get_logger(); }

template <class... Args>
void log(int level, std::string_view message, const Args&... args) { root().log(level, message, args...); }
template <class... Args>
void debug(std::string_view message, const Args&... args) { root().debug(message, args...); }
template <class... Args>
void info(std::string_view message, const Args&... args) { root().info(message, args...); }
template <class... Args>
void warning(std::string_view message, const Args&... args) { root().warning(message, args...); }
template <class... Args>
void error(std::string_view message, const Args&... args) { root().error(message, args...); }
template <class... Args>
void critical(std::string_view message, const Args&... args) { root().critical(message, args...); }
template <class... Args>
void exception(std::string_view message = {}, const Args&... args) { root().exception(message, args...); }

// Makes it the default formatter and gives it to every handler of the root logger.
void set_default_formatter(std::shared_ptr<Formatter> formatter);
std::shared_ptr<Formatter> default_formatter();
// Replaces every handler of the root logger by this one, with the default formatter.
void set_handler(std::shared_ptr<Handler> handler);

// The current level of the root logger and the set of named levels.
class LevelHandler {
public:
    int current() const;
    void set_current(int level);
    // The standard levels and every level added by name.
    std::vector<NamedLevel*> named_levels() const;
    // Stores a level under a name: a level whose number has no name yet takes this one.
    void add(const std::string& field, NamedLevel& level);
    NamedLevel* find(const std::string& field) const;

    NamedLevel& NOTSET = NamedLevel::get(log::NOTSET);
    NamedLevel& DEBUG = NamedLevel::get(log::DEBUG);
    NamedLevel& INFO = NamedLevel::get(log::INFO);
    NamedLevel& WARNING = NamedLevel::get(log::WARNING);
    NamedLevel& ERROR = NamedLevel::get(log::ERROR);
    NamedLevel& CRITICAL = NamedLevel::get(log::CRITICAL);
};
LevelHandler& level();

// A logger wrapper that passes every message through apply_context before forwarding it.
class ContextualLogger : public LoggingMethods<ContextualLogger> {
public:
    explicit ContextualLogger(Logger& logger) : logger_(logger) {}
    virtual ~ContextualLogger() = default;

    virtual std::string apply_context(const std::string& message) const { return message; }

    bool is_enabled_for(int level) const { return logger_.is_enabled_for(level); }
    void emit(int level, std::string message, std::exception_ptr error, bool exc_info) {
        logger_.emit_record(level, apply_context(message), std::move(error), exc_info);
    }
    Logger& logger() const { return logger_; }

private:
    Logger& logger_;
};

}  // namespace corvane::log
