/*
 * Wraps a POSIX stream socket descriptor in a shared object and turns failed system calls into
 * OSError. Addresses pass through two helpers, one building the kernel structure from host text
 * and port, the other reading it back, so callers deal only in numeric hosts. An object made by
 * tcp or accept closes its descriptor, while a borrowed one leaves that to its real owner. After
 * close or detach the stored descriptor is -1.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/format.h"
#include "tls/connection.h"

namespace corvane::tls {

namespace {

// Call this straight after the failing system call, before anything else can overwrite errno.
[[noreturn]] void raise_errno() { throw OSError::from_errno(errno); }

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // The range is checked before the cast below, since 65536 would otherwise wrap to port 0.
    if (address.port < 0 || address.port > 65535) throw ValueError(format("port must be 0-65535: %d", address.port));
    auto port = htons(static_cast<std::uint16_t>(address.port));
    // The text picks the address family, whatever family the socket has; an empty host becomes the
    // IPv4 wildcard 0.0.0.0. A name such as localhost matches neither numeric form and ends in
    // ValueError.
    if (address.host.empty() || ::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = port;
        if (address.host.empty()) v4->sin_addr.s_addr = htonl(INADDR_ANY);
        return sizeof(sockaddr_in);
    }
    if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = port;
        return sizeof(sockaddr_in6);
    }
    throw ValueError(format("not a numeric address: %r", address.host));
}

SocketAddress from_sockaddr(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return {text, ntohs(v6->sin6_port)};
    }
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return {text, ntohs(v4->sin_port)};
}

}  // namespace

Socket::Socket(int fd) : fd_(fd) {}

std::shared_ptr<Socket> Socket::tcp(int family) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) raise_errno();
    return std::make_shared<Socket>(fd);
}

std::shared_ptr<Socket> Socket::borrow(int fd) {
    auto socket = std::make_shared<Socket>(fd);
    // Neither close nor the destructor will now close this descriptor.
    socket->owned_ = false;
    return socket;
}

Socket::~Socket() {
    if (fd_ >= 0 && owned_) ::close(fd_);
}

void Socket::setblocking(bool flag) {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) raise_errno();
    // The other status flags were read first and are written back unchanged.
    flags = flag ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) != 0) raise_errno();
}

SocketAddress Socket::getsockname() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) raise_errno();
    return from_sockaddr(storage);
}

SocketAddress Socket::getpeername() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) raise_errno();
    return from_sockaddr(storage);
}

void Socket::setsockopt(int level, int option, int value) {
    if (::setsockopt(fd_, level, option, &value, sizeof value) != 0) raise_errno();
}

void Socket::bind(const SocketAddress& address) {
    sockaddr_storage storage;
    auto length = to_sockaddr(address, storage);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) raise_errno();
}

void Socket::listen(int backlog) {
    if (::listen(fd_, backlog) != 0) raise_errno();
}

void Socket::connect(const SocketAddress& address) {
    sockaddr_storage storage;
    auto length = to_sockaddr(address, storage);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) raise_errno();
}

std::pair<std::shared_ptr<Socket>, SocketAddress> Socket::accept() {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    int fd;
    // A wait broken by a signal is retried; other errors are thrown, including EAGAIN when a
    // non-blocking socket has nothing to accept.
    do {
        fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) raise_errno();
    return {std::make_shared<Socket>(fd), from_sockaddr(storage)};
}

void Socket::shutdown(int how) {
    if (::shutdown(fd_, how) != 0) raise_errno();
}

void Socket::close() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    // The -1 keeps the destructor from closing the same number again after the kernel has given it
    // to another file.
    fd_ = -1;
}

int Socket::detach() {
    int fd = fd_;
    // Whatever ownership the object had passes to the caller, as the destructor skips -1.
    fd_ = -1;
    return fd;
}

}  // namespace corvane::tls
