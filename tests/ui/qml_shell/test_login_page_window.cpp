// The login page in a window of its own, over a scripted stand-in for the
// connection bridge: a long error keeps the page's layout, the busy
// indicator draws during a log-in, the server list's keys keep their row
// under a resting pointer, and a refused password takes the keys back.
// Pixels are read from the grabbed window; CTest runs this program once with
// the default scene graph and once with the software one.

#include "support/quick_window_helpers.h"
#include "support/test_main.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/registry.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <cstdlib>
#include <memory>

using namespace spotwarden;

namespace {

// The page in a dark window, bound to a QML object that has the bridge's
// properties and slots.
const char* const DOCUMENT = R"qml(
import QtQuick
import spotwarden 1.0

SwWindow {
    id: win
    width: 1280
    height: 800
    visible: true
    property QtObject conn: QtObject {
        objectName: "fakeConnection"
        property string host: ""
        property string password: ""
        property string operatorName: ""
        property string statusText: "Ready."
        property string errorText: ""
        property bool connected: false
        property bool authenticated: false
        property bool reconnecting: false
        property var discoveredSystems: ["Stage Left (127.0.0.1:43992)",
                                         "Stage Right (127.0.0.2:43992)"]
        property int selectedSystemIndex: -1
        readonly property bool canEditFields: !connected && !reconnecting
        readonly property bool canConnect: canEditFields
        signal errorChanged()
        onErrorTextChanged: errorChanged()
        function setHost(v) { host = v }
        function setPassword(v) { password = v }
        function setOperatorName(v) { operatorName = v }
        function selectDiscoveredSystem(i) { selectedSystemIndex = i }
        function connectToSystem() {}
        function disconnectFromSystem() {}
    }
    LoginPage {
        anchors.fill: parent
        conn: win.conn
    }
}
)qml";

/// The panel colour (Theme.panel) under the page's fields.
const QColor PANEL(QStringLiteral("#121826"));

const QString LONG_WORDS = QStringLiteral(
    "Connect failed: the server at this address answered with a message that goes on and on, "
    "naming every step it tried, every address it looked at and every reason it gave up, far "
    "longer than any field of this page is wide, and longer still, so that it needs many lines");
const QString LONG_UNBROKEN = QStringLiteral("Connect failed: ") + QString(400, QLatin1Char('x'));

} // namespace

class TestLoginPageWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<ui::QmlAppEngine> _engine;
    QQuickWindow* _window = nullptr;
    QObject* _conn = nullptr;

    QQuickItem* item(const char* name) {
        return _window->findChild<QQuickItem*>(QString::fromLatin1(name));
    }
    QRectF scene_rect(QQuickItem* it) { return QRectF(it->mapToScene(QPointF(0, 0)), it->size()); }
    static QQuickItem* row_item(QQuickItem* list, int index) {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row),
                                  Q_ARG(int, index));
        return row;
    }
    void settle() {
        QCoreApplication::processEvents();
        QTest::qWait(50);
    }
    /// Pixels of the grabbed window inside `area` that differ from `ground`
    /// by more than 40 in some channel.
    int marked_pixels(const QRectF& area, QColor ground) {
        const QImage grab = _window->grabWindow();
        const qreal dpr = grab.devicePixelRatio();
        int n = 0;
        for (int y = int(area.top() * dpr); y < int(area.bottom() * dpr); ++y) {
            for (int x = int(area.left() * dpr); x < int(area.right() * dpr); ++x) {
                const QColor c = grab.pixelColor(x, y);
                n += std::abs(c.red() - ground.red()) > 40 ||
                     std::abs(c.green() - ground.green()) > 40 ||
                     std::abs(c.blue() - ground.blue()) > 40;
            }
        }
        return n;
    }

