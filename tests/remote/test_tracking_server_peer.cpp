// The scriptable test tracking server, driven by a plain client socket.

#include "core/platform_socket.h"
#include "remote/discovery.h"
#include "support/port_wait.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

using namespace spotwarden;
using namespace spotwarden::remote::protocol;
using spotwarden::core::Socket;
using spotwarden::testing::TrackingServerPeer;
using namespace std::chrono_literals;

namespace {

Socket connect_to(std::uint16_t port) {
    Socket s = Socket::tcp();
    if (s.connect(*core::ipv4_address("127.0.0.1", port), 2.0)) {
        qFatal("connect failed");
    }
    s.set_receive_timeout(2.0);
    return s;
}

void send(Socket& s, const QByteArray& bytes) {
    QVERIFY(s.send_all(bytes.constData(), static_cast<std::size_t>(bytes.size())).ok());
}

/// Reads until `lines` line feeds arrived, the stream ended or 2 s passed.
QByteArray read_lines(Socket& s, int lines) {
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.count('\n') < lines && t.elapsed() < 2000) {
        char buf[4096];
        const auto r = s.receive(buf, sizeof buf);
        if (!r.ok() || r.bytes == 0) {
            break;
        }
        got.append(buf, static_cast<qsizetype>(r.bytes));
    }
    return got;
}

/// True while /proc/net/tcp lists a socket of local port `port` in TIME-WAIT.
bool in_time_wait(std::uint16_t port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    constexpr const char* TIME_WAIT = "06";
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[1].endsWith(local) && fields[3] == TIME_WAIT) {
            return true;
        }
    }
    return false;
}

/// A port of 127.0.0.1 held as another program's connection holds it: an
/// outgoing connection from an ephemeral port, closed first by its own side,
/// leaves a TIME-WAIT that keeps the port for a minute, against any listener,
/// address reuse or not.
struct TimeWait {
    std::uint16_t port = 0; ///< the port held
    sockaddr_in server{};   ///< where that connection went (closed since)
};

std::optional<TimeWait> make_time_wait() {
    Socket server = Socket::tcp();
    server.bind("127.0.0.1", 0);
    server.listen(1);
    const sockaddr_in server_address = *core::ipv4_address("127.0.0.1", server.local_port());
    Socket client = Socket::tcp();
    client.bind("127.0.0.1", 0);
    const TimeWait held{client.local_port(), server_address};
    std::error_code ec;
    if (client.connect(server_address, 2.0)) {
        return std::nullopt;
    }
    Socket accepted = server.accept(ec);
    if (ec) {
        return std::nullopt;
    }
    client.close(); // this side closes first
    accepted.set_receive_timeout(2.0);
    char byte = 0;
    const auto end = accepted.receive(&byte, 1);
    if (!end.ok() || end.bytes != 0) {
        return std::nullopt;
    }
    accepted.close();
    server.close();
    QElapsedTimer t;
    t.start();
    while (!in_time_wait(held.port) && t.elapsed() < 5000) {
        std::this_thread::yield();
    }
    return in_time_wait(held.port) ? std::optional(held) : std::nullopt;
}

/// Ends a TIME-WAIT before its time, as Linux lets it end by default: a
/// connection attempt from the address the connection went to is answered
/// with an acknowledgement of the old connection, which the attempt answers
/// with a reset that the TIME-WAIT accepts. Best effort: where it does not
/// work, the TIME-WAIT runs out on its own a minute after it began.
void end_time_wait(const TimeWait& held) {
    try {
        Socket attempt = Socket::tcp();
        attempt.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        attempt.bind(held.server);
        (void)attempt.connect(*core::ipv4_address("127.0.0.1", held.port), 0.2);
    } catch (const std::system_error&) {
    }
}

