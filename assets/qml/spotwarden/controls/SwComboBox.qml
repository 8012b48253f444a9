// A selector whose closed box, popup and rows are all dark: nothing flashes
// bright in a dark room when the list opens. `placeholder` is shown while
// nothing is chosen.
import QtQuick
import QtQuick.Controls.Basic
import spotwarden 1.0

ComboBox {
    id: box
    property string placeholder: ""
    implicitHeight: 40
    font.family: Theme.fontUI
    font.pixelSize: 14
    displayText: currentIndex < 0 ? placeholder : currentText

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
        width: ListView.view ? ListView.view.width : box.width
        implicitHeight: 40
        highlighted: box.highlightedIndex === row.index
        contentItem: Text {
            leftPadding: 4
            text: row.modelData
            font: box.font
            color: row.index === box.currentIndex ? Theme.accent : Theme.text
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            radius: 4
            color: row.highlighted || row.hovered ? Theme.panelRaised : Theme.panel
        }
    }
    // qmllint enable unqualified
    popup: Popup {
        objectName: "selectorPopup"
        y: box.height + 4
        width: box.width
        implicitHeight: Math.min(contentItem.implicitHeight + topPadding + bottomPadding, 320)
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: box.popup.visible ? box.delegateModel : null
            currentIndex: box.highlightedIndex
            ScrollIndicator.vertical: ScrollIndicator {}
        }
        background: Rectangle {
            radius: 6
            color: Theme.panel
            border.color: Theme.border
        }
    }
}
