// Compiled with -ffp-contract=off: no fused multiply-add may change the last
// bits of the formulas below (they decide cocircular and shared-edge cases).
#include "core/calibration_math.h"

#include "core/clamp.h"
#include "core/logger.h"

#include <QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace spotwarden::core {

namespace {

// The logger is looked up on the first call and the reference kept in a static, so nothing here
// touches the logging registry during static initialisation.
logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("core.calibration_math");
    return logger;
}

double sq(double v) {
    return v * v;
}

/// Edges counted in a fixed order; the edges counted exactly once, in the
/// order in which each was first counted.
class EdgeCounter {
public:
    // The key is the pair as given: (2, 5) and (5, 2) would count as two different edges. Both
    // users therefore pass the smaller index first, which they get from sorted triangles.
    void add(int a, int b) {
        const auto key = std::make_pair(a, b);
        const auto it = _index.find(key);
        if (it == _index.end()) {
            _index.emplace(key, _edges.size());
            _edges.push_back({{a, b}, 1});
        } else {
            ++_edges[it->second].second;
        }
    }
    // Walks the vector and not the map, so the result follows the counting order. That order
    // decides the order of new triangles in _bowyer_watson, and with it which triangle
    // apply_transform meets first for a point on a shared edge.
    std::vector<MeshEdge> once() const {
        std::vector<MeshEdge> out;
        for (const auto& [edge, count] : _edges) {
            if (count == 1) {
                out.push_back(edge);
            }
        }
        return out;
    }

private:
    // Position in `_edges` of each pair seen so far. Entries are never removed from `_edges`, so
    // the positions stay valid.
    std::map<std::pair<int, int>, std::size_t> _index;
    std::vector<std::pair<MeshEdge, int>> _edges;
};

// Three compare-and-swap steps are enough for three values, and the last one is needed: {3, 2, 1}
// becomes {2, 3, 1}, then {2, 1, 3}, then {1, 2, 3}.
MeshTriangle sorted(const MeshTriangle& t) {
    MeshTriangle s = t;
    if (s[1] < s[0]) {
        std::swap(s[0], s[1]);
    }
    if (s[2] < s[1]) {
        std::swap(s[1], s[2]);
    }
    if (s[1] < s[0]) {
        std::swap(s[0], s[1]);
    }
    return s;
}

std::string index_text(std::size_t i) {
    return std::to_string(i);
}

/// Point `i` of `list`, or CalibrationError naming what is missing.
const CalibPoint& point_at(const std::vector<CalibPoint>& list, int i, const char* what) {
    // The returned reference points into `list` and lives only as long as it does. Indices read
    // from JSON are checked here, at the moment of use, and not while the transform is being read.
    if (i < 0 || static_cast<std::size_t>(i) >= list.size()) {
        throw CalibrationError(std::string(what) + " index " + std::to_string(i) +
                               " names no point (" + std::to_string(list.size()) + " points)");
    }
    return list[static_cast<std::size_t>(i)];
}

// --- JSON form --------------------------------------------------------------

double number_in(const JsonValue& v, const std::string& where) {
    if (!v.is_number()) {
        throw CalibrationError(where + " is not a number");
    }
    return v.get<double>();
}

int index_in(const JsonValue& v, const std::string& where) {
    // A float is refused even when it is whole: 3 is an index, 3.0 is not.
    if (!v.is_number_integer()) {
        throw CalibrationError(where + " is not an integer");
    }
    // Unsigned values are compared as unsigned. Read as a signed 64-bit number, one above 2^63 - 1
    // would turn negative and could slip past the upper limit.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
            throw CalibrationError(where + " is out of range");
        }
        return static_cast<int>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        throw CalibrationError(where + " is out of range");
    }
    return static_cast<int>(i);
}

// The reference returned points into `record`, which must outlive it.
const JsonValue& list_member(const JsonValue& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) {
        throw CalibrationError(std::string("transform has no '") + key + "'");
    }
    if (!it->is_array()) {
        throw CalibrationError(std::string("transform member '") + key + "' is not a list");
    }
    return *it;
}

