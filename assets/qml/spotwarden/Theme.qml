// The dark look shared by the program's windows: every colour of the module
// (for a dim stage, nothing bright) and the typefaces from the shared
// typography object. No other document names a colour of its own.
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

    /// Behind and around the live picture (the video tile's own fill).
    readonly property color picture: "#090d14"
    /// The selected row of a list.
    readonly property color selection: "#10323a"
    /// Buttons: the main action, and one that ends something.
    readonly property color accentTone: "#0e4c57"
    readonly property color dangerTone: "#3b1d24"
    /// The ring around a tracker in free move, and the label beside a mark.
    readonly property color halo: "#ffffff"
    readonly property color labelBackdrop: "#cc0b0f17"
    readonly property color clear: "transparent"

    // qmllint disable unqualified
    readonly property string fontUI: typeof uiTypography !== "undefined" ? uiTypography.familyUI
                                                                         : "Inter Variable"
    readonly property string fontMono: typeof uiTypography !== "undefined"
                                       ? uiTypography.familyMono : "JetBrains Mono"
    // qmllint enable unqualified

    /// The colour of an outcome: "error"/"critical", "warning", "success",
    /// anything else is information.
    function severityColor(severity: string): color {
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
