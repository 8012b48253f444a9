// The operator's main window, driven the way an operator drives it: the real
// workspace and "ClientWindow.qml" in one process, QTest key, mouse and wheel
// events only, against the demo tracking server on 127.0.0.1. Covers the keys
// that must work wherever the focus is, Enter on the login page whenever it
// comes back, wheel input from mice and touchpads, marks and drags on the
// picture as painted for any camera aspect, free move that stays on the
// picture, the state shown while reconnecting, a dark tracker list, and
// Disconnect away from the other controls.

#include "client_test_helpers.h"
#include "support/demo_tracking_server.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/wait_until.h"
#include "support/workspace_window.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/pages/update_center_host.h"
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
using spotwarden::testing::TrackingServerPeer;
using spotwarden::testing::wait_until;

namespace {

constexpr int WAIT_MS = 5000;
constexpr int STATE_INTERVAL_MS = 60;
const QString PASSWORD = QStringLiteral("house-right-7");
const QString OPERATOR = QStringLiteral("Grace");
const QString SPOT = QStringLiteral("Spot 1");
/// The pictures this test pushes: one flat grey, unlike any tracker colour.
const QColor FRAME_GREY(70, 70, 70);

std::unique_ptr<DemoTrackingServer> start_server() {
    DemoTrackingServer::Options options;
    options.password = PASSWORD;
    options.port = remote::protocol::CONTROL_PORT;
    options.state_interval_ms = STATE_INTERVAL_MS;
    // No pictures of its own: the test pushes frames of the aspect it needs.
    options.frame_interval_ms = 3600 * 1000;
    options.keep_received = true;
    options.advert_interval_s = 0.5;
    auto server = std::make_unique<DemoTrackingServer>(options);
    server->start();
    return server;
}

using spotwarden::testing::near_color;
using spotwarden::testing::number_field;
using spotwarden::testing::text_field;

QString reconnecting(int n) {
    return QStringLiteral("Reconnecting\u2026 (%1/10)").arg(n);
}

} // namespace

class TestClientOperator : public QObject {
    Q_OBJECT

    TempUserHome _home;
    std::unique_ptr<DemoTrackingServer> _server;
    std::unique_ptr<ui::ClientWorkspace> _ws;
    QQuickWindow* _window = nullptr;
    QStringList _statuses; ///< status texts seen while reconnecting
    QQuickItem _missing;   ///< stands in for an item the window lacks

    ui::ClientConnectionBridge* conn() const { return _ws->connection_bridge(); }
    ui::ClientCanvasBridge* canvas() const { return _ws->canvas_bridge(); }

