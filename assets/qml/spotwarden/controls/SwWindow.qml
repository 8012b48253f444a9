// A top-level window of the program: dark ground, the program's typeface,
// and a dark palette, so that every popup, list, menu and tooltip that takes
// its colours from the palette is dark too.
import QtQuick
import QtQuick.Controls.Basic
import spotwarden 1.0

ApplicationWindow {
    color: Theme.background
    font.family: Theme.fontUI
    font.pixelSize: 14

    palette.window: Theme.background
    palette.windowText: Theme.text
    palette.base: Theme.panel
    palette.alternateBase: Theme.panelRaised
    palette.text: Theme.text
    palette.button: Theme.panelRaised
    palette.buttonText: Theme.text
    palette.brightText: Theme.text
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.background
    palette.light: Theme.panelRaised
    palette.midlight: Theme.panelRaised
    palette.mid: Theme.border
    palette.dark: Theme.accent
    palette.shadow: Theme.background
    palette.toolTipBase: Theme.panelRaised
    palette.toolTipText: Theme.text
    palette.placeholderText: Theme.textDim
    palette.link: Theme.accent
}
