// The whole client in one process: the real workspace loads the real main
// window into an offscreen window, which is driven only with key, mouse and
// wheel events, against the test tracking server on 127.0.0.1.

#include "client_test_helpers.h"
#include "support/demo_tracking_server.h"
#include "support/port_wait.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/wait_until.h"
#include "support/workspace_window.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/video_tile.h"

#include <QApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <memory>

using namespace spotwarden;
using spotwarden::testing::DemoTrackingServer;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::wait_until;

namespace {

// Upper limit, in milliseconds, for a single wait; the steps wait for conditions because the
// server's messages arrive asynchronously.
constexpr int WAIT_MS = 5000;
const QString PASSWORD = QStringLiteral("stage-left-42");
const QString OPERATOR = QStringLiteral("Ada Lovelace");

// Called twice by the session test. Both servers get the same control port and password, which is
// what lets the client's reconnection reach the second one and log in with what was typed for the
// first.
std::unique_ptr<DemoTrackingServer> start_server() {
    DemoTrackingServer::Options options;
    options.password = PASSWORD;
    options.port = remote::protocol::CONTROL_PORT;
    options.frame_interval_ms = 50;
    options.state_interval_ms = 100;
    options.keep_received = true;
    options.advert_interval_s = 0.2;
    auto server = std::make_unique<DemoTrackingServer>(options);
    server->start();
    return server;
}

using spotwarden::testing::near_color;
using spotwarden::testing::number_field;
using spotwarden::testing::text_field;

} // namespace

// One long scenario shares the workspace and window, and each stage relies on the state the
// previous one left: login, pictures, tracker choice, drag, wheel, loss of the server and return.
// Input goes in through the window, and results are read from the bridges, the items' properties
// and the messages the server received.
class TestClientEndToEnd : public QObject {
    Q_OBJECT

    TempUserHome _home;
    std::unique_ptr<ui::ClientWorkspace> _ws;
    // Not deleted here; it is set to null before the workspace is destroyed, so that it never
    // outlives it.
    QQuickWindow* _window = nullptr;

