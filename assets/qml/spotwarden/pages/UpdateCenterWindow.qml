// The update centre: shows what the update manager knows about this build
// and the newest release, and lets the operator check again, open the
// download page or read the release notes.
//
// Bound to the root-context properties updateManager, updateCenterHost
// (windowTitle, closeWindow) and, through Theme, uiTypography.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import spotwarden 1.0

SwWindow {
    id: root
    objectName: "updateCenterWindow"
    // qmllint disable unqualified
    readonly property var manager: updateManager
    readonly property var host: updateCenterHost
    // qmllint enable unqualified

    title: root.host.windowTitle
    visible: false
    width: 560
    height: 440
    minimumWidth: 480
    minimumHeight: 400

    readonly property bool busy: root.manager.busy

    // The last outcome of a check or an attempt to open a page.
    property string messageTitle: ""
    property string messageText: ""
    property string messageSeverity: ""

    component InfoRow: RowLayout {
        id: row
        property string label: ""
        property string value: ""
        property bool strong: false
        Layout.fillWidth: true
        spacing: 12
        Text {
            text: row.label
            color: Theme.textDim
            font.family: Theme.fontUI
            font.pixelSize: 12
            font.weight: Font.DemiBold
            font.capitalization: Font.AllUppercase
            font.letterSpacing: 0.8
            Layout.preferredWidth: 150
        }
        Text {
            text: row.value.length > 0 ? row.value : "\u2014"
            color: row.strong ? Theme.accent : Theme.text
            font.family: Theme.fontMono
            font.pixelSize: 14
            font.weight: row.strong ? Font.DemiBold : Font.Normal
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
    }

    function showOutcome(title, message, severity) {
        root.messageTitle = String(title)
        root.messageText = String(message)
        root.messageSeverity = String(severity)
    }

    Component.onCompleted: root.manager.operationFinished.connect(root.showOutcome)

    Shortcut {
        sequence: "Escape"
        onActivated: root.host.closeWindow()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 22
        spacing: 16

        // ---- heading ----------------------------------------------------
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                width: 12
                height: 12
                radius: 6
                color: root.busy ? Theme.warn
                                 : root.manager.updateAvailable ? Theme.accent : Theme.good
            }
            Text {
                text: root.manager.updateAvailable ? qsTr("An update is available")
                                                   : qsTr("Spotwarden Client updates")
                color: Theme.text
                font.family: Theme.fontUI
                font.pixelSize: 20
                font.weight: Font.Bold
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }

        // ---- versions ---------------------------------------------------
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: infoColumn.implicitHeight + 28
            radius: 8
            color: Theme.panel
            border.color: Theme.border
            border.width: 1

            ColumnLayout {
                id: infoColumn
                anchors.fill: parent
                anchors.margins: 14
                spacing: 10
                InfoRow {
                    objectName: "currentVersionRow"
                    label: qsTr("Current version")
                    value: root.manager.currentVersion
                }
                InfoRow {
                    label: qsTr("Latest version")
                    value: root.manager.latestVersion
                    strong: root.manager.updateAvailable
                }
                InfoRow {
                    label: qsTr("Release date")
                    value: root.manager.releaseDateText
                }
                InfoRow {
                    label: qsTr("Last check")
                    value: root.manager.lastCheckedText
                }
            }
        }

        // ---- status -----------------------------------------------------
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            BusyIndicator {
                running: root.busy
                visible: root.busy
                implicitWidth: 28
                implicitHeight: 28
                palette.dark: Theme.accent
            }
            Text {
                objectName: "statusLine"
                text: root.manager.statusText
                color: Theme.text
                wrapMode: Text.WordWrap
                font.family: Theme.fontUI
                font.pixelSize: 14
                Layout.fillWidth: true
            }
        }

        Text {
            visible: !root.manager.backendConfigured
            text: qsTr("This build has no update source configured; checks are not available.")
            color: Theme.textDim
            wrapMode: Text.WordWrap
            font.family: Theme.fontUI
            font.pixelSize: 13
            Layout.fillWidth: true
        }

        // ---- outcome of the last operation --------------------------------
        Rectangle {
            visible: root.messageText.length > 0 || root.messageTitle.length > 0
            Layout.fillWidth: true
            implicitHeight: messageColumn.implicitHeight + 20
            radius: 6
            color: Theme.panelRaised
            border.color: Theme.severityColor(root.messageSeverity)
            border.width: 1

            ColumnLayout {
                id: messageColumn
                anchors.fill: parent
                anchors.margins: 10
                spacing: 4
                Text {
                    visible: root.messageTitle.length > 0
                    text: root.messageTitle
                    color: Theme.severityColor(root.messageSeverity)
                    font.family: Theme.fontUI
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "operationMessage"
                    text: root.messageText
                    color: Theme.text
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontUI
                    font.pixelSize: 13
                    Layout.fillWidth: true
                }
            }
        }

        Item {
            Layout.fillHeight: true
        }

        // ---- actions ----------------------------------------------------
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            SwButton {
                objectName: "checkButton"
                text: root.busy ? qsTr("Checking\u2026") : qsTr("Check now")
                tone: Theme.accent
                toneText: Theme.background
                enabled: !root.busy && root.manager.backendConfigured
                onClicked: root.manager.manualCheck()
            }
            SwButton {
                text: qsTr("Download page")
                enabled: String(root.manager.downloadUrl).length > 0
                onClicked: root.manager.openDownloadPage()
            }
            SwButton {
                text: qsTr("Release notes")
                enabled: String(root.manager.notesUrl).length > 0
                onClicked: root.manager.openReleaseNotes()
            }
            Item {
                Layout.fillWidth: true
            }
            SwButton {
                objectName: "closeButton"
                text: qsTr("Close")
                onClicked: root.host.closeWindow()
            }
        }
    }
}
