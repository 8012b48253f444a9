// ClientConnectionBridge against real sockets on 127.0.0.1: the discovery
// port (adverts from the project's own broadcaster) and the control port
// (the scriptable test tracking server). Both fixed ports are locked in CTest.

#include "remote/discovery.h"
#include "remote/protocol.h"
#include "support/port_wait.h"
#include "support/process_load.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "ui/qml_shell/client_connection_bridge.h"

#include <QDir>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using spotwarden::client_app::RemoteClientSession;
using spotwarden::remote::LanDiscoveryBroadcaster;
using spotwarden::remote::protocol::CONTROL_PORT;
using spotwarden::remote::protocol::DISCOVERY_PORT;
using spotwarden::remote::protocol::ServerAdvert;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TrackingServerPeer;
using spotwarden::ui::ClientConnectionBridge;

namespace {

const QString READY = QStringLiteral("Ready.");
const QString AUTHENTICATING = QStringLiteral("Connected. Authenticating...");
const QString CONNECTED = QStringLiteral("Connected.");
const QString DISCONNECTED = QStringLiteral("Disconnected.");
const QString GAVE_UP = QStringLiteral("Could not reconnect.");
const QString LOCALHOST = QStringLiteral("127.0.0.1");

/// Reconnect delay of most tests: short, but long enough to act in between.
constexpr int FAST_DELAY_MS = 40;

QString reconnecting(int n) {
    return QStringLiteral("Reconnecting\u2026 (%1/10)").arg(n);
}

ClientConnectionBridge::Settings fast_settings(int delay_ms = FAST_DELAY_MS) {
    ClientConnectionBridge::Settings s;
    s.reconnect_delay_ms = delay_ms;
    s.advert_ttl_s = 1.0;
    return s;
}

/// Fast settings for a bridge that connects to `server` (on its own port) and
/// listens for adverts on an ephemeral port.
ClientConnectionBridge::Settings settings_for(const TrackingServerPeer& server) {
    ClientConnectionBridge::Settings s = fast_settings();
    s.control_port = server.port();
    s.discovery_port = 0;
    return s;
}

std::unique_ptr<TrackingServerPeer> control_server() {
    TrackingServerPeer::Options options;
    options.port = static_cast<std::uint16_t>(CONTROL_PORT);
    return std::make_unique<TrackingServerPeer>(options);
}

/// Number of threads of this process.
int thread_count() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/task"))
                                .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                .size());
}

/// Keeps the event loop running for `ms` milliseconds.
void settle(int ms) {
    QTest::qWait(ms);
}

/// Everything a test observes of one bridge: one ordered list of the bridge's
/// and the session's signals, and every status and error text as set.
struct Watch {
    explicit Watch(ClientConnectionBridge& b) : bridge(b) {
        recorder.watch(&bridge, QStringLiteral("bridge"));
        recorder.watch(bridge.session(), QStringLiteral("session"),
                       {QStringLiteral("connected_changed"),
                        QStringLiteral("authenticated_changed"), QStringLiteral("error")});
        QObject::connect(&bridge, &ClientConnectionBridge::statusChanged, &context,
                         [this] { statuses << bridge.statusText(); });
        QObject::connect(&bridge, &ClientConnectionBridge::errorChanged, &context,
                         [this] { errors << bridge.errorText(); });
    }
    /// The recorded signals of the bridge alone, without the "bridge." label.
    QStringList bridge_signals() const {
        QStringList out;
        for (const auto& r : recorder.records()) {
            if (r.label == QLatin1String("bridge")) {
                out << r.name;
            }
        }
        return out;
    }
    int session_errors() const {
        int n = 0;
        for (const auto& r : recorder.records()) {
            n += r.label == QLatin1String("session") && r.name == QLatin1String("error");
        }
        return n;
    }
    ~Watch() {
        // The session's reader thread records directly; stop it first.
        if (session) {
            QObject::disconnect(session, nullptr, &recorder, nullptr);
        }
    }
    void clear() {
        recorder.clear();
        statuses.clear();
        errors.clear();
    }

    ClientConnectionBridge& bridge;
    QPointer<RemoteClientSession> session{bridge.session()};
    QObject context; ///< ends the text connections with the watch
    SignalRecorder recorder;
    QStringList statuses;
    QStringList errors;
};

