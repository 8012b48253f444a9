// The standalone window host and its dialog controller: loading, the
// root-context properties, the parent window, and the exact order of the
// signals for every way a window can close.

#include "fixture_root.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "ui/qml_shell/pages/dialog_controller.h"
#include "ui/qml_shell/pages/quick_window_host.h"
#include "ui/qml_shell/registry.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QTest>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace spotwarden;
using spotwarden::testing::FixtureRoot;
using spotwarden::testing::LogCapture;
using spotwarden::testing::SignalRecorder;
using spotwarden::ui::ContextProperties;
using spotwarden::ui::DialogController;
using spotwarden::ui::QmlQuickWindowHost;
using spotwarden::ui::WindowHostOptions;

namespace {

const QString HOST_WINDOW = QStringLiteral("HostWindow.qml");

/// A host whose guards and hooks can be steered and counted.
class GuardedHost : public QmlQuickWindowHost {
public:
    using QmlQuickWindowHost::QmlQuickWindowHost;
    // With both flags true the host behaves as an unguarded one. Setting one to false makes the
    // matching guard refuse.
    bool allow_accept = true;
    bool allow_reject = true;
    // Both hooks write to one list, so a test can check their order as well as their number.
    QStringList calls;
    void prepare_direct_close() override { calls << QStringLiteral("prepare_direct_close"); }

protected:
    bool _can_accept() override { return allow_accept; }
    bool _can_reject() override { return allow_reject; }
    void _before_close() override {
        // The flag is written as a number, so the entry reads "closeDirect=0" while the host has
        // not raised it yet.
        calls << QStringLiteral("before_close closeDirect=%1").arg(closeDirect());
    }
};

/// Closes `window` as the window system's close button does.
void window_system_close(QWindow* window) {
    // sendEvent delivers the event at once, so the window has reacted when this function returns.
    // The host is not called here: it has to learn of the close from its window.
    QCloseEvent event;
    QCoreApplication::sendEvent(window, &event);
}

// Turns the outcome of a load into text, so that one comparison covers both that it failed and
// why. An unexpected success shows as "(no error)".
QString load_error(QmlQuickWindowHost& host, const QString& file,
                   const ContextProperties& props = {}) {
    try {
        host.load_window(file, props);
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(no error)");
}

/// The host's recorded signals with finished's argument: "finished(1)".
QStringList host_signals(const SignalRecorder& recorder) {
    QStringList out;
    // Only the first argument is added. Signals without arguments, such as visibleChanged, appear
    // as their bare name.
    for (const auto& record : recorder.records()) {
        QString text = record.name;
        if (!record.args.isEmpty()) {
            text += QLatin1Char('(') + record.args.first().toString() + QLatin1Char(')');
        }
        out << text;
    }
    return out;
}

} // namespace

class TestQuickWindowHost : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    // Runs before every test function and every data row. Hosts are local to the functions, so
    // they are gone before cleanup() removes the root their documents came from.
    void init() { _root = std::make_unique<FixtureRoot>(); }
    void cleanup() { _root.reset(); }

    void host_without_document();
    void load_errors();
    void second_load_is_refused_and_changes_nothing();
    void constructor_loads_or_fails();
    void document_sees_context_properties_in_order();
    void close_sequences_data();
    void close_sequences();
    void result_recorded_before_a_window_exists();
    void closing_can_be_shown_again();
    void guards_block_accept_and_reject();
    void parent_window_resolution_data();
    void parent_window_resolution();
    void visible_document_counts_as_shown();
    void host_destroyed_with_its_window_shown();
    void controller_with_other_dialogs();

private:
    std::unique_ptr<FixtureRoot> _root;
};

