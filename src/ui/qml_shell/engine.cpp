/*
 * Wraps the QML engine of the main window: the constructor configures it and fills the root
 * context, then one of the load calls brings in a document. The load calls all end in load_path,
 * which reports failure by its result and the log. Objects put into the registry can be fetched by
 * key from QML through objectFor.
 */
#include "ui/qml_shell/engine.h"

#include "core/logger.h"
#include "ui/qml_shell/qml_paths.h"
#include "ui/qml_shell/registry.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

namespace spotwarden::ui {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.engine");
    return logger;
}

} // namespace

BridgeRegistry::BridgeRegistry(QObject* parent) : QObject(parent) {}

void BridgeRegistry::register_(const QString& key, QObject* obj) {
    _bridges.insert(key, obj);
    log().debug("BridgeRegistry: registered '%s' -> %s", key,
                obj != nullptr ? obj->metaObject()->className() : "None");
}

// An unknown key is logged, but a key whose object has been destroyed gives null silently, because
// the entry stays in the table with an emptied pointer.
QObject* BridgeRegistry::objectFor(const QString& key) {
    const auto it = _bridges.constFind(key);
    if (it == _bridges.constEnd()) {
        log().warning("BridgeRegistry: no bridge for key '%s'", key);
        return nullptr;
    }
    QObject* obj = it->data();
    // QML takes ownership of a parentless object returned from an invokable method and could
    // collect it, unless its ownership has been set explicitly.
    keep_cpp_ownership(obj);
    return obj;
}

QmlAppEngine::QmlAppEngine(QCoreApplication* /*app*/)
    : _registry(std::make_unique<BridgeRegistry>()),
      _engine(std::make_unique<QQmlApplicationEngine>()) {
    registry::configure_engine(_engine.get());
    ContextProperties props;
    props.emplace_back(QStringLiteral("registry"), _registry.get());
    props.emplace_back(QStringLiteral("uiTypography"), registry::typography_bridge());
    ui::set_context_properties(_engine->rootContext(), props);
}

QmlAppEngine::~QmlAppEngine() {
    _engine.reset();
    _registry.reset();
}

void QmlAppEngine::register_(const QString& key, QObject* obj) {
    _registry->register_(key, obj);
}

void QmlAppEngine::set_context_property(const QString& name, const QVariant& value) {
    // The ui:: prefix is needed: the member functions of the same name hide the free function
    // inside this class.
    ui::set_context_property(_engine->rootContext(), name, value);
}

void QmlAppEngine::set_context_property(const QString& name, QObject* obj) {
    // Wrapped as a QObject pointer, the value takes the object branch of the free function and so
    // keeps its C++ ownership.
    set_context_property(name, QVariant::fromValue(obj));
}

void QmlAppEngine::set_context_properties(const ContextProperties& props) {
    ui::set_context_properties(_engine->rootContext(), props);
}

bool QmlAppEngine::load_shell() {
    return load_path(qml_paths::shell_qml());
}

bool QmlAppEngine::load_page(const QString& qml_filename) {
    return load_path(qml_paths::pages_dir() + QLatin1Char('/') + qml_filename);
}

bool QmlAppEngine::load_path(const QString& qml_path) {
    const QFileInfo info(qml_path);
    if (!info.exists()) {
        log().error("QML root not found: %s", qml_path);
        return false;
    }
    _engine->load(QUrl::fromLocalFile(info.absoluteFilePath()));
    // load() returns nothing, so failure shows only in the missing root objects. A local file is
    // loaded synchronously, which is why they can be counted at once.
    const qsizetype roots = _engine->rootObjects().size();
    if (roots == 0) {
        log().error("QmlAppEngine: root failed to load (no root objects)");
        return false;
    }
    log().info("QmlAppEngine: root loaded from %s - %d root object(s)", info.fileName(), roots);
    return true;
}

} // namespace spotwarden::ui
