// The main engine wrapper and its bridge registry.

#include "fixture_root.h"
#include "support/log_capture.h"
#include "support/test_main.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/registry.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace spotwarden;
using spotwarden::testing::FixtureRoot;
using spotwarden::testing::LogCapture;
using spotwarden::ui::BridgeRegistry;
using spotwarden::ui::ContextProperties;
using spotwarden::ui::QmlAppEngine;

namespace {

// Keeps the lines of one logger, in order. The spaces on both sides of the name make the match
// exact: a longer name that starts the same way would not count.
QStringList engine_lines(const LogCapture& log) {
    QStringList out;
    for (const QString& line : log.lines()) {
        if (line.contains(QLatin1String(" ui.qml_shell.engine "))) {
            out << line;
        }
    }
    return out;
}
} // namespace

// Qt Test runs the private slots as test functions in the order they are declared, apart from the
// _data slots, which feed the function of the same name. Since Q_OBJECT stands in a .cpp file, the
// generated .moc must be included at the end.
class TestQmlEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Several tests close or destroy their only window. With Qt's default setting that would ask
    // the application to quit in the middle of the run.
    void initTestCase() { QGuiApplication::setQuitOnLastWindowClosed(false); }
    void registry_lookup_and_replacement();
    void objects_handed_to_qml_stay_owned_by_the_program();
    void destroyed_object_is_not_handed_out();
    void engine_root_context_and_ordered_properties();
    void load_results_and_log_lines();
    void load_shell_uses_the_shell_document();
    void engine_goes_before_the_registry();
    void program_documents_compile_data();
    void program_documents_compile();
};

void TestQmlEngine::registry_lookup_and_replacement() {
    LogCapture log;
    BridgeRegistry registry;
    // A key that was not registered gives null and a warning, and the empty key is treated like
    // the others. The registration below shows that it is also a valid key.
    QCOMPARE(registry.objectFor(QString()), nullptr);
    QObject first;
    QTimer second;
    registry.register_(QString(), &first);
    QCOMPARE(registry.objectFor(QString()), &first);
    registry.register_(QStringLiteral("Bridge"), &first);
    // Registering a key again replaces its object without an error. The log shows the swap,
    // because the line names the class of the new object: QObject first, then QTimer.
    registry.register_(QStringLiteral("Bridge"), &second);
    QCOMPARE(registry.objectFor(QStringLiteral("Bridge")), &second);
    // Keys are exact: no case folding, no trimming.
    QCOMPARE(registry.objectFor(QStringLiteral("bridge")), nullptr);
    QCOMPARE(registry.objectFor(QStringLiteral(" Bridge")), nullptr);
    // The comparison fixes the order and the number of lines. Three registrations and three failed
    // lookups give six lines, so the two successful lookups log nothing.
    QCOMPARE(engine_lines(log),
             QStringList({
                 "WARNING ui.qml_shell.engine BridgeRegistry: no bridge for key ''",
                 "DEBUG ui.qml_shell.engine BridgeRegistry: registered '' -> QObject",
                 "DEBUG ui.qml_shell.engine BridgeRegistry: registered 'Bridge' -> QObject",
                 "DEBUG ui.qml_shell.engine BridgeRegistry: registered 'Bridge' -> QTimer",
                 "WARNING ui.qml_shell.engine BridgeRegistry: no bridge for key 'bridge'",
                 "WARNING ui.qml_shell.engine BridgeRegistry: no bridge for key ' Bridge'",
             }));
}