void TestQuickWindowHost::host_without_document() {
    // The default constructor prepares the engine but loads nothing, so window() stays null until
    // load_window().
    QmlQuickWindowHost host;
    QVERIFY(host.engine());
    QVERIFY(host.engine()->importPathList().contains(ui::qml_paths::assets_qml()));
    QCOMPARE(host.window(), nullptr);
    QVERIFY(!host.isVisible());
    // Without a window these calls must do nothing and must not crash.
    host.show();
    host.raise_();
    host.activateWindow();
    QVERIFY(!host.isVisible());
    QCOMPARE(host.dialog_controller()->parent(), &host);
    QCOMPARE(host.dialog_controller()->dialog(), &host);
    host.load_window(HOST_WINDOW);
    QVERIFY(host.window());
    // The earlier show() is not remembered: a document loaded afterwards starts hidden.
    QVERIFY(!host.isVisible());
}

void TestQuickWindowHost::load_errors() {
    {
        // Each case gets a host of its own, because a failed load can leave objects in the engine
        // that affect the next one.
        QmlQuickWindowHost host;
        QCOMPARE(load_error(host, "Missing.qml"), QStringLiteral("Failed to load Missing.qml"));
        QCOMPARE(host.window(), nullptr);
        // The context properties stay set after a failed load.
        QCOMPARE(host.engine()->rootContext()->contextProperty("quickDialogHost").value<QObject*>(),
                 &host);
    }
    {
        QmlQuickWindowHost host;
        QCOMPARE(load_error(host, "Broken.qml"), QStringLiteral("Failed to load Broken.qml"));
    }
    {
        QmlQuickWindowHost host;
        // The document itself is valid and gives a root object, but not a window, so the error
        // differs from that of a failed load.
        QCOMPARE(load_error(host, "ItemRoot.qml"),
                 QStringLiteral("ItemRoot.qml root is not a QQuickWindow"));
        QCOMPARE(host.window(), nullptr);
        // The engine keeps the item, which is found first again.
        QCOMPARE(load_error(host, HOST_WINDOW),
                 QStringLiteral("HostWindow.qml root is not a QQuickWindow"));
        QCOMPARE(host.window(), nullptr);
    }
}

void TestQuickWindowHost::second_load_is_refused_and_changes_nothing() {
    QmlQuickWindowHost host;
    host.load_window(HOST_WINDOW, {{QStringLiteral("marker"), QVariant(1)}});
    QQuickWindow* window = host.window();
    // The refusal must come before the first side effect: marker stays 1 and is not set to 2, and
    // the engine keeps its single root object.
    QCOMPARE(load_error(host, "VisibleWindow.qml", {{QStringLiteral("marker"), QVariant(2)}}),
             QStringLiteral("Quick window already loaded"));
    QCOMPARE(host.window(), window);
    QCOMPARE(host.engine()->rootContext()->contextProperty("marker").toInt(), 1);
    QCOMPARE(host.engine()->rootObjects().size(), 1);
}

void TestQuickWindowHost::constructor_loads_or_fails() {
    QObject owner;
    // Created with new because the parent takes ownership: the host is deleted together with owner
    // at the end of the function.
    auto* host =
        new QmlQuickWindowHost(HOST_WINDOW, {}, {.parent = &owner, .parent_window_getter = {}});
    QCOMPARE(host->parent(), &owner);
    QVERIFY(host->window());
    try {
        // A failed load leaves the constructor as an exception with the same text as
        // load_window(), so no host without a window results.
        QmlQuickWindowHost failing(QStringLiteral("Missing.qml"));
        QFAIL("a missing document must fail the constructor");
    } catch (const std::runtime_error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Failed to load Missing.qml"));
    }
}

void TestQuickWindowHost::document_sees_context_properties_in_order() {
    {
        QObject extra;
        // extra is declared before the host and so outlives the engine whose context points to it.
        QmlQuickWindowHost host(HOST_WINDOW, {{QStringLiteral("extra"), &extra}});
        QQuickWindow* window = host.window();
        QCOMPARE(window->property("seenController").value<QObject*>(), host.dialog_controller());
        QCOMPARE(window->property("seenHost").value<QObject*>(), &host);
        QCOMPARE(window->property("seenTypography").value<QObject*>(),
                 ui::registry::typography_bridge());
        QCOMPARE(host.engine()->rootContext()->contextProperty("extra").value<QObject*>(), &extra);
        // The host is handed to QML as a context property; C++ ownership keeps the engine from
        // collecting it.
        QCOMPARE(QQmlEngine::objectOwnership(&host), QQmlEngine::CppOwnership);
    }
    // The caller's entries come last and replace the host's own.
    QObject stand_in;
    // The host sets its own names first and the caller's after them, so for quickDialogHost the
    // last value, stand_in, is the one that the document sees.
    QmlQuickWindowHost host(HOST_WINDOW, {{QStringLiteral("quickDialogHost"), &stand_in}});
    QCOMPARE(host.window()->property("seenHost").value<QObject*>(), &stand_in);
}

