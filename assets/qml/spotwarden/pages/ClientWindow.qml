// The operator's main window: a login page to find and join a tracking
// server, and a canvas page with the live picture on which the selected
// tracker is dragged and its rise changed with the wheel.
//
// Bound to the root-context properties clientWorkspaceBridge,
// clientWorkspaceActions, clientConnectionBridge, clientCanvasBridge,
// updateManager and uiTypography.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Spotwarden 1.0

ApplicationWindow {
    id: root
    objectName: "clientWindow"
    visible: true
    width: 1280
    height: 800
    minimumWidth: 900
    minimumHeight: 600
    title: clientWorkspaceBridge.windowTitle
    color: theme.background

    readonly property var conn: clientConnectionBridge
    readonly property var canvas: clientCanvasBridge
    readonly property bool onCanvas: clientWorkspaceBridge.currentPage === "canvas"

    QtObject {
        id: theme
        readonly property color background: "#0b0f17"
        readonly property color panel: "#121826"
        readonly property color panelRaised: "#182033"
        readonly property color border: "#263046"
        readonly property color text: "#e6ebf5"
        readonly property color textDim: "#8a94a8"
        readonly property color accent: "#22d3ee"
        readonly property color good: "#34d399"
        readonly property color warn: "#fbbf24"
        readonly property color bad: "#f87171"
        readonly property string ui: uiTypography.familyUI
        readonly property string mono: uiTypography.familyMono
    }

    font.family: theme.ui
    font.pixelSize: 14

    // Shared look of the controls: flat, dark, high contrast, large targets.
    component SwButton: Button {
        id: btn
        property color tone: theme.panelRaised
        property color toneText: theme.text
        implicitHeight: 40
        leftPadding: 18
        rightPadding: 18
        font.family: theme.ui
        font.pixelSize: 14
        font.weight: Font.DemiBold
        contentItem: Text {
            text: btn.text
            font: btn.font
            color: btn.enabled ? btn.toneText : theme.textDim
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 6
            color: !btn.enabled ? theme.panel : btn.down ? Qt.darker(btn.tone, 1.3)
                                                        : btn.hovered ? Qt.lighter(btn.tone, 1.15)
                                                                      : btn.tone
            border.color: btn.activeFocus ? theme.accent : theme.border
            border.width: 1
        }
    }

    component SwField: TextField {
        id: field
        implicitHeight: 40
        font.family: theme.ui
        font.pixelSize: 15
        color: theme.text
        placeholderTextColor: theme.textDim
        selectionColor: theme.accent
        selectedTextColor: theme.background
        leftPadding: 12
        background: Rectangle {
            radius: 6
            color: field.enabled ? theme.background : theme.panel
            border.color: field.activeFocus ? theme.accent : theme.border
            border.width: field.activeFocus ? 2 : 1
        }
    }

    component SwLabel: Text {
        color: theme.textDim
        font.family: theme.ui
        font.pixelSize: 12
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
        font.letterSpacing: 0.8
    }

    // ---- header --------------------------------------------------------
    header: Rectangle {
        height: 52
        color: theme.panel
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: theme.border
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
                color: root.conn.authenticated ? theme.good
                                          : root.conn.reconnecting ? theme.warn
                                                              : root.conn.connected ? theme.accent
                                                                               : theme.textDim
            }
            Text {
                text: clientWorkspaceBridge.appName
                color: theme.text
                font.family: theme.ui
                font.pixelSize: 17
                font.weight: Font.Bold
            }
            Text {
                objectName: "headerStatus"
                Layout.fillWidth: true
                text: root.conn.statusText
                color: root.conn.reconnecting ? theme.warn : theme.textDim
                font.family: theme.ui
                font.pixelSize: 14
                elide: Text.ElideRight
            }
            SwButton {
                objectName: "headerDisconnectButton"
                visible: root.conn.connected || root.conn.reconnecting
                text: qsTr("Disconnect")
                tone: "#3b1d24"
                onClicked: root.conn.disconnectFromSystem()
            }
            SwButton {
                objectName: "updatesButton"
                text: updateManager.updateAvailable ? qsTr("Update available") : qsTr("Updates")
                toneText: updateManager.updateAvailable ? theme.accent : theme.text
                onClicked: clientWorkspaceActions.showUpdateCenter()
            }
        }
    }

    StackLayout {
        anchors.fill: parent
        currentIndex: root.onCanvas ? 1 : 0

        // ---- login page ------------------------------------------------
        Item {
            id: loginPage
            objectName: "loginPage"

            Rectangle {
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 860)
                height: Math.min(parent.height - 48, 520)
                radius: 10
                color: theme.panel
                border.color: theme.border

                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 24
                    spacing: 24

                    // Discovered servers
                    ColumnLayout {
                        Layout.fillHeight: true
                        Layout.preferredWidth: 360
                        spacing: 10
                        SwLabel { text: qsTr("Servers on this network") }
                        Rectangle {
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            radius: 6
                            color: theme.background
                            border.color: theme.border
                            ListView {
                                id: systemsList
                                objectName: "discoveredSystemsList"
                                anchors.fill: parent
                                anchors.margins: 4
                                clip: true
                                model: root.conn.discoveredSystems
                                currentIndex: root.conn.selectedSystemIndex
                                enabled: root.conn.canEditFields
                                delegate: Rectangle {
                                    required property int index
                                    required property string modelData
                                    width: systemsList.width
                                    height: 42
                                    radius: 4
                                    color: index === root.conn.selectedSystemIndex ? "#10323a"
                                           : hoverArea.containsMouse ? theme.panelRaised
                                                                     : "transparent"
                                    Text {
                                        anchors.fill: parent
                                        anchors.leftMargin: 12
                                        verticalAlignment: Text.AlignVCenter
                                        text: modelData
                                        color: index === root.conn.selectedSystemIndex ? theme.accent
                                                                                   : theme.text
                                        font.family: theme.ui
                                        font.pixelSize: 14
                                        elide: Text.ElideRight
                                    }
                                    MouseArea {
                                        id: hoverArea
                                        anchors.fill: parent
                                        hoverEnabled: true
                                        onClicked: root.conn.selectDiscoveredSystem(index)
                                        onDoubleClicked: {
                                            root.conn.selectDiscoveredSystem(index)
                                            if (root.conn.canConnect)
                                                root.conn.connectToSystem()
                                        }
                                    }
                                }
                                Text {
                                    anchors.centerIn: parent
                                    width: parent.width - 32
                                    visible: systemsList.count === 0
                                    horizontalAlignment: Text.AlignHCenter
                                    wrapMode: Text.WordWrap
                                    text: qsTr("Searching… Servers appear here as they announce themselves. You can also type a host.")
                                    color: theme.textDim
                                    font.family: theme.ui
                                    font.pixelSize: 13
                                }
                            }
                        }
                    }

                    // Log-in fields
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        spacing: 8

                        SwLabel { text: qsTr("Host") }
                        SwField {
                            id: hostField
                            objectName: "hostField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Server address")
                            enabled: root.conn.canEditFields
                            text: root.conn.host
                            focus: true
                            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                            onTextEdited: root.conn.setHost(text)
                            onAccepted: loginPage.connectNow()
                            KeyNavigation.tab: passwordField
                        }
                        SwLabel { text: qsTr("Password") }
                        SwField {
                            id: passwordField
                            objectName: "passwordField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Server password")
                            echoMode: TextInput.Password
                            enabled: root.conn.canEditFields
                            text: root.conn.password
                            onTextEdited: root.conn.setPassword(text)
                            onAccepted: loginPage.connectNow()
                            KeyNavigation.tab: operatorField
                        }
                        SwLabel { text: qsTr("Operator") }
                        SwField {
                            id: operatorField
                            objectName: "operatorField"
                            Layout.fillWidth: true
                            placeholderText: qsTr("Your name, shown on the trackers you hold")
                            enabled: root.conn.canEditFields
                            text: root.conn.operatorName
                            onTextEdited: root.conn.setOperatorName(text)
                            onAccepted: loginPage.connectNow()
                            KeyNavigation.tab: connectButton
                        }

                        Item { Layout.preferredHeight: 8 }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: 10
                            SwButton {
                                id: connectButton
                                objectName: "connectButton"
                                Layout.fillWidth: true
                                text: qsTr("Connect")
                                tone: "#0e4c57"
                                enabled: root.conn.canConnect
                                onClicked: root.conn.connectToSystem()
                                Keys.onReturnPressed: loginPage.connectNow()
                                Keys.onEnterPressed: loginPage.connectNow()
                            }
                            SwButton {
                                objectName: "disconnectButton"
                                Layout.fillWidth: true
                                text: root.conn.reconnecting ? qsTr("Stop reconnecting") : qsTr("Disconnect")
                                enabled: root.conn.connected || root.conn.reconnecting
                                onClicked: root.conn.disconnectFromSystem()
                            }
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            spacing: 8
                            BusyIndicator {
                                implicitWidth: 22
                                implicitHeight: 22
                                running: root.conn.reconnecting || (root.conn.connected && !root.conn.authenticated)
                                visible: running
                            }
                            Text {
                                objectName: "loginStatus"
                                Layout.fillWidth: true
                                text: root.conn.statusText
                                color: root.conn.reconnecting ? theme.warn : theme.text
                                font.family: theme.ui
                                font.pixelSize: 14
                                wrapMode: Text.WordWrap
                            }
                        }
                        Text {
                            objectName: "loginError"
                            Layout.fillWidth: true
                            visible: text.length > 0
                            text: root.conn.errorText
                            color: theme.bad
                            font.family: theme.ui
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            wrapMode: Text.WordWrap
                        }
                        Item { Layout.fillHeight: true }
                    }
                }
            }

            function connectNow() {
                if (root.conn.canConnect)
                    root.conn.connectToSystem()
            }
        }

        // ---- canvas page -----------------------------------------------
        Item {
            id: canvasPage
            objectName: "canvasPage"
            focus: root.onCanvas

            readonly property string selected: root.canvas.selectedTrackerName
            readonly property var mark: root.canvas.trackers.length > 0 ? root.canvas.trackers[0] : null

            Keys.onEscapePressed: root.canvas.exitFreeMove("escape")
            Keys.onPressed: function (event) {
                if (event.key === Qt.Key_F && !event.isAutoRepeat) {
                    root.canvas.toggleFreeMove(canvasPage.selected)
                    event.accepted = true
                } else if (event.key === Qt.Key_R && !event.isAutoRepeat) {
                    root.canvas.resetActiveTrackerRise()
                    event.accepted = true
                }
            }

            RowLayout {
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12

                // Picture with the tracker mark, kept at 16:9.
                Item {
                    id: pictureArea
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    Rectangle {
                        id: stage
                        objectName: "canvasStage"
                        readonly property real aspect: 16 / 9
                        width: Math.min(pictureArea.width, pictureArea.height * aspect)
                        height: width / aspect
                        anchors.centerIn: parent
                        color: "#090d14"
                        border.color: theme.border

                        onWidthChanged: root.canvas.setViewportSize(width, height)
                        onHeightChanged: root.canvas.setViewportSize(width, height)
                        Component.onCompleted: root.canvas.setViewportSize(width, height)

                        HomeVideoTile {
                            id: videoTile
                            objectName: "videoTile"
                            anchors.fill: parent
                            Component.onCompleted: root.canvas.registerVideoSurface(videoTile)
                            Component.onDestruction: root.canvas.unregisterVideoSurface()
                        }

                        Text {
                            anchors.centerIn: parent
                            visible: !root.canvas.hasFrame
                            text: root.canvas.statusText
                            color: theme.textDim
                            font.family: theme.ui
                            font.pixelSize: 16
                        }

                        // The selected tracker's mark.
                        Item {
                            id: markItem
                            objectName: "trackerMark"
                            visible: canvasPage.mark !== null
                            readonly property color tone: canvasPage.mark ? canvasPage.mark.color : theme.accent
                            readonly property bool lockedByOther: canvasPage.mark !== null
                                                                  && canvasPage.mark.lock_owner !== ""
                                                                  && !canvasPage.mark.locked_by_me
                            x: canvasPage.mark ? canvasPage.mark.nx * stage.width - width / 2 : 0
                            y: canvasPage.mark ? canvasPage.mark.ny * stage.height - height / 2 : 0
                            width: 40
                            height: 40

                            Rectangle {
                                anchors.fill: parent
                                radius: width / 2
                                color: "transparent"
                                border.width: 3
                                border.color: markItem.tone
                            }
                            Rectangle {
                                anchors.centerIn: parent
                                width: 8
                                height: 8
                                radius: 4
                                color: markItem.tone
                            }
                            Rectangle {
                                anchors.centerIn: parent
                                width: 56
                                height: 56
                                radius: 28
                                color: "transparent"
                                border.width: 2
                                border.color: "white"
                                opacity: canvasPage.mark && canvasPage.mark.free_move ? 0.9 : 0
                            }
                            Rectangle {
                                x: parent.width + 6
                                y: -4
                                radius: 4
                                color: "#cc0b0f17"
                                width: markLabel.implicitWidth + 12
                                height: markLabel.implicitHeight + 6
                                Text {
                                    id: markLabel
                                    anchors.centerIn: parent
                                    text: canvasPage.mark
                                          ? canvasPage.mark.name + "  ↕ " + canvasPage.mark.rise
                                            + (canvasPage.mark.lock_owner !== ""
                                               ? "  locked: " + canvasPage.mark.lock_owner : "")
                                          : ""
                                    color: theme.text
                                    font.family: theme.mono
                                    font.pixelSize: 13
                                }
                            }
                        }

                        MouseArea {
                            id: pointer
                            objectName: "canvasPointer"
                            anchors.fill: parent
                            hoverEnabled: true
                            acceptedButtons: Qt.LeftButton
                            property string dragName: ""
                            cursorShape: dragName !== "" ? Qt.ClosedHandCursor
                                         : root.canvas.freeMoveActive ? Qt.CrossCursor : Qt.ArrowCursor

                            function nx(mx) { return mx / stage.width }
                            function ny(my) { return my / stage.height }

                            onPressed: function (mouse) {
                                canvasPage.forceActiveFocus()
                                const hit = root.canvas.hitTrackerAt(nx(mouse.x), ny(mouse.y))
                                if (hit !== "") {
                                    // The first move goes with the first update.
                                    root.canvas.startTrackerDrag(hit)
                                    dragName = hit
                                }
                            }
                            onPositionChanged: function (mouse) {
                                if (dragName !== "") {
                                    root.canvas.updateTrackerDrag(dragName, nx(mouse.x), ny(mouse.y))
                                } else if (root.canvas.freeMoveActive) {
                                    root.canvas.updateFreeMovePosition(nx(mouse.x), ny(mouse.y))
                                } else {
                                    root.canvas.setTrackerHover(root.canvas.hitTrackerAt(nx(mouse.x), ny(mouse.y)))
                                }
                            }
                            onReleased: {
                                if (dragName !== "") {
                                    root.canvas.endTrackerDrag()
                                    dragName = ""
                                }
                            }
                            onCanceled: {
                                root.canvas.endTrackerDrag()
                                dragName = ""
                            }
                            onWheel: function (wheel) {
                                root.canvas.adjustTrackerRise(canvasPage.selected, wheel.angleDelta.y,
                                                         wheel.pixelDelta.y)
                                wheel.accepted = true
                            }
                        }

                        Timer {
                            objectName: "freeMoveTimer"
                            interval: 50
                            repeat: true
                            running: root.canvas.freeMoveActive
                            onTriggered: root.canvas.tickFreeMove()
                        }
                    }
                }

                // Side panel: tracker selection and commands.
                Rectangle {
                    Layout.preferredWidth: 290
                    Layout.fillHeight: true
                    radius: 8
                    color: theme.panel
                    border.color: theme.border

                    ColumnLayout {
                        anchors.fill: parent
                        anchors.margins: 16
                        spacing: 10

                        SwLabel { text: qsTr("Tracker") }
                        ComboBox {
                            id: trackerBox
                            objectName: "trackerSelector"
                            Layout.fillWidth: true
                            implicitHeight: 40
                            model: root.canvas.trackerOptions
                            currentIndex: root.canvas.selectedTrackerIndex
                            displayText: currentIndex < 0 ? qsTr("Choose a tracker") : currentText
                            font.family: theme.ui
                            font.pixelSize: 14
                            onActivated: function (index) { root.canvas.selectTrackerIndex(index) }
                            contentItem: Text {
                                leftPadding: 12
                                text: trackerBox.displayText
                                font: trackerBox.font
                                color: trackerBox.currentIndex < 0 ? theme.textDim : theme.text
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideRight
                            }
                            background: Rectangle {
                                radius: 6
                                color: theme.background
                                border.color: trackerBox.activeFocus ? theme.accent : theme.border
                            }
                        }

                        Rectangle {
                            Layout.fillWidth: true
                            Layout.preferredHeight: 86
                            radius: 6
                            color: theme.background
                            border.color: theme.border
                            GridLayout {
                                anchors.fill: parent
                                anchors.margins: 12
                                columns: 2
                                rowSpacing: 4
                                Text { text: qsTr("Position"); color: theme.textDim; font.family: theme.ui }
                                Text {
                                    objectName: "positionText"
                                    Layout.alignment: Qt.AlignRight
                                    text: canvasPage.mark ? canvasPage.mark.nx.toFixed(3) + ", "
                                                            + canvasPage.mark.ny.toFixed(3) : "–"
                                    color: theme.text
                                    font.family: theme.mono
                                }
                                Text { text: qsTr("Rise"); color: theme.textDim; font.family: theme.ui }
                                Text {
                                    objectName: "riseText"
                                    Layout.alignment: Qt.AlignRight
                                    text: canvasPage.mark ? String(canvasPage.mark.rise) : "–"
                                    color: theme.text
                                    font.family: theme.mono
                                }
                                Text { text: qsTr("Lock"); color: theme.textDim; font.family: theme.ui }
                                Text {
                                    Layout.alignment: Qt.AlignRight
                                    text: !canvasPage.mark || canvasPage.mark.lock_owner === "" ? qsTr("free")
                                          : canvasPage.mark.locked_by_me ? qsTr("yours")
                                                                         : canvasPage.mark.lock_owner
                                    color: markItem.lockedByOther ? theme.warn : theme.text
                                    font.family: theme.mono
                                }
                            }
                        }

                        SwButton {
                            objectName: "freeMoveButton"
                            Layout.fillWidth: true
                            text: root.canvas.freeMoveActive ? qsTr("Leave free move (Esc)") : qsTr("Free move (F)")
                            tone: root.canvas.freeMoveActive ? "#0e4c57" : theme.panelRaised
                            enabled: root.canvas.trackersInteractive || root.canvas.freeMoveActive
                            onClicked: {
                                root.canvas.toggleFreeMove(canvasPage.selected)
                                canvasPage.forceActiveFocus()
                            }
                        }
                        SwButton {
                            objectName: "resetRiseButton"
                            Layout.fillWidth: true
                            text: qsTr("Reset rise (R)")
                            enabled: canvasPage.mark !== null && canvasPage.mark.rise !== 0
                            onClicked: {
                                root.canvas.resetTrackerRise(canvasPage.selected)
                                canvasPage.forceActiveFocus()
                            }
                        }

                        Text {
                            Layout.fillWidth: true
                            Layout.topMargin: 6
                            wrapMode: Text.WordWrap
                            text: qsTr("Drag the mark to move the tracker. Wheel over the picture changes its rise.")
                            color: theme.textDim
                            font.family: theme.ui
                            font.pixelSize: 12
                        }
                        Item { Layout.fillHeight: true }

                        Text {
                            objectName: "canvasStatus"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: root.canvas.remoteEnabled ? root.canvas.statusText
                                                       : qsTr("Remote control is disabled on the server.")
                            color: root.canvas.remoteEnabled ? theme.textDim : theme.warn
                            font.family: theme.ui
                            font.pixelSize: 13
                        }
                    }
                }
            }
        }
    }
}
