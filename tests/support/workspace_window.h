#pragma once
// The operator client's main window in the test's own process, started as
// the program starts it: the workspace builds its QML engine, and the window
// of its document is shown and waited for. For the tests that drive the
// whole client (they link the QML shell; the support library does not).

#include "ui/qml_shell/client_workspace.h"

#include <QQuickWindow>
#include <QSize>
#include <QTest>

namespace spotwarden::testing {

/// Builds the engine of `workspace` and shows its main window, resized to
/// `size` first when one is given; returns the window once it is exposed, or
/// nullptr when the document gave no window or it was not exposed in time.
inline QQuickWindow* show_main_window(ui::ClientWorkspace& workspace, QSize size = {}) {
    workspace.build_engine();
    auto* window = qobject_cast<QQuickWindow*>(workspace.window());
    if (window == nullptr) {
        return nullptr;
    }
    if (size.isValid()) {
        window->resize(size);
    }
    window->show();
    return QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

} // namespace spotwarden::testing
