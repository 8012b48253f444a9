/*
 * Wraps POSIX sockets in a move-only-style owner of one descriptor, with -1 meaning none, and
 * turns host texts into addresses for it. Numeric hosts are parsed first, and only other texts go
 * to the name resolver. Set-up calls such as open, bind, listen and the options throw
 * std::system_error, while accept, connect and shutdown report an error code and transfers return
 * an IoResult. Transfers go through one retry loop for interrupted calls; the waits in connect and
 * wait_readable instead count down to a fixed deadline, so signals do not lengthen them.
 */
#include "core/platform_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace spotwarden::core {

namespace {

#ifdef MSG_NOSIGNAL
// Sending to a peer that has closed then fails with EPIPE instead of raising SIGPIPE, which would
// end the process by default.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0; // SO_NOSIGPIPE is set on the socket instead
#endif

// Reads errno, so it must be called directly after the failed system call, before anything else
// can change it.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Splits seconds into whole seconds and microseconds: 2.5 becomes 2 s and 500000 us. Zero,
// negative values and NaN all fail the first test and give {0, 0}, which the socket options take
// as waiting without limit.
timeval to_timeval(double seconds) {
    if (!(seconds > 0.0)) {
        return {0, 0}; // no time-out
    }
    timeval tv{};
    const double whole = std::floor(seconds);
    tv.tv_sec = static_cast<time_t>(whole);
    tv.tv_usec = static_cast<suseconds_t>(std::llround((seconds - whole) * 1e6));
    // Rounding can fill up the fraction: 1.9999999 gives 1 s and 1000000 us, which is carried over
    // to 2 s and 0 us, since tv_usec must stay below one million.
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    // A tiny positive time such as 1e-7 rounds to {0, 0} and would turn into no time-out at all;
    // one microsecond keeps it a limit.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) {
        tv.tv_usec = 1;
    }
    return tv;
}

// Repeats the call while signals interrupt it. A result of 0 bytes is a success here; on a stream
// receive it means that the peer has finished sending.
template <typename Call>
IoResult io_call(Call call) {
    while (true) {
        const ssize_t n = call();
        if (n >= 0) {
            return {static_cast<std::size_t>(n), 0};
        }
        if (errno != EINTR) {
            return {0, errno};
        }
    }
}

int poll_ms(double timeout_s) {
    if (timeout_s < 0) {
        return -1;
    }
    // Rounded up so that 0.0004 s waits 1 ms; rounding down would give 0 and make a waiting loop
    // spin. The cap keeps the cast within the range of int.
    const double ms = std::ceil(timeout_s * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

} // namespace

// An expired receive or send time-out shows up as one of these two codes, and so does a
// non-blocking socket that is not ready.
bool IoResult::timed_out() const {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::optional<sockaddr_in> ipv4_address(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted address; 0 stands for other text, so host names
    // end here without a look-up.
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
        return std::nullopt;
    }
    return a;
}

std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port,
                                      std::error_code& ec) {
    ec.clear();
    if (auto a = ipv4_address(host, port)) {
        return {*a};
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps the resolver from listing the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        ec = std::make_error_code(std::errc::host_unreachable);
        // EAI_SYSTEM means that the real cause is in errno; the resolver's other codes are no
        // errno values, so they are all reported as an unreachable host.
        if (rc == EAI_SYSTEM && errno != 0) {
            ec = std::error_code(errno, std::generic_category());
        }
        return {};
    }
    std::vector<sockaddr_in> out;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in a{};
            std::memcpy(&a, p->ai_addr, sizeof a);
            // No service was passed to getaddrinfo, so the port of each entry has to be filled in
            // here, in network byte order.
            a.sin_port = htons(port);
            out.push_back(a);
        }
    }
    freeaddrinfo(list);
    if (out.empty()) {
        ec = std::make_error_code(std::errc::host_unreachable);
    }
    return out;
}

std::string to_string(const sockaddr_in& address) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(address.sin_port));
}

// The port sits in a family-specific structure, so the family is checked before the storage is
// read as one; other families give 0.
std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    }
    if (family() == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
    return 0;
}

SocketAddress SocketAddress::from(const sockaddr* address, socklen_t length) {
    SocketAddress a;
    // The length is capped at the size of the storage, so the copy cannot run past its end.
    a.length = std::min<socklen_t>(length, sizeof a.storage);
    std::memcpy(&a.storage, address, a.length);
    return a;
}

SocketAddress SocketAddress::from(const sockaddr_in& address) {
    return from(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// An IPv6 address is bracketed, as in "[::1]:443", because its own colons would blur where the
// port begins. Every other family is printed as IPv4.
std::string to_string(const SocketAddress& address) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr,
                  buf, sizeof buf);
        return "[" + std::string(buf) + "]:" + std::to_string(address.port());
    }
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr, buf,
              sizeof buf);
    return std::string(buf) + ":" + std::to_string(address.port());
}

