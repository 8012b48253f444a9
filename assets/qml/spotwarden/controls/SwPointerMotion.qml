// Follows the pointer over its parent item and tells only of the pointer's
// own moves. When the content under a resting pointer moves (a list scrolled
// by its keys), the window reports the pointer over whatever slid there, at
// the same place in the window: that is no move, and `moved` stays silent.
//
// The parent must be an item that does not scroll with the content (a list's
// frame, not the list's rows), and the items under it must not take hover
// events themselves (hoverEnabled: false), or they would keep them from it.
import QtQuick

HoverHandler {
    id: motion
    /// The pointer moved to `position`, in the parent's coordinates.
    signal moved(point position)
    /// Where the pointer was last seen, in the window; unknown (NaN) until it
    /// is seen, and then its first report only sets it: a pointer first seen
    /// may have been resting there all along. Set it to NaN again where the
    /// pointer may have gone anywhere.
    property point seen: Qt.point(NaN, NaN)

    onPointChanged: {
        if (!motion.hovered)
            return
        const at = motion.point.scenePosition
        const known = !isNaN(motion.seen.x)
        if (known && at.x === motion.seen.x && at.y === motion.seen.y)
            return
        motion.seen = at
        if (known)
            motion.moved(motion.point.position)
    }
}