// Each item must have exactly N values. `read` converts one value and gets its full place for the
// error text, such as "triangles[4][1]", so that a bad number can be found in a long list.
template <std::size_t N, typename T, typename Read>
std::vector<std::array<T, N>> tuples_of(const JsonValue& list, const char* key, Read read) {
    std::vector<std::array<T, N>> out;
    out.reserve(list.size());
    std::size_t n = 0;
    for (const auto& item : list) {
        const std::string where = std::string(key) + "[" + index_text(n) + "]";
        if (!item.is_array() || item.size() != N) {
            throw CalibrationError(where + " is not a list of " + std::to_string(N) + " values");
        }
        std::array<T, N> t{};
        for (std::size_t k = 0; k < N; ++k) {
            t[k] = read(item[k], where + "[" + index_text(k) + "]");
        }
        out.push_back(t);
        ++n;
    }
    return out;
}

// Serves triangles, edges and points alike. Indices are pushed as integers and so come back as
// integers, which index_in insists on.
JsonValue json_of_tuples(const auto& list) {
    JsonValue out = JsonValue::array();
    for (const auto& t : list) {
        JsonValue item = JsonValue::array();
        for (const auto v : t) {
            item.push_back(v);
        }
        out.push_back(std::move(item));
    }
    return out;
}

// --- calibration data -------------------------------------------------------

/// An integer as the calibration data may give it, of any size: `exact`
/// when it fits into 64 bits; `value` is the integer as the nearest double
/// (infinite for one beyond the doubles' range).
struct WideInteger {
    // No value means that the integer lies beyond 64 bits; only `value` then describes it,
    // rounded.
    std::optional<std::int64_t> exact;
    double value = 0.0;
};

