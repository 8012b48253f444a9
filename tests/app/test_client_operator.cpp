// The operator's main window, driven the way an operator drives it: the real
// workspace and "ClientWindow.qml" in one process, QTest key, mouse and wheel
// events only, against the demo tracking server on 127.0.0.1. Covers the
// server list and the log-in by keyboard, the keys that must work wherever
// the focus is, Enter on the login page whenever it comes back, wheel input
// from mice and touchpads, marks and drags on the picture as painted for any
// camera aspect, free move that stays on the picture, a tracker box that
// shows the real selection, a long tracker list whose keys keep their row
// under a resting pointer, each message shown once, messages about trackers
// that stay readable while pictures arrive, the state shown while
// reconnecting, a dark tracker list, and Disconnect away from the other
// controls.

#include "client_app/session.h"
#include "client_test_helpers.h"
#include "support/demo_tracking_server.h"
#include "support/port_wait.h"
#include "support/quick_window_helpers.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/tracking_server_peer.h"
#include "support/wait_until.h"
#include "support/workspace_window.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/held_key_filter.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/video_tile.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QThread>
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

/// A second server heard on the network, listed after the demo server.
const QString OTHER_HOST = QStringLiteral("127.0.0.2");
/// Holds the second tracker from another desk; long enough to be cut in a
/// list as narrow as the box.
const QString FAR_OWNER = QStringLiteral("someone-else-at-the-far-desk");

/// 203 trackers: ours first, then three groups.
QStringList long_tracker_list() {
    QStringList names{SPOT};
    for (int i = 1; i <= 100; ++i) {
        names << QStringLiteral("Alpha %1").arg(i, 3, 10, QLatin1Char('0'));
    }
    for (int i = 1; i <= 60; ++i) {
        names << QStringLiteral("Bravo %1").arg(i, 3, 10, QLatin1Char('0'));
    }
    for (int i = 1; i <= 42; ++i) {
        names << QStringLiteral("Charlie %1").arg(i, 2, 10, QLatin1Char('0'));
    }
    return names;
}
const QStringList THREE_TRACKERS{SPOT, QStringLiteral("Spot 2"), QStringLiteral("Spot 3")};
/// 26 trackers, more than the open list shows at once.
const QStringList ALPHABET{
    QStringLiteral("Alpha"),   QStringLiteral("Bravo"),    QStringLiteral("Charlie"),
    QStringLiteral("Delta"),   QStringLiteral("Echo"),     QStringLiteral("Foxtrot"),
    QStringLiteral("Golf"),    QStringLiteral("Hotel"),    QStringLiteral("India"),
    QStringLiteral("Juliett"), QStringLiteral("Kilo"),     QStringLiteral("Lima"),
    QStringLiteral("Mike"),    QStringLiteral("November"), QStringLiteral("Oscar"),
    QStringLiteral("Papa"),    QStringLiteral("Quebec"),   QStringLiteral("Romeo"),
    QStringLiteral("Sierra"),  QStringLiteral("Tango"),    QStringLiteral("Uniform"),
    QStringLiteral("Victor"),  QStringLiteral("Whiskey"),  QStringLiteral("Xray"),
    QStringLiteral("Yankee"),  QStringLiteral("Zulu")};
/// The canvas bridge's text over the picture until the first one arrives.
const QString WAITING = QStringLiteral("Connected. Waiting for remote canvas stream...");
/// How long the tests keep a tracker message on the page (the window's own
/// time is five seconds): long enough to see it outlast a stream of pictures.
constexpr int NOTICE_MS = 2000;

} // namespace