    // findChild follows QObject parents, and an item may hang below the content item without being
    // found from the window, so both are searched. The result is null when neither search finds
    // the name; click and center_of need a real item.
    QQuickItem* item(const char* name) {
        auto* found = _window->findChild<QQuickItem*>(QString::fromLatin1(name));
        if (found == nullptr) {
            found = _window->contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
        }
        return found;
    }
    QPoint center_of(QQuickItem* it) {
        return it->mapToScene(QPointF(it->width() / 2, it->height() / 2)).toPoint();
    }
    void click(QQuickItem* it) {
        QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, center_of(it));
    }
    // Select-all and Backspace first remove any text the field already holds, and the final
    // comparison proves that the keys arrived. Characters go through toLatin1, so the text must be
    // Latin-1. A failed check returns from this helper only, not from the test that called it.
    void type_into(const char* name, const QString& text) {
        QQuickItem* field = item(name);
        QVERIFY2(field != nullptr, name);
        click(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QTest::keyClick(_window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(_window, Qt::Key_Backspace);
        for (const QChar ch : text) {
            QTest::keyClick(_window, ch.toLatin1());
        }
        QCOMPARE(field->property("text").toString(), text);
    }
    /// The grabbed window's pixel at a fraction of the picture in the tile.
    QColor tile_pixel(const QImage& grab, double fx, double fy) {
        QQuickItem* tile = item("videoTile");
        const QRectF pic = tile->property("pictureRect").toRectF();
        const QPointF p =
            tile->mapToScene(QPointF(pic.x() + pic.width() * fx, pic.y() + pic.height() * fy));
        // The grab is in device pixels while scene positions are logical. With a ratio of 2, the
        // scene point (100.4, 50.2) reads pixel (200, 100).
        const qreal dpr = grab.devicePixelRatio();
        return grab.pixelColor(QPoint(int(p.x() * dpr), int(p.y() * dpr)));
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_home.isValid());
        QApplication::setApplicationName(QStringLiteral("Spotwarden Client"));
        QApplication::setOrganizationName(QStringLiteral("Spotwarden"));
        ui::registry::setup();
    }

    void operator_session_from_login_to_reconnect() {
        // Held by a pointer so that the test can destroy the server in mid-session and start
        // another.
        auto server = start_server();
        // Another socket may hold the fixed discovery port for a moment.
        testing::wait_for_udp_port(remote::protocol::DISCOVERY_PORT);
        _ws = std::make_unique<ui::ClientWorkspace>(qApp);
        _window = testing::show_main_window(*_ws);
        QVERIFY(_window != nullptr);
        QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));

        // The server shows up in the list of discovered servers.
        auto* conn = _ws->connection_bridge();
        QVERIFY(wait_until([&] { return !conn->discoveredSystems().isEmpty(); }, WAIT_MS));

        // Log in by typing and pressing Connect.
        type_into("hostField", QStringLiteral("127.0.0.1"));
        type_into("passwordField", PASSWORD);
        type_into("operatorField", OPERATOR);
        click(item("connectButton"));
        auto& peer = server->peer();
        QVERIFY(peer.wait_for_type(QStringLiteral("hello"), WAIT_MS));
        // Dereferenced below without a check, which the successful wait for "hello" just before
        // makes valid.
        const auto hello = peer.last_message(QStringLiteral("hello"));
        QCOMPARE(text_field(*hello, "password"), PASSWORD);
        QCOMPARE(text_field(*hello, "operator_name"), OPERATOR);
        QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));

        // The server's pictures appear in the tile and keep changing.
        auto* canvas = _ws->canvas_bridge();
        QVERIFY(wait_until([&] { return canvas->hasFrame(); }, WAIT_MS));
        QImage first;
        // Grabs again on each poll until the tally colour shows near the picture's top-right
        // corner, 96.5% across and 5.5% down. The grab that matched stays in `first` for the
        // checks below.
        QVERIFY(wait_until(
            [&] {
                first = _window->grabWindow();
                return near_color(tile_pixel(first, 0.965, 0.055), DemoTrackingServer::TALLY_COLOR,
                                  40);
            },
            WAIT_MS));
        // Shows that the match above means something: an empty tile's background at that point
        // would not have passed as the tally colour.
        QVERIFY(!near_color(tile_pixel(first, 0.965, 0.055), QColor(ui::HomeVideoTile::BACKGROUND),
                            40));
        QVERIFY(wait_until([&] { return _window->grabWindow() != first; }, WAIT_MS));

        // Pick the first tracker with the keyboard on the selector.
        QQuickItem* selector = item("trackerSelector");
        QVERIFY(selector != nullptr);
        // The key press below needs the list to be filled: with nothing selected yet, Down moves
        // to the first entry, "Spot 1".
        QVERIFY(wait_until([&] { return selector->property("count").toInt() == 3; }, WAIT_MS));
        selector->forceActiveFocus();
        QTest::keyClick(_window, Qt::Key_Down);
        QVERIFY(peer.wait_for_type(QStringLiteral("select_tracker"), WAIT_MS));
        QCOMPARE(text_field(*peer.last_message(QStringLiteral("select_tracker")), "tracker"),
                 QStringLiteral("Spot 1"));
        QVERIFY(wait_until([&] { return canvas->trackersInteractive(); }, WAIT_MS));
        QQuickItem* mark = item("trackerMark");
        QVERIFY(wait_until([&] { return mark->isVisible(); }, WAIT_MS));
        // The lock is ours: the server names us as its owner.
        QVERIFY(wait_until(
            [&] {
                for (const auto& t : server->trackers()) {
                    if (t.name == "Spot 1") {
                        return t.lock_owner == OPERATOR;
                    }
                }
                return false;
            },
            WAIT_MS));
        QTest::qWait(300); // the mark settles on the server's position

        // Drag the mark: the server receives the positions under the pointer.
        QQuickItem* stage = item("canvasPicture");
        // Taken once, before the press: the mark follows the pointer during the drag, so steps
        // computed from its current centre would drift.
        const QPoint start = center_of(mark);
        const QPoint steps[] = {start + QPoint(20, 10), start + QPoint(45, 25),
                                start + QPoint(70, 40)};
        // Must come before the press, so that the count of moves below covers this drag alone.
        peer.clear_received();
        QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, start);
        for (const QPoint& p : steps) {
            QTest::mouseMove(_window, p);
        }
        QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, steps[2]);
        QVERIFY(peer.wait_for_type(QStringLiteral("tracker_move"), WAIT_MS));
        // The last position has to match the release point as a fraction of the picture: a point
        // 200 px into a stage 800 px wide gives nx = 0.25. Waiting for this last move also means
        // that the earlier ones are in before they are counted.
        QVERIFY(wait_until(
            [&] {
                const auto last = peer.last_message(QStringLiteral("tracker_move"));
                const QPointF local = stage->mapFromScene(QPointF(steps[2]));
                return last &&
                       std::abs(number_field(*last, "nx") - local.x() / stage->width()) < 1e-6 &&
                       std::abs(number_field(*last, "ny") - local.y() / stage->height()) < 1e-6;
            },
            WAIT_MS));
        int moves = 0;
        for (const auto& m : peer.received_messages()) {
            moves += text_field(m, "type") == QLatin1String("tracker_move");
        }
        // One message for each of the three mouse moves; the press and the release, which is at
        // the last step's point, add none.
        QCOMPARE(moves, 3);

        // One wheel notch over the picture raises the tracker by one step.
        const QPointF over = QPointF(center_of(mark));
        // Qt counts wheel angles in eighths of a degree, so 120 is one 15-degree notch. The pixel
        // delta is left empty, as with an ordinary mouse wheel.
        QWheelEvent wheel(over, _window->mapToGlobal(over), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(_window, &wheel);
        QVERIFY(peer.wait_for_type(QStringLiteral("tracker_rise"), WAIT_MS));
        QCOMPARE(number_field(*peer.last_message(QStringLiteral("tracker_rise")), "delta"), 200.0);

        // The server goes away: the client says it is reconnecting and keeps
        // the canvas page.
        server.reset();
        QQuickItem* status = item("headerStatus");
        // Matches the first of the ten attempts only, so the text must be seen before a second
        // attempt changes the number.
        QVERIFY(wait_until(
            [&] {
                return status->property("text").toString() ==
                       QStringLiteral("Reconnecting\u2026 (1/10)");
            },
            WAIT_MS));
        QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
        QVERIFY(conn->reconnecting());

        // It comes back: the client logs in again by itself, with the same
        // password and operator name.
        server = start_server();
        // Asked of the new server, since `peer` refers to the one destroyed above. The limit is
        // longer than usual because the client's own retry timing decides when the login comes.
        QVERIFY(server->peer().wait_for_type(QStringLiteral("hello"), 10000));
        const auto again = server->peer().last_message(QStringLiteral("hello"));
        QCOMPARE(text_field(*again, "password"), PASSWORD);
        QCOMPARE(text_field(*again, "operator_name"), OPERATOR);
        // The page alone would prove nothing, as it stayed on "canvas" throughout the outage; the
        // end of the reconnecting state is what shows the new login.
        QVERIFY(wait_until(
            [&] { return !conn->reconnecting() && _ws->bridge()->currentPage() == "canvas"; },
            WAIT_MS));
        QVERIFY(wait_until([&] { return canvas->hasFrame(); }, WAIT_MS));
        QCOMPARE(status->property("text").toString(), QStringLiteral("Connected."));

        // The workspace is shut down while it and its window still exist, then the window pointer
        // is dropped, and only then is the workspace destroyed.
        _ws->shutdown();
        _window = nullptr;
        _ws.reset();
    }
};

SW_TEST_MAIN(TestClientEndToEnd)
#include "test_client_end_to_end.moc"
