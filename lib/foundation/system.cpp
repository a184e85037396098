/*
 * Answers questions about the host and its user through system calls, and moves bytes through an
 * owned file descriptor. The host lookups build on each other: default_ip goes through
 * outgoing_ip_for, and domain cuts name off the front of fqdn. For files, openfile turns a mode
 * string into open flags and returns a File, which owns the descriptor until it is closed, moved
 * from or destroyed. replace_file sits on top of both: it opens a temporary file with mode "xb",
 * then writes, syncs, closes and renames in that order.
 */
#include "foundation/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "foundation/format.h"

namespace corvane::foundation {

namespace {

// Any address outside the local networks serves: no packet is ever sent to it.
constexpr const char* kRouteProbeAddress = "198.51.100.1";

// Closes the socket on each return of outgoing_ip_for that follows its creation. A negative fd, as
// a failed socket call leaves it, is skipped.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::string> HostProperties::outgoing_ip_for(const std::string& destination) const {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // The service "1" fills in port 1, so the address comes out ready for connect. The AF_INET
    // hint makes ai_addr a sockaddr_in, which the memcpy below relies on.
    if (::getaddrinfo(destination.c_str(), "1", &hints, &result) != 0 || !result) return std::nullopt;
    sockaddr_in target{};
    std::memcpy(&target, result->ai_addr, sizeof(target));
    ::freeaddrinfo(result);

    FdGuard sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return std::nullopt;
    // Connecting a datagram socket only fixes its peer. The kernel picks a route for that and with
    // it the local address, which getsockname then reads back.
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text))) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> HostProperties::default_ip() const { return outgoing_ip_for(kRouteProbeAddress); }

std::string HostProperties::name() const {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zeroed last byte ends the text even if a
    // long name is cut without a terminator.
    if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
    return buf;
}

std::string HostProperties::fqdn() const {
    std::string hostname = name();
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    // A failed lookup falls back to the plain name; domain then finds nothing after it and returns
    // null.
    if (::getaddrinfo(hostname.c_str(), nullptr, &hints, &result) != 0 || !result) return hostname;
    // Copied into a string now, because freeaddrinfo releases the memory that ai_canonname points
    // into.
    std::string canonical = result->ai_canonname ? result->ai_canonname : hostname;
    ::freeaddrinfo(result);
    return canonical;
}

std::optional<std::string> HostProperties::domain() const {
    std::string full = fqdn();
    // The extra one is for the dot: with name "host" and fqdn "host.example.org" the cut is 5 and
    // "example.org" remains.
    std::size_t cut = name().size() + 1;
    if (full.size() <= cut) return std::nullopt;
    return full.substr(cut);
}

std::vector<std::string> HostProperties::aliases() const {
    std::string hostname = name();
    hostent entry{};
    hostent* found = nullptr;
    std::vector<char> buffer(8192);
    int error = 0;
    if (::gethostbyname_r(hostname.c_str(), &entry, buffer.data(), buffer.size(), &found, &error) != 0 || !found) {
        throw OSError(error, format("host lookup failed for %r", hostname));
    }
    std::vector<std::string> out;
    for (char** alias = found->h_aliases; alias && *alias; ++alias) {
        if (hostname != *alias) out.emplace_back(*alias);
    }
    return out;
}

UserInfo user_info() {
    UserInfo info;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        info.username = found->pw_name ? found->pw_name : "";
        std::string gecos = found->pw_gecos ? found->pw_gecos : "";
        // Only the text before the first comma counts: "Full Name,Room 5" gives "Full Name".
        // Without a comma, find returns npos and substr keeps the whole field.
        info.fullname = gecos.substr(0, gecos.find(','));
    }
    // An account without a full name shows its user name. If the lookup itself failed, both stay
    // empty and no error is raised.
    if (info.fullname.empty()) info.fullname = info.username;
    return info;
}

// ---- files ----

File::File(int fd, std::string mode, std::string path) : fd_(fd), mode_(std::move(mode)), path_(std::move(path)) {}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 in the source, so that its destructor does not close the descriptor that now belongs
// to this object.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), mode_(std::move(other.mode_)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, self-assignment would close the very descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        mode_ = std::move(other.mode_);
        path_ = std::move(other.path_);
    }
    return *this;
}

std::string File::read(long size) {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    std::string out;
    char buf[65536];
    // A single read may return less than asked, so the loop runs until the size is reached or the
    // file ends. A size of 100000 asks for 65536 octets first and, if all arrive, for 34464 next.
    // Size 0 returns an empty string without a system call.
    while (size < 0 || static_cast<long>(out.size()) < size) {
        std::size_t want = sizeof(buf);
        if (size >= 0) want = std::min<std::size_t>(want, static_cast<std::size_t>(size) - out.size());
        ssize_t n = ::read(fd_, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError::from_errno(errno, path_);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void File::write(std::string_view data) {
    if (fd_ < 0) throw ValueError("I/O operation on closed file.");
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError::from_errno(errno, path_);
        }
        // The kernel may take only part of the data; the rest goes out on the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void File::sync() {
    // A closed file is passed over silently here, whereas read and write throw ValueError.
    if (fd_ >= 0 && ::fsync(fd_) != 0) throw OSError::from_errno(errno, path_);
}

void File::close() {
    if (fd_ < 0) return;
    // The member becomes -1 before the system call, so even when close fails and throws, the
    // destructor does not close the same number again. By then it could belong to another file.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) throw OSError::from_errno(errno, path_);
}

void makedirs(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && ::access(path.c_str(), R_OK | W_OK | X_OK) == 0) return;
        throw OSError::from_errno(S_ISDIR(st.st_mode) ? EACCES : EEXIST, path);
    }
    // Make the parents first, then this one.
    std::size_t slash = path.find_last_of('/');
    // A slash at position 0 means the parent is the root, which needs no making. For "a/b/" the
    // parent is "a/b", made by the recursion, and the mkdir below then meets EEXIST, which the
    // check after it accepts.
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        struct stat pst {};
        if (::stat(parent.c_str(), &pst) != 0) makedirs(parent, mode);
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved at once, since the stat and access calls below may overwrite errno.
        int err = errno;
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::access(path.c_str(), R_OK | W_OK | X_OK) == 0) {
            return;  // made meanwhile by someone else
        }
        throw OSError::from_errno(err, path);
    }
}