/// A decimal integer text of any length (after trimming, an optional sign
/// and digits only, as to_int reads it), or no value.
std::optional<WideInteger> wide_integer_of_text(const QString& text) {
    // The exact reading goes first, so the rounding path below sees only texts that to_int
    // refuses: those too long for 64 bits and those that are no integer at all.
    if (const auto i = to_int(text)) {
        return WideInteger{*i, static_cast<double>(*i)};
    }
    const std::string t = text.trimmed().toStdString();
    // Skips one sign. A lone "-" has size 1 and `digits_from` 1, an empty text 0 and 0; the size
    // test below refuses both.
    const std::size_t digits_from = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (t.size() <= digits_from ||
        !std::all_of(t.begin() + static_cast<std::ptrdiff_t>(digits_from), t.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Digits beyond 64 bits: strtod rounds a decimal text correctly (an
    // overflow gives an infinity, which the caller reports).
    return WideInteger{std::nullopt, std::strtod(t.c_str(), nullptr)};
}

/// The loose integer conversion without a size limit: integers of any size,
/// booleans, finite floats truncated toward zero, texts of decimal integers.
std::optional<WideInteger> wide_integer_of(const JsonValue& v) {
    if (v.is_string()) {
        return wide_integer_of_text(QString::fromStdString(v.get_ref<const std::string&>()));
    }
    if (const auto i = to_int(v)) {
        return WideInteger{*i, static_cast<double>(*i)};
    }
    // Reached when to_int gave no value, as for an unsigned integer of 2^63 or more, which no
    // signed 64-bit integer can hold.
    if (v.is_number_unsigned()) {
        return WideInteger{std::nullopt, static_cast<double>(v.get<std::uint64_t>())};
    }
    // The finite test keeps NaN and infinities out. A huge float such as 1e300 passes and is kept
    // as a double without an exact form.
    if (v.is_number_float() && std::isfinite(v.get<double>())) {
        return WideInteger{std::nullopt, std::trunc(v.get<double>())};
    }
    return std::nullopt;
}

/// One fixture's converted entry: point index -> (pan, tilt), in the order of
/// the first occurrence of each index. Indices beyond 64 bits name no mesh
/// point and are left out once their values have been converted.
using PointMap = std::vector<std::pair<std::int64_t, std::pair<double, double>>>;

// Returns the rounded double, exact up to 2^53. It can be infinite for a very long text;
// compute_transforms_from_calib_data tests for that before it uses the point.
double integer_of(const JsonValue& v, const std::string& where) {
    const auto i = wide_integer_of(v);
    if (!i) {
        throw CalibrationError(where + " is not an integer: " + printable_form(v).toStdString());
    }
    return i->value;
}

// Any malformed key or value throws and so rejects the entry as a whole. `position_of` maps an
// index to its place in `points`, which keeps the order of first occurrence without searching the
// list for each key.
PointMap convert_fixture_entry(const std::string& fixture_id, const JsonValue& entry) {
    const std::string where =
        "calib_data[" + printable_form(JsonValue(fixture_id)).toStdString() + "]";
    if (!entry.is_object()) {
        throw CalibrationError(where + " is not an object");
    }
    PointMap points;
    std::unordered_map<std::int64_t, std::size_t> position_of;
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        const std::string at =
            where + "[" + printable_form(JsonValue(it.key())).toStdString() + "]";
        const auto index = wide_integer_of_text(QString::fromStdString(it.key()));
        if (!index) {
            throw CalibrationError(at + ": point index is not an integer");
        }
        const JsonValue& vals = it.value();
        if (!vals.is_array() || vals.size() < 2) {
            throw CalibrationError(at + " is not a list of pan and tilt");
        }
        // Converted before the index is judged, so a bad value is reported even under an index
        // that is about to be dropped. The braces fix the order: an error in pan is reported
        // before one in tilt.
        const std::pair values{integer_of(vals[0], at + " pan"), integer_of(vals[1], at + " tilt")};
        if (!index->exact) {
            continue;
        }
        // Different keys can name one index: "3" and "+3" are both 3. The later values then
        // replace the earlier ones, while the point keeps its first place in the order.
        const auto [known, added] = position_of.try_emplace(*index->exact, points.size());
        if (added) {
            points.emplace_back(*index->exact, values);
        } else {
            points[known->second].second = values;
        }
    }
    return points;
}

std::vector<CalibPoint> read_mesh(const JsonValue& mesh_points) {
    std::vector<CalibPoint> mesh;
    if (!truth_value(mesh_points)) {
        return mesh;
    }
    if (!mesh_points.is_array()) {
        throw CalibrationError("mesh_points is not a list");
    }
    std::size_t n = 0;
    for (const auto& p : mesh_points) {
        const std::string where = "mesh_points[" + index_text(n++) + "]";
        if (!p.is_array()) {
            throw CalibrationError(where + " is not a list");
        }
        // Point indices in the calibration data count the points that remain. With
        // [[0,0],[5],[1,1]] the mesh has two points, and index 1 is (1,1).
        if (p.size() < 2) {
            continue; // dropped; the points after it move up one place
        }
        // Only the conversion is checked here. A coordinate that is not finite is refused by
        // _bowyer_watson, and so affects only the fixtures that use that point.
        const auto x = to_float(p[0]);
        const auto y = to_float(p[1]);
        if (!x || !y) {
            throw CalibrationError(where +
                                   " is not a pair of numbers: " + printable_form(p).toStdString());
        }
        mesh.push_back({*x, *y});
    }
    return mesh;
}

} // namespace

// --- triangulation ----------------------------------------------------------

bool _circumcircle_contains(const std::vector<CalibPoint>& working_points,
                            const MeshTriangle& tri_set, double px, double py) {
    // Finds the centre (ux, uy) and squared radius of the circle through the three corners, then
    // compares squared distances. For (0,0), (1,0), (0,1): d = 2, the centre is (0.5, 0.5) and r2
    // = 0.5. The point (1,1) is also 0.5 away and counts as contained.
    const CalibPoint& a = point_at(working_points, tri_set[0], "triangle");
    const CalibPoint& b = point_at(working_points, tri_set[1], "triangle");
    const CalibPoint& c = point_at(working_points, tri_set[2], "triangle");
    const double ax = a[0], ay = a[1];
    const double bx = b[0], by = b[1];
    const double cx = c[0], cy = c[1];
    const double d = 2.0 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    // `d` is four times the signed area. Corners almost in one line have no usable circle, and
    // dividing by such a `d` would blow up; the triangle then contains nothing and the insertion
    // leaves it in place.
    if (std::fabs(d) < 1e-15) {
        return false;
    }
    const double a2 = sq(ax) + sq(ay);
    const double b2 = sq(bx) + sq(by);
    const double c2 = sq(cx) + sq(cy);
    const double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
    const double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
    const double r2 = sq(ax - ux) + sq(ay - uy);
    // The margin counts points on the circle as inside despite rounding. It is absolute and
    // applies to squared distances, so its effect depends on the scale of the coordinates.
    return sq(px - ux) + sq(py - uy) <= r2 + 1e-10;
}

// Inserts the points one at a time into a mesh that starts as one huge triangle. Each point
// removes the triangles whose circumcircle contains it and is joined to the rim of the hole. The
// order of the points thus influences which of several equally good triangulations of cocircular
// points comes out.
std::vector<MeshTriangle> _bowyer_watson(const std::vector<CalibPoint>& points) {
    if (points.empty()) {
        throw CalibrationError("cannot triangulate an empty point list");
    }
    // The three helper corners take the indices n to n + 2, which must still fit into an int.
    if (points.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() - 3)) {
        throw CalibrationError("too many points to triangulate");
    }
    const int n = static_cast<int>(points.size());
    double min_x = points[0][0], max_x = points[0][0];
    double min_y = points[0][1], max_y = points[0][1];
    for (int i = 0; i < n; ++i) {
        const auto& p = points[static_cast<std::size_t>(i)];
        // With a NaN coordinate every circle test would be false, and the point would silently end
        // up in no triangle.
        if (!std::isfinite(p[0]) || !std::isfinite(p[1])) {
            throw CalibrationError("point " + std::to_string(i) + " is not finite");
        }
        min_x = min_of(min_x, p[0]);
        max_x = max_of(max_x, p[0]);
        min_y = min_of(min_y, p[1]);
        max_y = max_of(max_y, p[1]);
    }
    // The small addition keeps the size above zero when all points coincide, so that the helper
    // triangle has an area.
    const double dx = (max_x - min_x) + 1e-6;
    const double dy = (max_y - min_y) + 1e-6;
    const double dmax = max_of(dx, dy);
    const double mx = (min_x + max_x) / 2.0;
    const double my = (min_y + max_y) / 2.0;

    std::vector<CalibPoint> pts = points;
    // Corners of a triangle far outside the points. For points filling the square from 0 to 1 they
    // lie at about (-19.5, -0.5), (0.5, 20.5) and (20.5, -0.5). They go behind the real points, so
    // an index of n or more identifies them.
    pts.push_back({mx - 20 * dmax, my - dmax});
    pts.push_back({mx, my + 20 * dmax});
    pts.push_back({mx + 20 * dmax, my - dmax});

    std::vector<MeshTriangle> triangles{{n, n + 1, n + 2}};
    std::vector<char> bad_flags;
    for (int idx = 0; idx < n; ++idx) {
        const double px = pts[static_cast<std::size_t>(idx)][0];
        const double py = pts[static_cast<std::size_t>(idx)][1];
        EdgeCounter edges;
        bad_flags.assign(triangles.size(), 0);
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            if (_circumcircle_contains(pts, triangles[t], px, py)) {
                bad_flags[t] = 1;
                // Sorting gives an edge shared by two removed triangles the same key from both
                // sides. It is then counted twice and vanishes as the inside of the hole, while
                // rim edges are counted once.
                const MeshTriangle s = sorted(triangles[t]);
                edges.add(s[0], s[1]);
                edges.add(s[0], s[2]);
                edges.add(s[1], s[2]);
            }
        }
        std::vector<MeshTriangle> kept;
        kept.reserve(triangles.size() + 3);
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            if (!bad_flags[t]) {
                kept.push_back(triangles[t]);
            }
        }
        // Each rim edge forms a triangle with the new point. The first point removes the starting
        // triangle, whose three edges each count once, and so leaves three triangles. A point that
        // no circle contains adds nothing.
        for (const auto& e : edges.once()) {
            kept.push_back({e[0], e[1], idx});
        }
        triangles = std::move(kept);
    }

    std::vector<MeshTriangle> result;
    for (const auto& t : triangles) {
        // Triangles that touch a helper corner only served the construction. Fewer than three
        // points leave nothing here, because a triangle has three different indices.
        if (t[0] >= n || t[1] >= n || t[2] >= n) {
            continue;
        }
        // _delaunay_fit counts edges straight from these triangles and relies on their ascending
        // indices.
        result.push_back(sorted(t));
    }
    return result;
}

