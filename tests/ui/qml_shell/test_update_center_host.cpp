// The update centre window around a real update manager: loading, showing,
// closing and showing again, the outcome line, and a non-blank picture.

#include "core/release_config.h"
#include "fixture_root.h"
#include "support/signal_recorder.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "ui/qml_shell/pages/update_center_host.h"
#include "update/update_manager.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <set>
#include <stdexcept>

using namespace spotwarden;
using spotwarden::testing::FixtureRoot;
using spotwarden::testing::SignalRecorder;
using spotwarden::ui::QmlUpdateCenterHost;

namespace {

/// The number of distinct colours in `image` (up to `limit`).
int colour_count(const QImage& image, int limit = 16) {
    // Samples every second pixel in both directions, so a 100 x 100 image costs at most 2500
    // reads, and stops as soon as the set reaches the limit. A result equal to `limit` therefore
    // means "at least that many"; a null image gives 0.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
            if (int(colours.size()) >= limit) {
                return limit;
            }
        }
    }
    return int(colours.size());
}

// A missing item yields a visible marker instead of an empty string, so a renamed object shows up
// in the failure message. An item without a `text` property gives an empty string.
QString text_in(QQuickWindow* window, const char* object_name) {
    auto* item = window->findChild<QQuickItem*>(QString::fromLatin1(object_name));
    return item != nullptr ? item->property("text").toString() : QStringLiteral("(no item)");
}