/// Fills the fields and connects; the server must accept the log-in.
void log_in(ClientConnectionBridge& bridge, TrackingServerPeer& server) {
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    bridge.setPassword(QStringLiteral("secret"));
    bridge.connectToSystem();
    QVERIFY(bridge.connected());
    QTRY_VERIFY_WITH_TIMEOUT(bridge.authenticated(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    Q_UNUSED(server);
}

/// Blocks the main thread (no event processing) until the session reports
/// the connection gone, so that its end is still queued for the bridge.
bool wait_unprocessed_until_disconnected(const ClientConnectionBridge& bridge) {
    for (int i = 0; i < 300 && bridge.connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !bridge.connected();
}

} // namespace

class TestClientConnectionBridge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Another socket may hold the fixed discovery port for a moment.
    void init() { spotwarden::testing::wait_for_udp_port(DISCOVERY_PORT); }
    void initialStateAndFirstScan();
    void discoveryPortInUseEndsConstruction();
    void settersEmitOnlyOnChange();
    void connectValidation_data();
    void connectValidation();
    void discoveryListsSelectsAndExpires();
    void connectAndLogIn();
    void failedManualConnectIsNotRetried();
    void refusalEndsWithoutReconnect_data();
    void refusalEndsWithoutReconnect();
    void errorsWhileLoggedIn_data();
    void errorsWhileLoggedIn();
    void sameErrorAgainIsAnnounced_data();
    void sameErrorAgainIsAnnounced();
    void reconnectGivesUpAfterTenAttempts();
    void reconnectSucceedsAtAttempt_data();
    void reconnectSucceedsAtAttempt();
    void countingGoesOnUntilLogIn();
    void tenthAttemptLostBeforeLogInGivesUp();
    void reconnectUsesValuesOfLastConnect();
    void disconnectWhileLoggedIn();
    void disconnectWhileWaitingToReconnect();
    void failedConnectWhileWaitingReturnsToIdle();
    void shutdownLeavesNothingRunning_data();
    void shutdownLeavesNothingRunning();
    void earlierEndIsAnnouncedByANewConnect_data();
    void earlierEndIsAnnouncedByANewConnect();
    void queuedLogInOfADisconnectedConnectionIsIgnored();
    void wrongPasswordWithTheConnectionKeptOpen();
    void incompatibleHelloOnAccept();
    void failedLogInSendCountsTheAttemptOnce();
};

void TestClientConnectionBridge::initialStateAndFirstScan() {
    spotwarden::testing::OwnTimer clock; // a busy machine's waits left out
    ClientConnectionBridge bridge;       // the product's settings
    Watch watch(bridge);

    QCOMPARE(bridge.appName(), QStringLiteral("Spotwarden Client"));
    QCOMPARE(bridge.host(), QString());
    QCOMPARE(bridge.password(), QString());
    QCOMPARE(bridge.operatorName(), QString());
    QCOMPARE(bridge.statusText(), READY);
    QCOMPARE(bridge.errorText(), QString());
    QCOMPARE(bridge.discoveredSystems(), QStringList());
    QCOMPARE(bridge.selectedSystemIndex(), -1);
    QVERIFY(!bridge.connected());
    QVERIFY(!bridge.authenticated());
    QVERIFY(!bridge.reconnecting());
    QVERIFY(bridge.canEditFields());
    QVERIFY(bridge.canConnect());
    QCOMPARE(bridge.controlPort(), CONTROL_PORT);
    QCOMPARE(bridge.discoveryPort(), DISCOVERY_PORT);
    QCOMPARE(bridge.session()->parent(), &bridge);

    // Two timers, both children: the 1000 ms scan timer running, the 2000 ms
    // single-shot reconnect timer stopped.
    const auto timers = bridge.findChildren<QTimer*>(Qt::FindDirectChildrenOnly);
    QCOMPARE(timers.size(), 2);
    QCOMPARE(timers[0]->interval(), 1000);
    QVERIFY(timers[0]->isActive());
    QVERIFY(!timers[0]->isSingleShot());
    QCOMPARE(timers[1]->interval(), 2000);
    QVERIFY(!timers[1]->isActive());
    QVERIFY(timers[1]->isSingleShot());

    // The first scan runs as soon as the event loop runs, well before the
    // first periodic one.
    QVERIFY(watch.recorder.names().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!watch.bridge_signals().isEmpty(), 500);
    QVERIFY(clock.elapsed() < 900);
    QCOMPARE(watch.bridge_signals(), (QStringList{QStringLiteral("discoveredSystemsChanged"),
                                                  QStringLiteral("selectedSystemIndexChanged")}));
}

void TestClientConnectionBridge::discoveryPortInUseEndsConstruction() {
    // A socket bound without address reuse keeps the scanner from binding.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(DISCOVERY_PORT));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    QObject owner;
    QVERIFY_THROWS_EXCEPTION(std::system_error, new ClientConnectionBridge(&owner));
    QVERIFY(owner.children().isEmpty());
    ::close(fd);

    // With the port free again the bridge comes up.
    ClientConnectionBridge bridge(&owner);
    QCOMPARE(bridge.discoveryPort(), DISCOVERY_PORT);
}

void TestClientConnectionBridge::settersEmitOnlyOnChange() {
    ClientConnectionBridge bridge(fast_settings());
    using Setter = void (ClientConnectionBridge::*)(const QString&);
    using Getter = QString (ClientConnectionBridge::*)() const;
    struct Field {
        Setter set;
        Getter get;
        QString signal;
    };
    const Field fields[] = {
        {&ClientConnectionBridge::setHost, &ClientConnectionBridge::host, "hostChanged"},
        {&ClientConnectionBridge::setPassword, &ClientConnectionBridge::password,
         "passwordChanged"},
        {&ClientConnectionBridge::setOperatorName, &ClientConnectionBridge::operatorName,
         "operatorNameChanged"},
    };
    settle(20); // let the first scan pass
    for (const Field& f : fields) {
        Watch watch(bridge);
        struct Step {
            QString value;
            QString stored;
            int emitted;
        };
        const Step steps[] = {
            {QStringLiteral("  10.0.0.7 "), QStringLiteral("  10.0.0.7 "), 1}, // kept as typed
            {QStringLiteral("  10.0.0.7 "), QStringLiteral("  10.0.0.7 "), 0}, // no change
            {QStringLiteral("  10.0.0.7"), QStringLiteral("  10.0.0.7"), 1},   // blanks count
            {QString(), QString(), 1},                                         // missing: empty
            {QStringLiteral(""), QString(), 0},                                // empty == missing
            {QString(), QString(), 0},
        };
        for (const Step& s : steps) {
            watch.clear();
            (bridge.*f.set)(s.value);
            QCOMPARE((bridge.*f.get)(), s.stored);
            QCOMPARE(watch.bridge_signals(), QStringList(s.emitted, f.signal));
        }
    }
}

void TestClientConnectionBridge::connectValidation_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("error");
    const QString host_msg = QStringLiteral("Enter a host IP or choose a discovered system.");
    const QString op_msg = QStringLiteral("Operator name is required.");
    QTest::newRow("blank host") << QStringLiteral(" \t ") << QStringLiteral("Ann") << host_msg;
    QTest::newRow("blank operator") << LOCALHOST << QStringLiteral("   ") << op_msg;
    QTest::newRow("both blank: host first") << QString() << QString() << host_msg;
}

void TestClientConnectionBridge::connectValidation() {
    QFETCH(QString, host);
    QFETCH(QString, op);
    QFETCH(QString, error);
    auto server = control_server();
    ClientConnectionBridge bridge(fast_settings());
    settle(20);
    bridge.setHost(host);
    bridge.setOperatorName(op);
    Watch watch(bridge);

    bridge.connectToSystem();
    QCOMPARE(bridge.errorText(), error);
    QCOMPARE(bridge.statusText(), READY);
    QCOMPARE(watch.bridge_signals(), QStringList{QStringLiteral("errorChanged")});
    settle(50);
    QCOMPARE(server->connection_count(), 0);
    QVERIFY(bridge.canConnect());
}

