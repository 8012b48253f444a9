// The scriptable test tracking server, driven by a plain client socket.

#include "core/platform_socket.h"
#include "remote/discovery.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"

#include <QElapsedTimer>
#include <QTest>

using namespace spotwarden;
using namespace spotwarden::remote::protocol;
using spotwarden::core::Socket;
using spotwarden::testing::TrackingServerPeer;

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
};

SW_TEST_GUILESS_MAIN(TestTrackingServerPeer)
#include "test_tracking_server_peer.moc"
