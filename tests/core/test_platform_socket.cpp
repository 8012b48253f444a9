// The POSIX socket wrapper: the behaviours threads rely on.

#include "core/platform_socket.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

#include <netdb.h>

#include <csignal>
#include <future>
#include <thread>

using namespace spotwarden::core;

namespace {

/// A connected pair of TCP sockets over loopback.
std::pair<Socket, Socket> connected_pair(Socket& listener) {
    // The listener belongs to the caller and is handed back open. Port 0 lets the system choose a
    // free port, which can be read only after bind().
    listener = Socket::tcp();
    listener.bind("127.0.0.1", 0);
    listener.listen();
    Socket client = Socket::tcp();
    const auto to = ipv4_address("127.0.0.1", listener.local_port());
    // connect() returns an error code, so true means failure. It can finish before accept() is
    // called, because the system completes the handshake for a listening socket; one thread is
    // enough for both ends.
    if (client.connect(*to, 2.0)) {
        // QVERIFY leaves a function by a plain return, which does not fit one that returns a pair,
        // so a failure ends the process here.
        qFatal("connect failed");
    }
    std::error_code ec;
    Socket server = listener.accept(ec);
    if (ec) {
        qFatal("accept failed");
    }
    return {std::move(client), std::move(server)};
}

} // namespace

// Each test opens its own sockets on loopback, with ports chosen by the system, so no fixed port
// has to be free.
class TestPlatformSocket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shutdownWakesABlockedReader() {
        Socket listener;
        auto [client, server] = connected_pair(listener);
        // The binding is captured under a new name, as C++17 does not allow a structured binding
        // to be captured directly.
        auto reader = std::async(std::launch::async, [&c = client] {
            char buf[16];
            return c.receive(buf, sizeof buf); // blocks: nothing is sent
        });
        // Still waiting after 50 ms, so the shutdown below has a blocked call to wake.
        QVERIFY(reader.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
        QVERIFY(!client.shutdown());
        QVERIFY(reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
        const IoResult r = reader.get();
        QVERIFY(r.ok());
        // Zero bytes without an error mean the end of the stream, which a reading thread can tell
        // from a failure.
        QCOMPARE(r.bytes, std::size_t{0}); // end of stream
    }

    void writingToAResetPeerFailsWithoutSignal() {
        Socket listener;
        auto [client, server] = connected_pair(listener);
        // Lingering for zero seconds makes close() send a reset in place of the normal end of
        // connection.
        server.set_linger(true, 0);
        server.close(); // reset
        // SIGPIPE would end this process; the write must fail quietly instead.
        IoResult r;
        const QByteArray data(4096, 'x');
        // The first writes may still succeed, as the reset need not have been handled yet, so the
        // loop tries up to 100 times and stops at the first error.
        for (int i = 0; i < 100 && r.ok(); ++i) {
            r = client.send_all(data.constData(), static_cast<std::size_t>(data.size()));
        }
        QVERIFY(!r.ok());
        QVERIFY(r.error == EPIPE || r.error == ECONNRESET);
    }

    void connectToAClosedPortIsRefused() {
        Socket probe = Socket::tcp();
        probe.bind("127.0.0.1", 0);
        // Has to be read before close(), while the socket still has an address.
        const std::uint16_t port = probe.local_port();
        probe.close(); // nobody listens there now
        Socket s = Socket::tcp();
        const std::error_code ec = s.connect(*ipv4_address("127.0.0.1", port), 2.0);
        // Two error codes are equal only if their categories match too, so connect() must report
        // in the generic category.
        QCOMPARE(ec, std::make_error_code(std::errc::connection_refused));
    }

    void receiveTimeOut() {
        Socket s = Socket::udp();
        s.bind("127.0.0.1", 0);
        s.set_receive_timeout(0.001);
        char buf[8];
        QElapsedTimer t;
        t.start();
        const IoResult r = s.receive(buf, sizeof buf);
        QVERIFY(r.timed_out());
        QVERIFY(t.elapsed() < 500);
        // 0 means that nothing arrived in time.
        QCOMPARE(s.wait_readable(0.01), 0);
    }

    void closeIsIdempotentAndMovesTransferOwnership() {
        Socket a = Socket::udp();
        const int fd = a.fd();
        Socket b = std::move(a);
        QVERIFY(!a.is_open());
        QCOMPARE(b.fd(), fd);
        QVERIFY(!b.close());
        // A second close() is no error and must not touch the descriptor number, which may belong
        // to another socket by then.
        QVERIFY(!b.close());
        QVERIFY(!b.is_open());
        char buf[4];
        // Using a closed socket gives an error in the result and does not throw.
        QCOMPARE(b.receive(buf, sizeof buf).error, EBADF);
    }

    void addresses() {
        QVERIFY(ipv4_address("127.0.0.1", 80).has_value());
        QVERIFY(!ipv4_address("localhost", 80).has_value());
        // All four parts are required, although inet_aton would accept this short form.
        QVERIFY(!ipv4_address("1.2.3", 80).has_value());
        QCOMPARE(to_string(*ipv4_address("10.0.0.7", 43992)), std::string("10.0.0.7:43992"));
        Socket s = Socket::udp();
        // A bad address makes bind() throw, whereas connect() reports its failures by return
        // value.
        QVERIFY_THROWS_EXCEPTION(std::system_error, s.bind("not an address", 0));
    }

    // Numeric texts of both families, with or without brackets, and no
    // look-up for anything else.
    void numericAddresses_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("text"); // empty: no address
        QTest::newRow("IPv4") << "127.0.0.1" << AF_INET << "127.0.0.1:80";
        QTest::newRow("IPv6") << "::1" << AF_INET6 << "[::1]:80";
        QTest::newRow("IPv6 in brackets") << "[::1]" << AF_INET6 << "[::1]:80";
        QTest::newRow("IPv6 any") << "::" << AF_INET6 << "[::]:80";
        // Family 0 only fills the column; the empty text says that no address is due.
        QTest::newRow("name") << "localhost" << 0 << "";
        QTest::newRow("empty") << "" << 0 << "";
        QTest::newRow("empty brackets") << "[]" << 0 << "";
    }
    void numericAddresses() {
        QFETCH(QString, host);
        QFETCH(int, family);
        QFETCH(QString, text);
        const auto a = numeric_address(host.toStdString(), 80);
        QCOMPARE(a.has_value(), !text.isEmpty());
        if (a) {
            QCOMPARE(a->family(), family);
            QCOMPARE(a->port(), std::uint16_t{80});
            QCOMPARE(QString::fromStdString(to_string(*a)), text);
        }
    }