void TestClientConnectionBridge::discoveryListsSelectsAndExpires() {
    ClientConnectionBridge bridge(fast_settings());
    // Two servers announced by the broadcaster, to 127.0.0.1 only; the second
    // advertises a control port of its own.
    LanDiscoveryBroadcaster stage(
        ServerAdvert(QStringLiteral("10.0.0.7"), QStringLiteral("Spotwarden Server"), CONTROL_PORT),
        0.2, {}, LOCALHOST, DISCOVERY_PORT);
    LanDiscoveryBroadcaster balcony(
        ServerAdvert(QStringLiteral("10.0.0.3"), QStringLiteral("Balcony"), 50000), 0.2, {},
        LOCALHOST, DISCOVERY_PORT);
    stage.start();
    balcony.start();
    const QStringList both{QStringLiteral("Balcony (10.0.0.3:50000)"),
                           QStringLiteral("Spotwarden Server (10.0.0.7:43992)")};
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveredSystems(), both, 3000);

    // Every poll announces both list signals, changed or not, in this order.
    bridge.setHost(QStringLiteral(" 10.0.0.7\t"));
    Watch watch(bridge);
    int index_during_list_signal = -2;
    QObject::connect(&bridge, &ClientConnectionBridge::discoveredSystemsChanged, &bridge,
                     [&] { index_during_list_signal = bridge.selectedSystemIndex(); });
    bridge.scan_now();
    QCOMPARE(watch.bridge_signals(), (QStringList{QStringLiteral("discoveredSystemsChanged"),
                                                  QStringLiteral("selectedSystemIndexChanged")}));
    QCOMPARE(index_during_list_signal, -1);    // still the index of the previous poll
    QCOMPARE(bridge.selectedSystemIndex(), 1); // the trimmed host field matches entry 1
    watch.clear();
    bridge.scan_now();
    QCOMPARE(watch.bridge_signals(), (QStringList{QStringLiteral("discoveredSystemsChanged"),
                                                  QStringLiteral("selectedSystemIndexChanged")}));
    QCOMPARE(index_during_list_signal, 1);

    // Choosing a server copies its host only: index first, then host.
    watch.clear();
    bridge.setPassword(QStringLiteral("pw"));
    bridge.setOperatorName(QStringLiteral("Ann"));
    watch.clear();
    bridge.selectDiscoveredSystem(0);
    QCOMPARE(watch.bridge_signals(), (QStringList{QStringLiteral("selectedSystemIndexChanged"),
                                                  QStringLiteral("hostChanged")}));
    QCOMPARE(bridge.host(), QStringLiteral("10.0.0.3"));
    QCOMPARE(bridge.password(), QStringLiteral("pw"));
    QCOMPARE(bridge.operatorName(), QStringLiteral("Ann"));

    // Choosing it again after the operator edited the host restores the host.
    bridge.setHost(QStringLiteral("10.0.0.99"));
    watch.clear();
    bridge.selectDiscoveredSystem(0);
    QCOMPARE(watch.bridge_signals(), QStringList{QStringLiteral("hostChanged")});
    QCOMPARE(bridge.host(), QStringLiteral("10.0.0.3"));
    watch.clear();
    bridge.selectDiscoveredSystem(0);
    QVERIFY(watch.bridge_signals().isEmpty());

    // Out of range: the selection clears, the host stays.
    for (int bad : {2, -2, 7}) {
        watch.clear();
        const bool was_selected = bridge.selectedSystemIndex() != -1;
        bridge.selectDiscoveredSystem(bad);
        QCOMPARE(bridge.selectedSystemIndex(), -1);
        QCOMPARE(bridge.host(), QStringLiteral("10.0.0.3"));
        QCOMPARE(watch.bridge_signals(),
                 was_selected ? QStringList{QStringLiteral("selectedSystemIndexChanged")}
                              : QStringList());
    }

    // A silent server expires after the advert lifetime; the list and the
    // index follow at the next poll.
    bridge.setHost(QStringLiteral("10.0.0.7"));
    balcony.stop();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveredSystems(),
                              QStringList{QStringLiteral("Spotwarden Server (10.0.0.7:43992)")},
                              4000);
    QCOMPARE(bridge.selectedSystemIndex(), 0);
    stage.stop();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveredSystems(), QStringList(), 4000);
    QCOMPARE(bridge.selectedSystemIndex(), -1);
    watch.clear();
    bridge.selectDiscoveredSystem(0); // nothing listed
    QVERIFY(watch.bridge_signals().isEmpty());
    QCOMPARE(bridge.host(), QStringLiteral("10.0.0.7"));
}