namespace {

/// getaddrinfo for TCP in both families; `flags` adds AI_NUMERICHOST.
std::vector<SocketAddress> lookup(const std::string& host, std::uint16_t port, int flags,
                                  std::string& error) {
    error.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV has the service read as a decimal number without a service look-up.
    // getaddrinfo thereby sets the port in each address itself.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        // errno is meaningful only with EAI_SYSTEM; the other codes have their own texts in
        // gai_strerror.
        error = rc == EAI_SYSTEM && errno != 0 ? std::generic_category().message(errno)
                                               : std::string(gai_strerror(rc));
        return {};
    }
    std::vector<SocketAddress> out;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && p->ai_addr != nullptr) {
            out.push_back(SocketAddress::from(p->ai_addr, p->ai_addrlen));
        }
    }
    freeaddrinfo(list);
    if (out.empty()) {
        error = "no IPv4 or IPv6 address";
    }
    return out;
}

/// "[v6]" without its brackets; any other text unchanged.
std::string without_brackets(const std::string& host) {
    // The size check keeps a lone "[" from matching as both ends. "[]" becomes the empty text,
    // which numeric_address refuses.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

} // namespace

std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port) {
    const std::string bare = without_brackets(host);
    if (bare.empty()) {
        return std::nullopt;
    }
    std::string error;
    // With AI_NUMERICHOST a host name fails at once instead of causing a network query. The error
    // text is dropped, since not being numeric is an ordinary answer here.
    auto found = lookup(bare, port, AI_NUMERICHOST, error);
    if (found.empty()) {
        return std::nullopt;
    }
    return found.front();
}

std::vector<SocketAddress> resolve(const std::string& host, std::uint16_t port,
                                   std::string& error) {
    error.clear();
    // A numeric host gives exactly one address and leaves error empty. Otherwise the name is
    // looked up as given, and the list keeps the resolver's order, which may mix both families.
    if (auto a = numeric_address(host, port)) {
        return {*a};
    }
    return lookup(host, port, 0, error);
}

// An error from closing is lost here; a caller that needs it calls close() first, after which this
// does nothing.
Socket::~Socket() {
    close();
}

Socket::Socket(Socket&& other) noexcept : _fd(other.release()) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check, assigning a socket to itself would close its own descriptor. Otherwise
    // the old descriptor is closed first, and the source is left with -1.
    if (this != &other) {
        close();
        _fd = other.release();
    }
    return *this;
}

Socket Socket::open(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    const int fd = ::socket(family, type, protocol);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
#endif
    if (fd < 0) {
        throw_errno("socket");
    }
    // The descriptor gets its owner before the option is set, so it is closed if set_option
    // throws.
    Socket s(fd);
#ifdef SO_NOSIGPIPE
    s.set_option(SOL_SOCKET, SO_NOSIGPIPE, 1);
#endif
    return s;
}

std::error_code Socket::close() noexcept {
    if (_fd < 0) {
        return {};
    }
    const int fd = _fd;
    // Cleared before the system call, so a second close() is a no-op and cannot hit a descriptor
    // number that has since been reused.
    _fd = -1;
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

// Hands the descriptor to the caller, who must close it from then on.
int Socket::release() noexcept {
    const int fd = _fd;
    _fd = -1;
    return fd;
}

void Socket::set_option(int level, int name, int value) {
    if (::setsockopt(_fd, level, name, &value, sizeof value) != 0) {
        throw_errno("setsockopt");
    }
}

void Socket::set_receive_timeout(double seconds) {
    const timeval tv = to_timeval(seconds);
    if (::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        throw_errno("setsockopt(SO_RCVTIMEO)");
    }
}

void Socket::set_send_timeout(double seconds) {
    const timeval tv = to_timeval(seconds);
    if (::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        throw_errno("setsockopt(SO_SNDTIMEO)");
    }
}

void Socket::set_linger(bool on, int seconds) {
    linger l{};
    // For TCP, on with 0 seconds makes close() drop unsent data and reset the connection; a
    // positive time lets close() wait for delivery.
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    if (::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
        throw_errno("setsockopt(SO_LINGER)");
    }
}

void Socket::bind(const sockaddr_in& address) {
    if (::bind(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw_errno("bind");
    }
}

void Socket::bind(const SocketAddress& address) {
    if (::bind(_fd, address.data(), address.length) != 0) {
        throw_errno("bind");
    }
}

void Socket::bind(const std::string& host, std::uint16_t port) {
    // Only a dotted IPv4 address is accepted; names are not resolved, and the exception carries
    // the rejected text.
    const auto a = ipv4_address(host, port);
    if (!a) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "bind: not an IPv4 address: " + host);
    }
    bind(*a);
}

void Socket::listen(int backlog) {
    if (::listen(_fd, backlog) != 0) {
        throw_errno("listen");
    }
}

