// The canvas page: the live picture with the selected tracker's mark, and a
// side panel to choose the tracker, see its values, and reach free move, the
// rise reset and Disconnect.
//
// Marks and pointer input lie over the picture as the video tile paints it
// (its pictureRect), whatever the camera's aspect: normalised coordinates are
// fractions of that rectangle. A press on the mark grabs it wherever the
// mark is drawn, also where it reaches past the picture's edge. A drag
// follows the pointer anywhere (clamped to the picture); free move follows
// it only while it is over the picture.
// The connection state is the header's (`headerText`). The page shows its
// own messages, each in one place: the picture's state over an empty
// picture (clear of the tracker's mark), the messages about trackers (a
// refused choice, a tracker renamed, gone or taken by another operator) in
// the side panel for `noticeMs` each time one comes, and the last error
// while reconnecting; none that the header shows (the server's refusal).
import QtQuick
import QtQuick.Layouts
import Spotwarden 1.0
import spotwarden 1.0

Item {
    id: page
    objectName: "canvasPage"
    /// The connection bridge ("clientConnectionBridge").
    required property var conn
    /// The canvas bridge ("clientCanvasBridge").
    required property var canvas

    /// What the window's header shows.
    property string headerText: ""

    readonly property string selected: page.canvas.selectedTrackerName
    readonly property var mark: page.canvas.trackers.length > 0 ? page.canvas.trackers[0] : null
    /// The tracker selector's list is open: typed letters belong to it.
    readonly property bool selectorOpen: trackerBox.popup.visible

    /// The canvas bridge's texts about the picture and the connection. Any
    /// other text of its status line is a message about a tracker: those
    /// come by themselves (trackerMessage), each time, while the next
    /// picture's "Connected." replaces them in the status at once.
    readonly property var stateTexts: ["Waiting for remote canvas...",
        "Connected. Waiting for remote canvas stream...", "Connected.",
        "Video relay bind failed.", "Disconnected."]
    /// The last state text of the canvas bridge: stays over the empty picture
    /// while a tracker message is shown in the side panel.
    property string pictureState: ""
    /// The message about a tracker being shown, kept `noticeMs` after it came.
    property string notice: ""
    property int noticeMs: 5000
    /// How near the mark a press grabs it, as the canvas bridge's hit test
    /// allows; the mark's ring is drawn as wide.
    readonly property real hitRadius: 20

    /// Over the empty picture: why there is none.
    readonly property string pictureText: page.conn.reconnecting
                                          ? qsTr("The picture returns with the connection.")
                                          : page.pictureState === page.headerText
                                            ? "" : page.pictureState
    /// The side panel's line: the last error while reconnecting, a message
    /// about a tracker (unless it is the connection's status, the server's
    /// refusal, which the header shows for as long), the server's refusal of
    /// remote control. Never a state text: those are the header's and the
    /// picture's.
    readonly property string panelText: page.conn.reconnecting ? page.conn.errorText
                                        : page.notice !== ""
                                          && page.notice !== page.canvas.messageText(page.conn.statusText)
                                          ? page.notice
                                        : !page.canvas.remoteEnabled
                                          ? qsTr("Remote control is disabled on the server.")
                                          : ""

    function isNotice(text: string): bool {
        return text !== "" && page.stateTexts.indexOf(text) < 0
    }
    function showNotice(text: string) {
        page.notice = text
        noticeShown.restart()
    }
    /// Sorts the canvas bridge's status line: a state text goes over the
    /// picture and, other than a picture's "Connected.", ends the message
    /// about a tracker (a new log-in, a loss). The messages themselves come
    /// with trackerMessage.
    function takeStatus(text: string) {
        if (page.isNotice(text))
            return
        page.pictureState = text
        if (text !== "Connected.") {
            noticeShown.stop()
            page.notice = ""
        }
    }

    Component.onCompleted: page.takeStatus(page.canvas.statusText)
    Connections {
        target: page.canvas
        function onStatusChanged() { page.takeStatus(page.canvas.statusText) }
        function onTrackerMessage(text: string) { page.showNotice(text) }
    }
    Timer {
        id: noticeShown
        interval: page.noticeMs
        onTriggered: page.notice = ""
    }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        Item {
            id: pictureArea
            Layout.fillWidth: true
            Layout.fillHeight: true

            HomeVideoTile {
                id: videoTile
                objectName: "videoTile"
                anchors.fill: parent
                Component.onCompleted: page.canvas.registerVideoSurface(videoTile)
                Component.onDestruction: page.canvas.unregisterVideoSurface()
            }

            // The wheel changes the rise anywhere over the picture area, the
            // bars beside the picture included.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: function (wheel) {
                    page.canvas.adjustTrackerRise(page.selected, wheel.angleDelta.y,
                                                  wheel.pixelDelta.y)
                    wheel.accepted = true
                }
            }

            // The picture as painted.
            Item {
                id: picture
                objectName: "canvasPicture"
                x: videoTile.pictureRect.x
                y: videoTile.pictureRect.y
                width: videoTile.pictureRect.width
                height: videoTile.pictureRect.height

                onWidthChanged: page.canvas.setViewportSize(width, height)
                onHeightChanged: page.canvas.setViewportSize(width, height)
                Component.onCompleted: page.canvas.setViewportSize(width, height)

                TrackerMark {
                    id: markItem
                    objectName: "trackerMark"
                    record: page.mark
                    pictureWidth: picture.width
                    pictureHeight: picture.height
                }

                // Takes the presses on the picture, and beyond its edges
                // those on the mark, which is drawn centred on its position
                // and so reaches past the picture when the tracker stands on
                // an edge; not where the side panel or the header lies over
                // the mark.
                MouseArea {
                    id: pointer
                    objectName: "canvasPointer"
                    x: -page.hitRadius
                    y: -page.hitRadius
                    width: picture.width + 2 * page.hitRadius
                    height: picture.height + 2 * page.hitRadius
                    containmentMask: QtObject {
                        function contains(point: point): bool {
                            return pointer.reaches(point.x, point.y)
                        }
                    }
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton
                    property string dragName: ""
                    cursorShape: dragName !== "" ? Qt.ClosedHandCursor
                                                 : page.canvas.freeMoveActive ? Qt.CrossCursor
                                                                              : Qt.ArrowCursor

                    function nx(mx: real): real { return (mx + pointer.x) / picture.width }
                    function ny(my: real): real { return (my + pointer.y) / picture.height }
                    function over(mx: real, my: real): bool {
                        const px = mx + pointer.x
                        const py = my + pointer.y
                        return px >= 0 && py >= 0 && px <= picture.width && py <= picture.height
                    }
                    function onMark(mx: real, my: real): bool {
                        if (page.mark === null)
                            return false
                        const dx = mx + pointer.x - page.mark.nx * picture.width
                        const dy = my + pointer.y - page.mark.ny * picture.height
                        return dx * dx + dy * dy <= page.hitRadius * page.hitRadius
                    }
                    function reaches(mx: real, my: real): bool {
                        const onPage = pointer.mapToItem(page, mx, my)
                        if (onPage.x < 0 || onPage.y < 0 || onPage.x > page.width
                                || onPage.y > page.height)
                            return false
                        if (sidePanel.contains(pointer.mapToItem(sidePanel, mx, my)))
                            return false
                        return pointer.over(mx, my) || pointer.onMark(mx, my)
                    }

                    onPressed: function (mouse) {
                        const hit = page.canvas.hitTrackerAt(nx(mouse.x), ny(mouse.y))
                        if (hit !== "") {
                            // The first move goes with the first update.
                            page.canvas.startTrackerDrag(hit)
                            dragName = hit
                        }
                    }
                    onPositionChanged: function (mouse) {
                        if (dragName !== "") {
                            page.canvas.updateTrackerDrag(dragName, nx(mouse.x), ny(mouse.y))
                        } else if (!over(mouse.x, mouse.y)) {
                            // Off the picture: free move holds the last
                            // position inside.
                        } else if (page.canvas.freeMoveActive) {
                            page.canvas.updateFreeMovePosition(nx(mouse.x), ny(mouse.y))
                        } else {
                            page.canvas.setTrackerHover(page.canvas.hitTrackerAt(nx(mouse.x),
                                                                                 ny(mouse.y)))
                        }
                    }
                    onReleased: {
                        if (dragName !== "") {
                            page.canvas.endTrackerDrag()
                            dragName = ""
                        }
                    }
                    onCanceled: {
                        page.canvas.endTrackerDrag()
                        dragName = ""
                    }
                }
            }

            // Over the empty picture: why there is none. Centred, unless the
            // tracker's mark or its label is there: then just above or below
            // them, whichever is nearer and fits; on its own backing, over
            // the mark where neither fits.
            Rectangle {
                id: pictureStatusBox
                objectName: "pictureStatusBox"
                /// Space kept around the mark, and to the picture area's edges.
                readonly property real gap: 10
                /// The mark with its label, in the picture area; empty
                /// without one.
                readonly property rect markBox: markItem.visible
                                                ? Qt.rect(picture.x + markItem.x + markItem.extent.x,
                                                          picture.y + markItem.y + markItem.extent.y,
                                                          markItem.extent.width,
                                                          markItem.extent.height)
                                                : Qt.rect(0, 0, 0, 0)
                readonly property real centredY: (pictureArea.height - height) / 2

                function clearOfMark(top: real): bool {
                    const m = pictureStatusBox.markBox
                    const g = pictureStatusBox.gap
                    return m.width <= 0 || m.height <= 0
                            || pictureStatusBox.x >= m.x + m.width + g
                            || pictureStatusBox.x + pictureStatusBox.width <= m.x - g
                            || top >= m.y + m.height + g
                            || top + pictureStatusBox.height <= m.y - g
                }
                function fits(top: real): bool {
                    return top >= pictureStatusBox.gap
                            && top + pictureStatusBox.height <= pictureArea.height - pictureStatusBox.gap
                }
                function placedY(): real {
                    const centred = pictureStatusBox.centredY
                    if (pictureStatusBox.clearOfMark(centred))
                        return centred
                    const m = pictureStatusBox.markBox
                    const below = m.y + m.height + pictureStatusBox.gap
                    const above = m.y - pictureStatusBox.gap - pictureStatusBox.height
                    const belowFits = pictureStatusBox.fits(below)
                    const aboveFits = pictureStatusBox.fits(above)
                    if (belowFits && aboveFits)
                        return Math.abs(below - centred) <= Math.abs(above - centred) ? below : above
                    return belowFits ? below : aboveFits ? above : centred
                }

                visible: (!page.canvas.hasFrame || page.conn.reconnecting) && page.pictureText !== ""
                width: Math.min(pictureStatus.implicitWidth + 28, pictureArea.width - 32)
                height: pictureStatus.implicitHeight + 14
                x: (pictureArea.width - width) / 2
                y: placedY()
                radius: 6
                color: Theme.labelBackdrop
                border.color: Theme.border

                Text {
                    id: pictureStatus
                    objectName: "pictureStatus"
                    anchors.centerIn: parent
                    width: parent.width - 28
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: page.pictureText
                    color: page.conn.reconnecting ? Theme.warn : Theme.textDim
                    font.family: Theme.fontUI
                    font.pixelSize: 16
                }
            }

            Timer {
                objectName: "freeMoveTimer"
                interval: 50
                repeat: true
                running: page.canvas.freeMoveActive
                onTriggered: page.canvas.tickFreeMove()
            }
        }

        // Side panel: tracker selection and commands.
        Rectangle {
            id: sidePanel
            Layout.preferredWidth: 290
            Layout.fillHeight: true
            radius: 8
            color: Theme.panel
            border.color: Theme.border

            ColumnLayout {
                anchors.fill: parent
                anchors.margins: 16
                spacing: 10

                SwLabel { text: qsTr("Tracker") }
                SwComboBox {
                    id: trackerBox
                    objectName: "trackerSelector"
                    Layout.fillWidth: true
                    model: page.canvas.trackerOptions
                    currentIndex: page.canvas.selectedTrackerIndex
                    placeholder: qsTr("Choose a tracker")
                    onActivated: function (index) {
                        page.canvas.selectTrackerIndex(index)
                        // A choice taken ends the last message (a refused
                        // one has shown why).
                        if (page.canvas.selectedTrackerIndex === index) {
                            noticeShown.stop()
                            page.notice = ""
                        }
                        // A refused choice (a tracker another operator holds)
                        // leaves the selection as it was: the box shows the
                        // selection, not the refused entry.
                        trackerBox.currentIndex = Qt.binding(function () {
                            return page.canvas.selectedTrackerIndex
                        })
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 86
                    radius: 6
                    color: Theme.background
                    border.color: Theme.border
                    GridLayout {
                        anchors.fill: parent
                        anchors.margins: 12
                        columns: 2
                        rowSpacing: 4
                        Text { text: qsTr("Position"); color: Theme.textDim; font.family: Theme.fontUI }
                        Text {
                            objectName: "positionText"
                            Layout.alignment: Qt.AlignRight
                            text: page.mark ? page.mark.nx.toFixed(3) + ", " + page.mark.ny.toFixed(3)
                                            : "–"
                            color: Theme.text
                            font.family: Theme.fontMono
                        }
                        Text { text: qsTr("Rise"); color: Theme.textDim; font.family: Theme.fontUI }
                        Text {
                            objectName: "riseText"
                            Layout.alignment: Qt.AlignRight
                            text: page.mark ? String(page.mark.rise) : "–"
                            color: Theme.text
                            font.family: Theme.fontMono
                        }
                        Text { text: qsTr("Lock"); color: Theme.textDim; font.family: Theme.fontUI }
                        Text {
                            Layout.alignment: Qt.AlignRight
                            Layout.fillWidth: true
                            horizontalAlignment: Text.AlignRight
                            elide: Text.ElideRight
                            text: !page.mark || page.mark.lock_owner === "" ? qsTr("free")
                                  : page.mark.locked_by_me ? qsTr("yours") : page.mark.lock_owner
                            color: markItem.lockedByOther ? Theme.warn : Theme.text
                            font.family: Theme.fontMono
                        }
                    }
                }

                SwButton {
                    objectName: "freeMoveButton"
                    Layout.fillWidth: true
                    text: page.canvas.freeMoveActive ? qsTr("Leave free move (Esc)")
                                                     : qsTr("Free move (F)")
                    tone: page.canvas.freeMoveActive ? Theme.accentTone : Theme.panelRaised
                    enabled: page.canvas.trackersInteractive || page.canvas.freeMoveActive
                    onClicked: page.canvas.toggleFreeMove(page.selected)
                }
                SwButton {
                    objectName: "resetRiseButton"
                    Layout.fillWidth: true
                    text: qsTr("Reset rise (R)")
                    enabled: page.mark !== null && page.mark.rise !== 0
                    onClicked: page.canvas.resetTrackerRise(page.selected)
                }

                Text {
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    wrapMode: Text.WordWrap
                    text: qsTr("Drag the mark to move the tracker. Wheel over the picture changes its rise.")
                    color: Theme.textDim
                    font.family: Theme.fontUI
                    font.pixelSize: 12
                }
                Item { Layout.fillHeight: true }

                Text {
                    objectName: "canvasStatus"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: page.panelText
                    color: Theme.warn
                    font.family: Theme.fontUI
                    font.pixelSize: 13
                }

                // Apart from the other controls, at the foot of the panel:
                // ends the session in one action.
                Rectangle {
                    Layout.fillWidth: true
                    Layout.topMargin: 14
                    Layout.bottomMargin: 6
                    height: 1
                    color: Theme.border
                }
                SwButton {
                    objectName: "canvasDisconnectButton"
                    Layout.fillWidth: true
                    text: page.conn.reconnecting ? qsTr("Stop reconnecting") : qsTr("Disconnect")
                    tone: Theme.dangerTone
                    enabled: page.conn.connected || page.conn.reconnecting
                    onClicked: page.conn.disconnectFromSystem()
                }
            }
        }
    }
}
