// Application shell of the "spotwarden" module: a bare dark window that
// shows one page document of the module by name. The client locates this
// document but opens its main window from pages/ClientWindow.qml directly.
import QtQuick
import QtQuick.Controls.Basic

ApplicationWindow {
    id: shell
    property string page: "ClientWindow.qml"
    width: 1280
    height: 800
    visible: true
    color: "#0b0f17"
    title: typeof clientWorkspaceBridge !== "undefined" ? clientWorkspaceBridge.windowTitle
                                                        : "Spotwarden"
    font.family: typeof uiTypography !== "undefined" ? uiTypography.familyUI : "Inter Variable"

    Loader {
        anchors.fill: parent
        source: Qt.resolvedUrl("../pages/" + shell.page)
    }
}