void TestClientConnectionBridge::connectAndLogIn() {
    auto server = control_server(); // answers the log-in when the test says so
    ClientConnectionBridge bridge(fast_settings());

    // The server advertises a control port of its own: it is only shown.
    server->advertise(ServerAdvert(LOCALHOST, QStringLiteral("Rig"), 50000), DISCOVERY_PORT, 0.2);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.discoveredSystems(),
                              QStringList{QStringLiteral("Rig (127.0.0.1:50000)")}, 3000);
    bridge.selectDiscoveredSystem(0);
    bridge.setHost(QStringLiteral("  127.0.0.1 "));  // blanks around host and operator are
    bridge.setOperatorName(QStringLiteral(" Ann ")); // trimmed; the password is sent as typed
    bridge.setPassword(QStringLiteral(" pass word "));
    Watch watch(bridge);

    bridge.connectToSystem();
    // The session's connected_changed reaches the bridge (and is handled)
    // before anyone connected later; the status text comes last.
    QCOMPARE(watch.recorder.names(), (QStringList{QStringLiteral("bridge.connectedChanged"),
                                                  QStringLiteral("session.connected_changed"),
                                                  QStringLiteral("bridge.statusChanged"),
                                                  QStringLiteral("bridge.connectedChanged")}));
    QCOMPARE(watch.statuses, QStringList{AUTHENTICATING});
    QVERIFY(bridge.connected());
    QVERIFY(!bridge.canConnect());
    QVERIFY(!bridge.canEditFields());
    QVERIFY(!bridge.isScanTimerActive());
    QVERIFY(!bridge.isReconnectTimerActive());

    QVERIFY(server->wait_for_lines(2));
    QCOMPARE(server->received_lines(),
             (QList<QByteArray>{
                 R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.0.0",)"
                 R"("password":" pass word ","operator_name":"Ann"})"
                 "\n",
                 R"({"type":"list_trackers"})"
                 "\n"}));

    QVERIFY(server->send_ack());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    QCOMPARE(watch.statuses, (QStringList{AUTHENTICATING, CONNECTED}));
    QVERIFY(bridge.authenticated());
    QCOMPARE(watch.bridge_signals().mid(3), (QStringList{QStringLiteral("authenticatedChanged"),
                                                         QStringLiteral("statusChanged")}));

    // No poll while connected.
    watch.clear();
    bridge.scan_now();
    QVERIFY(watch.recorder.names().isEmpty());

    // A connect while connected makes no new connection.
    bridge.connectToSystem();
    settle(50);
    QCOMPARE(server->connection_count(), 1);
    QCOMPARE(bridge.statusText(), AUTHENTICATING);
    QCOMPARE(watch.bridge_signals(),
             (QStringList{QStringLiteral("statusChanged"), QStringLiteral("connectedChanged")}));
}

void TestClientConnectionBridge::failedManualConnectIsNotRetried() {
    ClientConnectionBridge::Settings settings = fast_settings();
    {
        TrackingServerPeer probe; // a port that nothing listens on afterwards
        settings.control_port = probe.port();
    }
    ClientConnectionBridge bridge(settings);
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    Watch watch(bridge);

    bridge.connectToSystem();
    QVERIFY(!bridge.connected());
    QCOMPARE(watch.statuses.size(), 1);
    QVERIFY2(watch.statuses[0].startsWith(QStringLiteral("Connect failed: ")),
             qPrintable(watch.statuses[0]));
    QCOMPARE(bridge.errorText(), watch.statuses[0]);
    QCOMPARE(watch.bridge_signals(),
             (QStringList{QStringLiteral("errorChanged"), QStringLiteral("statusChanged"),
                          QStringLiteral("connectedChanged")}));
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(watch.session_errors(), 1);
    QVERIFY(!bridge.reconnecting());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.canConnect());
}

void TestClientConnectionBridge::refusalEndsWithoutReconnect_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("shown");
    const auto error = [](const char* message, const char* code) {
        return TrackingServerPeer::error_line(QString::fromUtf8(message), QString::fromUtf8(code));
    };
    QTest::newRow("auth_failed") << error("bad password", "auth_failed") << "Wrong password.";
    QTest::newRow("auth_required")
        << error("log in first", "auth_required") << "Authentication required.";
    QTest::newRow("protocol_mismatch")
        << error("protocol 3 required", "protocol_mismatch")
        << QStringLiteral("Protocol version mismatch \u2014 update the client or the host system.");
    QTest::newRow("version_mismatch from the server")
        << error("Server 2.0 needs client 2.0", "version_mismatch")
        << "Server 2.0 needs client 2.0";
    // The session finds the mismatch in the server's hello and ends the
    // connection itself.
    QTest::newRow("version_mismatch found in the hello")
        << TrackingServerPeer::hello_line(QStringLiteral("2.3.0"))
        << spotwarden::remote::protocol::version_mismatch_message("1.0.0", "2.3.0");
    // Long texts are shown whole (the window elides what does not fit): a
    // 44-character version appears twice in the mismatch text.
    const QString long_version = QStringLiteral("2.0.0-rc.1+build.2026.12.17.abcdef0123456789");
    QTest::newRow("mismatch text of a 44-character version")
        << TrackingServerPeer::hello_line(long_version)
        << spotwarden::remote::protocol::version_mismatch_message("1.0.0", long_version);
    const QString long_message = QStringLiteral("Needs client 2.0; ") + QString(300, 'x');
    QTest::newRow("server's message of 318 characters")
        << TrackingServerPeer::error_line(long_message, QStringLiteral("version_mismatch"))
        << long_message;
}

void TestClientConnectionBridge::refusalEndsWithoutReconnect() {
    QFETCH(QByteArray, reply);
    QFETCH(QString, shown);
    auto server = control_server();
    server->reply_to(QStringLiteral("hello"), QList<QByteArray>{reply});
    ClientConnectionBridge bridge(fast_settings());
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    Watch watch(bridge);
    bridge.connectToSystem();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.errorText(), shown, 3000);
    QVERIFY(watch.statuses.contains(shown));

    server->close_connection(); // (the session may have ended it already)
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), DISCONNECTED, 3000);
    QCOMPARE(watch.statuses, (QStringList{AUTHENTICATING, shown, DISCONNECTED}));
    QCOMPARE(bridge.errorText(), shown);
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(server->connection_count(), 1);
    QVERIFY(!watch.bridge_signals().contains(QStringLiteral("reconnectingChanged")));
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(bridge.canConnect());
}

void TestClientConnectionBridge::errorsWhileLoggedIn_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("internal_error") << "internal_error"
                                    << "boom"
                                    << "The host system reported an internal error.";
    QTest::newRow("tracker_locked") << "tracker_locked"
                                    << "Spot 1 is locked by Bo"
                                    << "Spot 1 is locked by Bo";
}

