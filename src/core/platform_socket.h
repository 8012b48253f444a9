#pragma once
// A small RAII layer over POSIX sockets, for sockets used across threads
// (control session, video receiver, discovery). It never raises SIGPIPE,
// retries calls interrupted by signals, and lets another thread wake a
// blocked reader with shutdown(). Share one Socket between threads through a
// shared_ptr so that the descriptor is closed only by its last holder.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace spotwarden::core {

/// The outcome of one input or output call.
struct IoResult {
    std::size_t bytes = 0; ///< bytes sent or received
    int error = 0;         ///< errno of the failure, 0 on success

    bool ok() const { return error == 0; }
    /// The call ran into its time-out (SO_RCVTIMEO / SO_SNDTIMEO).
    bool timed_out() const;
    std::error_code error_code() const { return {error, std::generic_category()}; }
    std::string message() const { return error_code().message(); }
};

/// The IPv4 address of a dotted-quad text and a port; no value for any other
/// text (no name look-up).
std::optional<sockaddr_in> ipv4_address(const std::string& host, std::uint16_t port);

/// The IPv4 addresses of a host (dotted quad or name, looked up with the
/// system resolver, which may block), in the resolver's order. Empty on
/// failure, with `ec` set.
std::vector<sockaddr_in> resolve_ipv4(const std::string& host, std::uint16_t port,
                                      std::error_code& ec);

/// "a.b.c.d:port".
std::string to_string(const sockaddr_in& address);

/// An IPv4 or IPv6 socket address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
    const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
    std::uint16_t port() const;
    /// A copy of `length` bytes at `address` (at most a sockaddr_storage).
    static SocketAddress from(const sockaddr* address, socklen_t length);
    static SocketAddress from(const sockaddr_in& address);
};

/// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const SocketAddress& address);

/// The address of a numeric IPv4 or IPv6 text ("127.0.0.1", "::1", "[::1]",
/// "fe80::1%eth0") and a port; no value for any other text (no look-up).
std::optional<SocketAddress> numeric_address(const std::string& host, std::uint16_t port);

/// Every TCP address of a host, IPv4 and IPv6, in the resolver's order (a
/// numeric text gives itself without a look-up; the system resolver may
/// block). Empty on failure, with `error` set to the resolver's description
/// of it (for example "Name or service not known").
std::vector<SocketAddress> resolve(const std::string& host, std::uint16_t port, std::string& error);

class Socket {
public:
    Socket() = default;
    /// Takes ownership of an open descriptor.
    explicit Socket(int fd) noexcept : _fd(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    /// A new socket (close-on-exec, SIGPIPE suppressed where the platform has
    /// a socket option for it). Throws std::system_error.
    static Socket open(int family, int type, int protocol = 0);
    static Socket udp() { return open(AF_INET, SOCK_DGRAM); }
    static Socket tcp() { return open(AF_INET, SOCK_STREAM); }

    int fd() const { return _fd; }
    bool is_open() const { return _fd >= 0; }
    explicit operator bool() const { return is_open(); }

    /// Closes the descriptor (once; later calls do nothing). The error of
    /// close(2), if any; the descriptor is released either way.
    std::error_code close() noexcept;
    /// Gives up ownership without closing.
    int release() noexcept;

    // Set-up; each throws std::system_error on failure.
    void set_option(int level, int name, int value);
    void set_receive_timeout(double seconds);
    void set_send_timeout(double seconds);
    /// SO_LINGER: with `on` and 0 seconds, close() resets the connection.
    void set_linger(bool on, int seconds);
    void bind(const sockaddr_in& address);
    void bind(const SocketAddress& address);
    /// Binds to a dotted-quad address ("0.0.0.0" for every interface).
    void bind(const std::string& host, std::uint16_t port);
    void listen(int backlog = 16);

    /// A connection accepted from a listening socket; an invalid Socket with
    /// `ec` set on failure.
    Socket accept(std::error_code& ec, sockaddr_in* peer = nullptr);
    /// Connects within `timeout_s` seconds (the socket stays blocking
    /// afterwards). Returns the error, or an empty code on success; a time-out
    /// gives std::errc::timed_out.
    std::error_code connect(const sockaddr_in& address, double timeout_s);
    std::error_code connect(const SocketAddress& address, double timeout_s);

    /// The bound local address, in either family (length 0 when unbound or
    /// on error).
    SocketAddress local_socket_address() const;
    std::uint16_t local_port() const;

    IoResult send(const void* data, std::size_t size);
    /// Sends everything, looping over partial writes.
    IoResult send_all(const void* data, std::size_t size);
    IoResult send_to(const void* data, std::size_t size, const sockaddr_in& to);
    IoResult receive(void* buffer, std::size_t size);
    IoResult receive_from(void* buffer, std::size_t size, sockaddr_in* from);

    /// Waits until the socket is readable: 1 readable (or closed/errored),
    /// 0 time-out, -1 failure. A negative time-out waits without limit.
    int wait_readable(double timeout_s) const;

    /// shutdown(2); wakes a thread blocked in receive on this socket.
    std::error_code shutdown(int how = SHUT_RDWR) noexcept;

private:
    int _fd = -1;
};

} // namespace spotwarden::core