void TestQuickWindowHost::close_sequences_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QVariant>("close_direct_at_closing");

    // The flag goes up, the window hides, the flag goes down, and only then is the result
    // reported, with finished last. A handler of accepted or finished thus meets a host that is
    // ready to be used again.
    const QStringList accepted{"_closeDirectChanged", "visibleChanged", "_closeDirectChanged",
                               "accepted", "finished(1)"};
    const QStringList rejected{"_closeDirectChanged", "visibleChanged", "_closeDirectChanged",
                               "rejected", "finished(0)"};
    // A close from outside does not raise the flag, so its two change signals are absent. With no
    // result recorded it counts as a reject.
    const QStringList closed_outside{"visibleChanged", "rejected", "finished(0)"};
    QTest::newRow("accept") << "accept" << accepted << QVariant(true);
    QTest::newRow("reject") << "reject" << rejected << QVariant(true);
    QTest::newRow("close") << "close" << rejected << QVariant(true);
    QTest::newRow("document asks the host") << "requestClose" << rejected << QVariant(true);
    // Going through the controller must look the same from outside as calling the host directly.
    QTest::newRow("controller accepts") << "acceptDialog" << accepted << QVariant(true);
    QTest::newRow("controller rejects") << "rejectDialog" << rejected << QVariant(true);
    QTest::newRow("window-system close") << "system" << closed_outside << QVariant(false);
    // Hiding is not closing: the document gets no closing event, so the value it would note there
    // stays null.
    QTest::newRow("document hides itself")
        << "hide" << closed_outside << QVariant::fromValue(nullptr);
    // The document refuses the host's close: nothing is reported and the
    // result waits; a later close by the window system reports it.
    QTest::newRow("refused, then closed by the window system")
        << "refused" << accepted << QVariant(true);
    // Accept while hidden: the result waits for the next visible -> hidden.
    QTest::newRow("accept while hidden")
        << "hidden-accept" << QStringList{"_closeDirectChanged", "visibleChanged", "visibleChanged",
                                          "_closeDirectChanged", "accepted",       "finished(1)"}
        << QVariant::fromValue(nullptr);
}

