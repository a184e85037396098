/*
 * Loggers form a tree by dotted name under the root "main"; they are made on demand and kept for
 * the life of the process. A logging call that passes its logger's effective level becomes one
 * record, which goes to the handlers of that logger and then to those of its ancestors; a handler
 * formats it and writes the text. Level names and loggers sit in two process-wide tables, each
 * with its own mutex. A handler can take the registry mutex while it holds its own, so code
 * holding the registry mutex must not lock a handler.
 */
#include "foundation/log.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

namespace corvane::log {

namespace {

struct LevelNames {
    std::mutex mutex;
    std::map<int, std::string> names{{NOTSET, "NOTSET"},   {DEBUG, "DEBUG"}, {INFO, "INFO"},
                                     {WARNING, "WARNING"}, {ERROR, "ERROR"}, {CRITICAL, "CRITICAL"}};
    // Filled by NamedLevel::get, which hands out references to these objects, so entries are not
    // deleted or replaced.
    std::map<int, NamedLevel*> levels;
    std::map<std::string, NamedLevel*> fields;  // levels stored by name on the level handler
};

LevelNames& level_names() {
    // Allocated once and not destroyed, so level names still resolve for code that logs from
    // static destructors.
    static LevelNames* names = new LevelNames();
    return *names;
}

// Replaces an earlier name for the number, so records formatted from then on show the new one.
void register_level_name(int number, std::string name) {
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    n.names[number] = std::move(name);
}

struct Registry {
    std::mutex mutex;
    // The root logger is stored under the empty key although its name is "main". The transparent
    // comparison permits lookups without building a std::string.
    std::map<std::string, Logger*, std::less<>> loggers;
    std::shared_ptr<Formatter> default_formatter = std::make_shared<Formatter>();
};

Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

}  // namespace

std::string level_name(int number) {
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    auto it = n.names.find(number);
    if (it != n.names.end()) return it->second;
    // An unregistered number such as 25 gives "Level 25".
    return "Level " + std::to_string(number);
}

// ---- NamedLevel ----

NamedLevel& NamedLevel::get(int number) {
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    auto& slot = n.levels[number];
    if (!slot) slot = new NamedLevel(number);  // one per number, for the life of the process
    return *slot;
}

std::string NamedLevel::name() const { return level_name(value_); }

void NamedLevel::set_name(std::string name) { register_level_name(value_, std::move(name)); }

std::string NamedLevel::format(std::string_view spec) const {
    std::string full = "{:" + std::string(spec) + "}";
    // The last character picks the argument: for WARNING, "8s" gives the name padded to 8, while
    // "04d" gives "0030". An empty specification formats the number.
    if (!spec.empty() && spec.back() == 's') return fmt::format(fmt::runtime(full), name());
    return fmt::format(fmt::runtime(full), value_);
}

// ---- Formatter ----

std::string Formatter::format_prefix(const LogRecord& record) const {
    // Expands the prefix in one scan from left to right. With the default format and a WARNING
    // record of "main", the 7 letters of the level name get one space of padding, then " [main] "
    // follows.
    std::string out;
    const std::string& f = prefix_format;
    for (std::size_t i = 0; i < f.size();) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '(') {
            std::size_t close = f.find(')', i + 2);
            if (close == std::string::npos) {
                // A "%(" without its closing parenthesis is copied as written, with all that
                // follows it.
                out.append(f, i, std::string::npos);
                break;
            }
            std::string key = f.substr(i + 2, close - i - 2);
            std::size_t j = close + 1;
            bool left = false;
            if (j < f.size() && f[j] == '-') {
                left = true;
                ++j;
            }
            std::size_t width = 0;
            while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) width = width * 10 + std::size_t(f[j++] - '0');
            // The conversion character is consumed so that it does not show up in the output, but
            // it has no effect on the value. A key at the very end of the format may lack one.
            char conv = j < f.size() ? f[j++] : 's';
            // An unknown key leaves this empty, and the field still takes up its width.
            std::string value;
            if (key == "levelname") value = level_name(record.level);
            else if (key == "levelno") value = std::to_string(record.level);
            else if (key == "name") value = record.logger;
            else if (key == "created") value = fmt::format("{:.3f}", record.created);
            else if (key == "message") value = record.message;
            (void)conv;
            // The width is a minimum: longer values are not cut.
            if (value.size() < width) {
                std::string padding(width - value.size(), ' ');
                value = left ? value + padding : padding + value;
            }
            out += value;
            i = j;
        } else if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%') {
            out += '%';
            i += 2;
        } else {
            out += f[i++];
        }
    }
    // prefix_length is a minimum for the whole prefix, filled with spaces on the right.
    if (out.size() < prefix_length) out.append(prefix_length - out.size(), ' ');
    return out;
}