// Flattens each record to its name plus its first argument in brackets, such as "finished(0)", or
// the bare name when there is none. Further arguments are dropped.
QStringList signal_texts(const SignalRecorder& recorder) {
    QStringList out;
    for (const auto& record : recorder.records()) {
        out << record.name +
                   (record.args.isEmpty()
                        ? QString()
                        : QLatin1Char('(') + record.args.first().toString() + QLatin1Char(')'));
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in declaration order, with initTestCase first and cleanupTestCase
// last. The tests share only the temporary home; each builds its own manager and host.
class TestUpdateCenterHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { _home.reset(); }
    void window_around_the_manager();
    void shows_closes_and_shows_again();
    void check_button_follows_the_configuration();
    void outcome_of_an_operation_is_shown();
    void picture_is_not_blank();
    void missing_document_fails_construction();

private:
    // The host gets a raw pointer, so callers declare the manager before the host and it is
    // destroyed after it.
    std::unique_ptr<core::UpdateManager> make_manager() {
        return std::make_unique<core::UpdateManager>(core::ReleaseConfig(),
                                                     QStringLiteral("client"));
    }
    std::unique_ptr<spotwarden::testing::TempUserHome> _home;
};

void TestUpdateCenterHost::initTestCase() {
    // Several tests close their window and carry on; by default, closing the last one would ask
    // the application to quit.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // The manager's state file goes to a directory of this test only.
    _home = std::make_unique<spotwarden::testing::TempUserHome>();
    QVERIFY(_home->isValid());
}

void TestUpdateCenterHost::window_around_the_manager() {
    auto manager = make_manager();
    // Declared before the host, which is a child on the stack: the host must be destroyed first,
    // or the parent would try to delete it.
    QObject workspace;
    QmlUpdateCenterHost host(manager.get(), {.parent = &workspace, .parent_window_getter = {}});
    QCOMPARE(host.parent(), &workspace);
    QCOMPARE(host.windowTitle(), QStringLiteral("Check for Updates"));
    QCOMPARE(host.property("windowTitle").toString(), QStringLiteral("Check for Updates"));
    QQuickWindow* window = host.window();
    QVERIFY(window);
    QVERIFY(!host.isVisible());
    QCOMPARE(window->title(), QStringLiteral("Check for Updates"));
    QQmlContext* context = host.engine()->rootContext();
    QCOMPARE(context->contextProperty("updateCenterHost").value<QObject*>(), &host);
    QCOMPARE(context->contextProperty("quickDialogHost").value<QObject*>(), &host);
    QCOMPARE(context->contextProperty("updateManager").value<QObject*>(), manager.get());
    // The unique_ptr owns the manager, so the QML engine must never treat it as its own and
    // garbage-collect it.
    QCOMPARE(QQmlEngine::objectOwnership(manager.get()), QQmlEngine::CppOwnership);

    // The window shows the manager's own state.
    QCOMPARE(text_in(window, "statusLine"), manager->statusText());
    auto* row = window->findChild<QQuickItem*>(QStringLiteral("currentVersionRow"));
    QVERIFY(row);
    // The version is searched for among the texts of all the row's children, so their order
    // doesn't matter. On failure the texts are printed joined by "|".
    QStringList row_texts;
    for (QQuickItem* child : row->childItems()) {
        row_texts << child->property("text").toString();
    }
    QVERIFY2(row_texts.contains(manager->currentVersion()), qPrintable(row_texts.join('|')));
}

void TestUpdateCenterHost::check_button_follows_the_configuration() {
    // An empty third argument leaves the backend unconfigured, a URL configures it. The button is
    // only inspected, not pressed, so the test starts no check.
    for (const bool configured : {false, true}) {
        core::UpdateManager manager(
            core::ReleaseConfig(
                {}, {}, configured ? QStringLiteral("https://127.0.0.1:9/m.json") : QString(), {}),
            QStringLiteral("client"));
        QCOMPARE(manager.backendConfigured(), configured);
        QmlUpdateCenterHost host(&manager);
        auto* button = host.window()->findChild<QQuickItem*>(QStringLiteral("checkButton"));
        QVERIFY(button);
        QCOMPARE(button->isEnabled(), configured);
    }
}

void TestUpdateCenterHost::shows_closes_and_shows_again() {
    auto manager = make_manager();
    // The getter captures this window by reference, so it has to outlive the host.
    QWindow main_window;
    main_window.setObjectName("main");
    QmlUpdateCenterHost host(
        manager.get(), {.parent = nullptr, .parent_window_getter = [&] { return &main_window; }});
    SignalRecorder recorder;
    recorder.watch(&host, {}, {"accepted", "rejected", "finished"});
    // Round 0 closes by a direct call, round 1 by name through the meta-object; the second round
    // also proves that a closed window can be shown again.
    for (int round = 0; round < 2; ++round) {
        host.show_center();
        QVERIFY(host.isVisible());
        QCOMPARE(host.window()->transientParent(), &main_window);
        host.show_center(); // again while visible: the same window
        QCOMPARE(host.engine()->rootObjects().size(), 1);
        if (round == 0) {
            host.closeWindow();
        } else {
            // The window's own Close button.
            QVERIFY(QMetaObject::invokeMethod(&host, "closeWindow"));
        }
        QVERIFY(!host.isVisible());
    }
    // Each close reports "rejected" before "finished(0)", and the repeated show_center adds
    // nothing: two rounds give exactly four entries.
    QCOMPARE(signal_texts(recorder),
             QStringList({"rejected", "finished(0)", "rejected", "finished(0)"}));
}

void TestUpdateCenterHost::outcome_of_an_operation_is_shown() {
    auto manager = make_manager();
    QmlUpdateCenterHost host(manager.get());
    host.show_center();
    auto* message = host.window()->findChild<QQuickItem*>(QStringLiteral("operationMessage"));
    QVERIFY(message);
    QVERIFY(!message->isVisible());
    // Emits the manager's signal by name, without running an operation. Sender and receiver share
    // a thread, so the message can be checked straight afterwards.
    QVERIFY(QMetaObject::invokeMethod(manager.get(), "operationFinished",
                                      Q_ARG(QString, QStringLiteral("Updates")),
                                      Q_ARG(QString, QStringLiteral("You are up to date.")),
                                      Q_ARG(QString, QStringLiteral("info"))));
    QCOMPARE(message->property("text").toString(), QStringLiteral("You are up to date."));
    QVERIFY(message->isVisible());
    host.closeWindow();
}

void TestUpdateCenterHost::picture_is_not_blank() {
    auto manager = make_manager();
    QmlUpdateCenterHost host(manager.get());
    host.show_center();
    QVERIFY(QTest::qWaitForWindowExposed(host.window()));
    const QImage image = host.window()->grabWindow();
    QVERIFY(!image.isNull());
    // The grab is in device pixels: a 400 x 300 window at ratio 2 gives 800 x 600.
    QCOMPARE(image.size(), host.window()->size() * host.window()->devicePixelRatio());
    // Background, panels, text and buttons: many colours, not one flat fill.
    QVERIFY2(colour_count(image) >= 8, "the update centre window renders its content");
    // Its background is the dark theme colour.
    QCOMPARE(QColor(image.pixel(2, 2)), QColor("#0b0f17"));
    host.closeWindow();
}

void TestUpdateCenterHost::missing_document_fails_construction() {
    QTemporaryDir empty_root;
    // Declared after the directory, so it is destroyed before the directory is removed.
    FixtureRoot root(empty_root.path());
    auto manager = make_manager();
    try {
        QmlUpdateCenterHost host(manager.get());
        // Reached only when the constructor did not throw.
        QFAIL("a missing window document must fail the construction");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()),
                 QStringLiteral("Failed to load UpdateCenterWindow.qml"));
    }
}

SW_TEST_MAIN(TestUpdateCenterHost)
#include "test_update_center_host.moc"