void TestQuickWindowHost::close_sequences() {
    QFETCH(QString, scenario);
    QFETCH(QStringList, expected);
    QFETCH(QVariant, close_direct_at_closing);

    GuardedHost host(HOST_WINDOW);
    QQuickWindow* window = host.window();
    SignalRecorder recorder;
    // Watching starts after the document has loaded, so the recorder holds only what the scenario
    // causes.
    recorder.watch(&host);
    QList<bool> close_direct_when_reported;
    // Notes the flag at the moment a result is reported. The list must end up as exactly one
    // false, which proves two things: one result signal came, not two, and the flag was already
    // down by then.
    const auto note = [&] { close_direct_when_reported << host.closeDirect(); };
    connect(&host, &QmlQuickWindowHost::accepted, this, note);
    connect(&host, &QmlQuickWindowHost::rejected, this, note);

    // All scenarios but one start with a visible window. The clear() drops the visibleChanged that
    // show() caused, so it is not part of the expected lists.
    if (scenario != "hidden-accept") {
        host.show();
        QVERIFY(host.isVisible());
        recorder.clear();
    }
    if (scenario == "accept") {
        host.accept();
    } else if (scenario == "reject") {
        host.reject();
    } else if (scenario == "close") {
        host.close();
    } else if (scenario == "requestClose") {
        // The document's own functions are called by name, so that the call reaches the host from
        // QML as it would from a button.
        QVERIFY(QMetaObject::invokeMethod(window, "closeViaHost"));
    } else if (scenario == "acceptDialog") {
        QVERIFY(QMetaObject::invokeMethod(window, "acceptViaController"));
    } else if (scenario == "rejectDialog") {
        QVERIFY(QMetaObject::invokeMethod(window, "rejectViaController"));
    } else if (scenario == "system") {
        window_system_close(window);
    } else if (scenario == "hide") {
        QVERIFY(QMetaObject::invokeMethod(window, "hideSelf"));
    } else if (scenario == "refused") {
        // With allowClose false the document turns down the closing event, so accept() gets no
        // further than raising the flag.
        window->setProperty("allowClose", false);
        host.accept();
        QVERIFY(host.isVisible());
        QVERIFY(host.closeDirect());
        QCOMPARE(host_signals(recorder), QStringList{"_closeDirectChanged"});
        window->setProperty("allowClose", true);
        // Now the close succeeds. The result recorded by accept() wins over the plain reject that
        // a window-system close means otherwise.
        window_system_close(window);
    } else if (scenario == "hidden-accept") {
        host.accept();
        QVERIFY(host.closeDirect());
        QCOMPARE(host_signals(recorder), QStringList{"_closeDirectChanged"});
        // Showing the window must neither lower the flag nor report the waiting result; only the
        // hide that follows does. This gives the two visibleChanged entries between the two flag
        // changes.
        host.show();
        QVERIFY(host.closeDirect());
        QVERIFY(QMetaObject::invokeMethod(window, "hideSelf"));
    }

    QCOMPARE(host_signals(recorder), expected);
    QVERIFY(!host.isVisible());
    QVERIFY(!host.closeDirect());
    QCOMPARE(close_direct_when_reported, QList<bool>{false});
    QCOMPARE(window->property("closeDirectAtClosing"), close_direct_at_closing);
    // The controller's hook runs only for the controller's own calls.
    const bool via_controller = scenario.endsWith("Dialog");
    QCOMPARE(host.calls.contains("prepare_direct_close"), via_controller);
    if (via_controller) {
        QCOMPARE(host.calls.first(), QStringLiteral("prepare_direct_close"));
        // The order is prepare_direct_close first, then the host's own hook, which still runs
        // before the flag is raised.
        QCOMPARE(host.calls.value(1), QStringLiteral("before_close closeDirect=0"));
    }
}

void TestQuickWindowHost::result_recorded_before_a_window_exists() {
    QmlQuickWindowHost host;
    SignalRecorder recorder;
    recorder.watch(&host);
    // With no window to close, the result is only recorded: the flag stays down and no signal is
    // sent. This differs from accepting while a loaded window is hidden, which raises the flag.
    host.accept();
    QVERIFY(!host.closeDirect());
    QCOMPARE(recorder.count(), 0);
    host.load_window(HOST_WINDOW);
    host.show();
    window_system_close(host.window());
    // The first visibleChanged belongs to show(), the second to the close. The result is accepted,
    // although the window system did the closing.
    QCOMPARE(host_signals(recorder),
             QStringList({"visibleChanged", "visibleChanged", "accepted", "finished(1)"}));
}

void TestQuickWindowHost::closing_can_be_shown_again() {
    QmlQuickWindowHost host(HOST_WINDOW);
    SignalRecorder recorder;
    recorder.watch(&host, {}, {"finished"});
    // The middle round accepts and the others close from outside. The 0 of the last round shows
    // that a result is used up once reported: a leftover accept would give 1.
    for (int round = 0; round < 3; ++round) {
        host.show();
        QVERIFY(host.isVisible());
        if (round == 1) {
            host.accept();
        } else {
            window_system_close(host.window());
        }
        QVERIFY(!host.isVisible());
    }
    QCOMPARE(host_signals(recorder), QStringList({"finished(0)", "finished(1)", "finished(0)"}));
}

