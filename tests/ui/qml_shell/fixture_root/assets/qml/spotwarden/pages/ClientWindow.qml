// Stands in for the main window: reads the engine's root-context properties
// and asks the registry for a bridge while the engine is torn down.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    width: 120
    height: 80
    visible: false
    property var seenRegistry: registry
    property var seenTypography: uiTypography
    property var tracked: null

    function lookUp(key) { return registry.objectFor(key) }
    function keep(key) { tracked = registry.objectFor(key) }
    function drop() { tracked = null }

    Component.onDestruction: registry.objectFor("at-teardown")
}