Socket Socket::accept(std::error_code& ec, sockaddr_in* peer) {
    ec.clear();
    // Large enough for a peer of either family, so a listening IPv6 socket works too.
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    while (true) {
        const int fd = ::accept(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            if (peer != nullptr) {
                // An IPv6 peer has no IPv4 address: the family tells.
                *peer = sockaddr_in{};
                if (a.ss_family == AF_INET) {
                    std::memcpy(peer, &a, sizeof *peer);
                } else {
                    peer->sin_family = static_cast<sa_family_t>(a.ss_family);
                }
            }
            // From here s owns the descriptor, so the early return after a failed option closes
            // it.
            Socket s(fd);
#ifdef SO_NOSIGPIPE
            try {
                s.set_option(SOL_SOCKET, SO_NOSIGPIPE, 1);
            } catch (const std::system_error& e) {
                ec = e.code();
                return {};
            }
#endif
            return s;
        }
        if (errno != EINTR) {
            ec = std::error_code(errno, std::generic_category());
            return {};
        }
    }
}

std::error_code Socket::connect(const sockaddr_in& address, double timeout_s) {
    return connect(SocketAddress::from(address), timeout_s);
}

// Makes the socket non-blocking for the attempt, waits for the outcome with poll, then restores
// the old flags. A negative time-out counts as 0, which allows a single immediate check. After a
// time-out the attempt is not cancelled, so the descriptor may still be connecting.
std::error_code Socket::connect(const SocketAddress& address, double timeout_s) {
    const int flags = ::fcntl(_fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return {errno, std::generic_category()};
    }
    std::error_code result;
    if (::connect(_fd, address.data(), address.length) != 0) {
        // An interrupted connect goes on in the background just like EINPROGRESS; calling it again
        // would not restart it, so both cases wait for the result.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = std::error_code(errno, std::generic_category());
        } else {
            // The end time is fixed once: with 5 s allowed and a signal after 2 s, the next poll
            // waits about 3 s.
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
            while (true) {
                const double left =
                    std::chrono::duration<double>(deadline - std::chrono::steady_clock::now())
                        .count();
                pollfd p{_fd, POLLOUT, 0};
                const int rc = ::poll(&p, 1, left > 0 ? poll_ms(left) : 0);
                if (rc < 0 && errno == EINTR) {
                    continue;
                }
                if (rc < 0) {
                    result = std::error_code(errno, std::generic_category());
                } else if (rc == 0) {
                    result = std::make_error_code(std::errc::timed_out);
                } else {
                    // Writability only tells that the attempt has ended. SO_ERROR holds how: 0
                    // when connected, or for example ECONNREFUSED.
                    int err = 0;
                    socklen_t len = sizeof err;
                    if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                        err = errno;
                    }
                    if (err != 0) {
                        result = std::error_code(err, std::generic_category());
                    }
                }
                break;
            }
        }
    }
    // Runs for failed attempts as well, and a failure here never hides an earlier connect error.
    if (::fcntl(_fd, F_SETFL, flags) != 0 && !result) {
        result = std::error_code(errno, std::generic_category());
    }
    return result;
}

SocketAddress Socket::local_socket_address() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return SocketAddress{};
    }
    return SocketAddress::from(reinterpret_cast<const sockaddr*>(&a), len);
}

// After binding to port 0, this is how to learn the port that the system picked.
std::uint16_t Socket::local_port() const {
    return local_socket_address().port();
}

// May take fewer bytes than given; send_all is the variant that continues until everything is
// handed over.
IoResult Socket::send(const void* data, std::size_t size) {
    return io_call([&] { return ::send(_fd, data, size, kSendFlags); });
}

IoResult Socket::send_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const IoResult r = send(p + done, size - done);
        if (!r.ok()) {
            // Reports how much went out before the error: if 4096 of 10000 bytes were sent and
            // then the time-out struck, the result is 4096 with EAGAIN, and the peer may already
            // have that part.
            return {done, r.error};
        }
        done += r.bytes;
    }
    return {done, 0};
}

IoResult Socket::send_to(const void* data, std::size_t size, const sockaddr_in& to) {
    return io_call([&] {
        return ::sendto(_fd, data, size, kSendFlags, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    });
}

IoResult Socket::receive(void* buffer, std::size_t size) {
    return io_call([&] { return ::recv(_fd, buffer, size, 0); });
}

IoResult Socket::receive_from(void* buffer, std::size_t size, sockaddr_in* from) {
    return io_call([&] {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = ::recvfrom(_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&a), &len);
        // The sender's address is written only after a successful receive, so the caller's
        // variable keeps its value on an error.
        if (n >= 0 && from != nullptr) {
            *from = a;
        }
        return n;
    });
}

// Gives 1 when poll reports an event, 0 when the time has run out and -1 on failure. A negative
// time-out waits without limit, and 0 only checks. A hang-up or socket error also counts as 1, so
// the next receive has to tell data from the end.
int Socket::wait_readable(double timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
    while (true) {
        int ms = -1;
        if (timeout_s >= 0) {
            const double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            // Recomputed on each pass, so an interrupted wait goes on with the remaining time
            // only.
            ms = left > 0 ? poll_ms(left) : 0;
        }
        pollfd p{_fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
    }
}

// Ends traffic in the chosen direction but keeps the descriptor, which still has to be closed.
std::error_code Socket::shutdown(int how) noexcept {
    if (_fd < 0) {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
    if (::shutdown(_fd, how) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

} // namespace spotwarden::core
