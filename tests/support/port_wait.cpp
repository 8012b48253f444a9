/*
 * Retries a bind until the port comes free or the time allowed has passed. bind_waiting holds the
 * loop and tells the outcomes apart by the exception the callback throws, so a callback must
 * report failure as std::system_error; wait_for_udp_port supplies one that binds a short-lived
 * socket.
 */
#include "support/port_wait.h"

#include "core/platform_socket.h"

#include <QtGlobal>

#include <system_error>
#include <thread>

namespace spotwarden::testing {

namespace {

constexpr std::chrono::milliseconds RETRY{100};

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

void bind_waiting(const QString& what, std::chrono::milliseconds bound,
                  const std::function<void()>& bind) {
    const auto start = std::chrono::steady_clock::now();
    bool waiting = false;
    for (;;) {
        try {
            bind();
            if (waiting) {
                qInfo("%s is free after %.1f s; going on", qUtf8Printable(what),
                      seconds(std::chrono::steady_clock::now() - start));
            }
            return;
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::address_in_use) {
                throw;
            }
            // Without a bound the original exception goes out unchanged, with no warning and no
            // second attempt.
            if (bound.count() <= 0) {
                throw;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            // Checked only after a failed attempt, so the wait can overrun a little: with 70 s, a
            // failure at 69.95 s still leads to one more attempt at about 70.05 s.
            if (waited >= bound) {
                const QString text = QStringLiteral("%1 still in use after %2 s of waiting")
                                         .arg(what)
                                         .arg(seconds(waited), 0, 'f', 1);
                throw std::system_error(e.code(), text.toStdString());
            }
            // Warns once per wait, not on each retry.
            if (!waiting) {
                qWarning("%s is in use by another socket (for TCP, perhaps the TIME-WAIT of "
                         "another program's connection from it); waiting up to %.1f s for it",
                         qUtf8Printable(what), seconds(bound));
                waiting = true;
            }
        }
        std::this_thread::sleep_for(RETRY);
    }
}

void wait_for_udp_port(std::uint16_t port, std::chrono::milliseconds bound) {
    bind_waiting(QStringLiteral("UDP port %1").arg(port), bound, [port] {
        // The socket is local to the callback, so the port is released again as soon as the bind
        // has succeeded.
        core::Socket probe = core::Socket::udp();
        probe.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        probe.bind("0.0.0.0", port);
    });
}

} // namespace spotwarden::testing