    /// The window's item of that object name, or null.
    QQuickItem* find_item(const char* name) {
        auto* found = _window->contentItem()->findChild<QQuickItem*>(QString::fromLatin1(name));
        if (found == nullptr) {
            found = _window->findChild<QQuickItem*>(QString::fromLatin1(name));
        }
        return found;
    }
    /// The window's item of that object name; a missing one fails the test
    /// and stands in as an empty item, so that the test ends cleanly.
    QQuickItem* item(const char* name) {
        if (QQuickItem* found = find_item(name)) {
            return found;
        }
        QTest::qFail(qPrintable(QStringLiteral("no item named ") + QLatin1String(name)), __FILE__,
                     __LINE__);
        return &_missing;
    }
    void type_keys(const QString& text) {
        for (const QChar ch : text) {
            QTest::keyClick(_window, ch.toLatin1());
        }
    }
    static QPointF centre_of(QQuickItem* it) {
        return it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    }
    void click(QQuickItem* it) {
        QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, centre_of(it).toPoint());
    }
    void wheel(QPointF at, QPoint pixel, QPoint angle) {
        QWheelEvent event(at, _window->mapToGlobal(at), pixel, angle, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(_window, &event);
    }
    ui::HomeVideoTile* tile() { return qobject_cast<ui::HomeVideoTile*>(item("videoTile")); }

    /// The picture's rectangle in the window, worked out here from the tile's
    /// size and the frame's aspect (not read from the page).
    QRectF expected_picture(QSize frame) {
        ui::HomeVideoTile* t = tile();
        const QRectF local =
            ui::HomeVideoTile::fitted_rect(QSizeF(frame), QRectF(0, 0, t->width(), t->height()));
        return QRectF(t->mapToScene(local.topLeft()), local.size());
    }
    void push_frame(QSize size) {
        QImage frame(size, QImage::Format_RGB32);
        frame.fill(FRAME_GREY);
        QVERIFY(
            QMetaObject::invokeMethod(canvas(), "_on_video_frame_available", Q_ARG(QImage, frame)));
        QVERIFY(wait_until(
            [&] { return tile()->pictureRect().size() == expected_picture(size).size(); },
            WAIT_MS));
    }

    /// Takes the first tracker and waits until the server holds it for us and
    /// the mark shows the server's position.
    void take_first_tracker() {
        QVERIFY(wait_until([&] { return canvas()->trackerOptions().size() == 3; }, WAIT_MS));
        canvas()->selectTrackerIndex(0);
        QVERIFY(wait_until([&] { return canvas()->trackersInteractive(); }, WAIT_MS));
        QVERIFY(wait_until(
            [&] {
                for (const auto& t : _server->trackers()) {
                    if (t.name == SPOT) {
                        return t.lock_owner == OPERATOR;
                    }
                }
                return false;
            },
            WAIT_MS));
        QVERIFY(wait_until([&] { return item("trackerMark")->isVisible(); }, WAIT_MS));
    }
    DemoTrackingServer::Tracker server_spot() {
        for (const auto& t : _server->trackers()) {
            if (t.name == SPOT) {
                return t;
            }
        }
        return {};
    }
    QVariantMap record() {
        const QVariantList list = canvas()->trackers();
        return list.isEmpty() ? QVariantMap() : list.first().toMap();
    }
    /// Waits until the server and the mark agree on the tracker's rise, and
    /// still do once the state reports sent before the server took the change
    /// have arrived.
    bool rise_settled(qint64 rise) {
        auto agree = [&] {
            return server_spot().rise == rise && record().value("rise").toLongLong() == rise;
        };
        bool ok = wait_until(agree, WAIT_MS);
        if (ok) {
            QTest::qWait(4 * STATE_INTERVAL_MS);
            ok = wait_until(agree, WAIT_MS);
        }
        if (!ok) {
            qWarning("rise: expected %lld, server %lld, window %lld", rise,
                     static_cast<long long>(server_spot().rise),
                     record().value("rise").toLongLong());
        }
        return ok;
    }
    /// The latest "tracker_move" the server received, once it has one.
    std::optional<QPointF> last_move() {
        const auto m = _server->peer().last_message(QStringLiteral("tracker_move"));
        if (!m) {
            return std::nullopt;
        }
        return QPointF(number_field(*m, "nx"), number_field(*m, "ny"));
    }
    bool last_move_near(QPointF expected, double tolerance) {
        return wait_until(
            [&] {
                const auto m = last_move();
                return m && std::abs(m->x() - expected.x()) <= tolerance &&
                       std::abs(m->y() - expected.y()) <= tolerance;
            },
            WAIT_MS);
    }
    void drag(QPointF from, QPointF to) {
        QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, from.toPoint());
        const QPointF step = (to - from) / 4.0;
        for (int i = 1; i <= 4; ++i) {
            QTest::mouseMove(_window, (from + step * i).toPoint());
        }
        QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, to.toPoint());
    }
    /// Raises the rise by one notch and waits until the server has it.
    void raise_one_notch() {
        const qint64 before = record().value("rise").toLongLong();
        canvas()->adjustTrackerRise(SPOT, 120);
        QVERIFY(rise_settled(before + 200));
    }
    void free_move_off() {
        if (canvas()->freeMoveActive()) {
            canvas()->exitFreeMove();
        }
        QVERIFY(!canvas()->freeMoveActive());
    }
    /// Shows the main window again, active, as an operator's click on it does.
    void activate_main_window() {
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window));
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void keys_work_after_a_click_on_each_button_data();
    void keys_work_after_a_click_on_each_button();
    void escape_closes_the_open_tracker_list_first();
    void tracker_list_is_dark();
    void wheel_sends_rise_data();
    void wheel_sends_rise();
    void marks_and_drags_follow_the_picture_data();
    void marks_and_drags_follow_the_picture();
    void free_move_holds_when_the_pointer_leaves_the_picture();
    void disconnect_stands_apart_and_is_one_action();
    void enter_connects_after_a_disconnect();
    void reconnecting_state_is_shown_on_the_canvas_page();
    void enter_connects_after_reconnection_gives_up();
    void tenth_attempt_connects_then_drops_before_log_in();
};

