// The small capitals above a field or a group.
import QtQuick
import spotwarden 1.0

Text {
    color: Theme.textDim
    font.family: Theme.fontUI
    font.pixelSize: 12
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
    font.letterSpacing: 0.8
}
