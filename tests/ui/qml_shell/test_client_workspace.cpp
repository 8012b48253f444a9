// The client workspace against the real bridges, update manager and update
// centre, with the program's own QML documents copied into a temporary
// program root (so that a test can leave the main window out or replace it).

#include "core/program_root.h"
#include "support/port_wait.h"
#include "support/program_tree.h"
#include "support/signal_recorder.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/wait_until.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/qml_paths.h"
#include "update/update_manager.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <stdexcept>

using namespace spotwarden;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::TrackingServerPeer;
using spotwarden::ui::ClientWorkspace;
using spotwarden::ui::ClientWorkspaceBridge;

namespace {

// Relative to the assets directory and ending in a slash. The copy filter and the replacement path
// both build on it, so they name the same ClientWindow.qml.
const QString PAGES = QStringLiteral("qml/spotwarden/pages/");

/// A program root holding a copy of the built assets' QML documents; the
/// main window document can be left out or replaced.
class ProgramRoot {
public:
    // An empty main_window keeps the copied ClientWindow.qml, and other bytes take its place. The
    // program root is switched whether or not the copy worked, so a test checks ok() before it
    // builds a workspace.
    explicit ProgramRoot(bool with_main_window = true, const QByteArray& main_window = {}) {
        const QString assets = _dir.path() + QStringLiteral("/assets");
        _ok = testing::copy_tree(
            testing::built_bin_dir() + QStringLiteral("/assets"), assets, [&](const QString& rel) {
                // Paths arrive relative to the assets directory. With with_main_window false,
                // "qml/spotwarden/pages/ClientWindow.qml" is the one page dropped; its neighbours
                // are still copied, so a load failure can be put down to that document alone.
                return rel.startsWith(QLatin1String("qml/")) &&
                       !rel.startsWith(QLatin1String("qml/fonts/")) &&
                       (with_main_window || rel != PAGES + QStringLiteral("ClientWindow.qml"));
            });
        // Has to come after the copy, which would otherwise put the built document back over the
        // replacement. A failed copy skips this step and leaves _ok false.
        if (_ok && !main_window.isEmpty()) {
            _ok = testing::writeFile(assets + QLatin1Char('/') + PAGES +
                                         QStringLiteral("ClientWindow.qml"),
                                     main_window);
        }
        core::set_program_root(_dir.path());
    }
    // The body runs before _dir is destroyed, so the program root stops pointing at the directory
    // before QTemporaryDir removes it.
    ~ProgramRoot() { core::set_program_root({}); }
    bool ok() const { return _ok && _dir.isValid(); }

private:
    QTemporaryDir _dir;
    bool _ok = false;
};

/// A stand-in main window that reads the five workspace properties while it
/// loads, so it fails to bind if any of them is set after loading.
const QByteArray PROBE_WINDOW = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 160; height: 90; visible: false
    property string seen: [typeof clientWorkspaceBridge, typeof clientWorkspaceActions,
                           typeof clientConnectionBridge, typeof clientCanvasBridge,
                           typeof updateManager, typeof registry, typeof uiTypography].join(",")
    property string title0: clientWorkspaceBridge.windowTitle
}
)";

} // namespace

// Qt Test runs init() and cleanup() around every test function and every data row. Tests that need
// the documents declare ProgramRoot before ClientWorkspace: the root must be set before anything
// loads, and reverse destruction takes the workspace down while the files still exist. Two tests
// listen on the fixed control port, so they rely on running one after the other.
class TestClientWorkspace : public QObject {
    Q_OBJECT

private:
    // Held by the fixture rather than by each test because init() creates it and the test bodies
    // change the environment through it.
    std::unique_ptr<TempUserHome> _home;

private Q_SLOTS:
    void init() {
        // Another socket may hold the fixed discovery port for a moment.
        testing::wait_for_udp_port(remote::protocol::DISCOVERY_PORT);
        _home = std::make_unique<TempUserHome>();
        QVERIFY(_home->isValid());
        // Neither variable may leak in from the shell that runs the tests, since a manifest
        // address there would schedule a start-up check in tests that expect none. Tests that want
        // a check set the address themselves.
        _home->setEnv("SPOTWARDEN_UPDATE_MANIFEST_URL", std::nullopt);
        _home->setEnv("SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS", std::nullopt);
    }
    // Also runs after a failed test, because a failing QVERIFY or QCOMPARE only returns from the
    // test function. The test's own workspace is already gone by then.
    void cleanup() { _home.reset(); }

