// A flat, high-contrast button with a large target. With the keys, Return
// and keypad Enter press it as Space does. A held key presses it once: the
// repeats of Return and Enter are not taken, and those of Space do not press
// it again (Space clicks once, on its release). The program marks every
// repeat that reaches a control as one.
import QtQuick
import QtQuick.Controls.Basic
import spotwarden 1.0

Button {
    id: btn
    property color tone: Theme.panelRaised
    property color toneText: Theme.text
    implicitHeight: 40
    Keys.onReturnPressed: function (event) { btn.pressByKey(event) }
    Keys.onEnterPressed: function (event) { btn.pressByKey(event) }
    Keys.onSpacePressed: function (event) { event.accepted = event.isAutoRepeat }
    function pressByKey(event: KeyEvent) {
        if (!event.isAutoRepeat)
            btn.clicked()
    }
    leftPadding: 18
    rightPadding: 18
    font.family: Theme.fontUI
    font.pixelSize: 14
    font.weight: Font.DemiBold
    contentItem: Text {
        text: btn.text
        font: btn.font
        color: btn.enabled ? btn.toneText : Theme.textDim
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        radius: 6
        color: !btn.enabled ? Theme.panel : btn.down ? Qt.darker(btn.tone, 1.3)
                                                    : btn.hovered ? Qt.lighter(btn.tone, 1.15)
                                                                  : btn.tone
        border.color: btn.activeFocus ? Theme.accent : Theme.border
        border.width: 1
    }
}