/// Runs `release` on a thread of its own once a fixed-port wait has begun on
/// the test's thread (its warning was logged), or after 20 s without it.
class ReleaseWhenWaiting {
public:
    explicit ReleaseWhenWaiting(std::function<void()> release) {
        _waiting = false;
        _previous = qInstallMessageHandler(&ReleaseWhenWaiting::handler);
        _thread = std::thread([release = std::move(release)] {
            QElapsedTimer t;
            t.start();
            while (!_waiting && t.elapsed() < 20000) {
                std::this_thread::sleep_for(10ms);
            }
            release();
        });
    }
    ~ReleaseWhenWaiting() {
        _thread.join();
        qInstallMessageHandler(_previous);
    }
    ReleaseWhenWaiting(const ReleaseWhenWaiting&) = delete;
    ReleaseWhenWaiting& operator=(const ReleaseWhenWaiting&) = delete;
    /// True once the wait's warning was logged.
    static bool saw_wait() { return _waiting; }

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg && text.contains(QLatin1String("waiting up to"))) {
            _waiting = true;
        }
        if (_previous != nullptr) {
            _previous(type, context, text);
        }
    }
    static inline std::atomic<bool> _waiting{false};
    static inline QtMessageHandler _previous = nullptr;
    std::thread _thread;
};

} // namespace