    void fresh_workspace() {
        ProgramRoot root;
        QVERIFY(root.ok());
        ClientWorkspace ws(qApp);
        QCOMPARE(ws.bridge()->currentPage(), QStringLiteral("login"));
        QCOMPARE(ws.bridge()->appName(), QStringLiteral("Spotwarden Client"));
        QCOMPARE(ws.bridge()->windowTitle(), QStringLiteral("Spotwarden Client"));
        QVERIFY(ws.window() == nullptr);
        ws.raise_and_activate(); // nothing to raise yet
        // The canvas bridge works on the connection bridge's session and is
        // its child.
        QCOMPARE(ws.canvas_bridge()->parent(), ws.connection_bridge());
        QCOMPARE(ws.connection_bridge()->parent(), &ws);
        // It tells the operator's own locks by the login form's operator name.
        ws.connection_bridge()->setOperatorName(QStringLiteral(" Ann "));
        QCOMPARE(ws.canvas_bridge()->operator_name(), QStringLiteral("Ann"));
        QCOMPARE(ws.update_manager()->parent(), &ws);
        // The scan timer runs from construction, without an engine, which gives the shutdown below
        // something to stop.
        QVERIFY(ws.connection_bridge()->isScanTimerActive());
        // Shutdown before any engine: both bridges stop, nothing else.
        ws.shutdown();
        QVERIFY(!ws.connection_bridge()->isScanTimerActive());
        QVERIFY(ws.window() == nullptr);
    }

