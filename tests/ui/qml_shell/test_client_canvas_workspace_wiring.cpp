// The canvas bridge wired as the workspace wires it: built on the connection
// bridge's session with the connection bridge as its Qt parent. The operator
// name of the login form decides which locks are the operator's own, the
// connection bridge handles each session signal first, and shutting down
// the canvas bridge before the connection bridge cancels the video stream.
#include "support/signal_recorder.h"
#include "support/test_tracking_server.h"
#include "support/wait_until.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <QTest>

using spotwarden::core::JsonValue;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TestTrackingServer;
using spotwarden::testing::wait_until;
using spotwarden::ui::ClientCanvasBridge;
using spotwarden::ui::ClientConnectionBridge;

namespace {

int count_type(const TestTrackingServer& server, const char* type) {
    int n = 0;
    for (const JsonValue& m : server.received_messages()) {
        n += m.value("type", std::string()) == type ? 1 : 0;
    }
    return n;
}

} // namespace

class TestClientCanvasWorkspaceWiring : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void canvasFollowsConnectionBridge() {
        TestTrackingServer server;
        server.accept_logins();
        ClientConnectionBridge::Settings settings;
        settings.control_port = server.port();
        settings.discovery_port = 0;
        ClientConnectionBridge connection(settings);
        auto* canvas = new ClientCanvasBridge(connection.session(), &connection);
        canvas->set_operator_name_source([&connection] { return connection.operatorName(); });
        SignalRecorder recorder;
        recorder.watch(&connection, QStringLiteral("connection"),
                       {QStringLiteral("authenticatedChanged")});
        recorder.watch(canvas, QStringLiteral("canvas"), {QStringLiteral("statusChanged")});

        connection.setHost(QStringLiteral("127.0.0.1"));
        connection.setOperatorName(QStringLiteral(" Bob "));
        connection.connectToSystem();
        QVERIFY(wait_until([&] { return count_type(server, "video_subscribe") == 1; }));
        QCOMPARE(recorder.names(),
                 QStringList({"connection.authenticatedChanged", "canvas.statusChanged"}));
        QCOMPARE(canvas->statusText(),
                 QStringLiteral("Connected. Waiting for remote canvas stream..."));

        server.send_server_state(JsonValue::parse(
            R"({"type": "server_state", "trackers": ["A", "B"],
                "tracker_locks": {"A": "Bob", "B": "Ann"}})"));
        QVERIFY(wait_until([&] { return canvas->trackerOptions().size() == 2; }));
        QCOMPARE(canvas->trackerOptions(), QStringList({"A", "B - locked by Ann"}));
        canvas->selectTrackerIndex(0);
        QVERIFY(canvas->trackersInteractive());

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
};

QTEST_GUILESS_MAIN(TestClientCanvasWorkspaceWiring)
#include "test_client_canvas_workspace_wiring.moc"
