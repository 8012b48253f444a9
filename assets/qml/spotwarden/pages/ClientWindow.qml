// The operator's main window: the header, and the login or the canvas page
// as the workspace decides (clientWorkspaceBridge.currentPage).
//
// Bound to the root-context properties clientWorkspaceBridge,
// clientWorkspaceActions, clientConnectionBridge, clientCanvasBridge,
// updateManager and, through Theme, uiTypography; the pages get the bridges
// as properties.
//
// The canvas page's keys (F free move, R reset rise, Escape leave free move)
// are window shortcuts: they work wherever the focus is, a clicked button
// included, except in a text field being edited; F and R also not while the
// tracker list is open, whose type-ahead takes the letters (the open list
// takes Escape by itself).
//
// Each message has one place: the connection state is the header's; the last
// error is the login page's (under the fields) or, while reconnecting, the
// canvas page's; a page shows no text that the header already shows. A
// message of the server while logged in (a refused choice of a tracker) is
// the connection's status until the next one comes; the header shows it as
// long as the page shows a message about a tracker, counted from its last
// arrival (the same words again show it anew), and no longer once the
// operator's next choice is taken.
import QtQuick
import QtQuick.Layouts
import spotwarden 1.0

SwWindow {
    id: root
    objectName: "clientWindow"
    visible: true
    width: 1280
    height: 800
    minimumWidth: 900
    minimumHeight: 600

    // qmllint disable unqualified
    readonly property var workspace: clientWorkspaceBridge
    readonly property var actions: clientWorkspaceActions
    readonly property var conn: clientConnectionBridge
    readonly property var canvas: clientCanvasBridge
    readonly property var updates: updateManager
    // qmllint enable unqualified

    readonly property bool showingCanvas: root.workspace.currentPage === "canvas"
    readonly property bool editingText: root.activeFocusItem instanceof TextInput
                                        || root.activeFocusItem instanceof TextEdit
    readonly property bool canvasKeys: root.showingCanvas && !root.editingText
    /// The server's message being shown in the header; empty when none is.
    property string serverMessage: ""
    /// The status line as shown: without the white space and other
    /// characters around it that show nothing, as the canvas takes a
    /// server's message; empty when it has no visible character.
    readonly property string statusWords: root.canvas.messageText(root.conn.statusText)
    readonly property string connectionState: !root.conn.connected ? qsTr("Not connected.")
                                              : root.conn.authenticated ? qsTr("Connected.")
                                                                        : qsTr("Not logged in.")
    /// The connection state for the header: the status line, unless it only
    /// repeats the error that a page shows. Logged in, it is "Connected."
    /// but while a server's message is being shown: one whose time is over,
    /// or that says nothing (an error whose message is empty or only white
    /// space), leaves the header to the connection's state, never blank.
    readonly property string stateText: root.conn.errorText !== ""
                                        && root.conn.statusText === root.conn.errorText
                                        ? root.connectionState
                                        : root.conn.authenticated
                                          && (root.serverMessage === ""
                                              || root.statusWords !== root.serverMessage)
                                          ? qsTr("Connected.")
                                          : root.statusWords !== "" ? root.statusWords
                                                                    : root.connectionState

    function showServerMessage() {
        root.serverMessage = root.statusWords
        serverMessageShown.restart()
    }
    function endServerMessage() {
        serverMessageShown.stop()
        root.serverMessage = ""
    }
    /// Logged in, the status changes only to say the server's word.
    function takeStatus() {
        if (root.conn.authenticated && root.conn.statusText !== "Connected.")
            root.showServerMessage()
        else
            root.endServerMessage()
    }
    Connections {
        target: root.conn
        function onStatusChanged() { root.takeStatus() }
        // The server's word again, whatever it is about: shown anew, for its
        // full time from now.
        function onStatusRepeated() { root.takeStatus() }
    }
    Connections {
        target: root.canvas
        // A tracker taken: a refusal before it is no longer true.
        function onSelectedTrackerNameChanged() {
            if (root.canvas.selectedTrackerName !== "")
                root.endServerMessage()
        }
    }
    Timer {
        id: serverMessageShown
        objectName: "serverMessageShown"
        interval: canvasPage.noticeMs
        onTriggered: root.serverMessage = ""
    }

    title: root.workspace.windowTitle

    Shortcut {
        objectName: "freeMoveShortcut"
        sequence: "F"
        autoRepeat: false
        enabled: root.canvasKeys && !canvasPage.selectorOpen
        onActivated: root.canvas.toggleFreeMove(root.canvas.selectedTrackerName)
    }
    Shortcut {
        objectName: "resetRiseShortcut"
        sequence: "R"
        autoRepeat: false
        enabled: root.canvasKeys && !canvasPage.selectorOpen
        onActivated: root.canvas.resetActiveTrackerRise()
    }
    Shortcut {
        objectName: "leaveFreeMoveShortcut"
        sequence: "Escape"
        autoRepeat: false
        enabled: root.canvasKeys
        onActivated: root.canvas.exitFreeMove("escape")
    }

    header: Rectangle {
        height: 52
        color: Theme.panel
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.border
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 18
            anchors.rightMargin: 12
            spacing: 14

            Rectangle {
                width: 12
                height: 12
                radius: 6
                color: root.conn.authenticated ? Theme.good
                                               : root.conn.reconnecting ? Theme.warn
                                                                        : root.conn.connected ? Theme.accent
                                                                                              : Theme.textDim
            }
            Text {
                text: root.workspace.appName
                color: Theme.text
                font.family: Theme.fontUI
                font.pixelSize: 17
                font.weight: Font.Bold
            }
            Text {
                objectName: "headerStatus"
                Layout.fillWidth: true
                text: root.stateText
                color: root.conn.reconnecting ? Theme.warn : Theme.textDim
                font.family: Theme.fontUI
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            SwButton {
                objectName: "updatesButton"
                text: root.updates.updateAvailable ? qsTr("Update available") : qsTr("Updates")
                toneText: root.updates.updateAvailable ? Theme.accent : Theme.text
                onClicked: root.actions.showUpdateCenter()
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: root.showingCanvas ? 1 : 0

        LoginPage {
            conn: root.conn
        }
        CanvasPage {
            id: canvasPage
            conn: root.conn
            canvas: root.canvas
            headerText: root.stateText
        }
    }
}
