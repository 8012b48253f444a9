#pragma once
// Screen-to-pan/tilt calibration: a Delaunay mesh over a fixture's
// calibration points and the local (barycentric) mapping of picture points
// through it.
//
// A calibration ties points of the camera picture (normalised 0..1) to the
// 16-bit pan and tilt of each fixture. For every completed fixture the
// recorded points are triangulated (Bowyer-Watson, in the order the points
// were recorded); a picture point inside a triangle gets the barycentric blend
// of its corners' targets, a point outside every triangle the blend along the
// nearest boundary edge. Results are clamped to 0..1.
//
// Everything here is plain IEEE double arithmetic with fixed constants,
// evaluation orders and tolerances, so that the same input gives the same
// triangles (and the same winner on cocircular points and shared edges) on
// every platform; the sources are compiled without fused multiply-add
// contraction. The functions keep no state and may run on any thread.
//
// Errors: every failing call throws CalibrationError and returns nothing; no
// partial result is ever handed out. compute_transforms_from_calib_data logs
// on "core.calibration_math" only for a fixture whose mesh cannot be fitted.

#include "core/loose.h"

#include <QString>

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace spotwarden::core {

/// The error of every failing call of this module.
class CalibrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A point of two doubles: (x, y) of the picture or (pan, tilt) of a target.
using CalibPoint = std::array<double, 2>;
/// An index triple (i, j, k), i < j < k, into a point list.
using MeshTriangle = std::array<int, 3>;
/// An index pair (i, j), i < j, into a point list.
using MeshEdge = std::array<int, 2>;

/// The transform of one fixture. Its JSON form is an object with the members
/// "triangles", "src", "dst" and "hull", in this order.
struct DelaunayTransform {
    /// As _bowyer_watson returned them for `src`, in that order.
    std::vector<MeshTriangle> triangles;
    /// The picture points (x, y), normalised 0..1.
    std::vector<CalibPoint> src;
    /// The normalised targets (pan, tilt); target k belongs to src[k].
    std::vector<CalibPoint> dst;
    /// The edges that belong to exactly one triangle, in the order first met.
    /// Absent only in a record read from a JSON form without "hull": such a
    /// record still maps points inside its triangles, and fails for others.
    std::optional<std::vector<MeshEdge>> hull = std::vector<MeshEdge>{};

    /// {"triangles": [[i, j, k], ...], "src": [[x, y], ...], "dst": [[pan,
    /// tilt], ...], "hull": [[i, j], ...]} ("hull" left out when absent).
    JsonValue to_json() const;
    /// Reads the JSON form. Throws CalibrationError when the value is not an
    /// object, when "triangles", "src" or "dst" is missing, or when a member
    /// is not a list of integer triples, number pairs or integer pairs. A
    /// missing "hull" gives a record without hull. Indices are not checked
    /// here: apply_transform fails on one that names no point.
    static DelaunayTransform from_json(const JsonValue& value);

    bool operator==(const DelaunayTransform&) const = default;
};

/// Result of _point_in_triangle: inside (margins included) and the
/// barycentric weights of the corners A, B and C.
struct TriangleHit {
    bool inside = false;
    double wa = 0.0;
    double wb = 0.0;
    double wc = 0.0;
};

/// A mapped point: normalised pan and tilt.
struct PanTilt {
    double pan_norm = 0.0;
    double tilt_norm = 0.0;
    bool operator==(const PanTilt&) const = default;
};

/// Delaunay triangulation of `points` by incremental insertion in input
/// order inside a super triangle (factor 20), with the circumcircle test
/// below. Returns ascending index triples into `points`, in the order of the
/// final working list; none uses a super-triangle vertex. Fewer than three
/// points, collinear points and repeated points give a result (possibly
/// empty). Throws CalibrationError for an empty list and for a coordinate
/// that is not finite (it would make the super triangle, and with it the
/// whole mesh, meaningless).
std::vector<MeshTriangle> _bowyer_watson(const std::vector<CalibPoint>& points);
/// The same for points given as JSON values: each a list whose first two
/// values convert to doubles (numbers, or texts holding a decimal number).
/// Throws CalibrationError for a point that is no list, has fewer than two
/// values or whose values do not convert.
std::vector<MeshTriangle> _bowyer_watson(const JsonValue& points);

/// The circumcircle test of the triangulation, over a working point list:
/// true when (px, py) lies inside or on the circumcircle of the triangle, or
/// outside it by up to 1e-10 in squared distance; false for a degenerate
/// triangle (|D| < 1e-15). The vertices are taken in the order given.
bool _circumcircle_contains(const std::vector<CalibPoint>& working_points,
                            const MeshTriangle& tri_set, double px, double py);

/// Triangulates `src` and collects the hull edges (edges of exactly one
/// triangle, counted per triangle (i, j), (j, k), (i, k), in the order first
/// met). The record keeps its own copies of the lists. `src` and `dst` are
/// expected to be equally long with at least three points (not checked:
/// fewer give a record without triangles; an empty `src` throws).
DelaunayTransform _delaunay_fit(const std::vector<CalibPoint>& src,
                                const std::vector<CalibPoint>& dst);

/// Is P inside the triangle ABC (margins 1e-10, corners and edges
/// included), and its weights for A, B and C (returned in any case). A
/// degenerate triangle (|denom| < 1e-15) contains nothing: (false, 0, 0, 0).
TriangleHit _point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                               double cx, double cy);

/// Maps the picture point (x, y) through `tr`: the first triangle (in list
/// order) that contains the point blends its corners' targets; otherwise the
/// nearest hull edge (the earlier on equal distances) blends its ends'
/// targets; both results are clamped to 0..1. A record without triangles
/// (and without hull edges) gives its first target unchanged. Throws
/// CalibrationError when a triangle or hull edge names a point that does
/// not exist, when the record has no hull and no triangle contains the
/// point, or when it has no targets and no triangle contains the point.
PanTilt apply_transform(const DelaunayTransform& tr, double x, double y);
/// The same for a record held as its JSON form (read with from_json on
/// every call: convert once with from_json to map many points).
PanTilt apply_transform(const JsonValue& tr, double x, double y);
/// A second name for apply_transform, with the same behaviour.
PanTilt apply_homography(const DelaunayTransform& tr, double x, double y);
PanTilt apply_homography(const JsonValue& tr, double x, double y);

/// One transform per completed fixture of one zone's calibration data:
///   "mesh_points": [[x, y], ...] (a point with fewer than two values is
///       dropped; missing, null or empty: no mesh, empty result, nothing
///       else is read);
///   "calib_data": {fixture id: {point index: [pan, tilt], ...}, ...}
///       (16-bit values, divided by 65535.0; indices, pan and tilt are
///       integers of any size: an index beyond 64 bits names no mesh point
///       and is skipped, a pan or tilt beyond every float fails its fixture's
///       fit);
///   "completed_fixtures": [fixture id, ...] (compared by text form).
/// The whole "calib_data" member is converted before anything is decided:
/// a malformed entry of any fixture fails the whole call (CalibrationError).
/// A completed fixture with fewer than three usable points gets no
/// transform; one whose fit fails is logged ("Delaunay fit failed for
/// fixture %r") and skipped. Present but non-list "mesh_points" or
/// "completed_fixtures" are errors.
std::map<QString, DelaunayTransform>
compute_transforms_from_calib_data(const JsonValue& calib_data);

} // namespace spotwarden::core