void TestClientOperator::initTestCase() {
    QVERIFY(_home.isValid());
    QApplication::setApplicationName(QStringLiteral("Spotwarden Client"));
    QApplication::setOrganizationName(QStringLiteral("Spotwarden"));
    QApplication::setQuitOnLastWindowClosed(false);
    ui::registry::setup();
    _server = start_server();
    ui::ClientConnectionBridge::Settings settings;
    settings.reconnect_delay_ms = 100;
    _ws = std::make_unique<ui::ClientWorkspace>(qApp, settings);
    // A picture area wider than 4:3 and narrower than 16:9, so that each of
    // the aspects tested leaves bars of its own.
    _window = testing::show_main_window(*_ws, QSize(1280, 720));
    QVERIFY(_window != nullptr);
    activate_main_window();
    // At start the host field has the focus: typing and Enter log in.
    QTRY_VERIFY(item("hostField")->hasActiveFocus());
    type_keys(QStringLiteral("127.0.0.1"));
    QTest::keyClick(_window, Qt::Key_Tab);
    type_keys(PASSWORD);
    QTest::keyClick(_window, Qt::Key_Tab);
    type_keys(OPERATOR);
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    QCOMPARE(conn()->operatorName(), OPERATOR);
    take_first_tracker();
    push_frame(QSize(1280, 720));
}

void TestClientOperator::cleanupTestCase() {
    if (_ws) {
        _ws->shutdown();
    }
    _window = nullptr;
    _ws.reset();
    _server.reset();
}

void TestClientOperator::keys_work_after_a_click_on_each_button_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    const char* buttons[] = {"updatesButton", "freeMoveButton", "resetRiseButton"};
    for (const char* b : buttons) {
        QTest::addRow("%s F", b) << QString::fromLatin1(b) << int(Qt::Key_F);
        QTest::addRow("%s R", b) << QString::fromLatin1(b) << int(Qt::Key_R);
        QTest::addRow("%s Escape", b) << QString::fromLatin1(b) << int(Qt::Key_Escape);
    }
}

void TestClientOperator::keys_work_after_a_click_on_each_button() {
    QFETCH(QString, button);
    QFETCH(int, key);
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    free_move_off();
    // A rise to reset, so that the reset button is enabled and R has work.
    raise_one_notch();

    QQuickItem* target = item(button.toLatin1().constData());
    QVERIFY(target != nullptr);
    click(target);
    if (button == QLatin1String("updatesButton")) {
        // The update centre opened over the window; the operator closes it
        // and is back in the main window, the button still holding focus.
        QWindow* centre = _ws->update_center()->window();
        QVERIFY(wait_until([&] { return centre->isVisible(); }, WAIT_MS));
        centre->hide();
        activate_main_window();
    }
    if (button == QLatin1String("resetRiseButton")) {
        // Its work done, the button is disabled and lets the focus go.
        QVERIFY(rise_settled(0));
        QTRY_VERIFY(!target->isEnabled() && !target->hasActiveFocus());
    } else {
        QTRY_VERIFY(target->hasActiveFocus());
    }

    // Bring the state the key acts on about without touching the focus.
    if (key == Qt::Key_Escape && !canvas()->freeMoveActive()) {
        canvas()->toggleFreeMove(SPOT);
    }
    if (key == Qt::Key_R && record().value("rise").toLongLong() == 0) {
        raise_one_notch();
    }
    const bool free_before = canvas()->freeMoveActive();
    const qint64 rise_before = record().value("rise").toLongLong();
    _server->peer().clear_received();

    QTest::keyClick(_window, Qt::Key(key));

    switch (key) {
    case Qt::Key_F:
        QCOMPARE(canvas()->freeMoveActive(), !free_before);
        break;
    case Qt::Key_Escape:
        QVERIFY(free_before);
        QVERIFY(!canvas()->freeMoveActive());
        break;
    case Qt::Key_R: {
        QVERIFY(_server->peer().wait_for_type(QStringLiteral("tracker_rise"), WAIT_MS));
        QCOMPARE(
            number_field(*_server->peer().last_message(QStringLiteral("tracker_rise")), "delta"),
            double(-rise_before));
        QVERIFY(rise_settled(0));
        break;
    }
    default:
        QFAIL("unexpected key");
    }
    free_move_off();
}