File openfile(const std::string& path, const std::string& mode, unsigned permissions) {
    auto invalid = [&] { return ValueError(format("Invalid mode: {!r}", mode)); };
    for (char c : mode) {
        if (std::string_view("rwxabt+").find(c) == std::string_view::npos) throw invalid();
    }
    int letters = 0;
    // Counts how many different letters of "rwxa" occur, not how often: "rw" gives 2 and is
    // refused, "rr" gives 1 and falls to the repeat check below.
    for (char c : std::string_view("rwxa")) letters += mode.find(c) != std::string::npos ? 1 : 0;
    int pluses = static_cast<int>(std::count(mode.begin(), mode.end(), '+'));
    if (letters != 1 || pluses > 1) {
        throw ValueError("Must have exactly one of create/read/write/append mode and at most one plus");
    }
    // A letter given twice ("rr") is still one letter but no valid mode.
    for (char c : std::string_view("rwxabt")) {
        if (std::count(mode.begin(), mode.end(), c) > 1) throw invalid();
    }
    if (mode.find('b') != std::string::npos && mode.find('t') != std::string::npos) {
        throw ValueError("Cannot have both text and binary modes specified at the same time");
    }
    bool plus = pluses == 1;
    int flags = O_CLOEXEC;
    char letter = mode.find('r') != std::string::npos   ? 'r'
                  : mode.find('w') != std::string::npos ? 'w'
                  : mode.find('x') != std::string::npos ? 'x'
                                                        : 'a';
    switch (letter) {
        case 'w': flags |= O_CREAT | O_TRUNC | O_NOFOLLOW; break;
        case 'x': flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
        case 'a': flags |= O_CREAT | O_APPEND | O_NOFOLLOW; break;
        default: break;
    }
    // Only the plus and the letter decide the access: "r+" and "w+" both open for reading and
    // writing, "a" for writing alone. The "b" and "t" letters change no flag.
    if (plus) flags |= O_RDWR;
    else flags |= letter == 'r' ? O_RDONLY : O_WRONLY;

    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd < 0) {
        int err = errno;
        // Only "x" sets O_EXCL, and replace_file depends on this separate type to tell a taken
        // name, worth another try, from a real failure.
        if (err == EEXIST && letter == 'x') throw FileExistsError::from_errno(err, path);
        throw OSError::from_errno(err, path);
    }
    if (letter == 'a') ::lseek(fd, 0, SEEK_END);
    std::string file_mode = mode;
    // A file created with "xb" reports its mode as "wb", as the exclusive creation is over once
    // the file is open.
    std::replace(file_mode.begin(), file_mode.end(), 'x', 'w');
    return File(fd, file_mode, path);
}

void unlink(const std::string& path) { ::unlink(path.c_str()); }

std::string safe_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") throw ValueError(format("illegal path component: %r", text));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            // Escaping the percent sign itself keeps different texts apart: "a/b" becomes "a%2Fb",
            // while a literal "a%2Fb" becomes "a%252Fb".
            case '%': out += "%25"; break;
            case '/': out += "%2F"; break;
            case '\\': out += "%5C"; break;
            case '\0': out += "%00"; break;
            case '.':
                // Only a leading dot changes: ".conf" becomes "%2Econf", while "a.conf" stays as
                // it is.
                if (i == 0) out += "%2E";
                else out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

void replace_file(const std::string& path, std::string_view data, unsigned permissions) {
    thread_local std::mt19937 random_bits{std::random_device{}()};
    // A closed placeholder that the loop below fills by move assignment, so the file outlives the
    // inner try block.
    File file(-1, "wb", path);
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = format("%s.%d.%08X", path, static_cast<std::int64_t>(::getpid()),
                           static_cast<std::int64_t>(random_bits()));
        try {
            file = openfile(temporary, "xb", permissions);
            break;
        } catch (const FileExistsError&) {
            // Attempts count from 0, so the seventeenth taken name in a row lets the error
            // through. Other errors from openfile are not caught here and leave at once.
            if (attempt == 16) throw;
        }
    }
    try {
        file.write(data);
        file.sync();
        // Closed explicitly, so that an error reported by close stops the rename; the destructor
        // would ignore it.
        file.close();
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw OSError::from_errno(errno, path);
    } catch (...) {
        unlink(temporary);
        throw;
    }
}

}  // namespace corvane::foundation