void TestQmlEngine::objects_handed_to_qml_stay_owned_by_the_program() {
    FixtureRoot root;
    QmlAppEngine app_engine;
    // Objects without a Qt parent: the QML engine would take them over and
    // collect them unless they are kept in C++ ownership.
    auto bridge = std::make_unique<QObject>();
    auto property_object = std::make_unique<QObject>();
    // A QPointer turns null when its object is deleted, so an unwanted collection shows up as a
    // failed check instead of an access to freed memory.
    QPointer<QObject> watch_bridge = bridge.get();
    QPointer<QObject> watch_property = property_object.get();
    app_engine.register_(QStringLiteral("bridge"), bridge.get());
    app_engine.set_context_property(QStringLiteral("extra"), property_object.get());
    QVERIFY(app_engine.load_page(QStringLiteral("ClientWindow.qml")));
    QObject* window = app_engine.engine()->rootObjects().first();
    // Each round lets the document handle the bridge, then forces a collection. The JavaScript
    // collector disposes of objects it owns with deleteLater, and no event loop runs here, so the
    // deferred deletes must be delivered by hand or a wrong ownership would stay hidden.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(QMetaObject::invokeMethod(window, "keep", Q_ARG(QVariant, "bridge")));
        QVERIFY(QMetaObject::invokeMethod(window, "drop"));
        app_engine.engine()->collectGarbage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QVERIFY(watch_bridge);
    QVERIFY(watch_property);
    // Surviving the rounds is not enough: the ownership must be set explicitly for a registered
    // object, a context property value, the registry itself and the shared typography object.
    QCOMPARE(QQmlEngine::objectOwnership(bridge.get()), QQmlEngine::CppOwnership);
    QCOMPARE(QQmlEngine::objectOwnership(property_object.get()), QQmlEngine::CppOwnership);
    QCOMPARE(QQmlEngine::objectOwnership(app_engine.bridge_registry()), QQmlEngine::CppOwnership);
    QCOMPARE(QQmlEngine::objectOwnership(ui::registry::typography_bridge()),
             QQmlEngine::CppOwnership);
}

void TestQmlEngine::destroyed_object_is_not_handed_out() {
    BridgeRegistry registry;
    auto gone = std::make_unique<QObject>();
    registry.register_(QStringLiteral("gone"), gone.get());
    // The object dies while its key is still registered. The lookup must then give null and not
    // the old address.
    gone.reset();
    QCOMPARE(registry.objectFor(QStringLiteral("gone")), nullptr);
}

void TestQmlEngine::engine_root_context_and_ordered_properties() {
    FixtureRoot root;
    QmlAppEngine app_engine(qobject_cast<QCoreApplication*>(QCoreApplication::instance()));
    QQmlContext* context = app_engine.engine()->rootContext();
    // Both names are there right after construction, before a document is loaded, so documents can
    // rely on them from their first binding.
    QCOMPARE(context->contextProperty("registry").value<QObject*>(), app_engine.bridge_registry());
    QCOMPARE(context->contextProperty("uiTypography").value<QObject*>(),
             ui::registry::typography_bridge());
    QVERIFY(app_engine.engine()->importPathList().contains(ui::qml_paths::assets_qml()));

    QObject replacement;
    QObject first;
    ContextProperties props;
    props.emplace_back(QStringLiteral("first"), &first);
    // The same name twice in one list: entries are applied from front to back, so 1 is overwritten
    // by "two".
    props.emplace_back(QStringLiteral("value"), QVariant(1));
    props.emplace_back(QStringLiteral("value"), QVariant(QStringLiteral("two")));
    // A caller may even replace a name that the engine set itself.
    props.emplace_back(QStringLiteral("registry"), &replacement);
    app_engine.set_context_properties(props);
    // An empty list removes nothing; the checks below still find the values of the first call.
    app_engine.set_context_properties({});
    QCOMPARE(context->contextProperty("first").value<QObject*>(), &first);
    QCOMPARE(context->contextProperty("value").toString(), QStringLiteral("two"));
    QCOMPARE(context->contextProperty("registry").value<QObject*>(), &replacement);
    app_engine.set_context_property(QStringLiteral("value"), QVariant(3));
    QCOMPARE(context->contextProperty("value").toInt(), 3);
}

