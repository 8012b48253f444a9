// The login page: the servers found on this network, and the host, password
// and operator fields with Connect. Whenever the page comes up, and whenever
// its fields can be edited again (a connect failed, reconnection gave up),
// the field used last takes the focus (the host field at first), so Enter
// connects without a click.
//
// The server list is in the Tab order (before the host field): arrows,
// Home, End, Page Up and Page Down move in it, Enter or Space chooses the
// server as a click does and moves on to the password. A pointer moving over
// the list marks its row (and, while the list has the keys, moves them
// there); a row that slides under a resting pointer as the list scrolls is
// not marked. The connection state is the window header's; this page shows
// the last error once, under the fields, in a fixed place, so that a long
// message never moves the fields or narrows the list.
//
// A server that refuses the log-in may keep the connection open; the fields
// stay locked until it ends. The keys then go to Disconnect (Enter or Space
// ends the connection), and from there, a wrong or missing password being
// the cause, to the password field with its text selected: one key, and the
// operator types the password again and presses Enter.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import spotwarden 1.0

Item {
    id: page
    objectName: "loginPage"
    /// The connection bridge ("clientConnectionBridge").
    required property var conn

    property Item lastField: hostField
    /// The password is selected when it next takes the keys (it was refused).
    property bool selectPassword: false
    /// The connection bridge's texts of a refusal that a password can mend.
    readonly property var passwordRefusals: ["Wrong password.", "Authentication required."]

    function connectNow() {
        if (page.conn.canConnect)
            page.conn.connectToSystem()
    }
    // The field's own state decides: a connection can end before the news of
    // it has enabled the fields. Focus given to a disabled field would stay
    // with it and take the keys from the field used last once the news comes
    // (which calls this again).
    function focusField() {
        const field = page.lastField ? page.lastField : hostField
        if (!page.visible || !page.conn.canEditFields || !field.enabled)
            return
        field.forceActiveFocus()
        if (field === passwordField && page.selectPassword) {
            passwordField.selectAll()
            page.selectPassword = false
        }
    }
    // A refused log-in. A refused password takes the keys once the fields
    // are unlocked, also when the server ends the connection with its
    // refusal (the connection may be gone by the time the news is read);
    // while the connection stays open, only ending it unlocks the fields.
    function takeRefusal() {
        if (page.conn.authenticated || page.conn.errorText === "")
            return
        if (page.passwordRefusals.indexOf(page.conn.errorText) >= 0) {
            page.lastField = passwordField
            page.selectPassword = true
        }
        if (page.visible && page.conn.connected && disconnectButton.enabled)
            disconnectButton.forceActiveFocus()
    }

    // After the bindings of the change have settled (the fields enabled).
    Timer {
        id: focusLater
        interval: 0
        onTriggered: page.focusField()
    }
    onVisibleChanged: focusLater.restart()
    Connections {
        target: page.conn
        function onConnectedChanged() { focusLater.restart() }
        function onErrorChanged() { page.takeRefusal() }
    }

    Rectangle {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 860)
        height: Math.min(parent.height - 48, 520)
        radius: 10
        color: Theme.panel
        border.color: Theme.border

        RowLayout {
            anchors.fill: parent
            anchors.margins: 24
            spacing: 24

            // Discovered servers
            ColumnLayout {
                Layout.fillHeight: true
                Layout.preferredWidth: 360
                Layout.minimumWidth: 360
                Layout.maximumWidth: 360
                spacing: 10
                SwLabel { text: qsTr("Servers on this network") }
                Rectangle {
                    id: systemsFrame
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    radius: 6
                    color: Theme.background
                    border.color: systemsList.activeFocus ? Theme.accent : Theme.border
                    SwPointerMotion {
                        id: systemsPointer
                        onMoved: function (position) { systemsList.pointAt(position) }
                        onHoveredChanged: if (!systemsPointer.hovered) systemsList.pointed = -1
                    }
                    ListView {
                        id: systemsList
                        objectName: "discoveredSystemsList"
                        /// The row the keys are on (-1: none yet).
                        property int cursor: -1
                        /// The row the moving pointer is over (-1: none, or
                        /// the keys have moved since).
                        property int pointed: -1
                        /// Rows a page key moves by.
                        readonly property int pageRows: Math.max(1, Math.floor(height / 42) - 1)

                        function moveCursor(step: int) {
                            if (count === 0)
                                return
                            pointed = -1
                            cursor = Math.max(0, Math.min(cursor + step, count - 1))
                            positionViewAtIndex(cursor, ListView.Contain)
                        }
                        // `position` is in the list's frame.
                        function pointAt(position: point) {
                            const at = mapFromItem(systemsFrame, position.x, position.y)
                            pointed = indexAt(at.x + contentX, at.y + contentY)
                            if (pointed >= 0 && activeFocus)
                                cursor = pointed
                        }
                        function chooseCursor() {
                            if (cursor < 0 || cursor >= count)
                                return
                            page.conn.selectDiscoveredSystem(cursor)
                            passwordField.forceActiveFocus()
                        }

                        anchors.fill: parent
                        anchors.margins: 4
                        clip: true
                        model: page.conn.discoveredSystems
                        enabled: page.conn.canEditFields
                        activeFocusOnTab: true
                        keyNavigationEnabled: false
                        // Coming in, the keys start on the chosen server.
                        onActiveFocusChanged: {
                            if (!activeFocus)
                                return
                            if (page.conn.selectedSystemIndex >= 0)
                                cursor = page.conn.selectedSystemIndex
                            moveCursor(0)
                        }
                        onCountChanged: if (cursor >= count) cursor = count - 1
                        Keys.onUpPressed: moveCursor(-1)
                        Keys.onDownPressed: moveCursor(1)
                        Keys.onPressed: function (event) {
                            switch (event.key) {
                            case Qt.Key_Home:
                                moveCursor(-count)
                                break
                            case Qt.Key_End:
                                moveCursor(count)
                                break
                            case Qt.Key_PageUp:
                                moveCursor(-pageRows)
                                break
                            case Qt.Key_PageDown:
                                moveCursor(pageRows)
                                break
                            default:
                                return
                            }
                            event.accepted = true
                        }
                        Keys.onReturnPressed: chooseCursor()
                        Keys.onEnterPressed: chooseCursor()
                        Keys.onSpacePressed: chooseCursor()
                        ScrollIndicator.vertical: ScrollIndicator {}
                        // Qt 6.4 has no bound components: the delegate reaches
                        // the page by its id.
                        // qmllint disable unqualified
                        delegate: Rectangle {
                            id: systemRow
                            required property int index
                            required property string modelData
                            readonly property bool chosen: systemRow.index === page.conn.selectedSystemIndex
                            readonly property bool atCursor: systemsList.activeFocus
                                                             && systemRow.index === systemsList.cursor
                            width: ListView.view.width
                            height: 42
                            radius: 4
                            color: systemRow.chosen ? Theme.selection
                                                    : systemRow.index === systemsList.pointed
                                                      || systemRow.atCursor
                                                      ? Theme.panelRaised : Theme.clear
                            border.width: 1
                            border.color: systemRow.atCursor ? Theme.accent : Theme.clear
                            Text {
                                anchors.fill: parent
                                anchors.leftMargin: 12
                                verticalAlignment: Text.AlignVCenter
                                text: systemRow.modelData
                                color: systemRow.chosen ? Theme.accent : Theme.text
                                font.family: Theme.fontUI
                                font.pixelSize: 14
                                elide: Text.ElideRight
                            }
                            MouseArea {
                                anchors.fill: parent
                                // The list's frame follows the pointer
                                // (systemsPointer).
                                hoverEnabled: false
                                // Chosen by the mouse as by the keys: what
                                // is typed next is the password, never an
                                // addition to the host.
                                onClicked: {
                                    systemsList.cursor = systemRow.index
                                    systemsList.chooseCursor()
                                }
                                onDoubleClicked: {
                                    page.conn.selectDiscoveredSystem(systemRow.index)
                                    page.connectNow()
                                }
                            }
                        }
                        // qmllint enable unqualified
                        Text {
                            anchors.centerIn: parent
                            width: parent.width - 32
                            visible: systemsList.count === 0
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                            text: qsTr("Searching… Servers appear here as they announce themselves. You can also type a host.")
                            color: Theme.textDim
                            font.family: Theme.fontUI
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
                    enabled: page.conn.canEditFields
                    text: page.conn.host
                    focus: true
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    onTextEdited: page.conn.setHost(text)
                    onAccepted: page.connectNow()
                    onActiveFocusChanged: if (activeFocus) page.lastField = hostField
                    KeyNavigation.tab: passwordField
                }
                SwLabel { text: qsTr("Password") }
                SwField {
                    id: passwordField
                    objectName: "passwordField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Server password")
                    echoMode: TextInput.Password
                    enabled: page.conn.canEditFields
                    text: page.conn.password
                    onTextEdited: page.conn.setPassword(text)
                    onAccepted: page.connectNow()
                    onActiveFocusChanged: if (activeFocus) page.lastField = passwordField
                    KeyNavigation.tab: operatorField
                }
                SwLabel { text: qsTr("Operator") }
                SwField {
                    id: operatorField
                    objectName: "operatorField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Your name, shown on the trackers you hold")
                    enabled: page.conn.canEditFields
                    text: page.conn.operatorName
                    onTextEdited: page.conn.setOperatorName(text)
                    onAccepted: page.connectNow()
                    onActiveFocusChanged: if (activeFocus) page.lastField = operatorField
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
                        tone: Theme.accentTone
                        enabled: page.conn.canConnect
                        onClicked: page.connectNow()
                    }
                    SwButton {
                        id: disconnectButton
                        objectName: "disconnectButton"
                        Layout.fillWidth: true
                        text: page.conn.reconnecting ? qsTr("Stop reconnecting") : qsTr("Disconnect")
                        enabled: page.conn.connected || page.conn.reconnecting
                        onClicked: page.conn.disconnectFromSystem()
                    }
                }

                // The log-in under way, and the last error: a fixed place of
                // five lines, whatever the length of the text.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 10
                    SwBusyIndicator {
                        objectName: "loginBusy"
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 22
                        Layout.preferredHeight: 22
                        // Until the log-in is answered; a refusal ends it.
                        running: page.conn.reconnecting
                                 || (page.conn.connected && !page.conn.authenticated
                                     && page.conn.errorText === "")
                        visible: true
                        opacity: running ? 1 : 0
                    }
                    Text {
                        objectName: "loginError"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.preferredHeight: 5 * fontInfo.pixelSize * 1.4
                        Layout.alignment: Qt.AlignTop
                        text: page.conn.errorText
                        color: Theme.bad
                        font.family: Theme.fontUI
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        lineHeight: 1.15
                        wrapMode: Text.Wrap
                        maximumLineCount: 5
                        elide: Text.ElideRight
                    }
                }
                Item { Layout.fillHeight: true }
            }
        }
    }
}
