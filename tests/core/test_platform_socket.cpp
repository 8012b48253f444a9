// The POSIX socket wrapper: the behaviours threads rely on.

#include "core/platform_socket.h"

#include <QElapsedTimer>
#include <QTest>

#include <csignal>
#include <future>
#include <thread>

using namespace spotwarden::core;

namespace {

/// A connected pair of TCP sockets over loopback.
std::pair<Socket, Socket> connected_pair(Socket& listener) {
    listener = Socket::tcp();
    listener.bind("127.0.0.1", 0);
    listener.listen();
    Socket client = Socket::tcp();
    const auto to = ipv4_address("127.0.0.1", listener.local_port());
    if (client.connect(*to, 2.0)) {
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

class TestPlatformSocket : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void shutdownWakesABlockedReader() {
        Socket listener;
        auto [client, server] = connected_pair(listener);
        auto reader = std::async(std::launch::async, [&c = client] {
            char buf[16];
            return c.receive(buf, sizeof buf); // blocks: nothing is sent
        });
        QVERIFY(reader.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout);
        QVERIFY(!client.shutdown());
        QVERIFY(reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
        const IoResult r = reader.get();
        QVERIFY(r.ok());
        QCOMPARE(r.bytes, std::size_t{0}); // end of stream
    }

    void writingToAResetPeerFailsWithoutSignal() {
        Socket listener;
        auto [client, server] = connected_pair(listener);
        server.set_linger(true, 0);
        server.close(); // reset
        // SIGPIPE would end this process; the write must fail quietly instead.
        IoResult r;
        const QByteArray data(4096, 'x');
        for (int i = 0; i < 100 && r.ok(); ++i) {
            r = client.send_all(data.constData(), static_cast<std::size_t>(data.size()));
        }
        QVERIFY(!r.ok());
        QVERIFY(r.error == EPIPE || r.error == ECONNRESET);
    }

    void connectToAClosedPortIsRefused() {
        Socket probe = Socket::tcp();
        probe.bind("127.0.0.1", 0);
        const std::uint16_t port = probe.local_port();
        probe.close(); // nobody listens there now
        Socket s = Socket::tcp();
        const std::error_code ec = s.connect(*ipv4_address("127.0.0.1", port), 2.0);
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
        QCOMPARE(s.wait_readable(0.01), 0);
    }

    void closeIsIdempotentAndMovesTransferOwnership() {
        Socket a = Socket::udp();
        const int fd = a.fd();
        Socket b = std::move(a);
        QVERIFY(!a.is_open());
        QCOMPARE(b.fd(), fd);
        QVERIFY(!b.close());
        QVERIFY(!b.close());
        QVERIFY(!b.is_open());
        char buf[4];
        QCOMPARE(b.receive(buf, sizeof buf).error, EBADF);
    }

    void addresses() {
        QVERIFY(ipv4_address("127.0.0.1", 80).has_value());
        QVERIFY(!ipv4_address("localhost", 80).has_value());
        QVERIFY(!ipv4_address("1.2.3", 80).has_value());
        QCOMPARE(to_string(*ipv4_address("10.0.0.7", 43992)), std::string("10.0.0.7:43992"));
        Socket s = Socket::udp();
        QVERIFY_THROWS_EXCEPTION(std::system_error, s.bind("not an address", 0));
    }
};

QTEST_GUILESS_MAIN(TestPlatformSocket)
#include "test_platform_socket.moc"
