#pragma once
// The main window's QML engine and the keyed table of program objects it
// exposes to QML as "registry".

#include "ui/qml_shell/context_properties.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <memory>

class QCoreApplication;
class QQmlApplicationEngine;

namespace spotwarden::ui {

/// Program objects by text key (exact, case-sensitive; the empty key is
/// valid). The registry does not own the objects it lists.
class BridgeRegistry : public QObject {
    Q_OBJECT

public:
    explicit BridgeRegistry(QObject* parent = nullptr);

    /// Stores `obj` under `key`, replacing an earlier object of that key.
    void register_(const QString& key, QObject* obj);

public Q_SLOTS:
    /// The object stored under `key`, kept in C++ ownership when handed to
    /// QML; null with a warning for an unknown key, null for an object that
    /// no longer exists.
    QObject* objectFor(const QString& key);

private:
    QHash<QString, QPointer<QObject>> _bridges;
};

/// Owns the main QQmlApplicationEngine, prepared like every engine of the
/// program, with "registry" and "uiTypography" on its root context.
class QmlAppEngine {
public:
    /// `app` is the application object; it is not kept.
    explicit QmlAppEngine(QCoreApplication* app = nullptr);
    ~QmlAppEngine();
    QmlAppEngine(const QmlAppEngine&) = delete;
    QmlAppEngine& operator=(const QmlAppEngine&) = delete;

    void register_(const QString& key, QObject* obj);

    /// Sets one root-context property, replacing one of the same name.
    void set_context_property(const QString& name, const QVariant& value);
    void set_context_property(const QString& name, QObject* obj);
    /// Sets every entry on the root context, in order.
    void set_context_properties(const ContextProperties& props);

    /// Loads the application-shell document.
    bool load_shell();
    /// Loads `qml_filename` from the pages directory.
    bool load_page(const QString& qml_filename);
    /// Loads the document at `qml_path`; true when the engine then holds at
    /// least one root object.
    bool load_path(const QString& qml_path);

    QQmlApplicationEngine* engine() const { return _engine.get(); }
    BridgeRegistry* bridge_registry() const { return _registry.get(); }

private:
    // Declared in this order so that the engine, whose root context refers to
    // the registry, is destroyed first.
    std::unique_ptr<BridgeRegistry> _registry;
    std::unique_ptr<QQmlApplicationEngine> _engine;
};

} // namespace spotwarden::ui
