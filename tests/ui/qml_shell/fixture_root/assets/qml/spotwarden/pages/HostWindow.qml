// A hosted test window: records what the host exposes and lets the test
// drive the document's side of closing.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: win
    width: 240
    height: 160
    visible: false
    color: "#202830"

    property bool allowClose: true
    property var seenController: dialogController
    property var seenHost: quickDialogHost
    property var seenTypography: uiTypography
    property var closeDirectAtClosing: null
    property int closingCount: 0

    onClosing: function (close) {
        win.closingCount += 1
        win.closeDirectAtClosing = quickDialogHost.closeDirect
        close.accepted = win.allowClose
    }

    function hideSelf() { win.visible = false }
    function acceptViaController() { dialogController.acceptDialog() }
    function rejectViaController() { dialogController.rejectDialog() }
    function closeViaHost() { quickDialogHost.requestClose() }
}
