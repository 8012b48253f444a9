// A busy indicator made of plain rectangles: eight dots on a ring, one bright
// dot running round. Drawn the same by every scene graph (the stock
// indicator's animated node stays blank under some of them).
import QtQuick
import spotwarden 1.0

Item {
    id: busy
    property bool running: false
    /// The bright dot, 0..8 (animated while running).
    property real phase

    implicitWidth: 22
    implicitHeight: 22
    visible: running

    NumberAnimation on phase {
        from: 0
        to: 8
        duration: 960
        loops: Animation.Infinite
        running: busy.running && busy.visible
    }

    // Qt 6.4 has no bound components: the dots reach the indicator by its id.
    // qmllint disable unqualified
    Repeater {
        model: 8
        Rectangle {
            id: dot
            required property int index
            readonly property real angle: dot.index * Math.PI / 4
            readonly property real behind: (busy.phase - dot.index + 8) % 8
            width: Math.max(3, busy.width / 5)
            height: width
            radius: width / 2
            x: busy.width / 2 + Math.sin(dot.angle) * (busy.width - width) / 2 - width / 2
            y: busy.height / 2 - Math.cos(dot.angle) * (busy.height - height) / 2 - height / 2
            color: Theme.accent
            opacity: 1 - Math.min(dot.behind, 6) / 8
        }
    }
    // qmllint enable unqualified
}