/// The times, on `clock`, at which an object emitted a signal.
class EmissionTimes : public QObject {
    Q_OBJECT
public:
    EmissionTimes(QObject* sender, const char* signal, const QElapsedTimer& clock) : _clock(clock) {
        connect(sender, signal, this, SLOT(note()));
    }
    QList<qint64> times;

private Q_SLOTS:
    void note() { times << _clock.elapsed(); }

private:
    const QElapsedTimer& _clock;
};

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
    /// Where the keys are, for a failure message: the window's focus item
    /// and whether the window is the active one.
    QByteArray focus_report() {
        QQuickItem* at = _window->activeFocusItem();
        const QWindow* active = QGuiApplication::focusWindow();
        QObject* page = _window->contentItem()->findChild<QObject*>(QStringLiteral("loginPage"));
        if (page == nullptr) {
            page = _window->findChild<QObject*>(QStringLiteral("loginPage"));
        }
        const auto* last =
            page != nullptr ? qvariant_cast<QQuickItem*>(page->property("lastField")) : nullptr;
        return QStringLiteral("focus on %1 (%2), window active: %3, focus window: %4, "
                              "login page's last field: %5")
            .arg(at != nullptr ? at->objectName() : QStringLiteral("nothing"),
                 at != nullptr ? QString::fromLatin1(at->metaObject()->className()) : QString(),
                 _window->isActive() ? QStringLiteral("yes") : QStringLiteral("no"),
                 active != nullptr ? active->objectName() + QLatin1Char('/') +
                                         QString::fromLatin1(active->metaObject()->className())
                                   : QStringLiteral("none"),
                 last != nullptr ? last->objectName() : QStringLiteral("none"))
            .toUtf8();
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
    /// One key event to the window; `repeat`: one of the repeats that a key
    /// held down sends.
    void key_event(QEvent::Type type, Qt::Key key, bool repeat) {
        QKeyEvent event(type, key, Qt::NoModifier, QStringLiteral("\r"), repeat);
        QCoreApplication::sendEvent(_window, &event);
    }
    /// Return held down: the press, then `repeats` repeats, then the release.
    void hold_return(int repeats) {
        key_event(QEvent::KeyPress, Qt::Key_Return, false);
        for (int i = 0; i < repeats; ++i) {
            key_event(QEvent::KeyPress, Qt::Key_Return, true);
        }
        key_event(QEvent::KeyRelease, Qt::Key_Return, false);
    }

    // Keys as an X server sends them: to the window that has the keys, with
    // the key's code and the server's time; a key held down repeats as a
    // release and a press of one time, neither marked as a repeat.
    ulong _x_time = 1000;
    static quint32 x_key_code(Qt::Key key) {
        switch (key) {
        case Qt::Key_Return:
            return 36;
        case Qt::Key_Enter:
            return 104;
        case Qt::Key_Space:
            return 65;
        case Qt::Key_Backspace:
            return 22;
        default:
            return 38; // A
        }
    }
    static QString x_key_text(Qt::Key key) {
        switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QStringLiteral("\r");
        case Qt::Key_Space:
            return QStringLiteral(" ");
        case Qt::Key_Backspace:
            return QStringLiteral("\b");
        default:
            return QStringLiteral("a");
        }
    }
    void x_key(QEvent::Type type, Qt::Key key) {
        QWindow* to = QGuiApplication::focusWindow();
        QKeyEvent event(type, key, Qt::NoModifier, x_key_code(key), 0, 0, x_key_text(key));
        event.setTimestamp(_x_time);
        QCoreApplication::sendEvent(to != nullptr ? to : _window, &event);
    }
    void x_key_down(Qt::Key key) {
        _x_time += 1000;
        x_key(QEvent::KeyPress, key);
    }
    /// `count` repeats, with the window's work done between them.
    void x_key_repeats(Qt::Key key, int count) {
        for (int i = 0; i < count; ++i) {
            QCoreApplication::processEvents();
            _x_time += 40;
            x_key(QEvent::KeyRelease, key);
            x_key(QEvent::KeyPress, key);
        }
    }
    void x_key_up(Qt::Key key) {
        QCoreApplication::processEvents();
        _x_time += 40;
        x_key(QEvent::KeyRelease, key);
    }
    void x_hold(Qt::Key key, int repeats) {
        x_key_down(key);
        x_key_repeats(key, repeats);
        x_key_up(key);
    }
    /// Every key the window received is judged and delivered.
    bool keys_delivered() {
        return wait_until([&] { return !_ws->held_keys()->holds_release(); }, WAIT_MS);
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

    /// Takes the first tracker and waits until the server holds it for our
    /// current connection and the mark shows the server's position.
    void take_first_tracker() {
        QVERIFY(wait_until([&] { return canvas()->trackerOptions().size() == 3; }, WAIT_MS));
        canvas()->selectTrackerIndex(0);
        QVERIFY(wait_until([&] { return canvas()->trackersInteractive(); }, WAIT_MS));
        QVERIFY(wait_until(
            [&] {
                for (const auto& t : _server->trackers()) {
                    if (t.name == SPOT) {
                        return t.lock_owner == OPERATOR &&
                               t.lock_connection == _server->peer().connection_count();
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
    /// Runs the event loop until `count` more server states have reached
    /// the window (each one merged by the canvas bridge, which takes them
    /// before this test does); false when they do not come.
    bool states_arrive(int count) {
        int seen = 0;
        const QMetaObject::Connection counting =
            connect(conn()->session(), &client_app::RemoteClientSession::server_state_received,
                    this, [&seen] { ++seen; });
        const bool arrived = wait_until([&] { return seen >= count; }, WAIT_MS);
        disconnect(counting);
        if (!arrived) {
            qWarning("server states: %d of %d arrived", seen, count);
        }
        return arrived;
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
            ok = states_arrive(4) && wait_until(agree, WAIT_MS);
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
    /// Waits until the mark shows the position the server holds, once every
    /// state report the server sent before now has reached the window. A
    /// report sent before the server had the last move still carries an
    /// earlier position, and the window takes the server's position from
    /// each report: until a later report comes, the mark stands there, and
    /// a drag started where the mark was left would miss it.
    bool mark_settled() {
        // The window ignores a tracker list that is not empty; sent behind
        // the reports on the same connection, it arrives after all of them.
        int lists = 0;
        const QMetaObject::Connection counting =
            connect(conn()->session(), &client_app::RemoteClientSession::trackers_received, this,
                    [&lists] { ++lists; });
        const bool sent = _server->peer().send_tracker_list(THREE_TRACKERS);
        const bool delivered = sent && wait_until([&] { return lists > 0; }, WAIT_MS);
        disconnect(counting);
        const auto shows_server = [&] {
            const QVariantMap r = record();
            const DemoTrackingServer::Tracker t = server_spot();
            return std::abs(r.value("nx").toDouble() - t.nx) < 1e-9 &&
                   std::abs(r.value("ny").toDouble() - t.ny) < 1e-9;
        };
        return delivered && wait_until(shows_server, WAIT_MS);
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
    /// How many visible texts of the window read `text` exactly.
    int shown(const QString& text) {
        int n = 0;
        QSet<QQuickItem*> items;
        for (QQuickItem* it : _window->contentItem()->findChildren<QQuickItem*>()) {
            items.insert(it);
        }
        for (QQuickItem* it : _window->findChildren<QQuickItem*>()) {
            items.insert(it);
        }
        for (QQuickItem* it : std::as_const(items)) {
            if (it->isVisible() && it->opacity() > 0 &&
                qstrcmp(it->metaObject()->className(), "QQuickText") == 0 &&
                it->property("text").toString() == text) {
                ++n;
            }
        }
        return n;
    }
    /// Presses Tab until `target` has the focus; false after ten presses.
    bool tab_to(QQuickItem* target) {
        for (int i = 0; i < 10 && !target->hasActiveFocus(); ++i) {
            QTest::keyClick(_window, Qt::Key_Tab);
        }
        return target->hasActiveFocus();
    }
    QObject* selector_popup() {
        return item("trackerSelector")->property("popup").value<QObject*>();
    }
    /// The open tracker list (the view inside the popup).
    QQuickItem* selector_list() {
        return selector_popup()->findChild<QQuickItem*>(QStringLiteral("selectorList"));
    }
    /// The row `index` of the open tracker list, once it is made; null when
    /// it is not.
    QQuickItem* selector_entry(int index) {
        QQuickItem* entry = nullptr;
        wait_until(
            [&] {
                return QMetaObject::invokeMethod(selector_list(), "itemAtIndex",
                                                 Q_RETURN_ARG(QQuickItem*, entry),
                                                 Q_ARG(int, index)) &&
                       entry != nullptr;
            },
            WAIT_MS);
        return entry;
    }
    /// The row of the open tracker list under the window's point `at`; -1
    /// when there is none.
    int selector_row_at(QPoint at) { return testing::row_at(selector_list(), at); }
    /// The tracker the server is told of once the open tracker list has
    /// closed on a choice (made after `clear_received`); empty when none.
    QString choice_told() {
        const bool told =
            wait_until([&] { return !selector_popup()->property("visible").toBool(); }, WAIT_MS) &&
            _server->peer().wait_for_type(QStringLiteral("select_tracker"), WAIT_MS);
        return told ? text_field(*_server->peer().last_message(QStringLiteral("select_tracker")),
                                 "tracker")
                    : QString();
    }
    /// Opens the tracker list with the keyboard.
    void open_selector() {
        QQuickItem* box = item("trackerSelector");
        box->forceActiveFocus();
        QTRY_VERIFY(box->hasActiveFocus());
        QTest::keyClick(_window, Qt::Key_Space);
        QTRY_VERIFY(selector_popup()->property("opened").toBool());
        QTRY_VERIFY(selector_list() != nullptr && selector_list()->height() > 100);
    }
    void close_selector() {
        if (selector_popup()->property("visible").toBool()) {
            QTest::keyClick(_window, Qt::Key_Escape);
        }
        QTRY_VERIFY(!selector_popup()->property("visible").toBool());
    }
    /// Serves `names` and waits until the window lists them.
    void serve_trackers(const QStringList& names) {
        _server->set_trackers(names);
        QVERIFY(
            wait_until([&] { return canvas()->trackerOptions().size() == names.size(); }, WAIT_MS));
    }

    /// Pictures keep arriving for `ms`, as from a camera at about 20 frames
    /// per second.
    void stream_frames(int ms) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            push_frame(QSize(1280, 720));
            QTest::qWait(50);
        }
    }
    /// Shortens the time a tracker message stays on the page, once the
    /// window's own time has been seen (`cleanup` restores it).
    void shorten_notices() {
        QQuickItem* page = item("canvasPage");
        QCOMPARE(page->property("noticeMs").toInt(), 5000);
        page->setProperty("noticeMs", NOTICE_MS);
    }
    QString panel_text() { return item("canvasStatus")->property("text").toString(); }
    QString header_text() { return item("headerStatus")->property("text").toString(); }
    /// Every text an item of the window takes, from now on.
    std::unique_ptr<QSignalSpy> texts_of(const char* name) {
        return std::make_unique<QSignalSpy>(item(name), SIGNAL(textChanged(QString)));
    }
    static int count_of(const QSignalSpy& spy, const QString& text) {
        int n = 0;
        for (const QList<QVariant>& args : spy) {
            n += args.value(0).toString() == text;
        }
        return n;
    }
    /// Picks the first tracker with the keyboard, from an empty selection,
    /// and waits until the server holds it for us.
    void pick_spot_one_by_keyboard() {
        QCOMPARE(canvas()->selectedTrackerIndex(), -1);
        choose_next_tracker();
        QCOMPARE(canvas()->selectedTrackerName(), SPOT);
        QVERIFY(wait_until([&] { return server_spot().lock_owner == OPERATOR; }, WAIT_MS));
    }
    /// Moves our tracker to (nx, ny), as a drag does, and waits until the
    /// server and the mark agree on it.
    void move_mark_to(double nx, double ny) {
        canvas()->startTrackerDrag(SPOT);
        canvas()->updateTrackerDrag(SPOT, nx, ny);
        canvas()->endTrackerDrag();
        auto near = [](double a, double b) { return std::abs(a - b) < 1e-6; };
        QVERIFY(wait_until(
            [&] {
                const auto spot = server_spot();
                return near(spot.nx, nx) && near(spot.ny, ny) &&
                       near(record().value("nx").toDouble(), nx) &&
                       near(record().value("ny").toDouble(), ny);
            },
            WAIT_MS));
    }
    /// The scene rectangles of every part of `it` that paints (visible, not
    /// transparent), its children's included.
    static QList<QRectF> painted_parts(QQuickItem* it) {
        QList<QRectF> parts;
        if (!it->isVisible() || it->opacity() <= 0) {
            return parts;
        }
        if (it->flags().testFlag(QQuickItem::ItemHasContents)) {
            parts << it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
        }
        for (QQuickItem* child : it->childItems()) {
            parts << painted_parts(child);
        }
        return parts;
    }
    /// Chooses the next tracker in the closed box with the Down key, as an
    /// operator does; the choice reaches the server before this returns.
    void choose_next_tracker() {
        QQuickItem* box = item("trackerSelector");
        box->forceActiveFocus();
        QTRY_VERIFY(box->hasActiveFocus());
        QTest::keyClick(_window, Qt::Key_Down);
    }

    /// The three trackers, none held from elsewhere, the first one ours.
    void back_to_spot_one() {
        for (const QString& name : THREE_TRACKERS) {
            _server->hold(name, {});
        }
        _server->set_trackers(THREE_TRACKERS);
        QVERIFY(wait_until([&] { return canvas()->trackerOptions() == THREE_TRACKERS; }, WAIT_MS));
        if (canvas()->selectedTrackerName() != SPOT || server_spot().lock_owner != OPERATOR) {
            take_first_tracker();
        }
    }

    bool frames_pass(int count) { return testing::frames_pass(_window, count, WAIT_MS); }

    /// Shows the main window again, active, as an operator's click on it does.
    void activate_main_window() {
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window));
    }

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void server_list_works_by_keyboard_data();
    void server_list_works_by_keyboard();
    void server_picked_by_mouse_hands_typing_to_the_password();
    void log_in_by_keyboard();
    void keys_work_after_a_click_on_each_button_data();
    void keys_work_after_a_click_on_each_button();
    void escape_closes_the_open_tracker_list_first();
    void tracker_list_is_dark();
    void refused_choice_leaves_the_box_on_the_selection_data();
    void refused_choice_leaves_the_box_on_the_selection();
    void long_tracker_list_by_keyboard_data();
    void long_tracker_list_by_keyboard();
    void long_tracker_list_scrolls();
    void keys_lead_over_a_resting_pointer_data();
    void keys_lead_over_a_resting_pointer();
    void list_opened_by_keys_under_a_resting_pointer();
    void wheel_sends_rise_data();
    void wheel_sends_rise();
    void marks_and_drags_follow_the_picture_data();
    void marks_and_drags_follow_the_picture();
    void marks_on_the_edge_are_grabbed_all_over_data();
    void marks_on_the_edge_are_grabbed_all_over();
    void free_move_holds_when_the_pointer_leaves_the_picture();
    void disconnect_stands_apart_and_is_one_action();
    void enter_connects_after_a_disconnect();
    void disconnect_takes_the_keys_of_a_button_data();
    void disconnect_takes_the_keys_of_a_button();
    void held_return_presses_once();
    void held_key_presses_a_button_once_data();
    void held_key_presses_a_button_once();
    void held_key_on_disconnect_ends_the_connection_once_data();
    void held_key_on_disconnect_ends_the_connection_once();
    void held_letter_still_repeats_in_a_field();
    void held_return_on_updates_leaves_the_update_window_open();
    void refused_log_in_is_retried_by_keyboard_data();
    void refused_log_in_is_retried_by_keyboard();
    void refused_choice_without_a_picture_is_shown_once();
    void tracker_message_without_a_picture_is_shown_every_time_data();
    void tracker_message_without_a_picture_is_shown_every_time();
    void waiting_text_stays_clear_of_the_mark_data();
    void waiting_text_stays_clear_of_the_mark();
    void tracker_changes_stay_readable_while_pictures_arrive_data();
    void tracker_changes_stay_readable_while_pictures_arrive();
    void server_refusal_is_the_headers_alone();
    void server_refusal_leaves_the_header_when_no_longer_true();
    void server_error_without_words_leaves_the_header_connected_data();
    void server_error_without_words_leaves_the_header_connected();
    void server_message_again_shows_for_its_full_time_data();
    void server_message_again_shows_for_its_full_time();
    void reconnecting_state_is_shown_on_the_canvas_page();
    void enter_connects_after_reconnection_gives_up();
    void tenth_attempt_connects_then_drops_before_log_in();
};

void TestClientOperator::initTestCase() {
    QVERIFY(_home.isValid());
    QApplication::setApplicationName(QStringLiteral("Spotwarden Client"));
    QApplication::setOrganizationName(QStringLiteral("Spotwarden"));
    QApplication::setQuitOnLastWindowClosed(false);
    // As on a desktop with a mouse: controls follow the pointer (the
    // offscreen platform does not say so by itself).
    QGuiApplication::styleHints()->setUseHoverEffects(true);
    ui::registry::setup();
    _server = start_server();
    ui::ClientConnectionBridge::Settings settings;
    settings.reconnect_delay_ms = 100;
    // Another socket may hold the fixed discovery port for a moment.
    testing::wait_for_udp_port(remote::protocol::DISCOVERY_PORT);
    _ws = std::make_unique<ui::ClientWorkspace>(qApp, settings);
    // A picture area wider than 4:3 and narrower than 16:9, so that each of
    // the aspects tested leaves bars of its own.
    _window = testing::show_main_window(*_ws, QSize(1280, 720));
    QVERIFY(_window != nullptr);
    activate_main_window();
    // A second server is heard besides the demo server: the list has two.
    remote::ServerAdvert other(OTHER_HOST, QStringLiteral("Stage Right"),
                               remote::protocol::CONTROL_PORT);
    _server->peer().advertise(other, remote::protocol::DISCOVERY_PORT, 0.5);
    QVERIFY(wait_until([&] { return conn()->discoveredSystems().size() == 2; }, WAIT_MS));
}

void TestClientOperator::server_list_works_by_keyboard_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("chosen");
    // The list is sorted by host: the demo server first, the other second.
    QTest::newRow("down, Enter") << 0 << QList<int>{Qt::Key_Down, Qt::Key_Return} << 1;
    QTest::newRow("up, Space") << 1 << QList<int>{Qt::Key_Up, Qt::Key_Space} << 0;
    QTest::newRow("past the end, keypad Enter")
        << 0 << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Enter} << 1;
    QTest::newRow("past the start, Space")
        << 1 << QList<int>{Qt::Key_Up, Qt::Key_Up, Qt::Key_Space} << 0;
}

void TestClientOperator::server_list_works_by_keyboard() {
    QFETCH(int, start);
    QFETCH(QList<int>, keys);
    QFETCH(int, chosen);
    const QString hosts[] = {QStringLiteral("127.0.0.1"), OTHER_HOST};
    conn()->selectDiscoveredSystem(start);
    QQuickItem* list = item("discoveredSystemsList");
    QQuickItem* host = item("hostField");
    host->forceActiveFocus();
    QTRY_VERIFY(host->hasActiveFocus());
    // Tab goes round the window and reaches the list.
    QVERIFY(tab_to(list));
    for (int key : keys) {
        QTest::keyClick(_window, Qt::Key(key));
    }
    QCOMPARE(conn()->selectedSystemIndex(), chosen);
    QCOMPARE(conn()->host(), hosts[chosen]);
    QCOMPARE(host->property("text").toString(), hosts[chosen]);
    // Chosen: the password comes next.
    QTRY_VERIFY(item("passwordField")->hasActiveFocus());
    // And back: Shift+Tab from the host field is the list again.
    host->forceActiveFocus();
    QTest::keyClick(_window, Qt::Key_Backtab, Qt::ShiftModifier);
    QVERIFY(list->hasActiveFocus());
}

void TestClientOperator::server_picked_by_mouse_hands_typing_to_the_password() {
    // The host field has the keys; a click on the second server chooses it,
    // and what is typed next goes to the password, not after the host.
    QQuickItem* host = item("hostField");
    QQuickItem* password = item("passwordField");
    conn()->selectDiscoveredSystem(0);
    host->forceActiveFocus();
    QTRY_VERIFY(host->hasActiveFocus());
    QQuickItem* row = nullptr;
    QVERIFY(QMetaObject::invokeMethod(item("discoveredSystemsList"), "itemAtIndex",
                                      Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, 1)));
    QVERIFY(row != nullptr);
    click(row);
    QTRY_COMPARE(conn()->selectedSystemIndex(), 1);
    QCOMPARE(conn()->host(), OTHER_HOST);
    QTRY_VERIFY(password->hasActiveFocus());
    type_keys(QStringLiteral("x"));
    QCOMPARE(host->property("text").toString(), OTHER_HOST);
    QCOMPARE(conn()->password(), QStringLiteral("x"));
    QTest::keyClick(_window, Qt::Key_Backspace);
    QCOMPARE(conn()->password(), QString());
}

void TestClientOperator::log_in_by_keyboard() {
    // The demo server from the list by keyboard, then password, operator
    // and Enter.
    QQuickItem* list = item("discoveredSystemsList");
    item("hostField")->forceActiveFocus();
    QVERIFY(tab_to(list));
    QTest::keyClick(_window, Qt::Key_Home);
    QTest::keyClick(_window, Qt::Key_Up);
    QTest::keyClick(_window, Qt::Key_Return);
    QTRY_VERIFY(item("passwordField")->hasActiveFocus());
    QCOMPARE(conn()->host(), QStringLiteral("127.0.0.1"));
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

void TestClientOperator::cleanup() {
    // The window's own time for tracker messages, whatever a test set.
    if (QQuickItem* page = _window != nullptr ? find_item("canvasPage") : nullptr) {
        page->setProperty("noticeMs", 5000);
    }
}

void TestClientOperator::keys_work_after_a_click_on_each_button_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("free");
    const char* buttons[] = {"updatesButton", "freeMoveButton", "resetRiseButton"};
    for (const char* b : buttons) {
        const QString name = QString::fromLatin1(b);
        QTest::addRow("%s F from off", b) << name << int(Qt::Key_F) << false;
        QTest::addRow("%s F from on", b) << name << int(Qt::Key_F) << true;
        QTest::addRow("%s R", b) << name << int(Qt::Key_R) << false;
        // Escape only ever leaves free move.
        QTest::addRow("%s Escape in free move", b) << name << int(Qt::Key_Escape) << true;
        QTest::addRow("%s Escape out of free move", b) << name << int(Qt::Key_Escape) << false;
    }
}

void TestClientOperator::keys_work_after_a_click_on_each_button() {
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(bool, free);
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
    if (canvas()->freeMoveActive() != free) {
        canvas()->toggleFreeMove(SPOT);
    }
    QCOMPARE(canvas()->freeMoveActive(), free);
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

void TestClientOperator::refused_choice_leaves_the_box_on_the_selection_data() {
    QTest::addColumn<bool>("in_list");
    QTest::newRow("click in the open list") << true;
    QTest::newRow("arrow on the closed box") << false;
}

void TestClientOperator::refused_choice_leaves_the_box_on_the_selection() {
    QFETCH(bool, in_list);
    free_move_off();
    _server->hold(QStringLiteral("Spot 2"), FAR_OWNER);
    const QString locked_label = QStringLiteral("Spot 2 - locked by ") + FAR_OWNER;
    QVERIFY(
        wait_until([&] { return canvas()->trackerOptions().value(1) == locked_label; }, WAIT_MS));
    QCOMPARE(canvas()->selectedTrackerName(), SPOT);
    QQuickItem* box = item("trackerSelector");
    const QString ours = canvas()->trackerOptions().value(0);
    QCOMPARE(box->property("displayText").toString(), ours);
    _server->peer().clear_received();

    if (in_list) {
        open_selector();
        QQuickItem* entry = selector_entry(1);
        QVERIFY(entry != nullptr);
        // The entry reads in full: the list is as wide as it needs, and
        // stays inside the window.
        auto* label = entry->property("contentItem").value<QQuickItem*>();
        QCOMPARE(label->property("text").toString(), locked_label);
        QVERIFY2(!label->property("truncated").toBool(), "the locked entry is cut");
        auto* popup_item = selector_popup()->property("contentItem").value<QQuickItem*>();
        const QRectF shown(popup_item->mapToScene(QPointF(0, 0)), popup_item->size());
        QVERIFY2(QRectF(0, 0, _window->width(), _window->height()).contains(shown),
                 "the list leaves the window");
        click(entry);
        QTRY_VERIFY(!selector_popup()->property("visible").toBool());
    } else {
        box->forceActiveFocus();
        QTRY_VERIFY(box->hasActiveFocus());
        QTest::keyClick(_window, Qt::Key_Down);
    }

    // Refused: the box still shows the tracker that is selected.
    QCOMPARE(canvas()->selectedTrackerName(), SPOT);
    QCOMPARE(box->property("currentIndex").toInt(), 0);
    QCOMPARE(box->property("displayText").toString(), ours);
    QVERIFY(states_arrive(3)); // a few server states later, too
    QCOMPARE(box->property("displayText").toString(), ours);
    // And the side panel still says why, pictures arriving meanwhile.
    push_frame(QSize(1280, 720));
    QCOMPARE(item("canvasStatus")->property("text").toString(),
             QStringLiteral("Tracker locked by %1.").arg(FAR_OWNER));
    QVERIFY(!_server->peer().received_types().contains(QStringLiteral("select_tracker")));

    _server->hold(QStringLiteral("Spot 2"), {});
    QVERIFY(wait_until(
        [&] { return canvas()->trackerOptions().value(1) == QStringLiteral("Spot 2"); }, WAIT_MS));
}

void TestClientOperator::long_tracker_list_by_keyboard_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected"); ///< the highlighted tracker
    const QStringList names = long_tracker_list();
    QTest::newRow("End") << QList<int>{Qt::Key_End} << QString() << names.last();
    QTest::newRow("End, Home") << QList<int>{Qt::Key_End, Qt::Key_Home} << QString() << SPOT;
    QTest::newRow("type-ahead") << QList<int>{} << QStringLiteral("br")
                                << QStringLiteral("Bravo 001");
    QTest::newRow("type-ahead with a blank, any case")
        << QList<int>{} << QStringLiteral("charlie 1") << QStringLiteral("Charlie 10");
    QTest::newRow("type-ahead without a match stays")
        << QList<int>{Qt::Key_End} << QStringLiteral("zz") << names.last();
}

void TestClientOperator::long_tracker_list_by_keyboard() {
    QFETCH(QList<int>, keys);
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    free_move_off();
    serve_trackers(long_tracker_list());
    QQuickItem* box = item("trackerSelector");
    open_selector();
    for (int key : keys) {
        QTest::keyClick(_window, Qt::Key(key));
    }
    for (const QChar ch : typed) {
        QTest::keyClick(_window, ch.toLatin1());
    }
    const int index = long_tracker_list().indexOf(expected);
    QTRY_COMPARE(box->property("highlightedIndex").toInt(), index);
    // Letters went to the list, not to the window's keys.
    QVERIFY(!canvas()->freeMoveActive());
    // The highlighted entry is in view.
    QQuickItem* list = selector_list();
    QQuickItem* entry = selector_entry(index);
    QVERIFY(entry != nullptr);
    const QRectF in_list(entry->mapToItem(list, QPointF(0, 0)), entry->size());
    QVERIFY2(in_list.top() >= -0.5 && in_list.bottom() <= list->height() + 0.5,
             qPrintable(QStringLiteral("entry at %1..%2 of %3")
                            .arg(in_list.top())
                            .arg(in_list.bottom())
                            .arg(list->height())));
    close_selector();
    QCOMPARE(canvas()->selectedTrackerName(), SPOT);
}

void TestClientOperator::long_tracker_list_scrolls() {
    free_move_off();
    serve_trackers(long_tracker_list());
    QQuickItem* box = item("trackerSelector");
    open_selector();
    QQuickItem* list = selector_list();

    // Page Down moves by a page, Page Up back.
    QTest::keyClick(_window, Qt::Key_Home);
    QTest::keyClick(_window, Qt::Key_PageDown);
    const int page = box->property("highlightedIndex").toInt();
    QVERIFY2(page >= 5, qPrintable(QString::number(page)));
    QTest::keyClick(_window, Qt::Key_PageDown);
    QCOMPARE(box->property("highlightedIndex").toInt(), 2 * page);
    QTest::keyClick(_window, Qt::Key_PageUp);
    QCOMPARE(box->property("highlightedIndex").toInt(), page);

    // A scroll bar shows without moving, in a colour that stands out from
    // the list.
    auto* bar = list->findChild<QQuickItem*>(QStringLiteral("selectorScrollBar"));
    QVERIFY(bar != nullptr);
    QVERIFY(bar->isVisible());
    QVERIFY(bar->property("size").toDouble() < 0.2);
    auto* handle = bar->property("contentItem").value<QQuickItem*>();
    QVERIFY(handle != nullptr && handle->height() >= 16 && handle->width() >= 4);
    QTest::qWait(1500); // long after the last move
    const QPointF middle = handle->mapToScene(QPointF(handle->width() / 2, handle->height() / 2));
    const QImage grab = _window->grabWindow();
    const qreal dpr = grab.devicePixelRatio();
    const QColor drawn = grab.pixelColor(QPoint(int(middle.x() * dpr), int(middle.y() * dpr)));
    const QColor ground(QStringLiteral("#121826")); // the list's ground
    QVERIFY2(std::abs(drawn.lightness() - ground.lightness()) >= 60, qPrintable(drawn.name()));

    // One wheel notch moves several rows; the last tracker is a few dozen
    // notches away, not two hundred.
    QTest::keyClick(_window, Qt::Key_Home);
    QTRY_COMPARE(list->property("contentY").toDouble(), list->property("originY").toDouble());
    const QPointF over = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    const double row = 40;
    const double before = list->property("contentY").toDouble();
    wheel(over, QPoint(), QPoint(0, -120));
    const double moved = list->property("contentY").toDouble() - before;
    QVERIFY2(moved >= 3 * row - 0.5, qPrintable(QString::number(moved)));
    int notches = 1;
    const double end = list->property("originY").toDouble() +
                       list->property("contentHeight").toDouble() - list->height();
    while (list->property("contentY").toDouble() < end - 0.5 && notches < 200) {
        wheel(over, QPoint(), QPoint(0, -120));
        ++notches;
    }
    QVERIFY2(notches <= 70, qPrintable(QString::number(notches)));
    // A touchpad's pixels move the list by as many pixels.
    const double at_end = list->property("contentY").toDouble();
    wheel(over, QPoint(0, 25), QPoint(0, 120));
    QCOMPARE(list->property("contentY").toDouble(), at_end - 25);

    // Enter chooses the highlighted tracker, as a click does.
    for (const QChar ch : QStringLiteral("bravo 002")) {
        QTest::keyClick(_window, ch.toLatin1());
    }
    QTRY_COMPARE(box->property("highlightedIndex").toInt(),
                 long_tracker_list().indexOf(QStringLiteral("Bravo 002")));
    _server->peer().clear_received();
    QTest::keyClick(_window, Qt::Key_Return);
    QCOMPARE(choice_told(), QStringLiteral("Bravo 002"));
    QTRY_COMPARE(box->property("displayText").toString(), QStringLiteral("Bravo 002"));

    // Back to the three trackers and the first one.
    serve_trackers(THREE_TRACKERS);
    take_first_tracker();
}

void TestClientOperator::keys_lead_over_a_resting_pointer_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("typed");
    /// How the choice is made: "enter", "click" (on the row under the
    /// pointer, which has not moved) or "move" (a pixel, then Enter).
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("chosen"); ///< empty: the row the keys reached
    QTest::newRow("End, Enter") << QList<int>{Qt::Key_End} << QString() << "enter"
                                << "Zulu";
    QTest::newRow("type-ahead, Enter") << QList<int>{} << "x"
                                       << "enter"
                                       << "Xray";
    QTest::newRow("End, Up, Enter") << QList<int>{Qt::Key_End, Qt::Key_Up} << QString() << "enter"
                                    << "Yankee";
    QTest::newRow("End, Home, Enter")
        << QList<int>{Qt::Key_End, Qt::Key_Home} << QString() << "enter"
        << "Alpha";
    QTest::newRow("Page Down, Enter")
        << QList<int>{Qt::Key_PageDown} << QString() << "enter" << QString();
    QTest::newRow("End, Page Up, Enter")
        << QList<int>{Qt::Key_End, Qt::Key_PageUp} << QString() << "enter" << QString();
    QTest::newRow("End, then a click")
        << QList<int>{Qt::Key_End} << QString() << "click" << QString();
    QTest::newRow("End, then the pointer moves")
        << QList<int>{Qt::Key_End} << QString() << "move" << QString();
}