void TestClientConnectionBridge::errorsWhileLoggedIn() {
    QFETCH(QString, code);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    Watch watch(bridge);

    // While logged in an error changes only the status text ...
    QVERIFY(server->send_error(message, code));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), shown, 3000);
    QCOMPARE(bridge.errorText(), QString());
    QCOMPARE(watch.bridge_signals(), QStringList{QStringLiteral("statusChanged")});

    // ... and does not keep a lost connection from being re-established.
    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() == 2, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    QCOMPARE(watch.statuses, (QStringList{shown, reconnecting(1), CONNECTED}));

    // Not logged in, an unknown code with an empty message blanks both texts.
    server->clear_replies();
    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() == 3, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), reconnecting(1), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!bridge.reconnecting(), 3000);
    QVERIFY(server->send_error(QStringLiteral("x"), QStringLiteral("auth_failed")));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.errorText(), QStringLiteral("Wrong password."), 3000);
    QCOMPARE(bridge.statusText(), QStringLiteral("Wrong password."));
    Q_EMIT bridge.session()->error(QString(), QStringLiteral("odd"));
    QCOMPARE(bridge.statusText(), QString());
    QCOMPARE(bridge.errorText(), QString());
}

void TestClientConnectionBridge::sameErrorAgainIsAnnounced_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("shown");     ///< the status after both
    QTest::addColumn<QStringList>("heard"); ///< the bridge's signals for both
    const QString changed = QStringLiteral("statusChanged");
    const QString repeated = QStringLiteral("statusRepeated");
    QTest::newRow("same words, a code the client does not know")
        << "busy"
        << "Desk busy"
        << "Desk busy"
        << "Desk busy" << QStringList{changed, repeated};
    QTest::newRow("internal error in other words, one text")
        << "internal_error"
        << "boom"
        << "bang"
        << "The host system reported an internal error." << QStringList{changed, repeated};
    QTest::newRow("tracker refused twice")
        << "tracker_locked"
        << "Spot 1 is locked by Bo"
        << "Spot 1 is locked by Bo"
        << "Spot 1 is locked by Bo" << QStringList{changed, repeated};
    QTest::newRow("other words") << "busy"
                                 << "Desk busy"
                                 << "Desk free"
                                 << "Desk free" << QStringList{changed, changed};
}

void TestClientConnectionBridge::sameErrorAgainIsAnnounced() {
    QFETCH(QString, code);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, shown);
    QFETCH(QStringList, heard);
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    Watch watch(bridge);

    QVERIFY(server->send_error(first, code));
    QVERIFY(server->send_error(second, code));
    QTRY_COMPARE_WITH_TIMEOUT(watch.session_errors(), 2, 3000);
    QCOMPARE(watch.bridge_signals(), heard);
    QCOMPARE(bridge.statusText(), shown);
    QCOMPARE(bridge.errorText(), QString());
    QVERIFY(bridge.authenticated());
}

void TestClientConnectionBridge::reconnectGivesUpAfterTenAttempts() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    Watch watch(bridge);

    server.reset(); // the server goes away: the connection ends, connects are refused
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), GAVE_UP, 10000);

    // The status runs through 1..10, each failure shown in between.
    QStringList expected{reconnecting(1)};
    for (int n = 2; n <= 10; ++n) {
        expected << QStringLiteral("fail") << reconnecting(n);
    }
    expected << QStringLiteral("fail") << GAVE_UP;
    QStringList seen = watch.statuses;
    for (QString& s : seen) {
        if (s.startsWith(QStringLiteral("Connect failed: "))) {
            s = QStringLiteral("fail");
        }
    }
    QCOMPARE(seen, expected);
    QCOMPARE(watch.session_errors(), 10); // exactly ten attempts
    QVERIFY(bridge.errorText().startsWith(QStringLiteral("Connect failed: ")));

    // The log-in ends first, then reconnection starts; it ends once.
    const QStringList sig = watch.bridge_signals();
    QCOMPARE(sig.mid(0, 5),
             (QStringList{QStringLiteral("authenticatedChanged"),
                          QStringLiteral("connectedChanged"), QStringLiteral("reconnectingChanged"),
                          QStringLiteral("connectedChanged"), QStringLiteral("statusChanged")}));
    QCOMPARE(sig.count(QStringLiteral("reconnectingChanged")), 2);
    QVERIFY(!bridge.reconnecting());
    QCOMPARE(bridge.reconnectAttempts(), 0);
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.canConnect());
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(watch.session_errors(), 10);
}

void TestClientConnectionBridge::reconnectSucceedsAtAttempt_data() {
    QTest::addColumn<int>("attempt");
    QTest::newRow("first") << 1;
    QTest::newRow("fourth") << 4;
    QTest::newRow("tenth") << 10;
}

void TestClientConnectionBridge::reconnectSucceedsAtAttempt() {
    QFETCH(int, attempt);
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    std::unique_ptr<TrackingServerPeer> back; // outlived by the watch
    Watch watch(bridge);

    // The server comes back just before attempt `attempt` runs.
    QObject::connect(&bridge, &ClientConnectionBridge::statusChanged, &bridge, [&] {
        if (!back && bridge.statusText() == reconnecting(attempt)) {
            back = control_server();
            back->accept_logins();
        }
    });
    // Recorded as it changes: the reconnection may be over before a poll of
    // the state would see it.
    QList<bool> reconnecting_values;
    QObject::connect(&bridge, &ClientConnectionBridge::reconnectingChanged, &bridge,
                     [&] { reconnecting_values << bridge.reconnecting(); });
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(
        back && back->connection_count() == 1 && bridge.statusText() == CONNECTED, 10000);
    QCOMPARE(reconnecting_values, (QList<bool>{true, false}));
    QVERIFY(back);
    QCOMPARE(back->connection_count(), 1);
    QCOMPARE(watch.session_errors(), attempt - 1);
    QCOMPARE(watch.statuses.mid(watch.statuses.size() - 2),
             (QStringList{reconnecting(attempt), CONNECTED}));
    QCOMPARE(bridge.errorText(), QString());
    QCOMPARE(bridge.reconnectAttempts(), 0);
    QVERIFY(!bridge.reconnecting());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(!bridge.isScanTimerActive());
    QVERIFY(back->wait_for_lines(2));
    QCOMPARE(back->received_types(),
             (QStringList{QStringLiteral("hello"), QStringLiteral("list_trackers")}));
}

