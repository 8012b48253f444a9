// RemoteClientSession against a scripted peer on 127.0.0.1 (ephemeral ports).
// The peer is driven synchronously from the test: the kernel completes the
// session's connect from the listen backlog, the test accepts afterwards.

#include "client_app/session.h"
#include "remote/log_capture.h"
#include "remote/protocol.h"
#include "support/signal_recorder.h"
#include "support/wait_until.h"

#include <QElapsedTimer>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using spotwarden::client_app::RemoteClientSession;
using spotwarden::testing::LogCapture;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::wait_until;
namespace protocol = spotwarden::remote::protocol;

namespace {

/// A listening TCP socket on 127.0.0.1 and the connections accepted from it.
class Peer {
public:
    explicit Peer(int rcvbuf = 0) {
        _listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) {
            ::setsockopt(_listen, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(_listen, 16);
        socklen_t len = sizeof addr;
        ::getsockname(_listen, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Peer() {
        close_client();
        ::close(_listen);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Accepts the next connection (closing the previous one).
    bool accept(int timeout_ms = 2000) {
        close_client();
        pollfd p{_listen, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) {
            return false;
        }
        _client = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return _client >= 0;
    }
    /// Reads until `lines` line feeds have arrived (or the time is up).
    QByteArray read_lines(int lines, int timeout_ms = 2000) {
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (out.count('\n') < lines && t.elapsed() < timeout_ms) {
            pollfd p{_client, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) {
                char buf[4096];
                const ssize_t n = ::recv(_client, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                out.append(buf, n);
            }
        }
        return out;
    }
    /// Bytes waiting to be read right now, without taking them.
    qsizetype pending() const {
        char buf[65536];
        const ssize_t n = ::recv(_client, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 ? 0 : n;
    }
    bool send(const QByteArray& data) {
        return ::send(_client, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
    }
    bool send_json(const char* json) { return send(QByteArray(json) + '\n'); }
    /// Closes the accepted connection; `reset` sends a reset instead of a
    /// normal end of stream.
    void close_client(bool reset = false) {
        if (_client < 0) {
            return;
        }
        if (reset) {
            linger l{1, 0};
            ::setsockopt(_client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(_client);
        _client = -1;
    }

    int port = 0;

private:
    int _listen = -1;
    int _client = -1;
};

const QByteArray HELLO_LINE = "{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,"
                              "\"app_version\":\"1.0.0\"}\n";
const QByteArray LIST_LINE = "{\"type\":\"list_trackers\"}\n";

/// A session with all its signals recorded in order (from every thread).
struct Rig {
    Peer peer;
    RemoteClientSession session;
    SignalRecorder rec;
    explicit Rig(int peer_rcvbuf = 0) : peer(peer_rcvbuf) {
        rec.watch(&session, QStringLiteral("s"));
    }
    bool connect_and_accept(const QString& password = {}, const QString& op = {}) {
        return session.connect_to_server(QStringLiteral("127.0.0.1"), peer.port, 2.0, password,
                                         op) &&
               peer.accept();
    }
    bool log_in() {
        return connect_and_accept() && peer.read_lines(2) == HELLO_LINE + LIST_LINE &&
               peer.send_json(R"({"type":"ack","message":"hello"})") &&
               wait_until([&] { return session.is_authenticated(); });
    }
    QStringList names() const { return rec.names(); }
};

int closed_port() {
    Peer p;
    return p.port; // nothing listens there once `p` is gone
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connect_failures() {
        RemoteClientSession session;
        SignalRecorder rec;
        rec.watch(&session, QStringLiteral("s"));
        QVERIFY(!session.connect_to_server(QStringLiteral("   "), 1));
        QCOMPARE(rec.names(), QStringList{"s.error"});
        QCOMPARE(rec.records()[0].args, (QVariantList{"Server host is required.", QString()}));

        rec.clear();
        QVERIFY(!session.connect_to_server(QStringLiteral("127.0.0.1"), closed_port(), 1.0));
        QCOMPARE(rec.names(), QStringList{"s.error"});
        const QString text = rec.records()[0].args.at(0).toString();
        QVERIFY2(text.startsWith(QStringLiteral("Connect failed: ")) && text.size() > 16,
                 qPrintable(text));
        QCOMPARE(rec.records()[0].args.at(1).toString(), QString());
        QVERIFY(!session.is_connected());
        session.disconnect(); // never connected: nothing
        QCOMPARE(rec.count(), 1);
    }

    void log_in_lines_and_order() {
        Rig rig;
        qsizetype written_before_signal = -1;
        connect(
            &rig.session, &RemoteClientSession::connected_changed, this,
            [&](bool up) {
                if (up && rig.peer.accept()) {
                    written_before_signal = rig.peer.pending();
                }
            },
            Qt::DirectConnection);
        QVERIFY(rig.session.connect_to_server(QStringLiteral("localhost"), rig.peer.port, 2.0,
                                              QStringLiteral("pw \u00eb"),
                                              QStringLiteral("  Anna ")));
        QCOMPARE(written_before_signal, qsizetype(0));
        QCOMPARE(rig.names(), QStringList{"s.connected_changed"});
        QVERIFY(rig.session.is_connected());
        QVERIFY(!rig.session.is_authenticated());
        QCOMPARE(rig.peer.read_lines(2),
                 QByteArray("{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,"
                            "\"app_version\":\"1.0.0\",\"password\":\"pw \\u00eb\","
                            "\"operator_name\":\"Anna\"}\n") +
                     LIST_LINE);

        // Connected already: true, nothing emitted or written, even for
        // another host.
        QVERIFY(rig.session.connect_to_server(QStringLiteral("127.0.0.2"), 1));
        QCOMPARE(rig.rec.count(), 1);
        QTest::qWait(20);
        QCOMPARE(rig.peer.pending(), qsizetype(0));
    }

    void commands_are_written_only_while_connected() {
        Rig rig;
        rig.session.select_tracker(QStringLiteral("A"));
        rig.session.send_tracker_rise(1);
        QCOMPARE(rig.rec.count(), 0);
        QVERIFY(rig.connect_and_accept());
        QCOMPARE(rig.peer.read_lines(2), HELLO_LINE + LIST_LINE);
        // Not logged in yet: written all the same.
        rig.session.select_tracker(QStringLiteral(" A "));
        rig.session.send_tracker_move(0.25, 2);
        rig.session.send_tracker_rise(-3);
        rig.session.set_video_subscribe(5000, true, QStringLiteral("  "));
        rig.session.set_video_subscribe(-5, false);
        QCOMPARE(rig.peer.read_lines(5),
                 QByteArray("{\"type\":\"select_tracker\",\"tracker\":\"A\"}\n"
                            "{\"type\":\"tracker_move\",\"nx\":0.25,\"ny\":2.0}\n"
                            "{\"type\":\"tracker_rise\",\"delta\":-3}\n"
                            "{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":5000}\n"
                            "{\"type\":\"video_subscribe\",\"enabled\":false,\"udp_port\":0}\n"));
        rig.session.disconnect();
        rig.session.select_tracker(QStringLiteral("B"));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.connected_changed"}));
        QTest::qWait(20);
        QCOMPARE(rig.peer.read_lines(1, 100), QByteArray());
    }

    void ack_authenticates_once_per_connection() {
        Rig rig;
        QVERIFY(rig.connect_and_accept());
        QVERIFY(rig.peer.send_json(R"({"type":"ack","message":"tracker_list"})"));
        QVERIFY(rig.peer.send_json(R"({"type":"ack","message":" HELLO "})"));
        QVERIFY(rig.peer.send_json(R"({"type":"ack","message":"hello"})"));
        QVERIFY(rig.peer.send_json(R"({"type":"error"})")); // marks the end
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.connected_changed", "s.authenticated_changed", "s.error"}));
        QVERIFY(rig.session.is_authenticated());

        // A requested disconnect: both false signals before it returns, no error.
        rig.rec.clear();
        rig.session.disconnect();
        QCOMPARE(rig.names(), (QStringList{"s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args, QVariantList{false});
        QVERIFY(!rig.session.is_connected());
        rig.session.disconnect();
        QTest::qWait(30);
        QCOMPARE(rig.rec.count(), 2);

        // After a reconnect the ack counts again.
        rig.rec.clear();
        QVERIFY(rig.connect_and_accept());
        QVERIFY(rig.peer.send_json(R"({"type":"ack","message":"hello"})"));
        QVERIFY(wait_until([&] { return rig.session.is_authenticated(); }));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.authenticated_changed"}));
    }

    // One server line each; what the session emits for it.
    void server_messages_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QVariantList>("args");
        QTest::newRow("tracker_list")
            << QByteArray(R"({"type":"tracker_list","trackers":[" A ","",null,"B",0]})")
            << "s.trackers_received" << QVariantList{QStringList{"A", "B"}};
        QTest::newRow("tracker_list, trackers a text")
            << QByteArray(R"({"type":"tracker_list","trackers":"A"})") << "s.trackers_received"
            << QVariantList{QStringList{}};
        QTest::newRow("tracker_list, no trackers")
            << QByteArray(R"({"type":"Tracker_List"})") << "s.trackers_received"
            << QVariantList{QStringList{}};
        QTest::newRow("error without keys") << QByteArray(R"({"type":"error"})") << "s.error"
                                            << QVariantList{"Remote host error", QString()};
        QTest::newRow("error with message and code")
            << QByteArray(R"({"type":"error","message":"Wrong password","code":"auth_failed"})")
            << "s.error" << QVariantList{"Wrong password", "auth_failed"};
        QTest::newRow("error, message null") << QByteArray(R"({"type":"error","message":null})")
                                             << "s.error" << QVariantList{QString(), QString()};
        QVariantMap state{{"type", " Server_State "},
                          {"trackers", QVariantList{"A"}},
                          {"tracker_positions", QVariantMap{{"A", QVariantList{0.5, 1.0}}}},
                          {"zones", QVariantList{}},
                          {"remote_enabled", true}};
        QTest::newRow("server_state, handed on whole")
            << QByteArray(
                   R"({"type":" Server_State ","trackers":["A"],)"
                   R"("tracker_positions":{"A":[0.5,1.0]},"zones":[],"remote_enabled":true})")
            << "s.server_state_received" << QVariantList{state};
    }
    void server_messages() {
        QFETCH(QByteArray, line);
        QFETCH(QString, signal);
        QFETCH(QVariantList, args);
        Rig rig;
        QVERIFY(rig.connect_and_accept());
        // Lines that are skipped, then the line under test, with CR LF.
        QVERIFY(rig.peer.send("[1,2]\nnot json\n\n{\"type\":\"no_such_type\"}\n" + line + "\r\n"));
        QVERIFY(wait_until([&] { return rig.rec.count() == 2; }));
        QTest::qWait(20);
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", signal}));
        QCOMPARE(rig.rec.records()[1].args, args);
        QVERIFY(rig.session.is_connected());
    }

    void server_hello_versions() {
        LogCapture log;
        Rig rig;
        QVERIFY(rig.log_in());
        // A bad protocol_version: logged, nothing else; reading goes on.
        QVERIFY(
            rig.peer.send_json(R"({"type":"hello","protocol_version":"two","app_version":"9.9"})"));
        // Same major.minor, another patch: passes.
        QVERIFY(
            rig.peer.send_json(R"({"type":"hello","protocol_version":2,"app_version":"1.0.7"})"));
        QVERIFY(rig.peer.send_json(R"({"type":"tracker_list","trackers":["A"]})"));
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(log.matching(QStringLiteral("_handle_message raised:")).size(), 1);
        QVERIFY(log.matching(QStringLiteral("_handle_message raised:"))[0].startsWith("ERROR"));
        QCOMPARE(rig.session.server_protocol_version(), 2);
        QCOMPARE(rig.session.server_app_version(), QStringLiteral("1.0.7"));

        // Another minor version: error with the code, then the teardown.
        rig.rec.clear();
        QVERIFY(
            rig.peer.send_json(R"({"type":"hello","protocol_version":3,"app_version":"1.1.0"})"));
        QVERIFY(wait_until([&] { return rig.rec.count() == 3; }));
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args,
                 (QVariantList{protocol::version_mismatch_message("1.0.0", "1.1.0"),
                               "version_mismatch"}));
        QVERIFY(!rig.session.is_connected());
        QCOMPARE(rig.session.server_protocol_version(), 3);
        QCOMPARE(rig.peer.read_lines(1, 500), QByteArray()); // closed, nothing answered
    }

    void end_of_stream_is_no_error() {
        Rig rig;
        QVERIFY(rig.log_in());
        // The last line has no line feed; it is still handled.
        QVERIFY(rig.peer.send(R"({"type":"tracker_list","trackers":["Z"]})"));
        rig.peer.close_client();
        QVERIFY(wait_until([&] { return !rig.session.is_connected() && rig.rec.count() == 5; }));
        QCOMPARE(rig.names(), (QStringList{"s.connected_changed", "s.authenticated_changed",
                                           "s.trackers_received", "s.authenticated_changed",
                                           "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[2].args, QVariantList{QStringList{"Z"}});
    }

    void read_failures() {
        {
            // A reset connection.
            Rig rig;
            QVERIFY(rig.log_in());
            rig.peer.close_client(true);
            QVERIFY(wait_until([&] { return rig.rec.count() == 5; }));
            QCOMPARE(rig.names(),
                     (QStringList{"s.connected_changed", "s.authenticated_changed", "s.error",
                                  "s.authenticated_changed", "s.connected_changed"}));
            const auto err = rig.rec.records()[2].args;
            QVERIFY2(err.at(0).toString().startsWith("Read failed: ") &&
                         err.at(0).toString().size() > 13,
                     qPrintable(err.at(0).toString()));
            QCOMPARE(err.at(1).toString(), QString());
        }
        {
            // A line that never ends: bounded, then a read failure.
            Rig rig;
            QVERIFY(rig.connect_and_accept());
            const QByteArray block(1024 * 1024, 'x');
            std::thread feeder([&] {
                for (std::size_t i = 0; i <= RemoteClientSession::MAX_LINE_BYTES / block.size();
                     ++i) {
                    if (!rig.peer.send(block)) {
                        break;
                    }
                }
            });
            QVERIFY(wait_until([&] { return rig.rec.count() == 3; }, 10000));
            feeder.join();
            QCOMPARE(rig.names(),
                     (QStringList{"s.connected_changed", "s.error", "s.connected_changed"}));
            QCOMPARE(rig.rec.records()[1].args.at(0).toString(),
                     QStringLiteral("Read failed: line longer than 16777216 bytes"));
            QVERIFY(!rig.session.is_connected());
        }
    }

    // The peer stops reading: sends are bounded in time and then fail as a
    // failed send, with the teardown signals before the call returns.
    void server_that_stops_reading() {
        Rig rig;
        QVERIFY(rig.log_in());
        rig.rec.clear();
        const QString big(512 * 1024, QLatin1Char('n'));
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 200 && rig.rec.count() == 0; ++i) {
            QElapsedTimer call;
            call.start();
            rig.session.select_tracker(big);
            QVERIFY2(call.elapsed() < 3500, "a send blocked too long");
        }
        QCOMPARE(rig.names(),
                 (QStringList{"s.error", "s.authenticated_changed", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[0].args, (QVariantList{"Send failed: timed out", QString()}));
        QVERIFY(!rig.session.is_connected());
    }

    // The log-in itself cannot be written: the connection does not stand at
    // the end of the call, so the call reports false.
    void connect_reports_false_when_log_in_cannot_be_sent() {
        Rig rig(4096); // the peer takes little before its window closes
        const QString huge_password(8 * 1024 * 1024, QLatin1Char('p'));
        QElapsedTimer t;
        t.start();
        QVERIFY(!rig.session.connect_to_server(QStringLiteral("127.0.0.1"), rig.peer.port, 2.0,
                                               huge_password));
        QVERIFY2(t.elapsed() < 6000, "the log-in froze the caller"); // 2 s and the encoding
        QCOMPARE(rig.names(),
                 (QStringList{"s.connected_changed", "s.error", "s.connected_changed"}));
        QCOMPARE(rig.rec.records()[1].args.at(0).toString(),
                 QStringLiteral("Send failed: timed out"));
        QVERIFY(!rig.session.is_connected());
    }

    // A reader busy in a directly connected slot outlives the 0.4 s wait: the
    // disconnect returns, a new connection is made and left alone by the old
    // reader, and the session can be destroyed while that reader still runs.
    void reader_outliving_the_wait() {
        auto peer = std::make_unique<Peer>();
        auto* session = new RemoteClientSession;
        SignalRecorder rec;
        rec.watch(session, QStringLiteral("s"));
        std::atomic<int> busy{0};
        std::atomic<bool> finished{false};
        connect(
            session, &RemoteClientSession::trackers_received, session,
            [&](const QStringList& names) {
                if (names == QStringList{"slow"}) {
                    busy = 1;
                    std::this_thread::sleep_for(std::chrono::milliseconds(700));
                    finished = true;
                }
            },
            Qt::DirectConnection);
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), peer->port));
        QVERIFY(peer->accept());
        QVERIFY(peer->send_json(R"({"type":"tracker_list","trackers":["slow"]})"));
        QVERIFY(wait_until([&] { return busy.load() == 1; }));
        QElapsedTimer t;
        t.start();
        session->disconnect();
        QVERIFY(t.elapsed() < 650);
        QVERIFY(!finished.load());
        QCOMPARE(rec.names().mid(rec.count() - 1), QStringList{"s.connected_changed"});

        // A new connection while the old reader is still busy.
        QVERIFY(session->connect_to_server(QStringLiteral("127.0.0.1"), peer->port));
        QVERIFY(peer->accept());
        QVERIFY(wait_until([&] { return finished.load(); }));
        QTest::qWait(50);
        QVERIFY(session->is_connected()); // the old reader tore nothing down
        QVERIFY(peer->send_json(R"({"type":"ack","message":"hello"})"));
        QVERIFY(wait_until([&] { return session->is_authenticated(); }));

        // Destroyed while a (new) reader is busy in the slot.
        busy = 0;
        finished = false;
        QVERIFY(peer->send_json(R"({"type":"tracker_list","trackers":["slow"]})"));
        QVERIFY(wait_until([&] { return busy.load() == 1; }));
        delete session;
        QVERIFY(wait_until([&] { return finished.load(); }));
        QTest::qWait(50);
    }

    void repeated_connect_disconnect_cycles() {
        Rig rig;
        for (int i = 0; i < 25; ++i) {
            QVERIFY(rig.connect_and_accept());
            // Read what was sent: closing with unread data would reset the
            // connection, which the session rightly reports as a read failure.
            QCOMPARE(rig.peer.read_lines(2), HELLO_LINE + LIST_LINE);
            if (i % 2 == 0) {
                QVERIFY(rig.peer.send_json(R"({"type":"ack","message":"hello"})"));
                QVERIFY(wait_until([&] { return rig.session.is_authenticated(); }));
            }
            if (i % 3 == 0) {
                rig.peer.close_client(); // the server ends it
                QVERIFY(wait_until([&] { return !rig.session.is_connected(); }));
            } else {
                rig.session.disconnect();
            }
        }
        QVERIFY(wait_until(
            [&] { return rig.names().count(QStringLiteral("s.connected_changed")) == 50; }));
        QCOMPARE(rig.names().count(QStringLiteral("s.authenticated_changed")), 26);
        QCOMPARE(rig.names().count(QStringLiteral("s.error")), 0);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
