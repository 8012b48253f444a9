/*
 * Runs one QML window as a dialog. Loading fills the root context, creates the window and starts
 * watching its visibility. Accepting or rejecting does not report anything by itself: it stores a
 * pending result and asks the window to close, and the change from visible to hidden then turns
 * that result into signals. A close that did not come through accept() finds no stored 1 and is
 * reported as a rejection. The window is held weakly, so the methods acting on it do nothing
 * before a load or after its deletion.
 */
#include "ui/qml_shell/pages/quick_window_host.h"

#include "core/logger.h"
#include "ui/qml_shell/qml_paths.h"
#include "ui/qml_shell/registry.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QUrl>

#include <exception>
#include <stdexcept>

namespace spotwarden::ui {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.pages.quick_window_host");
    return logger;
}

std::string exception_details(std::exception_ptr error) {
    try {
        // Rethrowing is the way to reach the type and text of an exception held by an
        // exception_ptr.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace

QmlQuickWindowHost::QmlQuickWindowHost(const WindowHostOptions& options)
    : QObject(options.parent), _parent_window_getter(options.parent_window_getter),
      _engine(std::make_unique<QQmlApplicationEngine>()) {
    registry::configure_engine(_engine.get());
    _dialog_controller = new DialogController(this, this);
}

QmlQuickWindowHost::QmlQuickWindowHost(const QString& qml_filename,
                                       const ContextProperties& context_props,
                                       const WindowHostOptions& options)
    : QmlQuickWindowHost(options) {
    // The delegated constructor has completed here, so if this throws, the destructor still runs
    // and releases the engine.
    load_window(qml_filename, context_props);
}

QmlQuickWindowHost::~QmlQuickWindowHost() {
    // The engine deletes the window; its last visibility change must not
    // reach a host that is being destroyed.
    if (_window) {
        disconnect(_window, nullptr, this, nullptr);
    }
    _engine.reset();
}

void QmlQuickWindowHost::load_window(const QString& qml_filename,
                                     const ContextProperties& context_props) {
    if (_window) {
        throw std::runtime_error("Quick window already loaded");
    }
    ContextProperties props;
    props.emplace_back(QStringLiteral("dialogController"), _dialog_controller);
    props.emplace_back(QStringLiteral("quickDialogHost"), this);
    props.emplace_back(QStringLiteral("uiTypography"), registry::typography_bridge());
    props.insert(props.end(), context_props.begin(), context_props.end());
    // The properties must be in place before the load, because the document's bindings and
    // completion handlers already run during it.
    set_context_properties(_engine->rootContext(), props);

    const QString path = qml_paths::pages_dir() + QLatin1Char('/') + qml_filename;
    _engine->load(QUrl::fromLocalFile(path));
    const QList<QObject*> roots = _engine->rootObjects();
    if (roots.isEmpty()) {
        throw std::runtime_error(("Failed to load " + qml_filename).toStdString());
    }
    auto* window = qobject_cast<QQuickWindow*>(roots.first());
    if (window == nullptr) {
        throw std::runtime_error((qml_filename + " root is not a QQuickWindow").toStdString());
    }
    _window = window;
    // Starts from the window's real state: a document that shows itself while loading is recorded
    // as visible, so its first close still counts as a change from visible to hidden.
    _visible = window->isVisible();
    connect(window, &QWindow::visibleChanged, this,
            &QmlQuickWindowHost::_on_window_visible_changed);
}

QQuickWindow* QmlQuickWindowHost::window() const {
    return _window.data();
}

void QmlQuickWindowHost::set_parent_window(QWindow* window) {
    _explicit_parent_window = window;
}

bool QmlQuickWindowHost::isVisible() const {
    return _window && _window->isVisible();
}

// Tries the explicitly set window, then the getter, then the application's focus window; the
// result may still be null. A getter that throws is logged and treated like one that returned
// null, so show() goes on.
QWindow* QmlQuickWindowHost::resolve_parent_window() {
    QWindow* candidate = _explicit_parent_window.data();
    if (candidate == nullptr && _parent_window_getter) {
        try {
            candidate = _parent_window_getter();
        } catch (...) {
            log().log_with_trace(logging::Level::Debug, exception_details(std::current_exception()),
                                 "parent_window_getter failed");
            candidate = nullptr;
        }
    }
    if (candidate == nullptr) {
        candidate = QGuiApplication::focusWindow();
    }
    return candidate;
}

void QmlQuickWindowHost::show() {
    if (!_window) {
        return;
    }
    QWindow* parent = resolve_parent_window();
    // A window is never its own transient parent (a focused, visible update
    // window would otherwise be shown over itself).
    if (parent != nullptr && parent != _window) {
        // Set before show() so that the window is already tied to its parent when it appears. With
        // no usable candidate, an earlier transient parent stays in place.
        _window->setTransientParent(parent);
    }
    _window->show();
}

void QmlQuickWindowHost::raise_() {
    if (_window) {
        _window->raise();
    }
}

void QmlQuickWindowHost::activateWindow() {
    if (_window) {
        _window->requestActivate();
    }
}

void QmlQuickWindowHost::accept() {
    if (!_can_accept()) {
        return;
    }
    // Stored before the close, because the window can hide, and _finalize_closed() read this
    // value, while close_step() is still running.
    _pending_result = 1;
    close_step();
}

void QmlQuickWindowHost::reject() {
    if (!_can_reject()) {
        return;
    }
    _pending_result = 0;
    close_step();
}

void QmlQuickWindowHost::close() {
    reject();
}

void QmlQuickWindowHost::requestClose() {
    reject();
}

bool QmlQuickWindowHost::dialog_prepare_direct_close() {
    prepare_direct_close();
    return true;
}

bool QmlQuickWindowHost::dialog_accept() {
    accept();
    // True means "offered", not "accepted": even when _can_accept() refuses, the controller must
    // not fall back to dialog_close(), which would reject the dialog.
    return true;
}

bool QmlQuickWindowHost::dialog_reject() {
    reject();
    return true;
}

void QmlQuickWindowHost::dialog_close() {
    close();
}

void QmlQuickWindowHost::close_step() {
    if (!_window) {
        return;
    }
    _before_close();
    // Raised before close(), so that handlers of the window's closing signal already read
    // closeDirect as true. It goes back to false once the window has hidden.
    _set_close_direct(true);
    _window->close();
}

void QmlQuickWindowHost::_set_close_direct(bool value) {
    if (value == _close_direct) {
        return;
    }
    _close_direct = value;
    Q_EMIT _closeDirectChanged();
}

void QmlQuickWindowHost::_on_window_visible_changed() {
    if (!_window) {
        return;
    }
    const bool visible = _window->isVisible();
    // The old state is kept to recognise the direction: false to true emits visibleChanged()
    // alone, true to false also reports the result.
    const bool was_visible = _visible;
    _visible = visible;
    Q_EMIT visibleChanged();
    if (was_visible && !visible) {
        _finalize_closed();
    }
}

void QmlQuickWindowHost::_finalize_closed() {
    // The result is taken out and closeDirect cleared before any result signal, so a slot that
    // shows the window again does not meet leftovers of this close. An empty result compares
    // unequal to 1 and takes the reject branch, as 0 does.
    const std::optional<int> result = _pending_result;
    _pending_result.reset();
    _set_close_direct(false);
    if (result == 1) {
        Q_EMIT accepted();
        Q_EMIT finished(1);
    } else {
        Q_EMIT rejected();
        Q_EMIT finished(0);
    }
}

} // namespace spotwarden::ui