void TestClientOperator::keys_lead_over_a_resting_pointer() {
    // The list opened with a click, the pointer left resting over its third
    // row: the keys scroll the list, and the row that slides under the still
    // pointer must not take the highlight from them.
    QFETCH(QList<int>, keys);
    QFETCH(QString, typed);
    QFETCH(QString, how);
    QFETCH(QString, chosen);
    free_move_off();
    serve_trackers(ALPHABET);
    QQuickItem* box = item("trackerSelector");
    close_selector();
    click(box);
    QTRY_VERIFY(selector_popup()->property("opened").toBool());
    QQuickItem* list = selector_list();
    QTRY_VERIFY(list->height() > 100);
    QQuickItem* third = selector_entry(2);
    QVERIFY(third != nullptr);
    const QPoint resting = centre_of(third).toPoint();
    QTest::mouseMove(_window, resting);
    QTRY_COMPARE(box->property("highlightedIndex").toInt(), 2); // the pointer's row

    for (int key : keys) {
        QTest::keyClick(_window, Qt::Key(key));
    }
    for (const QChar ch : typed) {
        QTest::keyClick(_window, ch.toLatin1());
    }
    const int reached = box->property("highlightedIndex").toInt();
    if (!chosen.isEmpty()) {
        QCOMPARE(ALPHABET.value(reached), chosen);
    }
    QVERIFY(reached != 2);
    // The list has scrolled under the pointer; a few frames later (each one
    // tells the rows what lies under the pointer now) the keys still lead.
    QVERIFY(frames_pass(3));
    QCOMPARE(box->property("highlightedIndex").toInt(), reached);

    // The row under the resting pointer, now.
    const int below = selector_row_at(resting);
    QVERIFY(below >= 0 && below != reached);

    _server->peer().clear_received();
    int expected = reached;
    if (how == QLatin1String("click")) {
        QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, resting);
        expected = below;
    } else if (how == QLatin1String("move")) {
        QTest::mouseMove(_window, resting + QPoint(1, 0));
        QTRY_COMPARE(box->property("highlightedIndex").toInt(), below);
        QTest::keyClick(_window, Qt::Key_Return);
        expected = below;
    } else {
        QTest::keyClick(_window, Qt::Key_Return);
    }
    QCOMPARE(choice_told(), ALPHABET.value(expected));
    QTRY_COMPARE(canvas()->selectedTrackerName(), ALPHABET.value(expected));

    // Back to the three trackers and the first one.
    serve_trackers(THREE_TRACKERS);
    take_first_tracker();
}