void TestClientConnectionBridge::countingGoesOnUntilLogIn() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    Watch watch(bridge);

    // Attempt 1 reaches the server, which does not answer the log-in: the
    // bridge waits, logging in, with the attempt's text and no time-out.
    server->clear_replies();
    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() == 2, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!bridge.reconnecting(), 3000);
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(bridge.statusText(), reconnecting(1));
    QVERIFY(bridge.connected());
    QVERIFY(!bridge.isReconnectTimerActive());

    // Lost again before the log-in: counting goes on from 1.
    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() == 3, 3000);
    QTRY_VERIFY_WITH_TIMEOUT(!bridge.reconnecting(), 3000);
    QCOMPARE(bridge.statusText(), reconnecting(2));

    // A completed log-in resets the count: the next loss starts at 1 again.
    QVERIFY(server->send_ack());
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    QCOMPARE(bridge.reconnectAttempts(), 0);
    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(server->connection_count() == 4, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), reconnecting(1), 3000);
}

void TestClientConnectionBridge::tenthAttemptLostBeforeLogInGivesUp() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    std::unique_ptr<TrackingServerPeer> mute; // accepts, never answers the log-in
    Watch watch(bridge);

    // The server is back just before attempt 10, which reaches it.
    QObject::connect(&bridge, &ClientConnectionBridge::statusChanged, &bridge, [&] {
        if (!mute && bridge.statusText() == reconnecting(10)) {
            mute = control_server();
        }
    });
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(mute && mute->connection_count() == 1, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(bridge.connected() && !bridge.reconnecting(), 3000);
    QCOMPARE(bridge.statusText(), reconnecting(10));
    QCOMPARE(bridge.reconnectAttempts(), 10);

    // Lost before the log-in: the ten attempts are used up, so no eleventh.
    mute->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(!bridge.connected(), 3000);
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(mute->connection_count(), 1);
    QCOMPARE(bridge.statusText(), DISCONNECTED);
    QVERIFY(!bridge.reconnecting());
    QCOMPARE(bridge.reconnectAttempts(), 0);
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(bridge.canConnect());
}

void TestClientConnectionBridge::reconnectUsesValuesOfLastConnect() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    bridge.setPassword(QStringLiteral(" secret "));
    bridge.setHost(QStringLiteral(" 127.0.0.1 "));
    bridge.setOperatorName(QStringLiteral(" Ann "));
    bridge.connectToSystem();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    QVERIFY(server->wait_for_lines(2));

    // Fields typed while connected change the fields only.
    Watch watch(bridge);
    bridge.setHost(QStringLiteral("10.9.9.9"));
    bridge.setPassword(QStringLiteral("other"));
    bridge.setOperatorName(QStringLiteral("Bo"));
    QCOMPARE(watch.bridge_signals(),
             (QStringList{QStringLiteral("hostChanged"), QStringLiteral("passwordChanged"),
                          QStringLiteral("operatorNameChanged")}));

    server->close_connection();
    QTRY_COMPARE_WITH_TIMEOUT(server->connection_count(), 2, 3000);
    QVERIFY(server->wait_for_lines(4));
    QCOMPARE(server->received_lines(2), server->received_lines(1));
    const auto hello = server->received_messages(2).front();
    QCOMPARE(hello.value("password", ""), std::string(" secret "));
    QCOMPARE(hello.value("operator_name", ""), std::string("Ann"));
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
}

void TestClientConnectionBridge::disconnectWhileLoggedIn() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    Watch watch(bridge);

    bridge.disconnectFromSystem();
    QCOMPARE(watch.recorder.names(), (QStringList{QStringLiteral("bridge.authenticatedChanged"),
                                                  QStringLiteral("session.authenticated_changed"),
                                                  QStringLiteral("bridge.connectedChanged"),
                                                  QStringLiteral("bridge.statusChanged"),
                                                  QStringLiteral("session.connected_changed")}));
    QCOMPARE(bridge.statusText(), DISCONNECTED);
    QVERIFY(!bridge.connected());
    QVERIFY(!bridge.authenticated());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(server->wait_for_peer_close());
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(server->connection_count(), 1);
    QVERIFY(!bridge.reconnecting());
}

void TestClientConnectionBridge::disconnectWhileWaitingToReconnect() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings(300));
    log_in(bridge, *server);
    bridge.setHost(QString()); // a failed validation leaves an error text
    bridge.connectToSystem();
    bridge.setHost(LOCALHOST);
    QVERIFY(!bridge.errorText().isEmpty());

    server->close_connection();
    QTRY_VERIFY_WITH_TIMEOUT(bridge.reconnecting(), 3000);
    QVERIFY(bridge.isReconnectTimerActive());
    QVERIFY(!bridge.isScanTimerActive());
    QVERIFY(!bridge.canConnect());
    QVERIFY(!bridge.canEditFields());
    QVERIFY(!bridge.connected());
    Watch watch(bridge);

    bridge.disconnectFromSystem();
    QCOMPARE(
        watch.bridge_signals(),
        (QStringList{QStringLiteral("reconnectingChanged"), QStringLiteral("connectedChanged"),
                     QStringLiteral("statusChanged"), QStringLiteral("errorChanged"),
                     QStringLiteral("connectedChanged"), QStringLiteral("authenticatedChanged")}));
    QCOMPARE(bridge.statusText(), DISCONNECTED);
    QCOMPARE(bridge.errorText(), QString());
    QVERIFY(!bridge.reconnecting());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(bridge.canConnect());
    settle(600); // the cancelled attempt never runs
    QCOMPARE(server->connection_count(), 1);
}