private Q_SLOTS:
    void initTestCase() {
        ui::registry::setup();
        _engine = std::make_unique<ui::QmlAppEngine>();
        QStringList problems;
        connect(_engine->engine(), &QQmlEngine::warnings, this, [&](const QList<QQmlError>& list) {
            for (const QQmlError& e : list) {
                problems << e.toString();
            }
        });
        _engine->engine()->loadData(
            DOCUMENT, QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("LoginPage.qml"))));
        QVERIFY2(!_engine->engine()->rootObjects().isEmpty(), qPrintable(problems.join('\n')));
        _window = qobject_cast<QQuickWindow*>(_engine->engine()->rootObjects().first());
        QVERIFY(_window != nullptr);
        _conn = _window->property("conn").value<QObject*>();
        QVERIFY(_conn != nullptr);
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        // SW_SCENE_GRAPH names the scene graph the run is for: "software" or
        // "opengl"; a run that ended up on another one fails.
        const bool software =
            _window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
        const QString wanted = qEnvironmentVariable("SW_SCENE_GRAPH");
        qInfo("scene graph: %s", software ? "software" : "hardware");
        if (wanted == QLatin1String("software")) {
            QVERIFY(software);
        } else if (wanted == QLatin1String("opengl")) {
            QCOMPARE(_window->rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);
        }
    }
    /// The stand-in as the cases start from, whatever a case left.
    void cleanup() {
        _conn->setProperty("errorText", QString());
        _conn->setProperty("connected", false);
        _conn->setProperty("password", QString());
    }
    void cleanupTestCase() {
        _window = nullptr;
        _engine.reset();
    }

    void long_error_keeps_the_layout_data() {
        QTest::addColumn<QString>("error");
        QTest::newRow("words") << LONG_WORDS;
        QTest::newRow("one unbroken word") << LONG_UNBROKEN;
    }
    void long_error_keeps_the_layout() {
        QFETCH(QString, error);
        _conn->setProperty("errorText", QString());
        settle();
        const char* names[] = {"discoveredSystemsList", "hostField",     "passwordField",
                               "operatorField",         "connectButton", "loginError"};
        QList<QRectF> before;
        for (const char* name : names) {
            QQuickItem* it = item(name);
            QVERIFY2(it != nullptr, name);
            before << scene_rect(it);
        }

        _conn->setProperty("errorText", error);
        settle();
        for (int i = 0; i < int(std::size(names)); ++i) {
            // The error's own place keeps its left edge, width and top.
            QRectF now = scene_rect(item(names[i]));
            QRectF was = before.at(i);
            if (qstrcmp(names[i], "loginError") == 0) {
                now.setHeight(0);
                was.setHeight(0);
            }
            QVERIFY2(now == was,
                     qPrintable(QStringLiteral("%1 moved from %2,%3 %4x%5 to %6,%7 %8x%9")
                                    .arg(QLatin1String(names[i]))
                                    .arg(was.x())
                                    .arg(was.y())
                                    .arg(was.width())
                                    .arg(was.height())
                                    .arg(now.x())
                                    .arg(now.y())
                                    .arg(now.width())
                                    .arg(now.height())));
        }
        // What is drawn of the error stays in the field column, above the
        // page's panel edge.
        QQuickItem* shown = item("loginError");
        const QRectF host = scene_rect(item("hostField"));
        const QRectF text(shown->mapToScene(QPointF(0, 0)),
                          QSizeF(shown->property("contentWidth").toDouble(),
                                 shown->property("contentHeight").toDouble()));
        QVERIFY2(text.left() >= host.left() - 40 && text.right() <= host.right() + 0.5,
                 qPrintable(QStringLiteral("error text spans %1..%2, fields %3..%4")
                                .arg(text.left())
                                .arg(text.right())
                                .arg(host.left())
                                .arg(host.right())));
        QVERIFY(text.bottom() <= _window->height() - 24);
        _conn->setProperty("errorText", QString());
    }

    void server_list_keys_lead_over_a_resting_pointer_data() {
        QTest::addColumn<QList<int>>("keys");
        /// How the server is chosen: "enter", "click" (on the row under the
        /// pointer, which has not moved) or "move" (a pixel, then Enter).
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("chosen"); ///< -1: the row the keys reached
        const QList<int> eight_down(8, Qt::Key_Down);
        QTest::newRow("End, Enter") << QList<int>{Qt::Key_End} << "enter" << 29;
        QTest::newRow("Down eight times, Enter") << eight_down << "enter" << 10;
        QTest::newRow("End, Home, Enter") << QList<int>{Qt::Key_End, Qt::Key_Home} << "enter" << 0;
        QTest::newRow("Page Down, Enter") << QList<int>{Qt::Key_PageDown} << "enter" << -1;
        QTest::newRow("End, Page Up, Enter")
            << QList<int>{Qt::Key_End, Qt::Key_PageUp} << "enter" << -1;
        QTest::newRow("End, then a click") << QList<int>{Qt::Key_End} << "click" << -1;
        QTest::newRow("End, then the pointer moves") << QList<int>{Qt::Key_End} << "move" << -1;
    }
    void server_list_keys_lead_over_a_resting_pointer() {
        // Thirty servers, the list has the keys and the pointer came to rest
        // over its third row: the keys scroll the list, and the row that
        // slides under the still pointer must not be marked, nor chosen.
        QFETCH(QList<int>, keys);
        QFETCH(QString, how);
        QFETCH(int, chosen);
        QStringList servers;
        for (int i = 1; i <= 30; ++i) {
            servers << QStringLiteral("Stage %1 (10.0.0.%1:43992)").arg(i);
        }
        _conn->setProperty("discoveredSystems", servers);
        _conn->setProperty("selectedSystemIndex", -1);
        QQuickItem* list = item("discoveredSystemsList");
        list->setProperty("contentY", list->property("originY"));
        list->forceActiveFocus();
        QTRY_VERIFY(list->hasActiveFocus());
        QTRY_VERIFY(row_item(list, 2) != nullptr);
        QQuickItem* third = row_item(list, 2);
        const QPoint resting =
            third->mapToScene(QPointF(third->width() / 2, third->height() / 2)).toPoint();
        // The pointer comes in and stops: its row is marked, and is the one
        // the keys start from.
        QTest::mouseMove(_window, resting - QPoint(0, 6));
        QTest::mouseMove(_window, resting);
        QTRY_COMPARE(list->property("cursor").toInt(), 2);

        for (int key : keys) {
            QTest::keyClick(_window, Qt::Key(key));
        }
        const int reached = list->property("cursor").toInt();
        if (chosen >= 0) {
            QCOMPARE(reached, chosen);
        }
        // A few frames later (each one tells the rows what lies under the
        // pointer now) the keys still lead, and only their row is marked.
        QVERIFY(testing::frames_pass(_window, 3));
        QCOMPARE(list->property("cursor").toInt(), reached);
        const int below = testing::row_at(list, resting);
        QVERIFY(below >= 0 && below != reached);
        QQuickItem* under = row_item(list, below);
        QVERIFY(under != nullptr);
        QCOMPARE(under->property("color").value<QColor>().alpha(), 0);

        int expected = reached;
        if (how == QLatin1String("click")) {
            QTest::mouseClick(_window, Qt::LeftButton, Qt::NoModifier, resting);
            expected = below;
        } else {
            if (how == QLatin1String("move")) {
                QTest::mouseMove(_window, resting + QPoint(1, 0));
                QTRY_COMPARE(list->property("cursor").toInt(), below);
                QVERIFY(under->property("color").value<QColor>().alpha() > 0);
                expected = below;
            }
            QTest::keyClick(_window, Qt::Key_Return);
        }
        QCOMPARE(_conn->property("selectedSystemIndex").toInt(), expected);

        // Away from the list, and the two servers of the other cases.
        QTest::mouseMove(_window, QPoint(_window->width() - 5, _window->height() - 5));
        _conn->setProperty("discoveredSystems",
                           QStringList{QStringLiteral("Stage Left (127.0.0.1:43992)"),
                                       QStringLiteral("Stage Right (127.0.0.2:43992)")});
        _conn->setProperty("selectedSystemIndex", -1);
    }

    void refused_password_takes_the_keys_when_the_server_ends_the_connection() {
        // The server refuses the password and ends the connection at once:
        // by the time the refusal is read, the fields are free again.
        QQuickItem* password = item("passwordField");
        QQuickItem* name = item("operatorField");
        _conn->setProperty("password", QStringLiteral("wrong"));
        name->forceActiveFocus();
        QTRY_VERIFY(name->hasActiveFocus());
        _conn->setProperty("connected", true);
        QTRY_VERIFY(!name->isEnabled());
        _conn->setProperty("connected", false);
        _conn->setProperty("errorText", QStringLiteral("Wrong password."));
        QTRY_VERIFY(password->hasActiveFocus());
        QCOMPARE(password->property("selectedText").toString(), QStringLiteral("wrong"));

        // Another failure leaves the keys where the operator put them.
        name->forceActiveFocus();
        _conn->setProperty("errorText", QString());
        _conn->setProperty("connected", true);
        QTRY_VERIFY(!name->isEnabled());
        _conn->setProperty("connected", false);
        _conn->setProperty("errorText", QStringLiteral("Connect failed: refused"));
        QTRY_VERIFY(name->hasActiveFocus());
    }

    void busy_indicator_draws_during_a_log_in() {
        QQuickItem* busy = item("loginBusy");
        QVERIFY(busy != nullptr);
        const QRectF area = scene_rect(busy);
        QVERIFY(area.width() >= 16 && area.height() >= 16);
        // Idle: the place stays, blank.
        QCOMPARE(marked_pixels(area, PANEL), 0);

        _conn->setProperty("connected", true);
        QVERIFY(QTest::qWaitFor([&] { return busy->property("running").toBool(); }, 1000));
        // Drawn at every look, and moving.
        for (int look = 0; look < 3; ++look) {
            QTest::qWait(look == 0 ? 100 : 350);
            const int marked = marked_pixels(area, PANEL);
            QVERIFY2(marked >= 20,
                     qPrintable(QStringLiteral("look %1: %2 pixels drawn").arg(look).arg(marked)));
        }
        const QImage a = _window->grabWindow().copy(area.toAlignedRect());
        QVERIFY(QTest::qWaitFor(
            [&] { return _window->grabWindow().copy(area.toAlignedRect()) != a; }, 1000));

        _conn->setProperty("connected", false);
        QVERIFY(QTest::qWaitFor([&] { return marked_pixels(area, PANEL) == 0; }, 1000));
    }
};

SW_TEST_MAIN(TestLoginPageWindow)
#include "test_login_page_window.moc"
