#pragma once
// The canvas's tracker records and the arithmetic behind its pointer
// interaction: building the records from a "server_state" message, following
// the operator's selection from one server state to the next, the hit test
// and the turning of wheel input into whole notches. ClientCanvasBridge is
// built on these; they need no Qt object and no session.

#include "core/loose.h"

#include <QString>
#include <QVariantMap>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace spotwarden::ui {

/// One tracker as the canvas page sees it (QML receives it as a map with the
/// twelve keys name, label, nx, ny, color, rgb, rise, visible, free_move,
/// lock_owner, locked_by_me, index).
struct TrackerRecord {
    QString name;  ///< never empty, no surrounding white space
    QString label; ///< the name, or "name - locked by owner"
    double nx = 0.5;
    double ny = 0.5;
    QString color = QStringLiteral("#22d3ee"); ///< "#rrggbb", lower case, same colour as rgb
    std::array<int, 3> rgb{34, 211, 238};
    std::int64_t rise = 0;
    bool visible = true;
    bool free_move = false;
    QString lock_owner; ///< exactly as the server sent it; empty when unlocked
    bool locked_by_me = false;
    int index = 0; ///< position of the entry in the server state's "trackers" list

    QVariantMap to_variant() const;
};

namespace client_canvas_model {

inline constexpr std::array<int, 3> DEFAULT_RGB{34, 211, 238};
/// A point hits the selected tracker within 20 px (squared distance, boundary included).
inline constexpr double HIT_RADIUS_SQUARED = 400.0;
/// One wheel notch: 120 angle units or 30 pixel units.
inline constexpr std::int64_t WHEEL_ANGLE_PER_NOTCH = 120;
inline constexpr double WHEEL_PIXELS_PER_NOTCH = 30.0;

/// A "server_state" value of a shape that cannot be read: the merge of that
/// message is abandoned.
class ServerStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Limits a normalised coordinate to 0..1 by plain comparisons: values below
/// 0 give 0.0, above 1 give 1.0, and NaN gives 1.0 (never NaN).
double clamp_unit(double value);
/// The same for a loosely typed value: a number or a text holding a decimal
/// number converts, true gives 1.0; anything that does not convert gives 0.0.
double clamp_unit(const core::JsonValue& value);

/// "#rrggbb" in lower-case hexadecimal.
QString color_text(const std::array<int, 3>& rgb);

/// The colour of a value [r, g, b]: each element truncated toward zero and
/// limited to 0..255; DEFAULT_RGB unless the value is a list whose first three
/// elements all convert to whole numbers.
std::array<int, 3> color_from_value(const core::JsonValue& value);

/// Builds the records of a "server_state" message, as the session hands it
/// on, in the server's order: one per named entry of "trackers", taking what
/// the message leaves out from `earlier` (the last record of a name wins).
/// Names and lock owners are kept whole. Only the values of the listed names
/// are read. Throws ServerStateError when a value cannot be read; nothing is
/// built then.
std::vector<TrackerRecord> build_tracker_records(const QVariantMap& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name);
/// The same for the message as JSON (an object; anything else cannot be read).
std::vector<TrackerRecord> build_tracker_records(const core::JsonValue& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name);

/// The first record of that name (exact comparison), or null.
const TrackerRecord* find_tracker(const std::vector<TrackerRecord>& records, const QString& name);
TrackerRecord* find_tracker(std::vector<TrackerRecord>& records, const QString& name);

/// What becomes of the selection after the records were rebuilt.
enum class SelectionChange {
    Kept,          ///< nothing selected, or the selected tracker is still there and usable
    Renamed,       ///< `name` is the new name at the old position
    Removed,       ///< the selected tracker is gone
    LockedByOther, ///< `name` is the operator who now holds the lock
};
struct SelectionOutcome {
    SelectionChange change = SelectionChange::Kept;
    QString name;
};

/// `previous_index` is the selected tracker's position among the records
/// before the rebuild (-1 when it had none), `previous_count` their number.
/// A selected tracker that vanished counts as renamed in place when it had a
/// record, the count stayed and the record now at its position is not locked
/// by another operator; otherwise as removed.
SelectionOutcome follow_selection(const QString& selected, int previous_index, int previous_count,
                                  const std::vector<TrackerRecord>& records);

/// True when the point (cx, cy) lies within the hit radius of the tracker at
/// (tx, ty), measured in pixels of a viewport of width × height.
bool within_hit_radius(double tx, double ty, double cx, double cy, double width, double height);

/// A server's message as the canvas and the window's header show it: without
/// the characters around it that put nothing on the screen (white space as
/// QString::trimmed knows it, control and format characters such as U+200B
/// and U+FEFF, fillers and variation selectors, the blank braille cell).
/// The empty text when the message has no visible character; characters
/// between visible ones are kept.
QString message_text(const QString& msg);

/// Wheel units not yet turned into whole notches; each keeps its sign.
struct WheelRemainders {
    std::int64_t angle = 0;
    double pixel = 0.0;
};

/// Adds one wheel event and returns the rise change of the whole notches it
/// completes (notches × `rise_per_notch`; 0 while only a part of a notch has
/// gathered). Pixel input wins when it is not 0; angle input is truncated
/// toward zero before it is added. Input that is not a finite number, or so
/// large that the change does not fit into an int (the rise message's
/// range), gives no value and leaves the remainders as they were.
std::optional<int> take_wheel_rise(WheelRemainders& remainders, double angle_delta,
                                   double pixel_delta, int rise_per_notch);

} // namespace client_canvas_model
} // namespace spotwarden::ui