void TestClientOperator::list_opened_by_keys_under_a_resting_pointer() {
    // The pointer rests where the list comes up when the keys open it: the
    // row under it does not take the highlight from the selected tracker.
    free_move_off();
    serve_trackers(ALPHABET);
    canvas()->selectTrackerIndex(ALPHABET.indexOf(QStringLiteral("Echo")));
    QQuickItem* box = item("trackerSelector");
    close_selector();
    open_selector();
    QTRY_COMPARE(box->property("highlightedIndex").toInt(), 4);
    // Over the third row of the list as it comes up, away from the chosen
    // one.
    QQuickItem* list = selector_list();
    const QPoint resting = list->mapToScene(QPointF(list->width() / 2, 100)).toPoint();
    close_selector();
    QTest::mouseMove(_window, resting);

    QTest::keyClick(_window, Qt::Key_Space);
    QTRY_VERIFY(selector_popup()->property("opened").toBool());
    QVERIFY(frames_pass(3));
    QCOMPARE(box->property("highlightedIndex").toInt(), 4);
    _server->peer().clear_received();
    QTest::keyClick(_window, Qt::Key_Return);
    QCOMPARE(choice_told(), QStringLiteral("Echo"));

    // Shown again, the pointer still there; then it moves: its row takes
    // the highlight.
    open_selector();
    QVERIFY(frames_pass(3));
    QCOMPARE(box->property("highlightedIndex").toInt(), 4);
    const int below = selector_row_at(resting);
    QVERIFY(below >= 0 && below != 4);
    QTest::mouseMove(_window, resting + QPoint(0, 1));
    QTRY_COMPARE(box->property("highlightedIndex").toInt(), below);
    close_selector();

    serve_trackers(THREE_TRACKERS);
    take_first_tracker();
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
    // top-left corners: the server gets the corners as 1/1 and 0/0. Each
    // drag starts where the previous one left the mark, once it stays there.
    QVERIFY(mark_settled());
    drag(mark_at(), pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
    QVERIFY(mark_settled());
    const QPointF bottom_right(std::floor(pic.right() - 0.01), std::floor(pic.bottom() - 0.01));
    drag(pic.center(), bottom_right);
    QVERIFY(last_move_near(QPointF(1.0, 1.0), px));
    QVERIFY(mark_settled());
    const QPointF top_left(std::ceil(pic.left()), std::ceil(pic.top()));
    drag(bottom_right, top_left);
    QVERIFY(last_move_near(QPointF(0.0, 0.0), px));
    QVERIFY(mark_settled());

    // Back to the centre: the mark is painted at the picture's centre, and at
    // a quarter across and three quarters down after a drag there.
    drag(top_left, pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
    QVERIFY(mark_settled());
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
    QVERIFY(mark_settled());
    QVERIFY(painted_at(at(0.25, 0.75)));
    drag(at(0.25, 0.75), pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), px));
}

