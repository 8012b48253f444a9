#pragma once
// QmlQuickWindowHost: shows one QML document whose root object is a window as
// a standalone top-level window with dialog behaviour. Each host gives its
// document an engine of its own with "dialogController", "quickDialogHost",
// "uiTypography" and the caller's properties on the root context, places the
// window over a parent window when shown, and reports every close of the
// window once: accepted() + finished(1), or rejected() + finished(0).

#include "ui/qml_shell/context_properties.h"
#include "ui/qml_shell/pages/dialog_controller.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QQmlApplicationEngine;
class QQuickWindow;
class QWindow;

namespace spotwarden::ui {

/// Named options of a window host.
struct WindowHostOptions {
    /// Qt parent of the host.
    QObject* parent = nullptr;
    /// Asked for the window to open over when no parent window was set
    /// explicitly; may return null; may be empty.
    std::function<QWindow*()> parent_window_getter;
};

class QmlQuickWindowHost : public QObject, public DialogInterface {
    Q_OBJECT
    Q_PROPERTY(bool closeDirect READ closeDirect NOTIFY _closeDirectChanged)

public:
    /// A host with an engine but no document; load it with load_window.
    explicit QmlQuickWindowHost(const WindowHostOptions& options = {});
    /// A host that loads `qml_filename` from the pages directory at once;
    /// throws std::runtime_error as load_window does.
    QmlQuickWindowHost(const QString& qml_filename, const ContextProperties& context_props = {},
                       const WindowHostOptions& options = {});
    ~QmlQuickWindowHost() override;

    /// Sets the root-context properties, then loads `qml_filename` from the
    /// pages directory. Throws std::runtime_error with "Quick window already
    /// loaded", "Failed to load <file>" or "<file> root is not a QQuickWindow".
    void load_window(const QString& qml_filename, const ContextProperties& context_props = {});

    /// The loaded window, or null.
    QQuickWindow* window() const;
    QQmlApplicationEngine* engine() const { return _engine.get(); }
    DialogController* dialog_controller() const { return _dialog_controller; }

    /// The window to open over at the next show(); wins over the getter.
    void set_parent_window(QWindow* window);
    bool isVisible() const;
    /// Gives the window its transient parent and shows it (no raise, no
    /// activation).
    void show();
    void raise_();
    void activateWindow();

    /// Close with result 1 or 0; the result is reported when the window next
    /// turns from visible to hidden.
    void accept();
    void reject();
    void close();

    bool closeDirect() const { return _close_direct; }

    /// Hook run by the DialogController before it accepts or rejects.
    virtual void prepare_direct_close() {}

    // DialogInterface
    bool dialog_prepare_direct_close() override;
    bool dialog_accept() override;
    bool dialog_reject() override;
    void dialog_close() override;

public Q_SLOTS:
    void requestClose();

Q_SIGNALS:
    void accepted();
    void rejected();
    void finished(int result);
    void visibleChanged();
    void _closeDirectChanged();

protected:
    virtual bool _can_accept() { return true; }
    virtual bool _can_reject() { return true; }
    /// Run right before closeDirect turns true and the window is asked to close.
    virtual void _before_close() {}

private:
    QWindow* resolve_parent_window();
    void close_step();
    void _set_close_direct(bool value);
    void _on_window_visible_changed();
    void _finalize_closed();

    std::function<QWindow*()> _parent_window_getter;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    DialogController* _dialog_controller = nullptr;
    QPointer<QQuickWindow> _window;
    bool _visible = false;
    std::optional<int> _pending_result;
    bool _close_direct = false;
    QPointer<QWindow> _explicit_parent_window;
};

} // namespace spotwarden::ui
