// spotwarden-test-server's logic: log-in rules, locks between two operators,
// refusals, and the picture reaching a subscribed port. Raw lines over TCP on
// 127.0.0.1 (an ephemeral port, no adverts).

#include "client_app/video_receiver.h"
#include "remote/protocol.h"
#include "support/demo_tracking_server.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/wait_until.h"

#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace spotwarden;
using spotwarden::core::JsonValue;
using spotwarden::testing::DemoTrackingServer;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::wait_until;
namespace protocol = spotwarden::remote::protocol;

namespace {

/// One control connection that writes lines and collects decoded replies.
class LineClient {
public:
    // Blocks for up to three seconds and does not report a failure itself; a test that wants to
    // know asks connected(), otherwise the first next() comes back empty.
    explicit LineClient(quint16 port) {
        _socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        _socket.waitForConnected(3000);
    }
    bool connected() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    void send(const JsonValue& message) {
        _socket.write(protocol::encode_line(message));
        _socket.flush();
    }
    void hello(const QString& password, const QString& name) {
        send(protocol::make_hello_message("operator", password, name));
    }
    /// Waits for the next message of `type` (consuming everything before it).
    std::optional<JsonValue> next(const QString& type, int timeout_ms = 3000) {
        // Messages of other types are dropped as they are read, so the order of calls matters:
        // asking for server_state first would throw away an ack that came before it. Stays empty
        // if the time runs out.
        std::optional<JsonValue> found;
        wait_until(
            [&] {
                // A line that has only partly arrived stays in the socket's buffer until a later
                // poll finds its end.
                while (_socket.canReadLine()) {
                    auto m = protocol::decode_line(_socket.readLine());
                    if (m && core::text_of(m->value("type", JsonValue())) == type) {
                        // Returning here leaves any further lines in the socket, where the
                        // following next() finds them.
                        found = std::move(m);
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
        return found;
    }
    void close() { _socket.disconnectFromHost(); }

private:
    QTcpSocket _socket;
};

QString code_of(const std::optional<JsonValue>& m) {
    return m ? core::text_of(m->value("code", JsonValue())) : QStringLiteral("<none>");
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so every row
// starts with a new server and no log-in or lock carries over. Tests reach that server in two
// ways: as a client through LineClient, and directly through _server to read its state or drive
// it.
class TestDemoServer : public QObject {
    Q_OBJECT

    std::unique_ptr<DemoTrackingServer> _server;

private Q_SLOTS:
    void init() {
        DemoTrackingServer::Options options;
        options.password = QStringLiteral("pw");
        options.port = 0;
        options.discovery_port = 0;
        options.frame_interval_ms = 30;
        options.frame_size = QSize(320, 180);
        options.wander = false;
        _server = std::make_unique<DemoTrackingServer>(options);
        _server->start();
    }
    void cleanup() { _server.reset(); }

    // The rows use the password "pw" set in init(). "PW" differs only in case and must fail, while
    // an empty password has a code of its own.
    void log_in_rules_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("code"); // empty: accepted
        QTest::newRow("right password") << "pw"
                                        << "";
        QTest::newRow("wrong password") << "PW"
                                        << "auth_failed";
        QTest::newRow("no password") << ""
                                     << "auth_required";
    }
    void log_in_rules() {
        QFETCH(QString, password);
        QFETCH(QString, code);
        LineClient c(_server->port());
        QVERIFY(c.connected());
        c.hello(password, QStringLiteral("Ada"));
        if (code.isEmpty()) {
            const auto ack = c.next(QStringLiteral("ack"));
            QVERIFY(ack.has_value());
            QCOMPARE(core::text_of(ack->value("message", JsonValue())), QStringLiteral("hello"));
            // Everything up to the ack has been consumed, so this state is one that arrived after
            // it.
            QVERIFY(c.next(QStringLiteral("server_state")).has_value());
        } else {
            // This reads the refusal of the hello itself. The connection has to stay open after
            // it, because the next request goes over the same socket and needs an answer. In the
            // "no password" row both codes are auth_required, so the second check needs a second
            // error message.
            QCOMPARE(code_of(c.next(QStringLiteral("error"))), code);
            // Nothing else is served before a log-in.
            c.send(protocol::make_select_tracker_message("Spot 1"));
            QCOMPARE(code_of(c.next(QStringLiteral("error"))), QStringLiteral("auth_required"));
        }
    }

    void other_protocol_or_version_is_refused() {
        LineClient c(_server->port());
        // The hello is valid, password included, and one field at a time is spoiled, so each
        // refusal can have only that field as its cause.
        JsonValue hello = protocol::make_hello_message("operator", "pw", "Ada");
        hello["protocol_version"] = protocol::PROTOCOL_VERSION + 1;
        c.send(hello);
        QCOMPARE(code_of(c.next(QStringLiteral("error"))), QStringLiteral("protocol_mismatch"));
        // Put back to the right value; otherwise the protocol check could answer again and the
        // application version would not be tested.
        hello["protocol_version"] = protocol::PROTOCOL_VERSION;
        hello["app_version"] = "2.0.0";
        c.send(hello);
        QCOMPARE(code_of(c.next(QStringLiteral("error"))), QStringLiteral("version_mismatch"));
    }

    void locks_between_operators() {
        LineClient a(_server->port());
        LineClient b(_server->port());
        a.hello(QStringLiteral("pw"), QStringLiteral("Ada"));
        b.hello(QStringLiteral("pw"), QStringLiteral("Bob"));
        // Both log-ins are confirmed before any tracker command, so the errors below cannot come
        // from an operator who is not logged in yet.
        QVERIFY(a.next(QStringLiteral("ack")));
        QVERIFY(b.next(QStringLiteral("ack")));

        // Moving without a selected tracker is refused.
        b.send(protocol::make_tracker_move_message(0.5, 0.5));
        QCOMPARE(code_of(b.next(QStringLiteral("error"))), QStringLiteral("unknown_tracker"));
        b.send(protocol::make_select_tracker_message("Spot 9"));
        QCOMPARE(code_of(b.next(QStringLiteral("error"))), QStringLiteral("unknown_tracker"));

        // Ada takes Spot 1: the state names her as the owner; Bob is refused.
        a.send(protocol::make_select_tracker_message("Spot 1"));
        std::optional<JsonValue> state;
        // A report without the lock is passed over. The loop ends early when the lock shows up or
        // when no report comes in time; if all 50 lack it, the owner comparison below sees an
        // empty name and fails.
        for (int i = 0; i < 50; ++i) { // earlier periodic reports may come first
            state = a.next(QStringLiteral("server_state"));
            if (!state || state->at("tracker_locks").contains("Spot 1")) {
                break;
            }
        }
        QVERIFY(state);
        QCOMPARE(state->at("tracker_locks").value("Spot 1", ""), "Ada");
        // Sent only after the state has shown Ada's lock. The two operators use separate sockets,
        // so without that wait Bob's request could be handled first.
        b.send(protocol::make_select_tracker_message("Spot 1"));
        QCOMPARE(code_of(b.next(QStringLiteral("error"))), QStringLiteral("tracker_locked"));

        // Her moves and rises act on it, clamped to the picture.
        a.send(protocol::make_tracker_move_message(0.25, 1.5));
        a.send(protocol::make_tracker_rise_message(200));
        a.send(protocol::make_tracker_rise_message(-50));
        // No reply is awaited for these commands, so the server's own state is polled until all
        // three have taken effect.
        QVERIFY(wait_until([&] {
            const auto t = _server->trackers().front();
            return t.nx == 0.25 && t.ny == 1.0 && t.rise == 150;
        }));

        // Taking another tracker releases the first; leaving releases all.
        a.send(protocol::make_select_tracker_message("Spot 2"));
        QVERIFY(wait_until([&] { return _server->trackers()[0].lock_owner.isEmpty(); }));
        a.close();
        QVERIFY(wait_until([&] {
            _server->step();
            return _server->trackers()[1].lock_owner.isEmpty();
        }));
        // Bob asks once the lock is seen to be empty; an earlier request could still be refused as
        // locked.
        b.send(protocol::make_select_tracker_message("Spot 2"));
        QVERIFY(wait_until([&] { return _server->trackers()[1].lock_owner == "Bob"; }));
    }

    void picture_reaches_the_subscribed_port() {
        // Emitted on the receive thread: recorded under the recorder's lock
        // (and the recorder outlives the receiver).
        SignalRecorder frames;
        client_app::UdpVideoReceiver receiver;
        const int port = receiver.start(QStringLiteral("127.0.0.1"), 0);
        QVERIFY(port > 0);
        // Watching starts before the subscription is sent, so the first frame is counted too.
        frames.watch(&receiver, {}, {QStringLiteral("frame_available")});
        LineClient c(_server->port());
        c.hello(QStringLiteral("pw"), QStringLiteral("Ada"));
        QVERIFY(c.next(QStringLiteral("ack")));
        c.send(protocol::make_video_subscribe_message(port, true));
        // Two frames show that the server keeps sending, not just that it answers the subscription
        // once.
        QVERIFY(wait_until([&] { return frames.count() >= 2; }));
        const QImage frame = frames.records().back().args.at(0).value<QImage>();
        QCOMPARE(frame.size(), QSize(320, 180));
        // The tally light in the top right corner survives the JPEG round trip.
        const QColor tally = frame.pixelColor(int(320 * 0.965), int(180 * 0.055));
        // The pixel looked at is (308, 9): 320 * 0.965 is 308.8 and 180 * 0.055 is 9.9, both cut
        // to whole numbers. JPEG is lossy, hence a tolerance instead of equality.
        QVERIFY(std::abs(tally.red() - DemoTrackingServer::TALLY_COLOR.red()) < 30);
        QVERIFY(std::abs(tally.green() - DemoTrackingServer::TALLY_COLOR.green()) < 30);

        // Unsubscribing stops the stream: once the server has the message, a
        // frame it sends goes nowhere.
        c.send(protocol::make_video_subscribe_message(port, false));
        QVERIFY(wait_until([&] {
            // Read afresh on each poll, since frames sent between two polls raise the count as
            // well. The poll succeeds once a call to send_frame() leaves it unchanged.
            const std::uint32_t sent = _server->frames_sent();
            _server->send_frame();
            return _server->frames_sent() == sent;
        }));
        const std::uint32_t sent = _server->frames_sent();
        _server->send_frame();
        _server->send_frame();
        QCOMPARE(_server->frames_sent(), sent);
        receiver.stop();
    }

    void recorded_frames_are_sent_in_turn() {
        // Two recorded frames, red and blue, go out in turn, byte for byte.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList files;
        for (const QColor color : {QColor(Qt::red), QColor(Qt::blue)}) {
            QImage picture(64, 48, QImage::Format_RGB32);
            picture.fill(color);
            // The colour's name keeps the two files apart: "#ff0000.jpg" and "#0000ff.jpg".
            files << dir.filePath(color.name() + QStringLiteral(".jpg"));
            QVERIFY(picture.save(files.last(), "JPG", 90));
        }
        // A server of its own, because the one from init() has no frame files. No password is set
        // here, so the empty one in the hello below is accepted.
        DemoTrackingServer::Options options;
        options.port = 0;
        options.discovery_port = 0;
        options.frame_interval_ms = 20;
        options.frame_files = files;
        DemoTrackingServer server(options);
        server.start();

        SignalRecorder frames;
        client_app::UdpVideoReceiver receiver;
        const int port = receiver.start(QStringLiteral("127.0.0.1"), 0);
        QVERIFY(port > 0);
        frames.watch(&receiver, {}, {QStringLiteral("frame_available")});
        LineClient c(server.port());
        c.hello(QString(), QStringLiteral("Ada"));
        QVERIFY(c.next(QStringLiteral("ack")));
        c.send(protocol::make_video_subscribe_message(port, true));
        QVERIFY(wait_until([&] { return frames.count() >= 4; }));
        receiver.stop();
        const auto shown = frames.records();
        // True for a blue frame of the recorded size, judged by its centre pixel. The red picture
        // has almost no blue there, so 200 separates the two despite JPEG losses.
        const auto blue_at = [&](int i) {
            const QImage frame = shown.at(std::size_t(i)).args.at(0).value<QImage>();
            return frame.size() == QSize(64, 48) && frame.pixelColor(32, 24).blue() > 200;
        };
        // Which colour is seen first is left open: red, blue, red, blue passes and so does the
        // reverse. Only two equal neighbours fail.
        for (int i = 1; i < 4; ++i) {
            QVERIFY2(blue_at(i) != blue_at(i - 1), qPrintable(QString::number(i)));
        }
    }

    void commands_change_the_trackers_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("ok");              ///< of the last line
        QTest::addColumn<QStringList>("expected"); ///< name=owner, in order
        QTest::newRow("rename in place")
            << QStringList{QStringLiteral("trackers Spot 1, Downstage ,Spot 3")} << true
            << QStringList{"Spot 1=", "Downstage=", "Spot 3="};
        // The empty entry between the commas is dropped and creates no tracker without a name.
        QTest::newRow("remove") << QStringList{QStringLiteral("trackers Spot 2,,Spot 3")} << true
                                << QStringList{"Spot 2=", "Spot 3="};
        QTest::newRow("none left")
            << QStringList{QStringLiteral("trackers")} << true << QStringList{};
        // Spaces around the command, the tracker and the owner are trimmed, but the one inside
        // "Ann Lee" stays.
        QTest::newRow("hold") << QStringList{QStringLiteral("  hold Spot 2 = Ann Lee ")} << true
                              << QStringList{"Spot 1=", "Spot 2=Ann Lee", "Spot 3="};
        QTest::newRow("hold, then free")
            << QStringList{QStringLiteral("hold Spot 2=Ann"), QStringLiteral("hold Spot 2=")}
            << true << QStringList{"Spot 1=", "Spot 2=", "Spot 3="};
        // In turn: no equals sign, no tracker name, an unknown tracker, an unknown word, and a
        // command with a capital letter. Each must leave the three trackers as they were.
        for (const char* bad :
             {"hold Spot 2", "hold =Ann", "hold Spot 9=Ann", "dance", "Trackers Spot 9"}) {
            QTest::addRow("not a command: %s", bad)
                << QStringList{QString::fromLatin1(bad)} << false
                << QStringList{"Spot 1=", "Spot 2=", "Spot 3="};
        }
    }
    void commands_change_the_trackers() {
        QFETCH(QStringList, lines);
        QFETCH(bool, ok);
        QFETCH(QStringList, expected);
        // Starts as the opposite of what is expected, so a run_command() that never sets it fails
        // the test.
        bool last_ok = !ok;
        for (const QString& line : lines) {
            const QString reply = _server->run_command(line, &last_ok);
            QVERIFY(!reply.isEmpty());
        }
        QCOMPARE(last_ok, ok);
        QStringList seen;
        for (const auto& t : _server->trackers()) {
            seen << t.name + QLatin1Char('=') + t.lock_owner;
        }
        // Compares the whole list, so a missing, extra or reordered tracker fails as well as a
        // wrong owner.
        QCOMPARE(seen, expected);
    }

    void unreadable_frame_file_is_refused() {
        DemoTrackingServer::Options options;
        options.port = 0;
        options.discovery_port = 0;
        options.frame_files = {QStringLiteral("/nonexistent/frame.jpg")};
        // The constructor itself must throw; start() is not called.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, DemoTrackingServer server(options));
    }
};

// The test class has Q_OBJECT inside a .cpp file, so moc's output is included below; without it
// the class's meta-object code would be missing when linking.
SW_TEST_MAIN(TestDemoServer)
#include "test_demo_server.moc"
