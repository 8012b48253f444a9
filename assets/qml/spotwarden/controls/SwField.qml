// A one-line text field on a dark ground, outlined in the accent colour
// while it has the focus. A held Return or Enter accepts it once: its
// repeats are not taken. (The repeats of a key that went down on another
// control, which then handed the keys on, never reach the field.)
import QtQuick
import QtQuick.Controls.Basic
import spotwarden 1.0

TextField {
    id: field
    implicitHeight: 40
    font.family: Theme.fontUI
    font.pixelSize: 15
    color: Theme.text
    placeholderTextColor: Theme.textDim
    selectionColor: Theme.accent
    selectedTextColor: Theme.background
    leftPadding: 12
    Keys.onReturnPressed: function (event) { event.accepted = event.isAutoRepeat }
    Keys.onEnterPressed: function (event) { event.accepted = event.isAutoRepeat }
    background: Rectangle {
        radius: 6
        color: field.enabled ? Theme.background : Theme.panel
        border.color: field.activeFocus ? Theme.accent : Theme.border
        border.width: field.activeFocus ? 2 : 1
    }
}