void TestClientOperator::marks_on_the_edge_are_grabbed_all_over_data() {
    // The picture area is wider than 4:3 and narrower than 16:9: a 16:9
    // picture meets the page's margin on the left and the gap before the
    // side panel on the right, with bars above and below; 4:3 and 1:1
    // pictures meet the margins above (the header beyond) and below (the
    // window's edge), with bars beside them. Offsets are in pixels from the
    // mark's centre.
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<QPointF>("position");
    QTest::addColumn<QList<QPointF>>("grabbing"); ///< on the drawn mark
    QTest::addColumn<QList<QPointF>>("missing");  ///< farther than 20 px, or on the side panel
    const QSize wide(1280, 720);
    const QSize four_three(640, 480);
    const QSize square(600, 600);
    using Points = QList<QPointF>;
    // (16, -16) from a corner, or 16 px along an edge and 16 px beyond it,
    // is 22.6 px away: off the ring, though the picture's nearest point is
    // within 20 px.
    QTest::newRow("16:9, top-right corner, by the side panel")
        << wide << QPointF(1, 0) << Points{{0, 0}, {2, -2}, {4, -4}, {6, -6}, {-4, 4}, {8, -14}}
        << Points{{16, -4}, {0, -24}, {-16, -16}};
    QTest::newRow("16:9, right edge, by the side panel")
        << wide << QPointF(1, 0.5) << Points{{0, 0}, {3, 0}, {6, 0}, {10, 0}, {-5, 0}}
        << Points{{16, 0}, {14, 10}};
    QTest::newRow("16:9, bottom edge, over the bar")
        << wide << QPointF(0.5, 1) << Points{{0, 0}, {0, 3}, {0, 6}, {0, -4}, {10, 12}}
        << Points{{16, 16}, {0, 24}};
    QTest::newRow("4:3, top edge, below the header")
        << four_three << QPointF(0.5, 0) << Points{{0, 0}, {0, -2}, {0, -6}, {0, -10}, {0, 5}}
        << Points{{0, -24}, {16, -16}};
    QTest::newRow("4:3, left edge, over the bar")
        << four_three << QPointF(0, 0.5) << Points{{0, 0}, {-2, 0}, {-6, 0}, {5, 0}, {-12, -12}}
        << Points{{-16, 16}, {-24, 0}};
    QTest::newRow("1:1, bottom-left corner, by the window's edge")
        << square << QPointF(0, 1) << Points{{0, 0}, {-3, 3}, {-6, 6}, {-8, 8}, {4, -4}}
        << Points{{-22, 6}, {-30, 0}};
}

void TestClientOperator::marks_on_the_edge_are_grabbed_all_over() {
    // A tracker on the picture's edge is drawn centred on it: a press
    // anywhere on its mark grabs it, also past the picture; farther than
    // 20 px, or on the side panel lying over the mark, it grabs nothing.
    QFETCH(QSize, frame);
    QFETCH(QPointF, position);
    QFETCH(QList<QPointF>, grabbing);
    QFETCH(QList<QPointF>, missing);
    free_move_off();
    push_frame(frame);
    move_mark_to(position.x(), position.y());
    QVERIFY(mark_settled());
    const QRectF pic = expected_picture(frame);
    const QPointF centre(pic.x() + position.x() * pic.width(),
                         pic.y() + position.y() * pic.height());
    QQuickItem* pointer = item("canvasPointer");
    auto grabs = [&](QPointF offset) {
        const QPoint at = (centre + offset).toPoint();
        QTest::mousePress(_window, Qt::LeftButton, Qt::NoModifier, at);
        const bool grabbed = pointer->property("dragName").toString() == SPOT;
        QTest::mouseRelease(_window, Qt::LeftButton, Qt::NoModifier, at);
        return grabbed;
    };
    auto at = [](QPointF offset) {
        return QStringLiteral("at %1, %2 px").arg(offset.x()).arg(offset.y()).toUtf8();
    };
    for (const QPointF& offset : grabbing) {
        QVERIFY2(grabs(offset), ("not grabbed " + at(offset)).constData());
    }
    for (const QPointF& offset : missing) {
        QVERIFY2(!grabs(offset), ("grabbed " + at(offset)).constData());
    }
    // Presses without a move sent nothing: the mark is where it was.
    QVERIFY(mark_settled());
    QCOMPARE(server_spot().nx, position.x());
    QCOMPARE(server_spot().ny, position.y());

    // Grabbed past the picture, it lands where it is released.
    drag(centre + grabbing.at(2), pic.center());
    QVERIFY(last_move_near(QPointF(0.5, 0.5), 1.5 / std::min(pic.width(), pic.height())));
    QVERIFY(mark_settled());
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
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    // The server lets the ended connection's tracker go at its next step; a
    // log-in before that would find it still held under our name.
    QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));

    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(_server->peer().wait_for_connections(connections + 1, WAIT_MS));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    take_first_tracker();
}

void TestClientOperator::disconnect_takes_the_keys_of_a_button_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
    QTest::newRow("Space") << int(Qt::Key_Space);
}

void TestClientOperator::disconnect_takes_the_keys_of_a_button() {
    // Tab to Disconnect on the canvas page: each key that presses a button
    // ends the connection, once; the same key on the login page's Connect
    // logs in again.
    QFETCH(int, key);
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    QQuickItem* button = item("canvasDisconnectButton");
    item("trackerSelector")->forceActiveFocus();
    QVERIFY2(tab_to(button), focus_report().constData());
    const int connections = _server->peer().connection_count();

    QTest::keyClick(_window, Qt::Key(key));
    QVERIFY2(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS),
             focus_report().constData());
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    QVERIFY(!conn()->connected() && !conn()->reconnecting());

    // Back in by Connect: one new connection, so the key ended the session
    // and started nothing.
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));
    QCOMPARE(_server->peer().connection_count(), connections);
    QTest::keyClick(_window, Qt::Key_Tab);
    QVERIFY2(item("connectButton")->hasActiveFocus(), focus_report().constData());
    QTest::keyClick(_window, Qt::Key(key));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    QCOMPARE(_server->peer().connection_count(), connections + 1);
    take_first_tracker();
}

void TestClientOperator::held_return_presses_once() {
    // A key held down sends repeats: a button takes the first press only,
    // and so does the field that the press handed the keys to (Disconnect
    // leads to the login page, where a repeat would connect again).
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    free_move_off();
    QQuickItem* free_move = item("freeMoveButton");
    free_move->forceActiveFocus();
    QTRY_VERIFY(free_move->hasActiveFocus());
    hold_return(5);
    QVERIFY(canvas()->freeMoveActive());
    free_move_off();

    QQuickItem* button = item("canvasDisconnectButton");
    button->forceActiveFocus();
    QTRY_VERIFY(button->hasActiveFocus());
    const int connections = _server->peer().connection_count();
    key_event(QEvent::KeyPress, Qt::Key_Return, false);
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    for (int i = 0; i < 5; ++i) {
        key_event(QEvent::KeyPress, Qt::Key_Return, true);
    }
    key_event(QEvent::KeyRelease, Qt::Key_Return, false);
    // (A connect is made within the key's handling.)
    QVERIFY(!conn()->connected());
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    QCOMPARE(_server->peer().connection_count(), connections);

    // A press of its own connects.
    QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    take_first_tracker();
}

void TestClientOperator::held_key_presses_a_button_once_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("taps");    ///< separate times the key goes down
    QTest::addColumn<int>("repeats"); ///< repeats each time it is held
    QTest::newRow("Return held") << int(Qt::Key_Return) << 1 << 12;
    QTest::newRow("keypad Enter held") << int(Qt::Key_Enter) << 1 << 12;
    QTest::newRow("Space held") << int(Qt::Key_Space) << 1 << 12;
    QTest::newRow("Return tapped") << int(Qt::Key_Return) << 1 << 0;
    QTest::newRow("Space tapped") << int(Qt::Key_Space) << 1 << 0;
    QTest::newRow("Return tapped twice") << int(Qt::Key_Return) << 2 << 0;
    QTest::newRow("Space tapped twice") << int(Qt::Key_Space) << 2 << 0;
    QTest::newRow("Space held twice") << int(Qt::Key_Space) << 2 << 5;
}

void TestClientOperator::held_key_presses_a_button_once() {
    // Free move has the keys: each time a key goes down it toggles once,
    // however long it is held.
    QFETCH(int, key);
    QFETCH(int, taps);
    QFETCH(int, repeats);
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    free_move_off();
    QQuickItem* button = item("freeMoveButton");
    button->forceActiveFocus();
    QTRY_VERIFY(button->hasActiveFocus());
    QSignalSpy toggles(canvas(), &ui::ClientCanvasBridge::freeMoveActiveChanged);
    for (int i = 1; i <= taps; ++i) {
        x_hold(Qt::Key(key), repeats);
        QVERIFY(keys_delivered());
        QCOMPARE(toggles.count(), i);
        QCOMPARE(canvas()->freeMoveActive(), i % 2 == 1);
    }
    QVERIFY(button->hasActiveFocus());
    free_move_off();
}

void TestClientOperator::held_key_on_disconnect_ends_the_connection_once_data() {
    // The keys that press a button.
    disconnect_takes_the_keys_of_a_button_data();
}