void TestClientConnectionBridge::failedConnectWhileWaitingReturnsToIdle() {
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings(300));
    log_in(bridge, *server);
    server.reset();
    QTRY_VERIFY_WITH_TIMEOUT(bridge.reconnecting(), 3000);
    Watch watch(bridge);

    // A manual connect cancels the pending attempt; when it fails the bridge
    // is idle again, with discovery polling, and nothing retries.
    bridge.connectToSystem();
    QVERIFY(bridge.statusText().startsWith(QStringLiteral("Connect failed: ")));
    QVERIFY(!bridge.reconnecting());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(bridge.isScanTimerActive());
    QVERIFY(bridge.canConnect());
    settle(600);
    QCOMPARE(watch.session_errors(), 1);
    QVERIFY(!bridge.reconnecting());
}

void TestClientConnectionBridge::shutdownLeavesNothingRunning_data() {
    QTest::addColumn<QString>("state");
    QTest::newRow("idle") << "idle";
    QTest::newRow("logged in") << "logged in";
    QTest::newRow("waiting to reconnect") << "waiting";
}

void TestClientConnectionBridge::shutdownLeavesNothingRunning() {
    QFETCH(QString, state);
    auto server = control_server();
    server->accept_logins();
    settle(20);
    const int threads_before = thread_count();
    auto bridge = std::make_unique<ClientConnectionBridge>(fast_settings(300));
    if (state != QLatin1String("idle")) {
        log_in(*bridge, *server);
    }
    if (state == QLatin1String("waiting")) {
        server->close_connection();
        QTRY_VERIFY_WITH_TIMEOUT(bridge->reconnecting(), 3000);
    }
    const int connections = server->connection_count();
    Watch watch(*bridge);

    bridge->shutdown();
    QVERIFY(!bridge->connected());
    QVERIFY(!bridge->authenticated());
    QVERIFY(!bridge->reconnecting());
    QVERIFY(!bridge->isScanTimerActive());
    QVERIFY(!bridge->isReconnectTimerActive());
    if (state != QLatin1String("idle")) {
        QCOMPARE(bridge->statusText(), DISCONNECTED);
    }
    if (state == QLatin1String("logged in")) {
        QCOMPARE(watch.bridge_signals(), (QStringList{QStringLiteral("authenticatedChanged"),
                                                      QStringLiteral("connectedChanged"),
                                                      QStringLiteral("statusChanged")}));
    }

    // Nothing starts again afterwards: no attempt, no poll, no timer.
    watch.clear();
    settle(600);
    QCOMPARE(server->connection_count(), connections);
    QVERIFY(!bridge->isScanTimerActive());
    QVERIFY(!bridge->isReconnectTimerActive());
    QVERIFY(watch.recorder.names().isEmpty());
    bridge->connectToSystem(); // too late: nothing happens
    QCOMPARE(server->connection_count(), connections);

    // No thread is left behind once the bridge is gone.
    bridge.reset();
    QTRY_COMPARE_WITH_TIMEOUT(thread_count(), threads_before, 2000);
}

void TestClientConnectionBridge::earlierEndIsAnnouncedByANewConnect_data() {
    QTest::addColumn<QString>("before_close");
    QTest::addColumn<bool>("second_connect_works");
    QTest::newRow("plain close, new connection up") << QString() << true;
    QTest::newRow("auth_failed before close, new connection up") << "auth_failed" << true;
    QTest::newRow("plain close, new connect fails") << QString() << false;
}

void TestClientConnectionBridge::earlierEndIsAnnouncedByANewConnect() {
    QFETCH(QString, before_close);
    QFETCH(bool, second_connect_works);
    auto server = control_server();
    server->accept_logins();
    ClientConnectionBridge bridge(fast_settings());
    log_in(bridge, *server);
    server->clear_replies(); // the next log-in waits for the test

    // The server ends the connection; its end (and any error before it) is
    // still on its way to the bridge when the operator connects again.
    if (!before_close.isEmpty()) {
        QVERIFY(server->send_error(QStringLiteral("no"), before_close));
    }
    if (second_connect_works) {
        server->close_connection();
    } else {
        server.reset();
    }
    QVERIFY(wait_unprocessed_until_disconnected(bridge));
    Watch watch(bridge);
    bridge.connectToSystem();
    QCOMPARE(bridge.connected(), second_connect_works);
    // Within the call, the earlier connection's end reaches the bridge first:
    // it no longer counts as logged in, and says so.
    QStringList told; // the session's signals, with their first argument
    for (const auto& r : watch.recorder.records()) {
        if (r.label == QLatin1String("session")) {
            told << r.name + QLatin1Char(' ') + r.args.value(0).toString();
        }
    }
    QCOMPARE(told.mid(0, 2),
             (QStringList{"authenticated_changed false", "connected_changed false"}));
    QCOMPARE(told.size(), 3);
    QVERIFY(told[2].startsWith(second_connect_works ? QStringLiteral("connected_changed true")
                                                    : QStringLiteral("error Connect failed: ")));
    QCOMPARE(watch.bridge_signals().value(0), QStringLiteral("authenticatedChanged"));
    QVERIFY(!bridge.authenticated());
    const QStringList within_call = watch.recorder.names();
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(watch.recorder.names(), within_call); // nothing of it comes later

    QVERIFY(!bridge.reconnecting());
    QVERIFY(!bridge.isReconnectTimerActive());
    if (!second_connect_works) {
        // The failed connect stands; the old end starts no reconnection.
        QVERIFY(bridge.statusText().startsWith(QStringLiteral("Connect failed: ")));
        QCOMPARE(watch.session_errors(), 1);
        QVERIFY(bridge.isScanTimerActive());
        QVERIFY(bridge.canConnect());
        return;
    }
    QCOMPARE(watch.statuses, QStringList{AUTHENTICATING});
    QCOMPARE(bridge.errorText(), QString());
    QVERIFY(bridge.connected());
    QVERIFY(!bridge.isScanTimerActive());
    QCOMPARE(server->connection_count(), 2);

    // The new connection is lost before its log-in: an error of the earlier
    // connection does not forbid reconnecting it.
    server->accept_logins();
    server->close_connection();
    QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), CONNECTED, 3000);
    QCOMPARE(server->connection_count(), 3);
    QCOMPARE(watch.statuses, (QStringList{AUTHENTICATING, reconnecting(1), CONNECTED}));
}