class TestTrackingServerPeer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answersALoginAndRecordsLinesInOrder() {
        TrackingServerPeer server;
        server.accept_logins({QStringLiteral("A"), QStringLiteral("B")});
        server.greet_with({TrackingServerPeer::hello_line(QStringLiteral("1.0.3"))});
        Socket client = connect_to(server.port());
        QCOMPARE(read_lines(client, 1), TrackingServerPeer::hello_line(QStringLiteral("1.0.3")));
        // Two lines in one write, the second split across two writes.
        send(client, encode_line(make_hello_message("client", "pw", "Ann")) + "{\"type\":\"list_");
        send(client, "trackers\"}\n");
        QCOMPARE(read_lines(client, 2), QByteArray(R"({"type":"ack","message":"hello"})"
                                                   "\n"
                                                   R"({"type":"tracker_list","trackers":["A","B"]})"
                                                   "\n"));
        QVERIFY(server.wait_for_lines(2));
        QCOMPARE(server.received_types(), (QStringList{"hello", "list_trackers"}));
        QCOMPARE(server.received_lines().at(1), QByteArray("{\"type\":\"list_trackers\"}\n"));
        QVERIFY(server.last_message(QStringLiteral("hello"))->at("operator_name") == "Ann");
        QCOMPARE(server.connection_count(), 1);
        QVERIFY(server.is_connected());
    }

    void sendsScriptedLinesAndPartialLines() {
        TrackingServerPeer server;
        Socket client = connect_to(server.port());
        QVERIFY(server.wait_for_connections(1));
        QVERIFY(server.send_error(QStringLiteral("Bad password"),
                                  QString::fromLatin1(ErrorCode::AUTH_FAILED)));
        QVERIFY(server.send_malformed());
        QVERIFY(server.send_partial("{\"type\":\"ack\""));
        server.close_connection();
        const QByteArray got = read_lines(client, 100);
        QCOMPARE(got, TrackingServerPeer::error_line(QStringLiteral("Bad password"),
                                                     QStringLiteral("auth_failed")) +
                          TrackingServerPeer::malformed_line() + "{\"type\":\"ack\"");
        QVERIFY(!decode_line(TrackingServerPeer::malformed_line()).has_value());
        QVERIFY(!server.send_ack());
    }

    void recordsTheClientsPartialLastLine() {
        TrackingServerPeer server;
        {
            Socket client = connect_to(server.port());
            send(client, "{\"type\":\"list_trackers\"}\n{\"type\":\"sel");
            client.shutdown();
        }
        QVERIFY(server.wait_for_peer_close());
        QCOMPARE(server.received_lines(1),
                 (QList<QByteArray>{"{\"type\":\"list_trackers\"}\n", "{\"type\":\"sel"}));
        QVERIFY(!server.is_connected());
    }

    void resetReachesTheClient() {
        TrackingServerPeer server;
        Socket client = connect_to(server.port());
        QVERIFY(server.wait_for_connections(1));
        server.reset_connection();
        char buf[16];
        const auto r = client.receive(buf, sizeof buf);
        QCOMPARE(r.error, ECONNRESET);
    }

    void stoppedReadingLeavesLinesUnread() {
        TrackingServerPeer server;
        Socket client = connect_to(server.port());
        QVERIFY(server.wait_for_connections(1));
        server.set_reading(false);
        send(client, encode_line(make_list_trackers_message()));
        QTest::qWait(100);
        QCOMPARE(server.received().size(), std::size_t{0});
        server.set_reading(true);
        QVERIFY(server.wait_for_lines(1));
    }

    void advertisesToLoopbackOnly() {
        remote::LanDiscoveryScanner scanner(3.0, 0);
        TrackingServerPeer server;
        server.advertise(std::nullopt, scanner.port(), 0.2);
        std::vector<remote::ServerAdvert> got;
        QElapsedTimer t;
        t.start();
        while (got.empty() && t.elapsed() < 2000) {
            got = scanner.poll(0.01);
        }
        QCOMPARE(got.size(), std::size_t{1});
        QCOMPARE(got.front().host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(got.front().control_port(), int(server.port()));
        server.stop_advertising();
    }

    // Another program's connection from the port left a TIME-WAIT: a peer
    // waits for the port, gives up with a clear error after a short bound,
    // and starts, serving, as soon as the port is free within the usual one.
    void waitsForAPortHeldByATimeWait() {
        const std::optional<TimeWait> held = make_time_wait();
        QVERIFY(held);
        Socket listener = Socket::tcp();
        listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
        QVERIFY_THROWS_EXCEPTION(std::system_error, listener.bind("127.0.0.1", held->port));

        TrackingServerPeer::Options options;
        options.port = held->port;
        options.port_wait = 300ms;
        const QString what = QStringLiteral("TCP 127.0.0.1 port %1").arg(held->port);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(what) +
                                                              " is in use .*waiting up to 0.3 s"));
        try {
            TrackingServerPeer refused(options);
            QFAIL("the peer started on a port held by a TIME-WAIT");
        } catch (const std::system_error& e) {
            QCOMPARE(e.code(), std::make_error_code(std::errc::address_in_use));
            QVERIFY2(QString::fromUtf8(e.what()).startsWith(what + " still in use after 0."),
                     e.what());
        }

        options.port_wait = testing::FIXED_PORT_WAIT;
        std::unique_ptr<TrackingServerPeer> server;
        {
            ReleaseWhenWaiting release([&] { end_time_wait(*held); });
            server = std::make_unique<TrackingServerPeer>(options);
            QVERIFY(ReleaseWhenWaiting::saw_wait());
        }
        QCOMPARE(server->port(), held->port);
        server->greet_with({TrackingServerPeer::hello_line()});
        Socket client = connect_to(held->port);
        QCOMPARE(read_lines(client, 1), TrackingServerPeer::hello_line());
    }

    // A UDP port bound by a socket without address reuse: the wait for the
    // discovery port ends when that socket goes, or fails after its bound.
    void waitsForAUdpPortWhileAnotherSocketHasIt() {
        Socket holder = Socket::udp();
        holder.bind("127.0.0.1", 0);
        const std::uint16_t port = holder.local_port();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("UDP port [0-9]+ is in use"));
        QVERIFY_THROWS_EXCEPTION(std::system_error, testing::wait_for_udp_port(port, 200ms));
        {
            ReleaseWhenWaiting release([&] { holder.close(); });
            testing::wait_for_udp_port(port);
            QVERIFY(ReleaseWhenWaiting::saw_wait());
        }
        testing::wait_for_udp_port(port, 0ms); // free: at once, without a word
    }
};

SW_TEST_GUILESS_MAIN(TestTrackingServerPeer)
#include "test_tracking_server_peer.moc"