void TestClientOperator::held_key_on_disconnect_ends_the_connection_once() {
    // Disconnect hands the keys to the operator's field. A key held down on
    // it ends the connection once; none of its repeats reaches the field:
    // no new connection, no blanks in the name.
    QFETCH(int, key);
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    QQuickItem* button = item("canvasDisconnectButton");
    button->forceActiveFocus();
    QTRY_VERIFY(button->hasActiveFocus());
    const int connections = _server->peer().connection_count();

    x_key_down(Qt::Key(key));
    if (key != Qt::Key_Space) { // Space presses on its release
        QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
        QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    }
    x_key_repeats(Qt::Key(key), 16);
    x_key_up(Qt::Key(key));
    QVERIFY(keys_delivered());
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    QVERIFY(!conn()->connected() && !conn()->reconnecting());
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    QCOMPARE(_server->peer().connection_count(), connections);
    QCOMPARE(item("operatorField")->property("text").toString(), OPERATOR);

    // Return held in the field connects once.
    QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));
    x_hold(Qt::Key_Return, 16);
    QVERIFY(keys_delivered());
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    QCOMPARE(_server->peer().connection_count(), connections + 1);
    take_first_tracker();
}

void TestClientOperator::held_letter_still_repeats_in_a_field() {
    // Typing is unchanged: a letter or BackSpace held in a field repeats.
    click(item("canvasDisconnectButton"));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
    QQuickItem* name = item("operatorField");
    QTRY_VERIFY2(name->hasActiveFocus(), focus_report().constData());
    QTest::keyClick(_window, Qt::Key_End);
    x_hold(Qt::Key_A, 5);
    QVERIFY(keys_delivered());
    QCOMPARE(name->property("text").toString(), OPERATOR + QStringLiteral("aaaaaa"));
    x_hold(Qt::Key_Backspace, 5);
    QVERIFY(keys_delivered());
    QCOMPARE(name->property("text").toString(), OPERATOR);

    // A tap of Return in the field connects.
    QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));
    const int connections = _server->peer().connection_count();
    x_hold(Qt::Key_Return, 0);
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    QCOMPARE(_server->peer().connection_count(), connections + 1);
    take_first_tracker();
}

void TestClientOperator::held_return_on_updates_leaves_the_update_window_open() {
    // Return on Updates opens the update window, which takes the keys on
    // its Close (where they were when it was last closed); the key's repeats
    // do not press it.
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    auto* centre = qobject_cast<QQuickWindow*>(_ws->update_center()->window());
    QVERIFY(centre != nullptr);
    auto* close = centre->findChild<QQuickItem*>(QStringLiteral("closeButton"));
    if (close == nullptr) {
        close = centre->contentItem()->findChild<QQuickItem*>(QStringLiteral("closeButton"));
    }
    QVERIFY(close != nullptr);
    close->forceActiveFocus();
    QVERIFY(close->hasFocus());
    QQuickItem* button = item("updatesButton");
    button->forceActiveFocus();
    QTRY_VERIFY(button->hasActiveFocus());
    x_key_down(Qt::Key_Return);
    QVERIFY(wait_until([&] { return QGuiApplication::focusWindow() == centre; }, WAIT_MS));
    x_key_repeats(Qt::Key_Return, 16);
    x_key_up(Qt::Key_Return);
    QVERIFY(keys_delivered());
    QCoreApplication::processEvents();
    QVERIFY(centre->isVisible());
    QCOMPARE(QGuiApplication::focusWindow(), centre);
    QVERIFY(close->hasActiveFocus());
    centre->hide();
    activate_main_window();
}

void TestClientOperator::refused_log_in_is_retried_by_keyboard_data() {
    QTest::addColumn<int>("key"); ///< the one key on Disconnect; 0: the server ends it
    QTest::newRow("Enter on Disconnect") << int(Qt::Key_Return);
    QTest::newRow("Space on Disconnect") << int(Qt::Key_Space);
    QTest::newRow("the server ends the connection") << 0;
}

void TestClientOperator::refused_log_in_is_retried_by_keyboard() {
    // A wrong password: the server says so and keeps the connection. By
    // keyboard alone, with at most one key before retyping, the operator
    // logs in with the right one.
    QFETCH(int, key);
    if (_ws->bridge()->currentPage() == QLatin1String("canvas")) {
        click(item("canvasDisconnectButton"));
        QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "login"; }, WAIT_MS));
        QVERIFY(wait_until([&] { return server_spot().lock_owner.isEmpty(); }, WAIT_MS));
    }
    // The keys are back on the field used last: the operator's, or the
    // password after a refusal.
    QQuickItem* password = item("passwordField");
    QQuickItem* name = item("operatorField");
    QTRY_VERIFY2(password->hasActiveFocus() || name->hasActiveFocus(), focus_report().constData());
    if (name->hasActiveFocus()) {
        QTest::keyClick(_window, Qt::Key_Backtab, Qt::ShiftModifier);
    }
    QVERIFY(password->hasActiveFocus());
    QTest::keyClick(_window, Qt::Key_A, Qt::ControlModifier);
    type_keys(QStringLiteral("wrong"));
    // Enter in the operator's field, the last one filled in.
    QTest::keyClick(_window, Qt::Key_Tab);
    QVERIFY(name->hasActiveFocus());
    const int connections = _server->peer().connection_count();
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(_server->peer().wait_for_connections(connections + 1, WAIT_MS));
    QVERIFY(wait_until([&] { return conn()->errorText() == QStringLiteral("Wrong password."); },
                       WAIT_MS));
    QVERIFY(conn()->connected() && !conn()->authenticated());
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));
    QCOMPARE(item("loginError")->property("text").toString(), QStringLiteral("Wrong password."));

    // The keys are on the control that ends the refused connection.
    QTRY_VERIFY2(item("disconnectButton")->hasActiveFocus(), focus_report().constData());
    if (key != 0) {
        QTest::keyClick(_window, Qt::Key(key));
    } else {
        _server->peer().close_connection();
    }
    QVERIFY(wait_until([&] { return conn()->statusText() == QStringLiteral("Disconnected."); },
                       WAIT_MS));
    QVERIFY(!conn()->connected());
    // Then on the password, all of it selected: typing replaces it.
    QTRY_VERIFY2(password->hasActiveFocus(), focus_report().constData());
    QCOMPARE(password->property("selectedText").toString(), QStringLiteral("wrong"));
    type_keys(PASSWORD);
    QCOMPARE(conn()->password(), PASSWORD);
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(_server->peer().wait_for_connections(connections + 2, WAIT_MS));
    QVERIFY(wait_until([&] { return _ws->bridge()->currentPage() == "canvas"; }, WAIT_MS));
    QCOMPARE(text_field(*_server->peer().last_message(QStringLiteral("hello")), "password"),
             PASSWORD);
    take_first_tracker();
    // The cases after this one log in from the operator's field.
    item("loginPage")->setProperty("lastField", QVariant::fromValue(name));
}

void TestClientOperator::refused_choice_without_a_picture_is_shown_once() {
    // Just logged in again, no picture yet: the waiting text is over the
    // empty picture.
    back_to_spot_one();
    QVERIFY(!canvas()->hasFrame());
    QQuickItem* picture_status = item("pictureStatus");
    QVERIFY(picture_status->isVisible());
    QCOMPARE(picture_status->property("text").toString(), WAITING);
    shorten_notices();
    _server->hold(QStringLiteral("Spot 2"), FAR_OWNER);
    QVERIFY(wait_until([&] { return canvas()->trackerOptions().value(1).contains(FAR_OWNER); },
                       WAIT_MS));
    const QString refusal = QStringLiteral("Tracker locked by %1.").arg(FAR_OWNER);

    choose_next_tracker();
    // The refusal in the side panel only; the picture keeps its own text.
    QCOMPARE(canvas()->selectedTrackerName(), SPOT);
    QCOMPARE(panel_text(), refusal);
    QCOMPARE(shown(refusal), 1);
    QVERIFY(picture_status->isVisible());
    QCOMPARE(picture_status->property("text").toString(), WAITING);
    QCOMPARE(shown(WAITING), 1);

    // Its time over, the refusal goes and the waiting text is still there.
    QVERIFY(wait_until([&] { return panel_text().isEmpty(); }, NOTICE_MS + WAIT_MS));
    QCOMPARE(shown(refusal), 0);
    QVERIFY(picture_status->isVisible());
    QCOMPARE(picture_status->property("text").toString(), WAITING);

    // Refused again with no other text in between: shown again, for as long.
    choose_next_tracker();
    QCOMPARE(panel_text(), refusal);
    QCOMPARE(shown(refusal), 1);
    QVERIFY(wait_until([&] { return panel_text().isEmpty(); }, NOTICE_MS + WAIT_MS));
}

void TestClientOperator::tracker_message_without_a_picture_is_shown_every_time_data() {
    QTest::addColumn<QStringList>("served"); ///< the trackers the server turns to
    QTest::addColumn<QString>("held_by");    ///< takes our tracker from another desk
    QTest::addColumn<QString>("message");    ///< what the side panel says
    QTest::newRow("taken by another operator")
        << THREE_TRACKERS << QStringLiteral("Bob") << QStringLiteral("Tracker locked by Bob.");
    QTest::newRow("removed") << QStringList{QStringLiteral("Spot 2"), QStringLiteral("Spot 3")}
                             << QString()
                             << QStringLiteral("Tracker '%1' is no longer available.").arg(SPOT);
}

void TestClientOperator::tracker_message_without_a_picture_is_shown_every_time() {
    // Still no picture since the last log-in: nothing sets the canvas
    // bridge's status between the two messages, so it reads the same.
    QFETCH(QStringList, served);
    QFETCH(QString, held_by);
    QFETCH(QString, message);
    back_to_spot_one();
    QVERIFY(!canvas()->hasFrame());
    const auto panel = texts_of("canvasStatus");
    auto take_it_away = [&] {
        _server->set_trackers(served);
        if (!held_by.isEmpty()) {
            _server->hold(SPOT, held_by);
        }
        QVERIFY(wait_until([&] { return panel_text() == message; }, WAIT_MS));
        QCOMPARE(shown(message), 1);
        QCOMPARE(canvas()->selectedTrackerName(), QString());
        QCOMPARE(item("trackerSelector")->property("displayText").toString(),
                 QStringLiteral("Choose a tracker"));
    };

    take_it_away();
    // Back, free, and chosen again: the choice ends the message.
    _server->hold(SPOT, {});
    _server->set_trackers(THREE_TRACKERS);
    QVERIFY(wait_until([&] { return canvas()->trackerOptions() == THREE_TRACKERS; }, WAIT_MS));
    pick_spot_one_by_keyboard();
    QCOMPARE(panel_text(), QString());
    QCOMPARE(canvas()->statusText(), message); // the bridge's status is as it was
    // Taken away the same way: told again.
    take_it_away();
    QCOMPARE(count_of(*panel, message), 2);

    _server->hold(SPOT, {});
}