void TestQuickWindowHost::guards_block_accept_and_reject() {
    GuardedHost host(HOST_WINDOW);
    host.allow_accept = false;
    host.allow_reject = false;
    host.show();
    SignalRecorder recorder;
    recorder.watch(&host);
    host.accept();
    host.reject();
    // requestClose() ends as a reject, so it has to pass the same guard.
    host.requestClose();
    QVERIFY(host.dialog_controller());
    host.dialog_controller()->acceptDialog();
    host.dialog_controller()->rejectDialog();
    QVERIFY(host.isVisible());
    QCOMPARE(recorder.count(), 0);
    // The guards act before the window is involved: the document has not received a single closing
    // event.
    QCOMPARE(host.window()->property("closingCount").toInt(), 0);
    // Nothing was recorded: a close by the window system is a plain reject.
    window_system_close(host.window());
    // A close by the window system does not ask the guards: it is reported as rejected although
    // allow_reject is still false.
    QCOMPARE(host_signals(recorder), QStringList({"visibleChanged", "rejected", "finished(0)"}));
}

// The rows go down the order of preference: the explicit parent, then the getter, then the focus
// window, and at last no parent. An empty getter column means that no getter is set, while "null"
// is a getter that returns null.
void TestQuickWindowHost::parent_window_resolution_data() {
    QTest::addColumn<QString>("explicit_parent");
    QTest::addColumn<QString>("getter");
    QTest::addColumn<bool>("focus");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("getter_calls");
    QTest::newRow("explicit wins, getter not asked") << "explicit"
                                                     << "main" << true << "explicit" << 0;
    QTest::newRow("getter") << ""
                            << "main" << true << "main" << 1;
    QTest::newRow("getter gives null: focus window") << ""
                                                     << "null" << true << "focus" << 1;
    QTest::newRow("getter throws: focus window") << ""
                                                 << "throw" << true << "focus" << 1;
    QTest::newRow("no getter: focus window") << ""
                                             << "" << true << "focus" << 0;
    QTest::newRow("nothing: no transient parent") << ""
                                                  << "null" << false << "" << 1;
}

void TestQuickWindowHost::parent_window_resolution() {
    QFETCH(QString, explicit_parent);
    QFETCH(QString, getter);
    QFETCH(bool, focus);
    QFETCH(QString, expected);
    QFETCH(int, getter_calls);

    QWindow explicit_window;
    explicit_window.setObjectName("explicit");
    QWindow main_window;
    main_window.setObjectName("main");
    QWindow focus_window;
    focus_window.setObjectName("focus");
    if (focus) {
        focus_window.show();
        focus_window.requestActivate();
        // Activation is asynchronous, so the test waits until the window really has the focus;
        // otherwise the host could find no focus window.
        QTRY_COMPARE(QGuiApplication::focusWindow(), &focus_window);
    } else {
        // Depends on the wait at the end of the previous row, without which that row's window
        // could still have the focus.
        QCOMPARE(QGuiApplication::focusWindow(), nullptr);
    }

    int calls = 0;
    WindowHostOptions options;
    if (!getter.isEmpty()) {
        // The lambda refers to local variables. This holds because the host is declared after them
        // and is therefore destroyed first.
        options.parent_window_getter = [&]() -> QWindow* {
            ++calls;
            if (getter == "throw") {
                throw std::runtime_error("no main window yet");
            }
            return getter == "main" ? &main_window : nullptr;
        };
    }
    LogCapture log;
    QmlQuickWindowHost host(HOST_WINDOW, {}, options);
    if (!explicit_parent.isEmpty()) {
        // Set after loading but before show(), which is early enough to be used for the transient
        // parent.
        host.set_parent_window(&explicit_window);
    }
    // An exception from the getter must not escape from show(); the host logs it and goes on to
    // the focus window.
    host.show();
    QVERIFY(host.isVisible());
    QWindow* parent = host.window()->transientParent();
    QCOMPARE(parent ? parent->objectName() : QString(), expected);
    // The count shows that the getter is asked at most once, and not at all when an explicit
    // parent is set.
    QCOMPARE(calls, getter_calls);
    const QStringList failures = log.matching("DEBUG ui.qml_shell.pages.quick_window_host "
                                              "parent_window_getter failed");
    // Only a throwing getter leaves this line. One that returns null is an ordinary case and is
    // not logged as a failure.
    QCOMPARE(failures.size(), getter == "throw" ? 1 : 0);
    if (getter == "throw") {
        QVERIFY(log.lines().join('\n').contains("no main window yet"));
    }
    host.reject();
    focus_window.close();
    // Waits for the focus to be gone, so that the next row starts without a focus window.
    QTRY_VERIFY(QGuiApplication::focusWindow() == nullptr);
}