// The server acknowledges the log-in and the operator disconnects before the
// acknowledgement has been handled: it belongs to the ended connection and
// changes nothing ("Connected." after "Disconnected." would be a lie).
void TestClientConnectionBridge::queuedLogInOfADisconnectedConnectionIsIgnored() {
    auto server = control_server(); // answers the log-in when the test says so
    ClientConnectionBridge bridge(fast_settings());
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    bridge.connectToSystem();
    QVERIFY(server->wait_for_lines(2));
    Watch watch(bridge);
    QVERIFY(server->send_ack());
    // Without handling events: the acknowledgement stays queued.
    for (int i = 0; i < 300 && !bridge.session()->is_authenticated(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QVERIFY(bridge.session()->is_authenticated());
    bridge.disconnectFromSystem();
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(watch.statuses, QStringList{DISCONNECTED});
    QCOMPARE(bridge.statusText(), DISCONNECTED);
    QVERIFY(!bridge.authenticated());
    QVERIFY(!bridge.reconnecting());
    QVERIFY(bridge.isScanTimerActive());
}

// A server that refuses the password and keeps the connection open: the
// refusal stays shown, however long the server then stays silent; nothing
// times out, nothing reconnects, and the bridge never counts as logged in or
// reconnecting (the window keeps its login page). The operator's disconnect
// returns the fields, the refusal still shown.
void TestClientConnectionBridge::wrongPasswordWithTheConnectionKeptOpen() {
    auto server = control_server();
    server->reply_to(QStringLiteral("hello"),
                     QList<QByteArray>{TrackingServerPeer::error_line(
                         QStringLiteral("bad password"), QStringLiteral("auth_failed"))});
    ClientConnectionBridge bridge(fast_settings());
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    bridge.setPassword(QStringLiteral("wrong"));
    Watch watch(bridge);
    bridge.connectToSystem();
    const QString refused = QStringLiteral("Wrong password.");
    QTRY_COMPARE_WITH_TIMEOUT(bridge.errorText(), refused, 3000);

    settle(12000);
    QCOMPARE(bridge.errorText(), refused);
    QCOMPARE(bridge.statusText(), refused);
    QCOMPARE(watch.statuses, (QStringList{AUTHENTICATING, refused}));
    QCOMPARE(watch.errors, QStringList{refused});
    QVERIFY(bridge.connected());
    QVERIFY(!bridge.authenticated());
    QVERIFY(!bridge.reconnecting());
    QVERIFY(!bridge.isReconnectTimerActive());
    QVERIFY(server->is_connected());
    QCOMPARE(server->connection_count(), 1);

    bridge.disconnectFromSystem();
    QCOMPARE(bridge.statusText(), DISCONNECTED);
    QCOMPARE(bridge.errorText(), refused);
    QVERIFY(bridge.canEditFields());
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(server->connection_count(), 1);
}

// A server whose own hello, sent as soon as it accepts, names an incompatible
// version: every connect shows the mismatch (never a connect failure), ends
// idle, and makes no further attempt, however the reader's teardown falls
// against the call's own writes.
void TestClientConnectionBridge::incompatibleHelloOnAccept() {
    TrackingServerPeer server;
    server.greet_with({TrackingServerPeer::hello_line(QStringLiteral("2.3.0"))});
    ClientConnectionBridge bridge(settings_for(server));
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    const QString mismatch =
        spotwarden::remote::protocol::version_mismatch_message("1.0.0", "2.3.0");
    Watch watch(bridge);
    for (int i = 1; i <= 200; ++i) {
        watch.clear();
        bridge.connectToSystem();
        QTRY_COMPARE_WITH_TIMEOUT(bridge.statusText(), DISCONNECTED, 3000);
        QCOMPARE(watch.statuses, (QStringList{AUTHENTICATING, mismatch, DISCONNECTED}));
        QCOMPARE(bridge.errorText(), mismatch);
        QVERIFY(!bridge.reconnecting());
        QVERIFY(bridge.canConnect());
        QCOMPARE(server.connection_count(), i);
    }
    settle(5 * FAST_DELAY_MS);
    QCOMPARE(server.connection_count(), 200);
    QVERIFY(!bridge.isReconnectTimerActive());
}

// The log-in of a reconnection attempt cannot be written (the server stopped
// reading): the session reports the failed send and the lost connection
// before connect_to_server returns true. The lost connection counts the
// next attempt; the attempt itself is not counted a second time.
void TestClientConnectionBridge::failedLogInSendCountsTheAttemptOnce() {
    TrackingServerPeer::Options options;
    options.receive_buffer_bytes = 4096;
    TrackingServerPeer server(options);
    server.set_reading(false);
    ClientConnectionBridge bridge(settings_for(server));
    bridge.setHost(LOCALHOST);
    bridge.setOperatorName(QStringLiteral("Ann"));
    bridge.setPassword(QString(8 * 1024 * 1024, QLatin1Char('p')));
    Watch watch(bridge);
    const QString failed = QStringLiteral("Send failed: timed out");

    bridge.connectToSystem();
    QCOMPARE(watch.session_errors(), 1);
    QCOMPARE(bridge.errorText(), failed);
    QCOMPARE(bridge.reconnectAttempts(), 1);
    QVERIFY(bridge.reconnecting());
    QVERIFY(!bridge.connected());

    // Attempt 1 fails the same way: the next one is number 2.
    QTRY_COMPARE_WITH_TIMEOUT(server.connection_count(), 2, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(watch.session_errors(), 2, 8000);
    QCOMPARE(bridge.reconnectAttempts(), 2);
    QCOMPARE(bridge.statusText(), reconnecting(2));
    QVERIFY(bridge.reconnecting());
    QCOMPARE(watch.statuses.mid(watch.statuses.size() - 2), (QStringList{failed, reconnecting(2)}));
    bridge.disconnectFromSystem();
}

SW_TEST_MAIN(TestClientConnectionBridge)
#include "test_client_connection_bridge.moc"
