/*
 * Puts the update document on top of the general window host, whose constructor is used without a
 * document so that this host can add itself and the manager to the context before loading. Closing
 * goes through reject().
 */
#include "ui/qml_shell/pages/update_center_host.h"

#include "update/update_manager.h"

namespace spotwarden::ui {

QmlUpdateCenterHost::QmlUpdateCenterHost(core::UpdateManager* manager,
                                         const WindowHostOptions& options)
    : QmlQuickWindowHost(options), _manager(manager) {
    ContextProperties props;
    props.emplace_back(QStringLiteral("updateCenterHost"), this);
    props.emplace_back(QStringLiteral("updateManager"), manager);
    load_window(QString::fromLatin1(WINDOW_DOCUMENT), props);
}

void QmlUpdateCenterHost::show_center() {
    show();
    raise_();
    activateWindow();
}

void QmlUpdateCenterHost::closeWindow() {
    reject();
}

} // namespace spotwarden::ui
