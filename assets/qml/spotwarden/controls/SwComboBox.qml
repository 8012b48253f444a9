// A selector whose closed box, popup and rows are all dark: nothing flashes
// bright in a dark room when the list opens. `placeholder` is shown while
// nothing is chosen.
//
// The open list is as wide as its longest entry needs (up to the window), so
// no entry is cut; it shows a scroll bar whenever it holds more than fits,
// scrolls several rows per wheel notch, and takes Home, End, Page Up, Page
// Down and type-ahead: typed letters (within a second of each other) move to
// the first entry that starts with them. Enter or a click chooses.
//
// The highlight (what Enter chooses) goes to the row the keys reach, and to
// the row under the pointer when the pointer moves; a row that slides under
// a resting pointer as the list scrolls does not take it.
import QtQuick
import QtQuick.Controls.Basic
import spotwarden 1.0

ComboBox {
    id: box
    property string placeholder: ""
    /// The text typed into the open list so far.
    property string typedText: ""
    /// Rows the list moves by per wheel notch.
    property int wheelRows: 3
    readonly property int rowHeight: 40

    implicitHeight: 40
    font.family: Theme.fontUI
    font.pixelSize: 14
    displayText: currentIndex < 0 ? placeholder : currentText

    /// The width of the widest entry's text.
    readonly property real widestEntry: {
        let widest = 0
        const entries = box.model
        if (!entries || entries.length === undefined)
            return widest
        for (let i = 0; i < entries.length; ++i)
            widest = Math.max(widest, metrics.advanceWidth(String(entries[i])))
        return widest
    }

    // The functions below carry no type annotations: with them, this
    // version's qmllint crashes now and then on the module.

    /// Moves the open list's highlight to the entry `index` (limited to the
    /// list).
    function moveHighlight(index) {
        const target = Math.max(0, Math.min(index, box.count - 1))
        while (box.highlightedIndex < target)
            box.incrementCurrentIndex()
        while (box.highlightedIndex > target && box.highlightedIndex > 0)
            box.decrementCurrentIndex()
    }
    /// Highlights the entry `index` of the open list (limited to the list)
    /// and scrolls it into view.
    function highlightEntry(index) {
        box.moveHighlight(index)
        rows.positionViewAtIndex(box.highlightedIndex, ListView.Contain)
    }
    /// The pointer moved to `position` over the open list (in the list's
    /// frame): the row under it takes the highlight.
    function pointAt(position) {
        const at = rows.mapFromItem(rows.parent, position.x, position.y)
        const index = rows.indexAt(at.x + rows.contentX, at.y + rows.contentY)
        if (index >= 0)
            box.moveHighlight(index)
    }
    /// The first entry that starts with `text` (case ignored), or -1.
    function entryStartingWith(text) {
        const wanted = text.toLowerCase()
        for (let i = 0; i < box.count; ++i) {
            if (box.textAt(i).toLowerCase().startsWith(wanted))
                return i
        }
        return -1
    }
    /// The keys of the open list; true when the key was used.
    function listKey(event) {
        const page = Math.max(1, Math.floor(rows.height / box.rowHeight) - 1)
        const start = Math.max(0, box.highlightedIndex)
        switch (event.key) {
        case Qt.Key_Home:
            box.highlightEntry(0)
            return true
        case Qt.Key_End:
            box.highlightEntry(box.count - 1)
            return true
        case Qt.Key_PageDown:
            box.highlightEntry(start + page)
            return true
        case Qt.Key_PageUp:
            box.highlightEntry(start - page)
            return true
        }
        const typed = event.text
        if (typed.length !== 1 || typed < " " || (typed === " " && !typing.running))
            return false
        box.typedText = (typing.running ? box.typedText : "") + typed
        typing.restart()
        const found = box.entryStartingWith(box.typedText)
        if (found >= 0)
            box.highlightEntry(found)
        return true
    }

    /// A blank typed into the list: its release must not choose the entry.
    property bool blankTyped: false
    Keys.onPressed: function (event) {
        if (box.popup.visible && box.listKey(event)) {
            event.accepted = true
            box.blankTyped = event.key === Qt.Key_Space
        }
    }
    Keys.onReleased: function (event) {
        if (event.key === Qt.Key_Space && box.blankTyped) {
            event.accepted = true
            box.blankTyped = false
        }
    }
    Timer {
        id: typing
        interval: 1000
    }
    SwPointerMotion {
        id: boxPointer
    }
    FontMetrics {
        id: metrics
        font: box.font
    }

    contentItem: Text {
        leftPadding: 12
        rightPadding: box.indicator.width + 4
        text: box.displayText
        font: box.font
        color: box.currentIndex < 0 ? Theme.textDim : Theme.text
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: Theme.background
        border.color: box.activeFocus || box.popup.visible ? Theme.accent : Theme.border
    }
    // Qt 6.4 has no bound components: the delegate reaches the box by its id.
    // qmllint disable unqualified
    delegate: ItemDelegate {
        id: row
        required property int index
        required property string modelData
        width: rows.width - (bar.visible ? bar.width : 0)
        implicitHeight: box.rowHeight
        leftPadding: 12
        rightPadding: 12
        // The pointer is followed by the list's frame (listPointer), which
        // tells a moving pointer from a resting one; a row taking hover
        // itself would take the highlight whenever it slides under the
        // pointer.
        hoverEnabled: false
        highlighted: box.highlightedIndex === row.index
        contentItem: Text {
            text: row.modelData
            font: box.font
            color: row.index === box.currentIndex ? Theme.accent : Theme.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 4
            color: row.highlighted ? Theme.selection : Theme.panel
        }
    }
    // qmllint enable unqualified
    // The list and its scroll bar have ids (the rows and the keys use them),
    // so the popup is made with the box rather than on first opening.
    // qmllint disable deferred-property-id
    popup: Popup {
        objectName: "selectorPopup"
        y: box.height + 4
        // Wide enough for the longest entry, never wider than the window;
        // kept inside the window.
        width: Math.min(Math.max(box.width, Math.ceil(box.widestEntry) + 24 + 2 * padding
                                 + bar.width + 4),
                        box.Window.width - 16)
        margins: 8
        // Type-ahead starts afresh each time the list opens. The pointer is
        // known where it was seen over the box (the click that opens the
        // list); elsewhere it may rest where the list comes up.
        onAboutToShow: {
            typing.stop()
            box.typedText = ""
            listPointer.seen = boxPointer.hovered ? boxPointer.seen : Qt.point(NaN, NaN)
        }
        implicitHeight: Math.min(rows.contentHeight + topPadding + bottomPadding, 320)
        padding: 4
        contentItem: Item {
            ListView {
                id: rows
                objectName: "selectorList"
                anchors.fill: parent
                clip: true
                model: box.popup.visible ? box.delegateModel : null
                currentIndex: box.highlightedIndex
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    id: bar
                    objectName: "selectorScrollBar"
                    policy: rows.contentHeight > rows.height ? ScrollBar.AlwaysOn
                                                             : ScrollBar.AlwaysOff
                    minimumSize: 0.08
                    contentItem: Rectangle {
                        implicitWidth: 8
                        radius: 4
                        color: bar.pressed ? Theme.accent : Theme.textDim
                    }
                    background: Rectangle {
                        radius: 4
                        color: Theme.background
                    }
                }
            }
            SwPointerMotion {
                id: listPointer
                onMoved: function (position) { box.pointAt(position) }
            }
            // Several rows per wheel notch; a touchpad's pixels as they come.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: function (wheel) {
                    const step = wheel.pixelDelta.y !== 0
                            ? wheel.pixelDelta.y
                            : wheel.angleDelta.y / 120 * box.wheelRows * box.rowHeight
                    const last = rows.originY + Math.max(0, rows.contentHeight - rows.height)
                    rows.contentY = Math.max(rows.originY, Math.min(rows.contentY - step, last))
                    wheel.accepted = true
                }
            }
        }
        background: Rectangle {
            radius: 6
            color: Theme.panel
            border.color: Theme.border
        }
    }
    // qmllint enable deferred-property-id
}
