// The application shell: a dark frame that shows one page document, with the
// program's typography. Pages may be hosted in it instead of a window.
import QtQuick 2.15

Item {
    id: shell
    width: 1280
    height: 800

    /// The page document to show (a URL relative to this file or absolute).
    property url pageSource: ""
    readonly property alias page: pageLoader.item

    Rectangle {
        anchors.fill: parent
        color: "#0b1018"
    }

    Loader {
        id: pageLoader
        anchors.fill: parent
        source: shell.pageSource
    }
}