    // "start" is set before counting begins, so "emitted" covers only the second call. The rows
    // pin three steps: blanks are trimmed, an empty result becomes "login", and a signal goes out
    // only if the result differs from the current page.
    void set_current_page_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("emitted");
        // " \tcanvas \n" trims to "canvas", which differs from "login", so one signal is expected.
        QTest::newRow("canvas in blanks") << "login"
                                          << " \tcanvas \n"
                                          << "canvas" << 1;
        QTest::newRow("same page again") << "canvas"
                                         << "canvas"
                                         << "canvas" << 0;
        QTest::newRow("empty on login") << "login"
                                        << ""
                                        << "login" << 0;
        QTest::newRow("blanks on login") << "login"
                                         << "   "
                                         << "login" << 0;
        // The fallback to "login" is a real change here and emits once; on the login page the same
        // input changes nothing and emits nothing.
        QTest::newRow("empty on canvas") << "canvas"
                                         << ""
                                         << "login" << 1;
        QTest::newRow("blanks on canvas") << "canvas"
                                          << " \t"
                                          << "login" << 1;
        // "Canvas" is kept as given and counts as different from "canvas", so page names have to
        // match exactly.
        QTest::newRow("no case folding") << "canvas"
                                         << "Canvas"
                                         << "Canvas" << 1;
        QTest::newRow("any name") << "login"
                                  << "settings"
                                  << "settings" << 1;
    }
    void set_current_page() {
        QFETCH(QString, start);
        QFETCH(QString, page);
        QFETCH(QString, expected);
        QFETCH(int, emitted);
        ClientWorkspaceBridge bridge;
        bridge.setCurrentPage(start);
        // Attached after the start page is set; otherwise the rows starting on "canvas" would
        // count one signal too many.
        QSignalSpy spy(&bridge, &ClientWorkspaceBridge::pageChanged);
        bridge.setCurrentPage(page);
        QCOMPARE(bridge.currentPage(), expected);
        QCOMPARE(spy.count(), emitted);
    }

    void build_engine_exposes_the_workspace_before_loading() {
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        ClientWorkspace ws(qApp);
        // Created before build_engine() so that a page change during loading would be counted as
        // well.
        QSignalSpy pages(ws.bridge(), &ClientWorkspaceBridge::pageChanged);
        ui::QmlAppEngine* engine = ws.build_engine();
        QVERIFY(engine != nullptr);
        QWindow* window = ws.window();
        QVERIFY(window != nullptr);
        QCOMPARE(window, engine->engine()->rootObjects().first());
        // One entry per name, in the order PROBE_WINDOW lists them. In QML, typeof gives
        // "undefined" for an unknown name instead of failing, so a mismatch shows which property
        // was missing.
        QCOMPARE(window->property("seen").toString(),
                 QStringLiteral("object,object,object,object,object,object,object"));
        // Goes further than typeof: the binding has read a real value from the bridge.
        QCOMPARE(window->property("title0").toString(), QStringLiteral("Spotwarden Client"));
        // Nobody connected: the page stays "login" without a change.
        QCOMPARE(ws.bridge()->currentPage(), QStringLiteral("login"));
        QCOMPARE(pages.count(), 0);
        // No manifest address: no start-up check.
        QVERIFY(ws.startup_check_timer() == nullptr);

        // PROBE_WINDOW declares itself invisible, so it is raise_and_activate() that shows it
        // below.
        QVERIFY(!window->isVisible());
        ws.raise_and_activate();
        QVERIFY(window->isVisible());
    }

    void build_engine_fails_without_the_main_window() {
        ProgramRoot root(false);
        QVERIFY(root.ok());
        // With an address set, a successful load would schedule a check. The null timer below
        // therefore results from the failed load and not from a missing manifest.
        _home->setEnv("SPOTWARDEN_UPDATE_MANIFEST_URL", QByteArray("https://127.0.0.1:9/m.json"));
        ClientWorkspace ws(qApp);
        QSignalSpy pages(ws.bridge(), &ClientWorkspaceBridge::pageChanged);
        try {
            // The exception has to leave the workspace usable: the calls after the catch block
            // still run on the same object.
            ws.build_engine();
            QFAIL("build_engine did not fail");
        } catch (const std::runtime_error& e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("Failed to load ClientWindow.qml"));
        }
        QVERIFY(ws.window() == nullptr);
        QVERIFY(ws.startup_check_timer() == nullptr);
        ws.raise_and_activate(); // no root object: nothing happens
        QCOMPARE(pages.count(), 0);
    }

    // Automatic checks and a manifest address are both needed for a check; each "false" row lacks
    // one of them. The address is on the loopback interface, so the check does not depend on an
    // outside server.
    void startup_update_check_data() {
        QTest::addColumn<QByteArray>("automatic");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("scheduled");
        QTest::newRow("automatic, no manifest") << QByteArray("1") << QByteArray() << false;
        QTest::newRow("automatic, manifest")
            << QByteArray("yes") << QByteArray("https://127.0.0.1:9/m.json") << true;
        QTest::newRow("checks off, manifest")
            << QByteArray("off") << QByteArray("https://127.0.0.1:9/m.json") << false;
    }
    void startup_update_check() {
        QFETCH(QByteArray, automatic);
        QFETCH(QByteArray, manifest);
        QFETCH(bool, scheduled);
        _home->setEnv("SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS", automatic);
        // The column cannot hold "not set", so an empty byte array stands for it and is turned
        // into std::nullopt here.
        _home->setEnv("SPOTWARDEN_UPDATE_MANIFEST_URL",
                      manifest.isEmpty() ? std::nullopt : std::optional<QByteArray>(manifest));
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        ClientWorkspace ws(qApp);
        // Construction alone schedules nothing; the timer appears during build_engine().
        QCOMPARE(ws.startup_check_timer() != nullptr, false);
        ws.build_engine();
        QCOMPARE(ws.startup_check_timer() != nullptr, scheduled);
        if (!scheduled) {
            return;
        }
        QTimer* timer = ws.startup_check_timer();
        QCOMPARE(timer->interval(), ClientWorkspace::STARTUP_CHECK_DELAY_MS);
        QVERIFY(timer->isSingleShot());
        QVERIFY(timer->isActive());
        // Scheduling must not start the check itself; the manager stays idle until the timer
        // fires.
        QVERIFY(!ws.update_manager()->busy());
        // Run the check now instead of 2.2 s later: it starts (busy) once.
        QSignalSpy state(ws.update_manager(), &core::UpdateManager::stateChanged);
        // The spy is already in place, so the first state change cannot be missed. Restarting
        // keeps the timer single-shot.
        timer->setInterval(1);
        timer->start();
        QVERIFY(testing::wait_until([&] { return state.count() > 0; }));
        // The workspace gives up its timer once it has fired, so the local pointer must not be
        // used from here on. A null timer means that no check is pending.
        QVERIFY(testing::wait_until([&] { return ws.startup_check_timer() == nullptr; }));
    }

    void startup_check_delay_seam() {
        _home->setEnv("SPOTWARDEN_UPDATE_MANIFEST_URL", QByteArray("https://127.0.0.1:9/m.json"));
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        ClientWorkspace ws(qApp);
        // Must precede build_engine(), which creates the timer with the delay known at that
        // moment.
        ws.set_startup_check_delay_ms(30);
        QSignalSpy state(ws.update_manager(), &core::UpdateManager::stateChanged);
        ws.build_engine();
        QCOMPARE(ws.startup_check_timer()->interval(), 30);
        // The 2000 ms limit is shorter than the normal 2.2 s delay, so the wait can only succeed
        // if the 30 ms setting took effect.
        QVERIFY(testing::wait_until([&] { return state.count() > 0; }, 2000));
    }

    void show_update_center_twice_reuses_the_window() {
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        ClientWorkspace ws(qApp);
        ws.showUpdateCenter(); // works before the main window exists
        QWindow* center = ws.update_center()->window();
        QVERIFY(center != nullptr);
        QVERIFY(center->isVisible());
        // Hidden so that the visibility check further down proves that the second call shows the
        // window again.
        center->hide();
        ws.build_engine();
        // Called the way QML calls it, through the meta-object.
        QVERIFY(QMetaObject::invokeMethod(&ws, "showUpdateCenter"));
        QCOMPARE(static_cast<QWindow*>(ws.update_center()->window()), center);
        QVERIFY(center->isVisible());
        // The main window did not exist at the first call, so a reused update window has to be
        // given its transient parent later.
        QCOMPARE(center->transientParent(), ws.window());
    }

    void page_follows_the_connection() {
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        TrackingServerPeer::Options options;
        // The client is given only a host, so the peer has to listen on the protocol's own control
        // port, and before connectToSystem() is called.
        options.port = remote::protocol::CONTROL_PORT;
        TrackingServerPeer server(options);
        server.accept_logins();

        ClientWorkspace ws(qApp);
        ws.build_engine();
        QStringList pages;
        // Stores the page at each signal, so the comparisons check the order of changes and not
        // just the final page.
        connect(ws.bridge(), &ClientWorkspaceBridge::pageChanged, this,
                [&] { pages << ws.bridge()->currentPage(); });
        auto* conn = ws.connection_bridge();
        conn->setHost(QStringLiteral("127.0.0.1"));
        conn->setOperatorName(QStringLiteral("Ada"));

        // Log-in succeeds: one change, to the canvas.
        conn->connectToSystem();
        QVERIFY(testing::wait_until([&] { return !pages.isEmpty(); }));
        // Gives a surplus page change time to arrive; without the pause, the exact comparison
        // could pass too early.
        QTest::qWait(50);
        QCOMPARE(pages, QStringList{QStringLiteral("canvas")});
        QVERIFY(conn->authenticated());

        // Unexpected loss: end of log-in (login), then reconnecting (canvas).
        pages.clear();
        server.close_connection();
        QVERIFY(testing::wait_until([&] { return conn->reconnecting(); }));
        QTest::qWait(50);
        QCOMPARE(pages, (QStringList{QStringLiteral("login"), QStringLiteral("canvas")}));

        // The attempt connects (login until the log-in completes), then canvas.
        pages.clear();
        // Allows up to 5000 ms, as the reconnect attempt has to come round and complete a log-in
        // before the second change.
        QVERIFY(testing::wait_until([&] { return pages.size() >= 2; }, 5000));
        QTest::qWait(50);
        QCOMPARE(pages, (QStringList{QStringLiteral("login"), QStringLiteral("canvas")}));

        // The operator disconnects: login.
        pages.clear();
        conn->disconnectFromSystem();
        QVERIFY(testing::wait_until([&] { return !conn->connected(); }));
        QCOMPARE(pages, QStringList{QStringLiteral("login")});
        QCOMPARE(ws.bridge()->currentPage(), QStringLiteral("login"));
    }

    void shutdown_stops_the_canvas_bridge_first() {
        ProgramRoot root(true, PROBE_WINDOW);
        QVERIFY(root.ok());
        TrackingServerPeer::Options options;
        options.port = remote::protocol::CONTROL_PORT;
        TrackingServerPeer server(options);
        server.accept_logins();
        ClientWorkspace ws(qApp);
        ws.build_engine();
        auto* conn = ws.connection_bridge();
        conn->setHost(QStringLiteral("127.0.0.1"));
        conn->setOperatorName(QStringLiteral("Ada"));
        conn->connectToSystem();
        QVERIFY2(testing::wait_until([&] { return ws.bridge()->currentPage() == "canvas"; }),
                 qPrintable(conn->statusText() + " / " + conn->errorText()));
        // The first subscription must have arrived before the record is cleared. Otherwise it
        // could turn up afterwards and be taken for the message sent by shutdown().
        QVERIFY(server.wait_for_type(QStringLiteral("video_subscribe")));
        server.clear_received();

        ws.shutdown();
        // The video subscription is cancelled while the session is still
        // connected, so it reaches the server before the connection ends.
        QVERIFY(server.wait_for_peer_close());
        const auto last = server.last_message(QStringLiteral("video_subscribe"));
        QVERIFY(last.has_value());
        // The default is true, so a message without an "enabled" field fails the test instead of
        // passing as a cancellation.
        QCOMPARE(last->value("enabled", true), false);
        QVERIFY(!conn->connected());
        QVERIFY(!conn->isScanTimerActive());
        // A shutdown is not handled like a lost connection: no reconnect attempt may be left
        // waiting.
        QVERIFY(!conn->isReconnectTimerActive());
        // The window and the update objects stay until the workspace goes.
        QVERIFY(ws.window() != nullptr);
    }
};

SW_TEST_MAIN(TestClientWorkspace)
#include "test_client_workspace.moc"