std::vector<MeshTriangle> _bowyer_watson(const JsonValue& points) {
    if (!points.is_array()) {
        throw CalibrationError("points is not a list");
    }
    std::vector<CalibPoint> pts;
    std::size_t n = 0;
    for (const auto& p : points) {
        const std::string where = "point " + index_text(n++);
        // Unlike in read_mesh, a short point is an error and is not dropped, so the indices in the
        // result are positions in the given list.
        if (!p.is_array() || p.size() < 2) {
            throw CalibrationError(where + " has fewer than two values");
        }
        const auto x = to_float(p[0]);
        const auto y = to_float(p[1]);
        if (!x || !y) {
            throw CalibrationError(where +
                                   " is not a pair of numbers: " + printable_form(p).toStdString());
        }
        pts.push_back({*x, *y});
    }
    return _bowyer_watson(pts);
}

// --- transforms -------------------------------------------------------------

JsonValue DelaunayTransform::to_json() const {
    JsonValue out = JsonValue::object();
    out["triangles"] = json_of_tuples(triangles);
    out["src"] = json_of_tuples(src);
    out["dst"] = json_of_tuples(dst);
    // An absent hull is left out and not written as an empty list: apply_transform throws for the
    // one and falls back to the first target for the other.
    if (hull) {
        out["hull"] = json_of_tuples(*hull);
    }
    return out;
}

