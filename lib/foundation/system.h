// Host facts and file operations over the operating system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/singleton.h"

namespace corvane::foundation {

// Facts about the host, computed afresh on every read.
class HostProperties final : public Singleton<HostProperties> {
public:
    static HostProperties& instance() { return Singleton::instance(); }

    // The local IPv4 address that traffic to the destination (host name or IPv4 address)
    // would leave from; nothing is sent. Null on any error, name resolution included.
    std::optional<std::string> outgoing_ip_for(const std::string& destination) const;
    // The address of the interface that holds the default route; null without a route.
    std::optional<std::string> default_ip() const;
    std::string name() const;
    std::string fqdn() const;
    std::optional<std::string> domain() const;
    // Alias names of the host from a reverse look-up, without the host name itself.
    std::vector<std::string> aliases() const;

private:
    friend class Singleton<HostProperties>;
    HostProperties() = default;
};

inline HostProperties& host() { return HostProperties::instance(); }

// The operating-system user.
struct UserInfo {
    std::string username;
    std::string fullname;
};
UserInfo user_info();

// A file opened by openfile: binary modes read and write bytes.
class File {
public:
    File(int fd, std::string mode, std::string path);
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads up to `size` octets, or everything that is left when size is negative.
    std::string read(long size = -1);
    // Writes all of the octets.
    void write(std::string_view data);
    // Flushes the file's data to the disk.
    void sync();
    void close();
    bool closed() const { return fd_ < 0; }
    int fileno() const { return fd_; }
    const std::string& mode() const { return mode_; }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string mode_;
    std::string path_;
};

// Makes the directory and its missing parents. An existing directory that the process
// may read, write and enter is no error; anything else raises OSError.
void makedirs(const std::string& path, unsigned mode = 0777);

// Opens a file with explicit creation permissions, never inherited by child processes.
// Modes: one of r, w, x, a, at most one "+", and "b" or "t". Creating modes do not follow
// a symbolic link at the path. FileExistsError for "x" on an existing file, OSError else.
File openfile(const std::string& path, const std::string& mode = "r", unsigned permissions = 0666);

// Removes the file, ignoring every error.
void unlink(const std::string& path);

// Replaces the file at the path by the data in one step. The data goes to a temporary file
// in the same directory, named "<path>.<pid>.<32 random bits as 8 upper-case hex digits>",
// created exclusively with the permissions (a name already taken is drawn again), flushed
// to the disk and then renamed over the path. On any failure the temporary file is removed,
// the old file stays whole and OSError is raised. The directory must exist.
void replace_file(const std::string& path, std::string_view data, unsigned permissions = 0600);

// The text made into one file or directory name, for names made from outside data (account
// ids, contact ids, file names offered by a peer): "%" becomes "%25", "/" "%2F", "\\" "%5C",
// a NUL "%00" and a leading "." "%2E", so that the name never leaves its directory. The
// empty text, "." and ".." are refused with ValueError "illegal path component: %r".
std::string safe_path_component(std::string_view text);

}  // namespace corvane::foundation