void TestClientOperator::waiting_text_stays_clear_of_the_mark_data() {
    QTest::addColumn<double>("nx");
    QTest::addColumn<double>("ny");
    QTest::newRow("centre") << 0.5 << 0.5;
    QTest::newRow("just above the centre") << 0.5 << 0.48;
    QTest::newRow("left of the centre, the label across it") << 0.35 << 0.5;
    QTest::newRow("right, the label turned to the left") << 0.97 << 0.5;
    QTest::newRow("top edge") << 0.5 << 0.0;
    QTest::newRow("bottom edge") << 0.5 << 1.0;
    QTest::newRow("a corner") << 0.0 << 1.0;
}

void TestClientOperator::waiting_text_stays_clear_of_the_mark() {
    QFETCH(double, nx);
    QFETCH(double, ny);
    back_to_spot_one();
    QVERIFY(!canvas()->hasFrame());
    move_mark_to(nx, ny);
    QQuickItem* mark = item("trackerMark");
    QQuickItem* text = item("pictureStatus");
    QVERIFY(mark->isVisible());
    QVERIFY(text->isVisible());
    QCOMPARE(text->property("text").toString(), WAITING);
    QVERIFY2(!text->property("truncated").toBool(), "the waiting text is cut");

    // The mark is where the tracker is, over the picture's place; nothing of it lies over the
    // waiting text and its backing.
    const QRectF pic = tile()->mapRectToScene(tile()->pictureRect());
    const QPointF centre = mark->mapToScene(QPointF(mark->width() / 2, mark->height() / 2));
    QVERIFY(std::abs(centre.x() - (pic.x() + nx * pic.width())) < 1.0);
    QVERIFY(std::abs(centre.y() - (pic.y() + ny * pic.height())) < 1.0);
    // Where the letters are drawn (the text is centred in its item).
    const QSizeF drawn(text->property("contentWidth").toDouble(),
                       text->property("contentHeight").toDouble());
    QVERIFY(drawn.width() > 100 && drawn.height() > 10);
    const QRectF letters = text->mapRectToScene(
        QRectF(QPointF((text->width() - drawn.width()) / 2, (text->height() - drawn.height()) / 2),
               drawn));
    const QList<QRectF> parts = painted_parts(mark);
    QVERIFY(parts.size() >= 3); // ring, centre, label
    for (const QRectF& part : parts) {
        QVERIFY2(!part.intersects(letters),
                 qPrintable(QStringLiteral("mark part at %1,%2 over the waiting text at %3,%4")
                                .arg(part.x())
                                .arg(part.y())
                                .arg(letters.x())
                                .arg(letters.y())));
    }
    // Inside the picture area.
    QQuickItem* area = tile();
    QVERIFY(area->mapRectToScene(QRectF(0, 0, area->width(), area->height())).contains(letters));
}

void TestClientOperator::tracker_changes_stay_readable_while_pictures_arrive_data() {
    QTest::addColumn<QStringList>("served"); ///< the trackers the server turns to
    QTest::addColumn<QString>("held_by");    ///< takes our tracker from another desk
    QTest::addColumn<QString>("message");    ///< what the side panel says
    QTest::addColumn<QString>("selected");   ///< the selection afterwards
    const QString renamed = QStringLiteral("Spot 1 (downstage)");
    QTest::newRow("renamed") << QStringList{renamed, QStringLiteral("Spot 2"),
                                            QStringLiteral("Spot 3")}
                             << QString() << QStringLiteral("Tracker renamed to '%1'.").arg(renamed)
                             << renamed;
    QTest::newRow("removed") << QStringList{QStringLiteral("Spot 2"), QStringLiteral("Spot 3")}
                             << QString()
                             << QStringLiteral("Tracker '%1' is no longer available.").arg(SPOT)
                             << QString();
    QTest::newRow("locked by another operator")
        << THREE_TRACKERS << FAR_OWNER << QStringLiteral("Tracker locked by %1.").arg(FAR_OWNER)
        << QString();
}

void TestClientOperator::tracker_changes_stay_readable_while_pictures_arrive() {
    QFETCH(QStringList, served);
    QFETCH(QString, held_by);
    QFETCH(QString, message);
    QFETCH(QString, selected);
    free_move_off();
    back_to_spot_one();
    shorten_notices();
    push_frame(QSize(1280, 720));
    QVERIFY(wait_until([&] { return panel_text().isEmpty(); }, NOTICE_MS + WAIT_MS));

    // Mid-session, while the pictures keep coming, the server changes the
    // tracker we hold.
    _server->set_trackers(served);
    if (!held_by.isEmpty()) {
        _server->hold(SPOT, held_by);
    }
    QVERIFY(wait_until([&] { return panel_text() == message; }, WAIT_MS));
    QCOMPARE(canvas()->selectedTrackerName(), selected);
    QElapsedTimer since;
    since.start();

    // Every picture sets the canvas bridge's status to "Connected." again;
    // the page still tells the operator what happened, in one place, and the
    // header still says "Connected.".
    stream_frames(NOTICE_MS / 4);
    QCOMPARE(canvas()->statusText(), QStringLiteral("Connected."));
    QVERIFY2(since.elapsed() < NOTICE_MS, "the pictures came too slowly to tell");
    QCOMPARE(panel_text(), message);
    QCOMPARE(shown(message), 1);
    QCOMPARE(item("headerStatus")->property("text").toString(), QStringLiteral("Connected."));
    QCOMPARE(shown(QStringLiteral("Connected.")), 1);
    QVERIFY(!item("pictureStatus")->isVisible());

    // Then it goes, the pictures still coming.
    while (since.elapsed() < NOTICE_MS + WAIT_MS && !panel_text().isEmpty()) {
        stream_frames(100);
    }
    // (The clock started a poll after the message came.)
    QVERIFY2(since.elapsed() >= NOTICE_MS - 100, "the message went before its time");
    QCOMPARE(panel_text(), QString());
    QCOMPARE(shown(message), 0);
}

void TestClientOperator::server_refusal_is_the_headers_alone() {
    // The server refuses a tracker that the window still shows free: it was
    // taken at another desk a moment ago.
    free_move_off();
    back_to_spot_one();
    push_frame(QSize(1280, 720));
    _server->hold(QStringLiteral("Spot 2"), FAR_OWNER);
    choose_next_tracker();
    const QString refusal = QStringLiteral("Spot 2 is held by %1").arg(FAR_OWNER);
    QVERIFY(wait_until([&] { return item("headerStatus")->property("text").toString() == refusal; },
                       WAIT_MS));
    QCOMPARE(canvas()->selectedTrackerName(), QString());
    QCOMPARE(item("trackerSelector")->property("currentIndex").toInt(), -1);

    // Pictures keep coming: the header keeps the server's word, and nothing
    // on the page says otherwise or says it again.
    stream_frames(300);
    QCOMPARE(canvas()->statusText(), QStringLiteral("Connected."));
    QCOMPARE(item("headerStatus")->property("text").toString(), refusal);
    QCOMPARE(shown(refusal), 1);
    QCOMPARE(shown(QStringLiteral("Connected.")), 0);
    QCOMPARE(panel_text(), QString());

    back_to_spot_one();
}

void TestClientOperator::server_refusal_leaves_the_header_when_no_longer_true() {
    // The server refuses a tracker the window still shows free; the header
    // shows the refusal for its time, again when it comes again, and not
    // once the next choice is taken.
    free_move_off();
    back_to_spot_one();
    QQuickItem* page = item("canvasPage");
    page->setProperty("noticeMs", NOTICE_MS);
    // Not the refusal of the case before: the connection bridge's status
    // changes with the first one.
    const QString owner = QStringLiteral("Ann");
    const QString refusal = QStringLiteral("Spot 2 is held by %1").arg(owner);
    const auto header = texts_of("headerStatus");
    QElapsedTimer clock;
    clock.start();
    qint64 refused_at = -1; // when the connection bridge took the refusal
    auto watch = connect(conn(), &ui::ClientConnectionBridge::statusChanged, this, [&] {
        if (conn()->statusText() == refusal) {
            refused_at = clock.elapsed();
        }
    });
    auto refuse_spot_two = [&] {
        // Held at the other desk just now: the window has not heard of it.
        _server->hold(QStringLiteral("Spot 2"), owner);
        QCOMPARE(canvas()->trackerOptions(), THREE_TRACKERS);
        choose_next_tracker();
        QVERIFY(wait_until([&] { return header_text() == refusal; }, WAIT_MS));
        QCOMPARE(canvas()->selectedTrackerName(), QString());
        QCOMPARE(shown(refusal), 1);
    };

    // Its time over, the header gives the connection's state again.
    refuse_spot_two();
    QVERIFY(refused_at >= 0);
    QVERIFY(wait_until([&] { return header_text() != refusal; }, NOTICE_MS + WAIT_MS));
    QVERIFY2(clock.elapsed() - refused_at >= NOTICE_MS * 9 / 10,
             "the refusal went before its time");
    QCOMPARE(header_text(), QStringLiteral("Connected."));
    QCOMPARE(conn()->statusText(), refusal); // the bridge keeps the server's word
    QCOMPARE(shown(refusal), 0);

    // Freed, chosen, and held again before the window knew: the same
    // refusal, while the connection bridge's status has not changed.
    _server->hold(QStringLiteral("Spot 2"), {});
    pick_spot_one_by_keyboard();
    QVERIFY(wait_until([&] { return canvas()->trackerOptions() == THREE_TRACKERS; }, WAIT_MS));
    page->setProperty("noticeMs", 3600 * 1000); // only the next choice ends it now
    refused_at = -1;
    refuse_spot_two();
    QCOMPARE(refused_at, qint64(-1));
    QCOMPARE(count_of(*header, refusal), 2);

    // The next choice is taken: the refusal goes at once, for good.
    pick_spot_one_by_keyboard();
    QCOMPARE(header_text(), QStringLiteral("Connected."));
    QVERIFY(states_arrive(4)); // a few server states later, too
    QCOMPARE(header_text(), QStringLiteral("Connected."));
    QCOMPARE(shown(refusal), 0);
    QCOMPARE(count_of(*header, refusal), 2);
    disconnect(watch);

    _server->hold(QStringLiteral("Spot 2"), {});
}