// Checks the form of the members, not whether the indices name points or whether `src` and `dst`
// match in length. Those errors surface in apply_transform when a triangle or an edge is used.
DelaunayTransform DelaunayTransform::from_json(const JsonValue& value) {
    if (!value.is_object()) {
        throw CalibrationError("transform is not an object");
    }
    DelaunayTransform tr;
    tr.triangles = tuples_of<3, int>(list_member(value, "triangles"), "triangles", index_in);
    tr.src = tuples_of<2, double>(list_member(value, "src"), "src", number_in);
    tr.dst = tuples_of<2, double>(list_member(value, "dst"), "dst", number_in);
    if (value.contains("hull")) {
        tr.hull = tuples_of<2, int>(list_member(value, "hull"), "hull", index_in);
    } else {
        tr.hull.reset();
    }
    return tr;
}

// `src` and `dst` run in parallel: the target of src[i] is dst[i]. The lengths are not compared
// here.
DelaunayTransform _delaunay_fit(const std::vector<CalibPoint>& src,
                                const std::vector<CalibPoint>& dst) {
    DelaunayTransform tr;
    tr.triangles = _bowyer_watson(src);
    EdgeCounter edges;
    for (const auto& t : tr.triangles) {
        // An edge of only one triangle lies on the outline. A square cut by one diagonal has five
        // edges; the diagonal is counted twice, which leaves the four sides as the hull.
        edges.add(t[0], t[1]);
        edges.add(t[1], t[2]);
        edges.add(t[0], t[2]);
    }
    tr.hull = edges.once();
    tr.src = src;
    tr.dst = dst;
    return tr;
}

