#pragma once
// Waiting for a fixed port that another socket holds for a while.
//
// The control port (TCP 43992) and the discovery port (UDP 43991) lie inside
// the range Linux hands out as ephemeral ports, so an outgoing socket of
// another program may get one of them as its own address. A TCP connection
// from 127.0.0.1:43992 that closes first leaves a TIME-WAIT holding the port
// for 60 s, and SO_REUSEADDR on our listener does not help, since the other
// socket had not set it; a UDP socket holds its port as long as it is open.
// Test peers and tests that bind a fixed port wait for it, bounded, and say so.

#include <chrono>
#include <cstdint>
#include <functional>

#include <QString>

namespace spotwarden::testing {

/// Long enough for a TIME-WAIT (60 s on Linux) to run out.
inline constexpr std::chrono::milliseconds FIXED_PORT_WAIT{70'000};

/// Calls `bind` until it no longer fails with "address in use", for at most
/// `bound` (0: once, the failure as it came): a warning names `what` when the wait starts, an info
/// line when the port came free. Any other failure propagates at once; the last "address in use"
/// after the bound as std::system_error (EADDRINUSE) that names `what` and says how long it waited.
void bind_waiting(const QString& what, std::chrono::milliseconds bound,
                  const std::function<void()>& bind);

/// Waits the same way until UDP `port` can be bound on every address with
/// SO_REUSEADDR, as the client's discovery scanner binds it, and lets it go
/// again: for tests about to make the scanner on the fixed discovery port.
void wait_for_udp_port(std::uint16_t port, std::chrono::milliseconds bound = FIXED_PORT_WAIT);

} // namespace spotwarden::testing