std::string Formatter::format(LogRecord& record) const {
    // The exception text is stored in the record, which all handlers of one logging call share, so
    // it is produced once and later formatters reuse it.
    if (record.exc_info && !record.exc_text) {
        record.exc_text = record.exception ? format_exception(record.exception) : std::string("No exception");
    }
    std::string body;
    if (record.exc_text) {
        body = record.message.empty() ? *record.exc_text : record.message + "\n" + *record.exc_text;
    } else {
        body = record.message;
    }
    if (prefix_format.empty()) return body;
    std::string prefix = format_prefix(record);
    std::string out;
    out.reserve(body.size() + prefix.size() * 2);
    // Puts the prefix before each line: "a\nb" becomes prefix, "a", newline, prefix, "b". An empty
    // body still gives one prefix, and a body that ends in a newline gives a last line with the
    // prefix alone.
    std::size_t start = 0;
    while (true) {
        std::size_t end = body.find('\n', start);
        out += prefix;
        out.append(body, start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

// ---- Handler ----

void Handler::set_formatter(std::shared_ptr<Formatter> formatter) {
    std::lock_guard lock(mutex_);
    formatter_ = std::move(formatter);
}

std::shared_ptr<Formatter> Handler::formatter() const {
    std::lock_guard lock(mutex_);
    return formatter_;
}

void Handler::handle(LogRecord& record) {
    // Records below the handler's own level are dropped before the lock is taken.
    if (record.level < level_) return;
    std::lock_guard lock(mutex_);
    try {
        // Reads formatter_ directly because formatter() would lock the same non-recursive mutex
        // again. The default is looked up for each record, so a handler without its own formatter
        // follows later changes of the default.
        std::shared_ptr<Formatter> f = formatter_ ? formatter_ : default_formatter();
        emit(record, f->format(record));
    } catch (const std::exception& e) {
        // Reported through stdio and not through a logger, which could lead back to this handler
        // while its mutex is held.
        std::fprintf(stderr, "--- Logging error ---\n%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "--- Logging error ---\n");
    }
}

void StreamHandler::emit(const LogRecord&, const std::string& text) {
    // Runs under the mutex taken in handle(), so text and newline of one record are not split by
    // another thread using this handler. The flush pushes each record out at once.
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
}

// ---- Logger ----

void Logger::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

int Logger::effective_level() const {
    // NOTSET means that the parent decides: a child at NOTSET under a root at INFO yields 20. The
    // parent links are fixed at construction, so only the level needs the lock.
    for (const Logger* l = this; l; l = l->parent_) {
        int lv = l->level();
        if (lv != NOTSET) return lv;
    }
    return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    for (auto& h : handlers_) {
        // Handlers are compared by identity; a second add of the same one is ignored, so it does
        // not write each record twice.
        if (h == handler) return;
    }
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can go through the handlers without holding the logger's mutex.
    return handlers_;
}

std::string merge_message(std::string_view message, const std::vector<Value>& args) {
    if (args.empty()) return std::string(message);
    try {
        // A failed merge keeps the unmerged message and appends the reason to it.
        return vformat(message, args);
    } catch (const std::exception& e) {
        return std::string(message) + " (bad log arguments: " + e.what() + ")";
    }
}

void Logger::emit_record(int level, std::string message, std::exception_ptr error, bool exc_info) {
    LogRecord record;
    record.level = level;
    record.logger = name_;
    record.message = std::move(message);
    record.exception = std::move(error);
    record.exc_info = exc_info;
    record.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Ancestors contribute their handlers whatever their own level is: the level test was made
    // once, by the logger that was called. The same record object passes through all of them.
    for (Logger* l = this; l; l = l->parent_) {
        for (auto& handler : l->handlers()) handler->handle(record);
    }
}

Logger& get_logger(std::string_view name) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.loggers.empty()) {
        // Logging starts here: the root logger with its stream handler, level INFO.
        auto* root_logger = new Logger("main", nullptr);
        // Set without the logger's mutex, since no other thread can reach the logger before it is
        // in the registry.
        root_logger->level_ = INFO;
        root_logger->handlers_.push_back(std::make_shared<StreamHandler>(stderr));
        r.loggers.emplace("", root_logger);
    }
    std::string key(name);
    if (key == "main") key.clear();
    auto it = r.loggers.find(key);
    if (it != r.loggers.end()) return *it->second;
    // Make the missing ancestors first, so that each logger's parent is its dotted prefix.
    Logger* parent = r.loggers.at("");
    // For "a.b.c" the prefixes are "a", "a.b" and "a.b.c"; each is found or created and becomes
    // the parent of the next. The last pass has no dot left and yields the requested logger.
    std::size_t pos = 0;
    while (true) {
        std::size_t dot = key.find('.', pos);
        std::string prefix = key.substr(0, dot);
        auto found = r.loggers.find(prefix);
        if (found == r.loggers.end()) found = r.loggers.emplace(prefix, new Logger(prefix, parent)).first;
        parent = found->second;
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return *parent;
}

void set_default_formatter(std::shared_ptr<Formatter> formatter) {
    {
        // This lock ends before root() is called, which locks the registry again, and before
        // handler mutexes are taken in set_formatter.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.default_formatter = formatter;
    }
    for (auto& handler : root().handlers()) handler->set_formatter(formatter);
}

std::shared_ptr<Formatter> default_formatter() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.default_formatter;
}

void set_handler(std::shared_ptr<Handler> handler) {
    Logger& r = root();
    r.clear_handlers();
    // Replaces a formatter the handler may have brought along, before the handler can receive
    // records from the root logger.
    handler->set_formatter(default_formatter());
    r.add_handler(std::move(handler));
}

// ---- LevelHandler ----

int LevelHandler::current() const { return root().level(); }

// Also shifts the loggers left at NOTSET whose ancestors set no level of their own.
void LevelHandler::set_current(int lv) { root().set_level(lv); }

std::vector<NamedLevel*> LevelHandler::named_levels() const {
    std::vector<NamedLevel*> out{&NOTSET, &DEBUG, &INFO, &WARNING, &ERROR, &CRITICAL};
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    for (auto& [field, lv] : n.fields) {
        // Compared by address, which works because NamedLevel::get makes one object per number; a
        // level stored under two names is listed once.
        if (std::find(out.begin(), out.end(), lv) == out.end()) out.push_back(lv);
    }
    return out;
}

void LevelHandler::add(const std::string& field, NamedLevel& lv) {
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    // Level 25 stored as "NOTICE" takes that name if it had none, whereas level 20 stored under
    // another field is still shown as "INFO".
    bool named = n.names.count(lv.value()) != 0;
    // Keeps the address, so the level must outlive the table, as those from NamedLevel::get do. An
    // existing field is redirected to the new level.
    n.fields[field] = &lv;
    if (!named) n.names[lv.value()] = field;
}

NamedLevel* LevelHandler::find(const std::string& field) const {
    LevelNames& n = level_names();
    std::lock_guard lock(n.mutex);
    auto it = n.fields.find(field);
    return it == n.fields.end() ? nullptr : it->second;
}

LevelHandler& level() {
    static LevelHandler* handler = new LevelHandler();
    return *handler;
}

}  // namespace corvane::log
