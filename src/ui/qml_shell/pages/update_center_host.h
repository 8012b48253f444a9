#pragma once
// QmlUpdateCenterHost: the standalone "Check for Updates" window around one
// update manager. The document "UpdateCenterWindow.qml" is loaded once, at
// construction, with "updateCenterHost" (this host) and "updateManager" on
// its root context after the window host's own properties.

#include "ui/qml_shell/pages/quick_window_host.h"

#include <QPointer>
#include <QString>

namespace spotwarden::core {
class UpdateManager;
}

namespace spotwarden::ui {

class QmlUpdateCenterHost : public QmlQuickWindowHost {
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)

public:
    static constexpr const char* WINDOW_DOCUMENT = "UpdateCenterWindow.qml";
    static constexpr const char* WINDOW_TITLE = "Check for Updates";

    /// Loads the window document; throws std::runtime_error when it is
    /// missing or its root is not a window. `manager` is not owned.
    explicit QmlUpdateCenterHost(core::UpdateManager* manager,
                                 const WindowHostOptions& options = {});

    QString windowTitle() const { return QString::fromLatin1(WINDOW_TITLE); }

    /// Shows the window, raises it and asks for its activation.
    void show_center();

public Q_SLOTS:
    /// Closes the window with the reject result.
    void closeWindow();

private:
    QPointer<core::UpdateManager> _manager;
};

} // namespace spotwarden::ui