// Computes the weights of the three corners for P. With A (0,0), B (1,0), C (0,1) and P (0.25,
// 0.5), u is 0.5 and v is 0.25, so A, B and C weigh 0.25, 0.25 and 0.5.
TriangleHit _point_in_triangle(double px, double py, double ax, double ay, double bx, double by,
                               double cx, double cy) {
    const double v0x = cx - ax, v0y = cy - ay; // AC
    const double v1x = bx - ax, v1y = by - ay; // AB
    const double v2x = px - ax, v2y = py - ay; // AP
    const double dot00 = v0x * v0x + v0y * v0y;
    const double dot01 = v0x * v1x + v0y * v1y;
    const double dot02 = v0x * v2x + v0y * v2y;
    const double dot11 = v1x * v1x + v1y * v1y;
    const double dot12 = v1x * v2x + v1y * v2y;
    const double denom = dot00 * dot11 - dot01 * dot01;
    // `denom` is the square of twice the area, so a triangle that is almost a line counts as not
    // containing the point, and the division below is avoided.
    if (std::fabs(denom) < 1e-15) {
        return {false, 0.0, 0.0, 0.0};
    }
    const double inv = 1.0 / denom;
    const double u = (dot11 * dot02 - dot01 * dot12) * inv; // weight of C
    const double v = (dot00 * dot12 - dot01 * dot02) * inv; // weight of B
    // The small margin keeps points on an edge from falling between two triangles through
    // rounding. Such a point can be inside both, and a weight can be slightly negative.
    const bool inside = u >= -1e-10 && v >= -1e-10 && u + v <= 1.0000000001;
    return {inside, (1.0 - u) - v, v, u};
}

// The first triangle that contains the point decides, and its target values are mixed by the
// corner weights. A point outside them all takes the value at the nearest place on the hull, so it
// is held at the border and not extrapolated.
PanTilt apply_transform(const DelaunayTransform& tr, double x, double y) {
    const auto& src = tr.src;
    const auto& dst = tr.dst;
    for (const auto& t : tr.triangles) {
        const CalibPoint& a = point_at(src, t[0], "triangle");
        const CalibPoint& b = point_at(src, t[1], "triangle");
        const CalibPoint& c = point_at(src, t[2], "triangle");
        const TriangleHit hit = _point_in_triangle(x, y, a[0], a[1], b[0], b[1], c[0], c[1]);
        if (!hit.inside) {
            continue;
        }
        const CalibPoint& d0 = point_at(dst, t[0], "triangle target");
        const CalibPoint& d1 = point_at(dst, t[1], "triangle target");
        const CalibPoint& d2 = point_at(dst, t[2], "triangle target");
        const double pan = d0[0] * hit.wa + d1[0] * hit.wb + d2[0] * hit.wc;
        const double tilt = d0[1] * hit.wa + d1[1] * hit.wb + d2[1] * hit.wc;
        return {clamp_unit(pan), clamp_unit(tilt)};
    }

    // A missing hull matters only here: a transform without one still serves the points inside its
    // triangles.
    if (!tr.hull) {
        throw CalibrationError("transform has no 'hull' and no triangle contains the point");
    }
    if (dst.empty()) {
        throw CalibrationError("transform has no target points");
    }
    double best = std::numeric_limits<double>::infinity();
    // Stands when the hull has no edges, as when no triangles were formed.
    PanTilt result{dst[0][0], dst[0][1]};
    for (const auto& e : *tr.hull) {
        const CalibPoint& a = point_at(src, e[0], "hull edge");
        const CalibPoint& b = point_at(src, e[1], "hull edge");
        const double ax = a[0], ay = a[1];
        const double abx = b[0] - ax, aby = b[1] - ay;
        const double len = abx * abx + aby * aby;
        double t = 0.0;
        // An edge of almost no length keeps t = 0, its first end, and is not divided by.
        if (!(len < 1e-15)) {
            // Position of the nearest place along the edge, held between its ends. For the edge
            // (0,0) to (2,0) and the point (3,1) the quotient is 6 / 4 = 1.5, held to 1: the
            // nearest place is (2,0), at the squared distance 2.
            t = clamp_unit(((x - ax) * abx + (y - ay) * aby) / len);
        }
        const double qx = ax + t * abx;
        const double qy = ay + t * aby;
        const double d = sq(x - qx) + sq(y - qy);
        // Strictly less, so of equally near edges the first in hull order wins.
        if (d < best) {
            best = d;
            const CalibPoint& di = point_at(dst, e[0], "hull edge target");
            const CalibPoint& dj = point_at(dst, e[1], "hull edge target");
            const double pan = di[0] * (1.0 - t) + dj[0] * t;
            const double tilt = di[1] * (1.0 - t) + dj[1] * t;
            result = {clamp_unit(pan), clamp_unit(tilt)};
        }
    }
    return result;
}

