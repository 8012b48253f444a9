// For a host that shows one page document of the "spotwarden" module in a
// bare dark window (QmlAppEngine::load_shell); the client itself opens its
// main window from pages/ClientWindow.qml and does not load this document.
import QtQuick
import spotwarden 1.0

SwWindow {
    id: shell
    property string page: "ClientWindow.qml"
    width: 1280
    height: 800
    visible: true
    // qmllint disable unqualified
    title: typeof clientWorkspaceBridge !== "undefined" ? clientWorkspaceBridge.windowTitle
                                                        : "Spotwarden"
    // qmllint enable unqualified

    Loader {
        anchors.fill: parent
        source: Qt.resolvedUrl("../pages/" + shell.page)
    }
}