void TestQmlEngine::load_results_and_log_lines() {
    FixtureRoot root;
    LogCapture log;
    QmlAppEngine app_engine;
    const QString pages = ui::qml_paths::pages_dir();

    // Both failures come while the engine has no root object, which is what makes the result
    // false.
    QVERIFY(!app_engine.load_page(QStringLiteral("Nowhere.qml")));
    QVERIFY(!app_engine.load_path(pages + QStringLiteral("/Broken.qml")));
    QVERIFY(app_engine.load_page(QStringLiteral("ClientWindow.qml")));
    QObject* window = app_engine.engine()->rootObjects().value(0);
    QVERIFY(qobject_cast<QQuickWindow*>(window));
    QCOMPARE(window->property("seenRegistry").value<QObject*>(), app_engine.bridge_registry());
    QCOMPARE(window->property("seenTypography").value<QObject*>(),
             ui::registry::typography_bridge());
    // A broken document after a good one: the earlier root still counts.
    QVERIFY(app_engine.load_page(QStringLiteral("Broken.qml")));
    // The root of this document is not a window, but it still counts, which raises the number of
    // root objects from 1 to 2.
    QVERIFY(app_engine.load_page(QStringLiteral("ItemRoot.qml")));

    QStringList lines;
    // Debug lines are left out, so the expected list holds only the outcome of each load.
    for (const QString& line : engine_lines(log)) {
        if (!line.startsWith(QLatin1String("DEBUG"))) {
            lines << line;
        }
    }
    // Five loads give five lines. A missing file is reported by its full path, and a document that
    // yields no root has a message of its own. The second load of Broken.qml is logged as loaded
    // with 1 root object, the window from before: the result tells that a root exists, not that
    // this document produced one.
    QCOMPARE(lines, QStringList({
                        "ERROR ui.qml_shell.engine QML root not found: " + pages + "/Nowhere.qml",
                        "ERROR ui.qml_shell.engine QmlAppEngine: root failed to load (no "
                        "root objects)",
                        "INFO ui.qml_shell.engine QmlAppEngine: root loaded from "
                        "ClientWindow.qml - 1 root object(s)",
                        "INFO ui.qml_shell.engine QmlAppEngine: root loaded from Broken.qml - "
                        "1 root object(s)",
                        "INFO ui.qml_shell.engine QmlAppEngine: root loaded from "
                        "ItemRoot.qml - 2 root object(s)",
                    }));
}

void TestQmlEngine::load_shell_uses_the_shell_document() {
    {
        // The inner block ends the fixture root, so that the check after it looks at the program's
        // own files.
        FixtureRoot root;
        QmlAppEngine app_engine;
        QVERIFY(app_engine.load_shell());
        QCOMPARE(app_engine.engine()->rootObjects().first()->objectName(),
                 QStringLiteral("fixture shell"));
    }
    // The program's own shell document lies beside the test program.
    QVERIFY(QFileInfo::exists(ui::qml_paths::shell_qml()));
}

void TestQmlEngine::engine_goes_before_the_registry() {
    FixtureRoot root;
    LogCapture log;
    {
        // The engine lives in a block of its own and dies before the log and the fixture root.
        // Clearing the log as the last step leaves only what the teardown writes.
        QmlAppEngine app_engine;
        QVERIFY(app_engine.load_page(QStringLiteral("ClientWindow.qml")));
        log.clear();
    }
    // The document asked the registry for a key while it was torn down: the
    // registry still answered.
    QCOMPARE(engine_lines(log),
             QStringList({"WARNING ui.qml_shell.engine BridgeRegistry: no bridge for key "
                          "'at-teardown'"}));
}

// The paths are relative to the spotwarden directory below the QML assets.
void TestQmlEngine::program_documents_compile_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("main window") << "pages/ClientWindow.qml";
    QTest::newRow("update centre") << "pages/UpdateCenterWindow.qml";
    QTest::newRow("shell") << "shell/SWAppShell.qml";
}

void TestQmlEngine::program_documents_compile() {
    // Every document of the program resolves its imports (the spotwarden
    // module, the registered item types) in a prepared engine.
    QFETCH(QString, path);
    // No FixtureRoot here: the real documents are wanted. The component is compiled but not
    // created, so the test needs none of the objects that the documents use at run time.
    QmlAppEngine app_engine;
    QQmlComponent component(
        app_engine.engine(),
        QUrl::fromLocalFile(ui::qml_paths::assets_qml() + QStringLiteral("/spotwarden/") + path),
        QQmlComponent::PreferSynchronous);
    // An import or type that cannot be resolved leaves the component in its error state, and the
    // message then names the place.
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
}

SW_TEST_MAIN(TestQmlEngine)
#include "test_qml_engine.moc"