// Reads the whole JSON form on every call. For many points, convert once with from_json and use
// the other overload.
PanTilt apply_transform(const JsonValue& tr, double x, double y) {
    return apply_transform(DelaunayTransform::from_json(tr), x, y);
}

PanTilt apply_homography(const DelaunayTransform& tr, double x, double y) {
    return apply_transform(tr, x, y);
}

PanTilt apply_homography(const JsonValue& tr, double x, double y) {
    return apply_transform(tr, x, y);
}

// Malformed data throws and gives no transforms at all, whereas a failure while fitting costs only
// the fixture concerned. A fixture gets an entry only if it is listed as completed, has data and
// has at least three usable points.
std::map<QString, DelaunayTransform>
compute_transforms_from_calib_data(const JsonValue& calib_data) {
    if (!calib_data.is_object()) {
        throw CalibrationError("calibration data is not an object");
    }
    std::map<QString, DelaunayTransform> result;
    // Returns a copy, null for a missing key, so an absent member is handled like an empty one by
    // the truth_value tests.
    const auto member = [&](const char* key) -> JsonValue {
        const auto it = calib_data.find(key);
        return it == calib_data.end() ? JsonValue() : *it;
    };

    const std::vector<CalibPoint> mesh = read_mesh(member("mesh_points"));
    // Returns before the fixtures are looked at: without a mesh, even malformed fixture entries
    // raise nothing.
    if (mesh.empty()) {
        return result;
    }

    // Every fixture's entry is converted before anything is decided.
    const JsonValue all = member("calib_data");
    std::map<QString, PointMap> fixtures;
    if (truth_value(all)) {
        if (!all.is_object()) {
            throw CalibrationError("calib_data is not an object");
        }
        // A malformed entry throws here even when its fixture is not listed as completed.
        for (auto it = all.begin(); it != all.end(); ++it) {
            fixtures[QString::fromStdString(it.key())] =
                convert_fixture_entry(it.key(), it.value());
        }
    }

    std::vector<QString> completed;
    const JsonValue listed = member("completed_fixtures");
    if (truth_value(listed)) {
        if (!listed.is_array()) {
            throw CalibrationError("completed_fixtures is not a list");
        }
        QSet<QString> seen;
        for (const auto& id : listed) {
            const QString text = text_form(id);
            if (!seen.contains(text)) {
                seen.insert(text);
                completed.push_back(text);
            }
        }
    }

    // Signed like the indices, so that the comparison with a negative index does not wrap.
    const auto mesh_size = static_cast<std::int64_t>(mesh.size());
    for (const QString& id : completed) {
        const auto it = fixtures.find(id);
        if (it == fixtures.end()) {
            continue;
        }
        // Inside the loop, so that one failing fixture is logged and the next ones are still
        // fitted.
        try {
            std::vector<CalibPoint> sources;
            std::vector<CalibPoint> targets;
            for (const auto& [index, values] : it->second) {
                if (index < 0 || index >= mesh_size) {
                    continue;
                }
                // Catches the infinity that integer_of gives for a number beyond the doubles'
                // range. Points skipped above do not come this far, so their values cannot fail
                // the fixture.
                if (!std::isfinite(values.first) || !std::isfinite(values.second)) {
                    throw CalibrationError("point " + std::to_string(index) +
                                           ": pan or tilt is too large to convert");
                }
                sources.push_back(mesh[static_cast<std::size_t>(index)]);
                // Scales the integers to fractions: 65535 becomes 1.0 and 13107 becomes 0.2.
                // Values outside 0 to 65535 are kept as they are; apply_transform limits the mixed
                // result.
                targets.push_back({values.first / 65535.0, values.second / 65535.0});
            }
            // Three points are the least that can form a triangle. A fixture with fewer gets no
            // entry and no log message.
            if (sources.size() < 3) {
                continue;
            }
            result.insert_or_assign(id, _delaunay_fit(sources, targets));
        } catch (const std::exception& e) {
            log().log_with_trace(logging::Level::Warning, e.what(),
                                 "Delaunay fit failed for fixture %r", id);
        }
    }
    return result;
}

} // namespace spotwarden::core