void TestQuickWindowHost::visible_document_counts_as_shown() {
    QmlQuickWindowHost host(QStringLiteral("VisibleWindow.qml"));
    // The document shows its window itself while loading and show() is not called. The host must
    // take over this state, or the close below would not be seen as a change from visible to
    // hidden.
    QVERIFY(host.isVisible());
    SignalRecorder recorder;
    recorder.watch(&host);
    window_system_close(host.window());
    QCOMPARE(host_signals(recorder), QStringList({"visibleChanged", "rejected", "finished(0)"}));
}

void TestQuickWindowHost::host_destroyed_with_its_window_shown() {
    auto host = std::make_unique<QmlQuickWindowHost>(HOST_WINDOW);
    host->show();
    // The two QPointers tell afterwards whether the window and the controller went away with the
    // host.
    QPointer<QQuickWindow> window = host->window();
    QPointer<DialogController> controller = host->dialog_controller();
    SignalRecorder recorder;
    recorder.watch(host.get());
    host.reset();
    // The window's last visibility change does not reach the dying host.
    QCOMPARE(host_signals(recorder), QStringList());
    QVERIFY(!window);
    QVERIFY(!controller);
}

namespace {

/// A dialog offering only prepare_direct_close and close, through the
/// meta-object.
class PlainDialog : public QObject {
    Q_OBJECT
public:
    QStringList calls;
    Q_INVOKABLE void prepare_direct_close() { calls << "prepare_direct_close"; }
    Q_INVOKABLE void close() { calls << "close"; }
};

/// A dialog with the C++ interface that offers reject but not accept.
class RejectOnlyDialog : public QObject, public ui::DialogInterface {
public:
    QStringList calls;
    bool dialog_reject() override {
        calls << "reject";
        // True reports the call as handled, so the controller does not close the dialog in
        // addition.
        return true;
    }
    void dialog_close() override { calls << "close"; }
};

} // namespace

void TestQuickWindowHost::controller_with_other_dialogs() {
    PlainDialog plain;
    // Without an owner the controller becomes a child of the dialog, which deletes it; so it must
    // be created with new here.
    auto* controller = new DialogController(&plain);
    QCOMPARE(controller->parent(), &plain);
    controller->acceptDialog();
    controller->rejectDialog();
    // Neither accept nor reject exists here, so both slots end in the same pair of calls, with the
    // preparation before the close.
    QCOMPARE(plain.calls,
             QStringList({"prepare_direct_close", "close", "prepare_direct_close", "close"}));

    RejectOnlyDialog reject_only;
    QObject owner;
    DialogController other(&reject_only, &owner);
    QCOMPARE(other.parent(), &owner);
    // Taking the parent away shows that the controller holds its dialog separately and does not
    // look it up through its parent.
    other.setParent(nullptr);
    other.acceptDialog();
    other.rejectDialog();
    // Accept is not offered and falls back to close; reject is offered and stands alone, without a
    // close after it.
    QCOMPARE(reject_only.calls, QStringList({"close", "reject"}));

    // Without a dialog the slots do nothing.
    DialogController orphan(nullptr);
    orphan.acceptDialog();
    orphan.rejectDialog();
    std::unique_ptr<PlainDialog> gone = std::make_unique<PlainDialog>();
    // Given another owner, this controller outlives its dialog. It has to notice the deletion, and
    // its slot must then do nothing.
    DialogController late(gone.get(), &owner);
    gone.reset();
    late.acceptDialog();
}

SW_TEST_MAIN(TestQuickWindowHost)
#include "test_quick_window_host.moc"
