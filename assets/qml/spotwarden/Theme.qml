// The dark look shared by the program's windows: colours for a dim stage,
// and the typefaces from the shared typography object.
pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#0b0f17"
    readonly property color panel: "#121826"
    readonly property color panelRaised: "#182033"
    readonly property color border: "#263046"
    readonly property color text: "#e6ebf5"
    readonly property color textDim: "#8a94a8"
    readonly property color accent: "#22d3ee"
    readonly property color good: "#34d399"
    readonly property color warn: "#fbbf24"
    readonly property color bad: "#f87171"

    readonly property string fontUI: typeof uiTypography !== "undefined" ? uiTypography.familyUI
                                                                         : "Inter Variable"
    readonly property string fontMono: typeof uiTypography !== "undefined"
                                       ? uiTypography.familyMono : "JetBrains Mono"

    /// The colour of an outcome: "error"/"critical", "warning", "success",
    /// anything else is information.
    function severityColor(severity) {
        var s = String(severity).toLowerCase()
        if (s === "error" || s === "critical")
            return bad
        if (s === "warning")
            return warn
        if (s === "success")
            return good
        return accent
    }
}
