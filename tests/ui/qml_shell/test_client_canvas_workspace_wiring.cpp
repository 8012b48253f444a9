// The canvas bridge wired as the workspace wires it: built on the connection
// bridge's session with the connection bridge as its Qt parent, and nothing
// more. The operator name of the login form decides which locks are the
// operator's own, the connection bridge handles each session signal first,
// and shutting down the canvas bridge before the connection bridge cancels
// the video stream.
#include "client_app/video_receiver.h"
#include "core/platform_socket.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/video_sender.h"
#include "support/wait_until.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <QTest>

#include <chrono>
#include <thread>
#include <unistd.h>

using spotwarden::core::JsonValue;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TrackingServerPeer;
using spotwarden::testing::wait_until;
using spotwarden::ui::ClientCanvasBridge;
using spotwarden::ui::ClientConnectionBridge;

namespace {

int count_type(const TrackingServerPeer& server, const char* type) {
    int n = 0;
    for (const JsonValue& m : server.received_messages()) {
        n += m.value("type", std::string()) == type ? 1 : 0;
    }
    return n;
}

/// Blocks the main thread (no event processing) until `done` holds, so that
/// what the session's reader emits meanwhile stays queued for the bridges.
template <typename F>
bool block_until(F done) {
    for (int i = 0; i < 300 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

ClientConnectionBridge::Settings settings_for(const TrackingServerPeer& server) {
    ClientConnectionBridge::Settings settings;
    settings.control_port = server.port();
    settings.discovery_port = 0;
    settings.reconnect_delay_ms = 100;
    return settings;
}

/// The canvas bridge wired to the connection bridge as the workspace does:
/// on its session, with it as the Qt parent, and nothing more.
ClientCanvasBridge* make_canvas(ClientConnectionBridge& connection) {
    return new ClientCanvasBridge(connection.session(), &connection);
}

/// Logs in as `operator_name` and waits for the canvas's video subscription.
bool log_in_as(ClientConnectionBridge& connection, const TrackingServerPeer& server,
               const QString& operator_name) {
    connection.setHost(QStringLiteral("127.0.0.1"));
    connection.setOperatorName(operator_name);
    connection.connectToSystem();
    return wait_until([&] { return count_type(server, "video_subscribe") == 1; });
}

} // namespace

class TestClientCanvasWorkspaceWiring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void canvasFollowsConnectionBridge() {
        TrackingServerPeer server;
        server.accept_logins();
        ClientConnectionBridge::Settings settings;
        settings.control_port = server.port();
        settings.discovery_port = 0;
        ClientConnectionBridge connection(settings);
        ClientCanvasBridge* canvas = make_canvas(connection);
        SignalRecorder recorder;
        recorder.watch(&connection, QStringLiteral("connection"),
                       {QStringLiteral("authenticatedChanged")});
        recorder.watch(canvas, QStringLiteral("canvas"), {QStringLiteral("statusChanged")});

        connection.setHost(QStringLiteral("127.0.0.1"));
        connection.setOperatorName(QStringLiteral(" Ann "));
        connection.connectToSystem();
        QVERIFY(wait_until([&] { return count_type(server, "video_subscribe") == 1; }));
        QCOMPARE(recorder.names(),
                 QStringList({"connection.authenticatedChanged", "canvas.statusChanged"}));
        QCOMPARE(canvas->statusText(),
                 QStringLiteral("Connected. Waiting for remote canvas stream..."));

        server.send_server_state(JsonValue::parse(
            R"({"type": "server_state", "trackers": ["A", "B"],
                "tracker_locks": {"A": "Ann", "B": "Bob"}})"));
        QVERIFY(wait_until([&] { return canvas->trackerOptions().size() == 2; }));
        // The name in the login form, read from the parent, tells Ann's lock.
        QCOMPARE(canvas->trackerOptions(), QStringList({"A", "B - locked by Bob"}));
        canvas->selectTrackerIndex(0);
        QVERIFY(canvas->trackersInteractive());
        QCOMPARE(canvas->trackers().value(0).toMap().value("locked_by_me").toBool(), true);

        // Quit: canvas first (the stream is cancelled while connected), then
        // the connection.
        canvas->shutdown();
        connection.shutdown();
        QVERIFY(wait_until([&] { return server.peer_closed(); }));
        const auto last = server.last_message(QStringLiteral("video_subscribe"));
        QVERIFY(last);
        QCOMPARE(last->at("enabled").get<bool>(), false);
        QCOMPARE(count_type(server, "video_subscribe"), 2);
        QCOMPARE(canvas->statusText(), QStringLiteral("Disconnected."));
        QVERIFY(canvas->trackerOptions().isEmpty());
    }

    // Connection A ends on the server's side and its end is still queued when
    // the operator connects anew (B). A's end reaches both bridges once, as
    // B's attempt begins: A's trackers and relay are gone, no
    // "video_subscribe" for A's port goes out over B, nothing of A arrives
    // later, and B gets a relay of its own once logged in.
    void lateEndOfAnEarlierConnection() {
        TrackingServerPeer server;
        server.accept_logins();
        ClientConnectionBridge connection(settings_for(server));
        ClientCanvasBridge* canvas = make_canvas(connection);
        QVERIFY(log_in_as(connection, server, QStringLiteral("Bob")));
        server.send_server_state(
            JsonValue::parse(R"({"type": "server_state", "trackers": ["A", "B"]})"));
        QVERIFY(wait_until([&] { return canvas->trackerOptions().size() == 2; }));

        server.clear_replies(); // B's log-in waits for the test
        server.close_connection();
        QVERIFY(block_until([&] { return !connection.session()->is_connected(); }));
        SignalRecorder recorder;
        recorder.watch(canvas, QStringLiteral("canvas"), {QStringLiteral("statusChanged")});
        QStringList canvas_statuses;
        connect(canvas, &ClientCanvasBridge::statusChanged, this,
                [&] { canvas_statuses << canvas->statusText(); });
        connection.connectToSystem();
        QVERIFY(connection.connected());
        QVERIFY(server.wait_for_connections(2));
        QTest::qWait(300); // what A's reader queued would arrive meanwhile
        QCOMPARE(connection.statusText(), QStringLiteral("Connected. Authenticating..."));
        QVERIFY(!connection.reconnecting());
        QCOMPARE(canvas_statuses, QStringList{QStringLiteral("Disconnected.")});
        QVERIFY(canvas->trackerOptions().isEmpty());
        QVERIFY(!canvas->hasFrame());
        connection.session()->select_tracker(QStringLiteral("marker")); // all before it is in
        QVERIFY(wait_until([&] { return server.received_types(2).size() == 3; }));
        QCOMPARE(server.received_types(2),
                 (QStringList{QStringLiteral("hello"), QStringLiteral("list_trackers"),
                              QStringLiteral("select_tracker")}));

        // B's log-in: a relay of its own.
        QVERIFY(server.send_ack());
        QVERIFY(wait_until([&] { return server.received_types(2).contains("video_subscribe"); }));
        const auto subscribe = server.last_message(QStringLiteral("video_subscribe"));
        QCOMPARE(subscribe->at("enabled").get<bool>(), true);
        canvas->shutdown();
        connection.shutdown();
    }

    // Connection A ends on the server's side and, with its end still queued,
    // the operator disconnects or a new connect fails: the connection bridge
    // sets A's end aside, and the canvas still lets go of A's trackers and
    // relay when that end arrives.
    void endSetAsideStillClearsTheCanvas_data() {
        QTest::addColumn<bool>("new_connect");
        QTest::newRow("operator disconnects") << false;
        QTest::newRow("new connect fails") << true;
    }
    void endSetAsideStillClearsTheCanvas() {
        QFETCH(bool, new_connect);
        auto server = std::make_unique<TrackingServerPeer>();
        server->accept_logins();
        ClientConnectionBridge connection(settings_for(*server));
        ClientCanvasBridge* canvas = make_canvas(connection);
        QVERIFY(log_in_as(connection, *server, QStringLiteral("Bob")));
        server->send_server_state(
            JsonValue::parse(R"({"type": "server_state", "trackers": ["A", "B"]})"));
        QVERIFY(wait_until([&] { return canvas->trackerOptions().size() == 2; }));

        if (new_connect) {
            server.reset(); // ends A; nothing listens any more
        } else {
            server->close_connection();
        }
        QVERIFY(block_until([&] { return !connection.session()->is_connected(); }));
        if (new_connect) {
            connection.connectToSystem();
            QVERIFY(connection.statusText().startsWith(QStringLiteral("Connect failed: ")));
        } else {
            connection.disconnectFromSystem();
            QCOMPARE(connection.statusText(), QStringLiteral("Disconnected."));
        }
        QTest::qWait(300); // A's end arrives meanwhile
        QVERIFY(!connection.reconnecting());
        QVERIFY(canvas->trackerOptions().isEmpty());
        QVERIFY(!canvas->hasFrame());
        QCOMPARE(canvas->statusText(), QStringLiteral("Disconnected."));
        QVERIFY(canvas->findChildren<spotwarden::client_app::UdpVideoReceiver*>().isEmpty());
        connection.shutdown();
    }

    // An IPv6 host: the log-in runs over ::1, and the canvas's video receiver
    // takes the connection's family, so the picture the server sends to the
    // subscribed address over IPv6 arrives.
    void ipv6HostCarriesThePicture() {
        int out = -1;
        try {
            spotwarden::core::Socket probe = spotwarden::core::Socket::open(AF_INET6, SOCK_DGRAM);
            probe.bind(*spotwarden::core::numeric_address("::1", 0));
            out = probe.release();
        } catch (const std::system_error&) {
            QSKIP("this machine has no IPv6 loopback address ::1");
        }
        TrackingServerPeer::Options options;
        options.address = QStringLiteral("::1");
        TrackingServerPeer server(options);
        server.accept_logins();
        ClientConnectionBridge connection(settings_for(server));
        ClientCanvasBridge* canvas = make_canvas(connection);
        connection.setHost(QStringLiteral("::1"));
        connection.setOperatorName(QStringLiteral("Bob"));
        connection.connectToSystem();
        QVERIFY2(connection.connected(), qPrintable(connection.errorText()));
        QVERIFY(wait_until([&] { return count_type(server, "video_subscribe") == 1; }));
        const int port =
            server.last_message(QStringLiteral("video_subscribe"))->at("udp_port").get<int>();
        QVERIFY(port > 0);
        const QByteArray jpeg = spotwarden::testing::make_test_jpeg(32, 24, 3);
        const auto to = *spotwarden::core::numeric_address("::1", static_cast<std::uint16_t>(port));
        for (const QByteArray& d : spotwarden::testing::VideoSender::cut(1, jpeg, 1000)) {
            QVERIFY(::sendto(out, d.constData(), static_cast<std::size_t>(d.size()), 0, to.data(),
                             to.length) == d.size());
        }
        ::close(out);
        QVERIFY(wait_until([&] { return canvas->hasFrame(); }));
        QCOMPARE(canvas->statusText(), QStringLiteral("Connected."));
        canvas->shutdown();
        connection.shutdown();
    }
};

SW_TEST_GUILESS_MAIN(TestClientCanvasWorkspaceWiring)
#include "test_client_canvas_workspace_wiring.moc"
