// The selected tracker's mark on the live picture: a ring in the tracker's
// colour centred on its position, a white halo in free move, and a label
// with its name, rise and lock. Laid over the picture as painted, whose size
// is `pictureWidth` x `pictureHeight`; `record` is the tracker record or null.
import QtQuick
import spotwarden 1.0

Item {
    id: mark
    property var record: null
    property real pictureWidth: 0
    property real pictureHeight: 0

    readonly property color tone: mark.record ? mark.record.color : Theme.accent
    readonly property bool lockedByOther: mark.record !== null && mark.record.lock_owner !== ""
                                          && !mark.record.locked_by_me
    /// What the mark covers, halo and label included, in its own
    /// coordinates.
    readonly property rect extent: {
        const left = Math.min(halo.x, label.x)
        const top = Math.min(halo.y, label.y)
        const right = Math.max(halo.x + halo.width, label.x + label.width)
        const bottom = Math.max(halo.y + halo.height, label.y + label.height)
        return Qt.rect(left, top, right - left, bottom - top)
    }
    visible: mark.record !== null
    width: 40
    height: 40
    x: mark.record ? mark.record.nx * mark.pictureWidth - width / 2 : 0
    y: mark.record ? mark.record.ny * mark.pictureHeight - height / 2 : 0

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Theme.clear
        border.width: 3
        border.color: mark.tone
    }
    Rectangle {
        objectName: "trackerMarkCentre"
        anchors.centerIn: parent
        width: 8
        height: 8
        radius: 4
        color: mark.tone
    }
    Rectangle {
        id: halo
        anchors.centerIn: parent
        width: 56
        height: 56
        radius: 28
        color: Theme.clear
        border.width: 2
        border.color: Theme.halo
        opacity: mark.record && mark.record.free_move ? 0.9 : 0
    }
    Rectangle {
        id: label
        // Right of the mark; left of it near the picture's right edge.
        x: mark.x + mark.width + 6 + width > mark.pictureWidth ? -width - 6 : mark.width + 6
        y: -4
        radius: 4
        color: Theme.labelBackdrop
        // A long name or owner is elided, not laid out whole.
        width: Math.min(markLabel.implicitWidth, 320) + 12
        height: markLabel.implicitHeight + 6
        Text {
            id: markLabel
            anchors.centerIn: parent
            width: parent.width - 12
            elide: Text.ElideRight
            text: mark.record ? mark.record.name + "  ↕ " + mark.record.rise
                                + (mark.record.lock_owner === "" ? ""
                                   : mark.record.locked_by_me ? "  held by you"
                                                              : "  locked: " + mark.record.lock_owner)
                              : ""
            color: Theme.text
            font.family: Theme.fontMono
            font.pixelSize: 13
        }
    }
}