void TestClientOperator::server_error_without_words_leaves_the_header_connected_data() {
    QTest::addColumn<QString>("message"); ///< says nothing that shows
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("choose");            ///< a tracker is chosen, else the time runs out
    const QString busy = QStringLiteral("busy"); // a code the window does not know
    const QString locked = QStringLiteral("tracker_locked");
    QTest::newRow("empty, its time over") << QString() << busy << false;
    QTest::newRow("empty, a tracker chosen") << QString() << busy << true;
    QTest::newRow("spaces, its time over") << QStringLiteral("   ") << busy << false;
    QTest::newRow("a tab, a tracker chosen") << QStringLiteral("\t") << busy << true;
    QTest::newRow("a line feed in spaces, the tracker refused, its time over")
        << QStringLiteral(" \n ") << locked << false;
    QTest::newRow("wide, zero-width and no-break spaces, the tracker refused, a tracker chosen")
        << QStringLiteral("\u00a0\u3000\u200b\u2060\ufeff") << locked << true;
}

void TestClientOperator::server_error_without_words_leaves_the_header_connected() {
    // An error of the server whose message shows nothing, while logged in:
    // the connection bridge keeps it as its status, and the header says
    // "Connected." instead, then and after; never nothing. A message with
    // words before it shows, without the white space around it.
    QFETCH(QString, message);
    QFETCH(QString, code);
    QFETCH(bool, choose);
    free_move_off();
    back_to_spot_one();
    item("canvasPage")->setProperty("noticeMs", choose ? 3600 * 1000 : NOTICE_MS);
    QObject* shown_for =
        _window->contentItem()->findChild<QObject*>(QStringLiteral("serverMessageShown"));
    QVERIFY(shown_for != nullptr);
    const auto header = texts_of("headerStatus");

    // A message with words first, shown as always.
    const QString busy = QStringLiteral("The desk is busy.");
    QVERIFY(_server->peer().send_error(QStringLiteral("  ") + busy + QStringLiteral("\n"), code));
    QVERIFY(wait_until([&] { return header_text() == busy; }, WAIT_MS));
    // Then one without.
    QVERIFY(_server->peer().send_error(message, code));
    QVERIFY(wait_until([&] { return conn()->statusText() == message; }, WAIT_MS));
    QVERIFY(conn()->authenticated());
    QCOMPARE(header_text(), QStringLiteral("Connected."));

    if (choose) {
        // From Spot 1 to Spot 2; from no tracker (a refusal ends the
        // selection) to Spot 1.
        const QString next =
            code == QLatin1String("tracker_locked") ? SPOT : QStringLiteral("Spot 2");
        choose_next_tracker();
        QVERIFY(wait_until(
            [&] {
                for (const auto& t : _server->trackers()) {
                    if (t.name == next) {
                        return t.lock_owner == OPERATOR;
                    }
                }
                return false;
            },
            WAIT_MS));
        QCOMPARE(canvas()->selectedTrackerName(), next);
    } else {
        QVERIFY(wait_until([&] { return !shown_for->property("running").toBool(); },
                           NOTICE_MS + WAIT_MS));
    }
    QVERIFY(states_arrive(2));
    QCOMPARE(header_text(), QStringLiteral("Connected."));
    QCOMPARE(conn()->statusText(), message); // the bridge keeps the server's word
    QCOMPARE(count_of(*header, QString()), 0);
    QCOMPARE(count_of(*header, message), 0);
    QCOMPARE(count_of(*header, busy), 1);
    QCOMPARE(header->size(), 2); // the words, then the connection's state

    back_to_spot_one();
}

void TestClientOperator::server_message_again_shows_for_its_full_time_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("words"); ///< what the header reads for both
    const QString busy = QStringLiteral("The desk is busy.");
    QTest::newRow("a code the window does not know") << "busy" << busy << busy << busy;
    QTest::newRow("an internal error, in other words")
        << "internal_error"
        << "boom"
        << "bang"
        << "The host system reported an internal error.";
    const QString gone = QStringLiteral("No tracker of that name.");
    QTest::newRow("a tracker the server does not know")
        << "unknown_tracker" << gone << gone << gone;
    const QString held = QStringLiteral("Spot 2 is held by %1").arg(FAR_OWNER);
    QTest::newRow("a tracker refused") << "tracker_locked" << held << held << held;
}

void TestClientOperator::server_message_again_shows_for_its_full_time() {
    // The server says the same again while the header still shows it: the
    // header shows it for its full time from the second time, then reads
    // "Connected.".
    QFETCH(QString, code);
    QFETCH(QString, first);
    QFETCH(QString, again);
    QFETCH(QString, words);
    free_move_off();
    back_to_spot_one();
    item("canvasPage")->setProperty("noticeMs", NOTICE_MS);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrived; // when the window took each of the server's errors
    const auto arrivals = connect(conn()->session(), &client_app::RemoteClientSession::error, this,
                                  [&] { arrived << clock.elapsed(); });
    const auto stop_noting = qScopeGuard([&] { disconnect(arrivals); });
    EmissionTimes header(item("headerStatus"), SIGNAL(textChanged(QString)), clock);

    QVERIFY(_server->peer().send_error(first, code));
    QVERIFY(wait_until([&] { return header_text() == words; }, WAIT_MS));
    QCOMPARE(arrived.size(), 1);
    // Half its time later, the same again.
    QVERIFY(wait_until([&] { return clock.elapsed() >= arrived[0] + NOTICE_MS / 2; }, WAIT_MS));
    header.times.clear();
    QVERIFY(_server->peer().send_error(again, code));
    QVERIFY(wait_until([&] { return arrived.size() == 2; }, WAIT_MS));
    QVERIFY(wait_until([&] { return header_text() == words; }, WAIT_MS));
    // Its time from the second time over, the header says the connection's
    // state.
    QVERIFY(wait_until([&] { return header_text() != words; }, NOTICE_MS + WAIT_MS));
    QVERIFY(!header.times.isEmpty());
    const qint64 left = header.times.last();
    QVERIFY2(left - arrived[1] >= NOTICE_MS * 9 / 10,
             qPrintable(QStringLiteral("shown %1 ms after it came again, %2 ms after it came first")
                            .arg(left - arrived[1])
                            .arg(left - arrived[0])));
    QCOMPARE(header_text(), QStringLiteral("Connected."));
    QCOMPARE(shown(words), 0);
    back_to_spot_one();
}

void TestClientOperator::reconnecting_state_is_shown_on_the_canvas_page() {
    // The server goes away: the canvas page stays, the header tells of the
    // reconnection, once; the side panel gives the reason, once; nothing
    // says only "Disconnected.".
    _statuses.clear();
    connect(conn(), &ui::ClientConnectionBridge::statusChanged, this,
            [this] { _statuses << conn()->statusText(); });
    _server.reset();
    QVERIFY(wait_until([&] { return conn()->reconnecting() && !conn()->errorText().isEmpty(); },
                       WAIT_MS));
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("canvas"));
    const QString state = conn()->statusText();
    const QString error = conn()->errorText();
    QVERIFY(state.startsWith(QStringLiteral("Reconnecting\u2026 (")));
    QCOMPARE(item("headerStatus")->property("text").toString(), state);
    QCOMPARE(shown(state), 1);
    QCOMPARE(item("canvasStatus")->property("text").toString(), error);
    QCOMPARE(shown(error), 1);
    QCOMPARE(shown(QStringLiteral("Disconnected.")), 0);
    QVERIFY(item("pictureStatus")->isVisible());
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
    // The state in the header, the last error under the fields: each once.
    QCOMPARE(item("headerStatus")->property("text").toString(),
             QStringLiteral("Could not reconnect."));
    QCOMPARE(shown(QStringLiteral("Could not reconnect.")), 1);
    QVERIFY(conn()->errorText().startsWith(QStringLiteral("Connect failed: ")));
    QCOMPARE(item("loginError")->property("text").toString(), conn()->errorText());
    QCOMPARE(shown(conn()->errorText()), 1);
    // The field used last (Enter was pressed there) has the focus again.
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());

    // Enter with nobody listening: the failure is the status and the error
    // at once, and still shows once.
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(wait_until([&] { return conn()->statusText() == conn()->errorText(); }, WAIT_MS));
    QCOMPARE(shown(conn()->errorText()), 1);
    QCOMPARE(item("loginError")->property("text").toString(), conn()->errorText());
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());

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
    // The login page is up; its fields wait for the log-in.
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));
    QVERIFY(!item("operatorField")->isEnabled());
    // An error without words while the log-in waits: the header still
    // tells the state of the connection.
    QVERIFY(mute->send_error(QString(), QStringLiteral("busy")));
    QVERIFY(wait_until([&] { return conn()->statusText().isEmpty(); }, WAIT_MS));
    QCOMPARE(header_text(), QStringLiteral("Not logged in."));
    mute->close_connection();

    // The page's focus step (a timer) may run when the connection has ended
    // but the news of it has not yet reached the fields, still disabled; on a
    // busy machine it does. Here it runs at that moment on purpose.
    QDeadlineTimer deadline(WAIT_MS);
    while (conn()->connected() && !deadline.hasExpired()) {
        QThread::msleep(1); // no events: the news stays on its way
    }
    QVERIFY(!conn()->connected());
    QVERIFY(!item("operatorField")->isEnabled());
    QVERIFY(QMetaObject::invokeMethod(item("loginPage"), "focusField"));

    // No eleventh attempt: the client gives up and shows the login page.
    QTest::qWait(500); // five reconnect delays
    QCOMPARE(mute->connection_count(), 1);
    QVERIFY(!conn()->reconnecting());
    QCOMPARE(conn()->statusText(), QStringLiteral("Disconnected."));
    QCOMPARE(_ws->bridge()->currentPage(), QStringLiteral("login"));
    disconnect(watcher);

    // Enter connects again.
    // The field used last (Enter was pressed there) has the focus again.
    QTRY_VERIFY2(item("operatorField")->hasActiveFocus(), focus_report().constData());
    QTest::keyClick(_window, Qt::Key_Return);
    QVERIFY(mute->wait_for_connections(2, WAIT_MS));
    mute->close_connection();
    QVERIFY(wait_until([&] { return !conn()->connected(); }, WAIT_MS));
}

SW_TEST_MAIN(TestClientOperator)
#include "test_client_operator.moc"