void TestClientOperator::escape_closes_the_open_tracker_list_first() {
    free_move_off();
    canvas()->toggleFreeMove(SPOT);
    QVERIFY(canvas()->freeMoveActive());
    QQuickItem* selector = item("trackerSelector");
    click(selector);
    auto* popup = selector->property("popup").value<QObject*>();
    QVERIFY(popup != nullptr);
    QTRY_VERIFY(popup->property("opened").toBool());

    QTest::keyClick(_window, Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
    QVERIFY(canvas()->freeMoveActive());
    QTest::keyClick(_window, Qt::Key_Escape);
    QVERIFY(!canvas()->freeMoveActive());
}

void TestClientOperator::tracker_list_is_dark() {
    QQuickItem* selector = item("trackerSelector");
    click(selector);
    auto* popup = selector->property("popup").value<QObject*>();
    QTRY_VERIFY(popup->property("opened").toBool());
    auto* popup_item = popup->property("contentItem").value<QQuickItem*>();
    QVERIFY(popup_item != nullptr);
    QTRY_VERIFY(popup_item->height() > 60);

    // Every pixel of the open list: dark on average, and no bright ground
    // (only the letters may be light).
    const QImage grab = _window->grabWindow();
    const qreal dpr = grab.devicePixelRatio();
    const QRectF area(popup_item->mapToScene(QPointF(0, 0)), popup_item->size());
    double sum = 0;
    int bright = 0;
    int count = 0;
    for (int y = int(area.top() * dpr); y < int(area.bottom() * dpr); ++y) {
        for (int x = int(area.left() * dpr); x < int(area.right() * dpr); ++x) {
            const int l = QColor(grab.pixel(x, y)).lightness();
            sum += l;
            bright += l > 200;
            ++count;
        }
    }
    QVERIFY(count > 1000);
    QVERIFY2(sum / count < 60, qPrintable(QString::number(sum / count)));
    QVERIFY2(bright < count / 20, qPrintable(QString::number(bright)));

    QTest::keyClick(_window, Qt::Key_Escape);
    QTRY_VERIFY(!popup->property("visible").toBool());
}

void TestClientOperator::wheel_sends_rise_data() {
    QTest::addColumn<QPoint>("pixel");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<int>("delta");
    // A touchpad reports pixels (and an angle besides); the pixels count.
    QTest::newRow("touchpad up") << QPoint(0, 60) << QPoint(0, 120) << 400;
    QTest::newRow("touchpad down") << QPoint(0, -30) << QPoint(0, -240) << -200;
    QTest::newRow("mouse wheel up") << QPoint() << QPoint(0, 120) << 200;
    QTest::newRow("mouse wheel down two notches") << QPoint() << QPoint(0, -240) << -400;
}

void TestClientOperator::wheel_sends_rise() {
    QFETCH(QPoint, pixel);
    QFETCH(QPoint, angle);
    QFETCH(int, delta);
    const qint64 before = record().value("rise").toLongLong();
    _server->peer().clear_received();
    wheel(centre_of(item("canvasPicture")), pixel, angle);
    QVERIFY(_server->peer().wait_for_type(QStringLiteral("tracker_rise"), WAIT_MS));
    QCOMPARE(number_field(*_server->peer().last_message(QStringLiteral("tracker_rise")), "delta"),
             double(delta));
    QVERIFY(rise_settled(before + delta));
}

void TestClientOperator::marks_and_drags_follow_the_picture_data() {
    QTest::addColumn<QSize>("frame");
    QTest::newRow("4:3") << QSize(640, 480);
    QTest::newRow("16:9") << QSize(1280, 720);
    QTest::newRow("1:1") << QSize(600, 600);
}

void TestClientOperator::marks_and_drags_follow_the_picture() {
    QFETCH(QSize, frame);
    free_move_off();
    push_frame(frame);
    const QRectF pic = expected_picture(frame);
    auto at = [&](double nx, double ny) {
        return QPointF(pic.x() + nx * pic.width(), pic.y() + ny * pic.height());
    };
    auto mark_at = [&] {
        const QVariantMap r = record();
        return at(r.value("nx").toDouble(), r.value("ny").toDouble());
    };
    const double px = 1.5 / std::min(pic.width(), pic.height()); // one and a half pixels

    // Drag the mark to the picture's centre, then to its bottom-right and
    // top-left corners: the server gets the corners as 1/1 and 0/0.
    drag(mark_at(), pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
    const QPointF bottom_right(std::floor(pic.right() - 0.01), std::floor(pic.bottom() - 0.01));
    drag(pic.center(), bottom_right);
    QVERIFY(last_move_near(QPointF(1.0, 1.0), px));
    QVERIFY(wait_until([&] { return std::abs(record().value("nx").toDouble() - 1.0) <= px; }));
    const QPointF top_left(std::ceil(pic.left()), std::ceil(pic.top()));
    drag(bottom_right, top_left);
    QVERIFY(last_move_near(QPointF(0.0, 0.0), px));

    // Back to the centre: the mark is painted at the picture's centre, and at
    // a quarter across and three quarters down after a drag there.
    drag(top_left, pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
    const QColor tone(record().value("color").toString());
    auto painted_at = [&](QPointF p) {
        return wait_until([&] {
            const QImage grab = _window->grabWindow();
            const qreal dpr = grab.devicePixelRatio();
            return near_color(grab.pixelColor(QPoint(int(p.x() * dpr), int(p.y() * dpr))), tone,
                              40);
        });
    };
    QVERIFY(!near_color(tone, FRAME_GREY, 40));
    QVERIFY(painted_at(pic.center()));
    drag(pic.center(), at(0.25, 0.75));
    QVERIFY(last_move_near(QPointF(0.25, 0.75), px));
    QVERIFY(painted_at(at(0.25, 0.75)));
    drag(at(0.25, 0.75), pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
}

void TestClientOperator::free_move_holds_when_the_pointer_leaves_the_picture() {
    // A square picture leaves bars beside it.
    const QSize frame(600, 600);
    push_frame(frame);
    const QRectF pic = expected_picture(frame);
    QVERIFY(pic.left() > 40); // there is a bar on the left
    free_move_off();
    QTest::mouseMove(_window, pic.center().toPoint());
    QTest::keyClick(_window, Qt::Key_F);
    QVERIFY(canvas()->freeMoveActive());

    const QPointF inside(pic.x() + 0.3 * pic.width(), pic.y() + 0.4 * pic.height());
    QTest::mouseMove(_window, inside.toPoint());
    const double px = 1.5 / pic.width();
    QVERIFY(last_move_near(QPointF(0.3, 0.4), px));

    // Out through the bar on the left, then over to the side panel.
    QTest::mouseMove(_window, QPoint(int(pic.left()) - 20, int(inside.y())));
    QTest::mouseMove(_window, QPoint(int(pic.left()) - 30, int(pic.bottom()) - 5));
    QTest::mouseMove(_window, centre_of(item("positionText")).toPoint());
    _server->peer().clear_received();
    QTest::qWait(300); // several ticks
    int ticks = 0;
    for (const auto& m : _server->peer().received_messages()) {
        if (text_field(m, "type") != QLatin1String("tracker_move")) {
            continue;
        }
        ++ticks;
        QVERIFY2(std::abs(number_field(m, "nx") - 0.3) <= px &&
                     std::abs(number_field(m, "ny") - 0.4) <= px,
                 "free move left the last position inside the picture");
    }
    QVERIFY(ticks >= 2);
    QTest::keyClick(_window, Qt::Key_Escape);
    QVERIFY(!canvas()->freeMoveActive());
}

void TestClientOperator::disconnect_stands_apart_and_is_one_action() {
    // The header holds no Disconnect any more.
    QVERIFY(find_item("headerDisconnectButton") == nullptr);
    QQuickItem* button = item("canvasDisconnectButton");
    QVERIFY(button != nullptr);
    QVERIFY(button->isVisible() && button->isEnabled());
    // At least 24 px from every other button of the window.
    const QRectF own(button->mapToScene(QPointF(0, 0)), button->size());
    for (const char* other : {"updatesButton", "freeMoveButton", "resetRiseButton"}) {
        QQuickItem* it = item(other);
        const QRectF rect(it->mapToScene(QPointF(0, 0)), it->size());
        QVERIFY2(!own.adjusted(-24, -24, 24, 24).intersects(rect), other);
    }
    // Tested as one action in the next case.
}

void TestClientOperator::enter_connects_after_a_disconnect() {
    const int connections = _server->peer().connection_count();
    click(item("canvasDisconnectButton"));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    // The field used last (Enter was pressed there) has the focus again.
    QTRY_VERIFY(item("operatorField")->hasActiveFocus());

    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(_server->peer().wait_for_connections(connections + 1, WAIT_MS));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    take_first_tracker();
}

void TestClientOperator::reconnecting_state_is_shown_on_the_canvas_page() {
    // The server goes away: every text of the canvas page tells of the
    // reconnection, none says only "Disconnected.".
    _statuses.clear();
    connect(conn(), &ui::ClientConnectionBridge::statusChanged, this,
            [this] { _statuses << conn()->statusText(); });
    _server.reset();
    QVERIFY(wait_until([&] { return conn()->reconnecting(); }, WAIT_MS));
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    const QString expected = conn()->statusText();
    QVERIFY(expected.startsWith(QStringLiteral("Reconnecting\u2026 (")));
    for (const char* name : {"headerStatus", "pictureStatus", "canvasStatus"}) {
        QQuickItem* text = item(name);
        QVERIFY2(text != nullptr, name);
        QVERIFY2(text->isVisible(), name);
        QVERIFY2(text->property("text").toString().startsWith(QStringLiteral("Reconnecting")),
                 qPrintable(QString::fromLatin1(name) + QStringLiteral(": ") +
                            text->property("text").toString()));
    }
}

void TestClientOperator::enter_connects_after_reconnection_gives_up() {
    // Continues from the server's loss: ten refused attempts, 100 ms apart.
    QVERIFY(wait_until(
        [&] { return conn()->statusText() == QStringLiteral("Could not reconnect."); }, 15000));
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));
    // Ten attempts, no more.
    QVERIFY(_statuses.contains(reconnecting(10)));
    QVERIFY(!_statuses.contains(reconnecting(11)));
    QCOMPARE(_statuses.filter(QStringLiteral("Connect failed: ")).size(), 10);
    disconnect(conn(), &ui::ClientConnectionBridge::statusChanged, this, nullptr);
    // The field used last (Enter was pressed there) has the focus again.
    QTRY_VERIFY(item("operatorField")->hasActiveFocus());

    _server = start_server();
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(_server->peer().wait_for_type(QStringLiteral("hello"), WAIT_MS));
    QCOMPARE(text_field(*_server->peer().last_message(QStringLiteral("hello")), "password"),
             PASSWORD);
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
}

void TestClientOperator::tenth_attempt_connects_then_drops_before_log_in() {
    // The server goes; it is back (without answering the log-in) just before
    // the tenth attempt, which reaches it and is dropped before the log-in.
    std::unique_ptr<TrackingServerPeer> mute;
    auto watcher = connect(conn(), &ui::ClientConnectionBridge::statusChanged, this, [&] {
        if (!mute && conn()->statusText() == reconnecting(10)) {
            TrackingServerPeer::Options options;
            options.port = remote::protocol::CONTROL_PORT;
            mute = std::make_unique<TrackingServerPeer>(options);
        }
    });
    _server.reset();
    QVERIFY(wait_until([&] { return mute && mute->connection_count() == 1; }, 15000));
    QVERIFY(mute->wait_for_lines(1, WAIT_MS));
    QVERIFY(wait_until([&] { return !conn()->reconnecting() && conn()->connected(); }, WAIT_MS));
    QCOMPARE(conn()->statusText(), reconnecting(10));
    mute->close_connection();

    // No eleventh attempt: the client gives up and shows the login page.
    QVERIFY(wait_until([&] { return !conn()->connected(); }, WAIT_MS));
    QTest::qWait(500); // five reconnect delays
    QCOMPARE(mute->connection_count(), 1);
    QVERIFY(!conn()->reconnecting());
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));
    disconnect(watcher);

    // Enter connects again.
    // The field used last (Enter was pressed there) has the focus again.
    QTRY_VERIFY(item("operatorField")->hasActiveFocus());
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(mute->wait_for_connections(2, WAIT_MS));
    mute->close_connection();
    QVERIFY(wait_until([&] { return !conn()->connected(); }, WAIT_MS));
}

SW_TEST_MAIN(TestClientOperator)
#include "test_client_operator.moc"