    // resolve(): a numeric text is itself; a name that cannot be one gives the
    // resolver's text (refused locally, nothing is asked of DNS).
    void resolveGivesTheResolversText() {
        std::string error;
        const auto v6 = resolve("::1", 5, error);
        QCOMPARE(v6.size(), std::size_t{1});
        QCOMPARE(v6[0].family(), AF_INET6);
        QVERIFY(error.empty());
        const auto none = resolve("no such host", 5, error);
        QVERIFY(none.empty());
        // Compared with the system's own message, since its wording differs between C libraries.
        QCOMPARE(error, std::string(gai_strerror(EAI_NONAME)));
    }

    // A connection over IPv6 loopback, where the machine has it.
    void ipv6ConnectAndAccept() {
        Socket listener;
        // Opening fails where the system lacks IPv6, and binding fails where ::1 is not set up.
        // Either one skips the test.
        try {
            listener = Socket::open(AF_INET6, SOCK_STREAM);
            listener.bind(*numeric_address("::1", 0));
        } catch (const std::system_error&) {
            QSKIP("this machine has no IPv6 loopback address ::1");
        }
        listener.listen();
        const SocketAddress at = listener.local_socket_address();
        QCOMPARE(at.family(), AF_INET6);
        QVERIFY(at.port() > 0);
        Socket client = Socket::open(AF_INET6, SOCK_STREAM);
        QVERIFY(!client.connect(at, 2.0));
        std::error_code ec;
        sockaddr_in peer{};
        Socket server = listener.accept(ec, &peer);
        QVERIFY(!ec);
        // A sockaddr_in is too small for an IPv6 address, so the family is what tells the caller
        // not to read an address from it.
        QCOMPARE(int(peer.sin_family), AF_INET6); // no IPv4 address to give
        QVERIFY(client.send_all("x", 1).ok());
        char c = 0;
        QCOMPARE(server.receive(&c, 1).bytes, std::size_t{1});
        QCOMPARE(c, 'x');
    }
};

SW_TEST_GUILESS_MAIN(TestPlatformSocket)
#include "test_platform_socket.moc"
