/*
 * Checks the triangulation, point mapping and calibration reading of core/calibration_math against
 * small meshes whose answers can be worked by hand, and against random point sets judged by
 * geometry computed separately here. The cases follow the data's path: points become triangles,
 * triangles and targets become a transform with hull edges, the transform maps a point to pan and
 * tilt, and calibration records yield one transform per completed fixture. Helpers in the unnamed
 * namespace build records with chosen members absent and turn meshes into text. The tests share
 * only constants, so they may run alone or in any order. Order inside the data does matter: the
 * sequence of points, hull edges and triangles decides ties, and the expected values rely on it.
 */
#include "core/calibration_math.h"
#include "core/core.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <nlohmann/json.hpp>

#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace core = spotwarden::core;
using core::CalibPoint;
using core::CalibrationError;
using core::DelaunayTransform;
using core::JsonValue;
using core::MeshEdge;
using core::MeshTriangle;
using core::PanTilt;
using spotwarden::testing::LogCapture;

using Points = std::vector<CalibPoint>;
using Triangles = std::vector<MeshTriangle>;
using Edges = std::vector<MeshEdge>;

// Lets QTest's addColumn() and QFETCH carry these types between a data function and its test. A
// new column type needs its own line here, outside any namespace; Edges has none because no column
// uses it.
Q_DECLARE_METATYPE(Points)
Q_DECLARE_METATYPE(Triangles)
Q_DECLARE_METATYPE(JsonValue)

namespace {

// JSON has no spelling for these two, so they serve the calls that take typed points, while the
// JSON rows write them as texts such as "nan".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Its corners make weights easy to read: for a point (x, y) the three weights are 1 - x - y, x and
// y. The circumcentre is (0.5, 0.5).
const Points kUnitTriangle{{0, 0}, {1, 0}, {0, 1}};
// The four corners lie on one circle, so either diagonal would be a valid Delaunay mesh and the
// order of the points has to settle it.
const Points kUnitSquare{{0, 0}, {1, 0}, {1, 1}, {0, 1}};

// Comparing meshes as text makes a failed QCOMPARE print both of them. The order of the triangles
// and of the indices within each one counts, and an empty mesh gives an empty text.
QString show(const Triangles& ts) {
    QStringList parts;
    for (const auto& t : ts) {
        parts << QStringLiteral("(%1, %2, %3)").arg(t[0]).arg(t[1]).arg(t[2]);
    }
    return parts.join(QStringLiteral(" "));
}

// The tolerance is absolute, which suits values around 0 to 1. A NaN on either side makes the
// comparison false, so it can never pass as near.
bool near(double a, double b, double tol = 1e-12) {
    return std::fabs(a - b) <= tol;
}

/// A record built by hand, as a host might hold it.
JsonValue record(JsonValue triangles, JsonValue src, JsonValue dst, JsonValue hull) {
    // A discarded value means "leave this member out", which differs from null: a null would be
    // stored as a member. The error rows need both a present and an absent member to be
    // expressible.
    JsonValue r = JsonValue::object();
    if (!triangles.is_discarded()) {
        r["triangles"] = std::move(triangles);
    }
    if (!src.is_discarded()) {
        r["src"] = std::move(src);
    }
    if (!dst.is_discarded()) {
        r["dst"] = std::move(dst);
    }
    if (!hull.is_discarded()) {
        r["hull"] = std::move(hull);
    }
    return r;
}

// Passed to record() for each member that the record should lack.
const JsonValue kMissing = JsonValue(JsonValue::value_t::discarded);

/// Calibration data of one zone with the unit square as mesh.
long double cross(const CalibPoint& o, const CalibPoint& a, const CalibPoint& b) {
    // Positive when o, a, b turn left, negative when they turn right and zero when they lie on a
    // line: (0,0), (1,0), (0,1) gives 1 * 1 - 0 * 0 = 1. The casts come before the subtractions so
    // that these are done in long double too.
    return (static_cast<long double>(a[0]) - o[0]) * (static_cast<long double>(b[1]) - o[1]) -
           (static_cast<long double>(a[1]) - o[1]) * (static_cast<long double>(b[0]) - o[0]);
}

// The absolute value drops the turning direction, so the corners may come in any order.
long double triangle_area(const CalibPoint& a, const CalibPoint& b, const CalibPoint& c) {
    return std::fabs(cross(a, b, c)) / 2;
}

/// The area of the points' convex hull (monotone chain), computed apart
/// from the triangulation.
long double hull_area(Points pts) {
    // The chain walks the points from one side to the other and needs them sorted. Equal points
    // end up adjacent, as std::unique requires.
    std::sort(pts.begin(), pts.end());
    pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
    // Fewer than three distinct points enclose nothing. Leaving here also keeps pts.size() - 1
    // below from wrapping round on an empty set.
    if (pts.size() < 3) {
        return 0;
    }
    // Each of the two passes appends a point at most once, so twice the number of points is always
    // room enough.
    Points hull(2 * pts.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        // Drops the last hull point while it makes no strict left turn towards the new one. The <=
        // also drops points in the middle of a straight side.
        while (k >= 2 && cross(hull[k - 2], hull[k - 1], pts[i]) <= 0) {
            --k;
        }
        hull[k++] = pts[i];
    }
    // The way back along the upper side starts at the second-to-last point, since the last is
    // already on the hull. The bound lower = k + 1 keeps this pass from popping points of the
    // finished lower side.
    for (std::size_t i = pts.size() - 1, lower = k + 1; i > 0; --i) {
        while (k >= lower && cross(hull[k - 2], hull[k - 1], pts[i - 1]) <= 0) {
            --k;
        }
        hull[k++] = pts[i - 1];
    }
    long double area = 0;
    // The way back ends on the first point again, so k - 1 points are distinct. They are cut into
    // a fan from hull[0]: the unit square has k = 5 and gives the triangles (0,1,2) and (0,2,3),
    // area 1. Points on one line leave two hull points and no triangle.
    for (std::size_t i = 1; i + 1 < k - 1; ++i) {
        area += triangle_area(hull[0], hull[i], hull[i + 1]);
    }
    return area;
}

// Builds the record that compute_transforms_from_calib_data() reads. A null argument stays in it
// as a null member, so a test for an absent member has to build its record itself.
JsonValue calib(JsonValue calib_data, JsonValue completed,
                JsonValue mesh = JsonValue::parse("[[0,0],[1,0],[1,1],[0,1]]")) {
    return JsonValue{{"mesh_points", std::move(mesh)},
                     {"calib_data", std::move(calib_data)},
                     {"completed_fixtures", std::move(completed)}};
}

} // namespace

// QTest runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the slot named before the suffix. There is no init() or cleanup(): every test builds its own
// input.
class TestCalibrationMath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // --- triangulation ------------------------------------------------------

    void bowyerWatson_data() {
        // The expected triangles have ascending indices and stand in ascending order, because the
        // comparison is by text. Indices are positions in the list of points given.
        QTest::addColumn<Points>("points");
        QTest::addColumn<Triangles>("expected");
        QTest::newRow("one triangle") << kUnitTriangle << Triangles{{0, 1, 2}};
        // The fourth corner lies on the circumcircle of the first three and
        // counts as inside: the diagonal ends at the later point.
        QTest::newRow("square in order") << kUnitSquare << Triangles{{0, 1, 3}, {1, 2, 3}};
        // The last point is again (0,1), so the diagonal still joins it to (1,0). Only the
        // numbering changes: those corners are now 3 and 2 instead of 3 and 1.
        QTest::newRow("square diagonal first")
            << Points{{0, 0}, {1, 1}, {1, 0}, {0, 1}} << Triangles{{0, 2, 3}, {1, 2, 3}};
        // Point (row, column) gets index 3 * row + column, so 4 is the middle. All four cells are
        // cocircular, and each is cut from its lowest index to its highest, as 0-4 in the first
        // and 4-8 in the last.
        Points grid;
        for (double y : {0.0, 0.5, 1.0}) {
            for (double x : {0.0, 0.5, 1.0}) {
                grid.push_back({x, y});
            }
        }
        QTest::newRow("3x3 grid") << grid << Triangles{{0, 1, 4}, {0, 3, 4}, {1, 2, 5}, {1, 4, 5},
                                                       {3, 4, 7}, {3, 6, 7}, {4, 5, 8}, {4, 7, 8}};
        // Points that span no area are valid input: this row and the next two expect an empty
        // mesh, not an error.
        QTest::newRow("line") << Points{{0, 0}, {1, 0}, {2, 0}} << Triangles{};
        QTest::newRow("one point") << Points{{0.3, 0.3}} << Triangles{};
        QTest::newRow("two points") << Points{{0, 0}, {1, 1}} << Triangles{};
        // The later copy takes over the corner: the triangle names point 3, and point 0 appears in
        // none.
        QTest::newRow("repeated point")
            << Points{{0, 0}, {1, 0}, {0, 1}, {0, 0}} << Triangles{{1, 2, 3}};
    }
    void bowyerWatson() {
        QFETCH(Points, points);
        QFETCH(Triangles, expected);
        const Triangles got = core::_bowyer_watson(points);
        QCOMPARE(show(got), show(expected));
    }

    void bowyerWatsonJsonPoints() {
        // Extra values are ignored; texts holding numbers convert.
        const auto got = core::_bowyer_watson(JsonValue::parse(R"([[0,0,9],["1",0],[0,1.0]])"));
        // The 9 is dropped and "1" is read as 1, which leaves the unit triangle.
        QCOMPARE(show(got), show(Triangles{{0, 1, 2}}));
    }

    void bowyerWatsonErrors_data() {
        // Each row carries one fault. An empty list is an error although a single point is not,
        // and the texts "nan" and "-inf" must be refused even though they can be read as numbers.
        QTest::addColumn<JsonValue>("points");
        QTest::newRow("empty") << JsonValue::array();
        QTest::newRow("one value") << JsonValue::parse("[[0,0],[1],[0,1]]");
        QTest::newRow("no list") << JsonValue::parse("[[0,0],5,[0,1]]");
        QTest::newRow("not a number") << JsonValue::parse(R"([[0,0],["a",0],[0,1]])");
        QTest::newRow("null value") << JsonValue::parse("[[0,0],[null,0],[0,1]]");
        QTest::newRow("NaN") << JsonValue::parse(R"([[0,0],["nan",0],[0,1]])");
        QTest::newRow("infinite") << JsonValue::parse(R"([[0,0],[1,"-inf"],[0,1]])");
        QTest::newRow("not a list") << JsonValue::object();
    }
    void bowyerWatsonErrors() {
        QFETCH(JsonValue, points);
        // Passes only when a CalibrationError is thrown; another exception type, or none, fails
        // the row.
        QVERIFY_THROWS_EXCEPTION(CalibrationError, core::_bowyer_watson(points));
    }

    void bowyerWatsonNonFinitePoints() {
        // The overload for typed points has no JSON reading in front of it, so it must refuse
        // non-finite and empty input by itself.
        QVERIFY_THROWS_EXCEPTION(CalibrationError,
                                 core::_bowyer_watson(Points{{0, 0}, {kNaN, 0}, {0, 1}}));
        QVERIFY_THROWS_EXCEPTION(CalibrationError,
                                 core::_bowyer_watson(Points{{0, 0}, {1, kInf}, {0, 1}}));
        QVERIFY_THROWS_EXCEPTION(CalibrationError, core::_bowyer_watson(Points{}));
    }

    void circumcircleContains_data() {
        QTest::addColumn<double>("px");
        QTest::addColumn<double>("py");
        QTest::addColumn<bool>("expected");
        // The circumcircle of (0,0), (1,0), (0,1): centre (0.5, 0.5), r² 0.5.
        QTest::newRow("centre") << 0.5 << 0.5 << true;
        // The squared distance from the centre is 0.25 + 0.25 = 0.5, equal to r², and the boundary
        // counts as inside.
        QTest::newRow("on the circle") << 1.0 << 1.0 << true;
        // Squared, this point lies about 4e-11 beyond r² and still counts as inside; the next row
        // lies about 1e-9 beyond and does not. The pair brackets the tolerance, so changing it
        // past either value fails here.
        QTest::newRow("outside within the tolerance") << 1.0 + 4e-11 << 1.0 << true;
        QTest::newRow("outside beyond the tolerance") << 1.0 + 1e-9 << 1.0 << false;
        QTest::newRow("far") << 3.0 << 3.0 << false;
    }
    void circumcircleContains() {
        QFETCH(double, px);
        QFETCH(double, py);
        QFETCH(bool, expected);
        // The circle is that of a triangle whose vertices are given by index into the points, not
        // as coordinates.
        QCOMPARE(core::_circumcircle_contains(kUnitTriangle, {0, 1, 2}, px, py), expected);
        // Any order of the vertices gives the same answer here.
        QCOMPARE(core::_circumcircle_contains(kUnitTriangle, {2, 0, 1}, px, py), expected);
    }
    void circumcircleOfDegenerateTriangle() {
        // Three points on a line, or two equal ones, have no circumcircle. The answer is then
        // false even for a point that is itself a vertex, as both calls ask.
        const Points line{{0, 0}, {1, 0}, {2, 0}};
        QVERIFY(!core::_circumcircle_contains(line, {0, 1, 2}, 1.0, 0.0));
        const Points repeated{{0, 0}, {0, 0}, {1, 1}};
        QVERIFY(!core::_circumcircle_contains(repeated, {0, 1, 2}, 0.0, 0.0));
    }

    /// Random point sets (fixed seed): every result triangle is strictly
    /// ascending, uses no super-triangle index, and no input point lies
    /// strictly inside its circumcircle beyond the tolerance.
    void delaunayProperty() {
        // The fixed seed makes every run use the same sets, so the round number in a failure
        // message is enough to find the set again.
        std::mt19937_64 rng(20261217);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> count(3, 80);
        std::uniform_int_distribution<int> grid_step(0, 8);
        for (int round = 0; round < 150; ++round) {
            Points pts;
            const int n = count(rng);
            for (int i = 0; i < n; ++i) {
                // Every third round draws from a 9 by 9 grid with steps of 1/8, 50 rounds of the
                // 150. The others draw freely from the unit square.
                if (round % 3 == 2) {
                    // Grid points: cocircular quadruples and repeats.
                    pts.push_back({grid_step(rng) / 8.0, grid_step(rng) / 8.0});
                } else {
                    pts.push_back({unit(rng), unit(rng)});
                }
            }
            const Triangles tris = core::_bowyer_watson(pts);
            // A small grid set can lie on one line or repeat a single point and then rightly has
            // no triangles, so only the free rounds must yield some.
            if (round % 3 != 2) {
                QVERIFY2(!tris.empty(), qPrintable(QStringLiteral("round %1").arg(round)));
            }
            // The triangles tile the convex hull: they never overlap, and
            // only thin slivers along the hull may be missing (the finite
            // super triangle cuts off a few nearly flat hull triangles; a
            // too small one loses whole triangles).
            long double area = 0;
            // The plain sum counts an overlap twice, which is what lets the upper bound below
            // detect it.
            for (const auto& t : tris) {
                area += triangle_area(pts[static_cast<std::size_t>(t[0])],
                                      pts[static_cast<std::size_t>(t[1])],
                                      pts[static_cast<std::size_t>(t[2])]);
            }
            const long double hull = hull_area(pts);
            // The upper bound leaves 1e-9 for rounding; the lower one lets at most 1 % of the hull
            // be missing. A flat set passes with both areas 0.
            QVERIFY2(area <= hull + 1e-9L && area >= hull * 0.99L,
                     qPrintable(QStringLiteral("round %1: triangles %2, hull %3")
                                    .arg(round)
                                    .arg(static_cast<double>(area), 0, 'g', 17)
                                    .arg(static_cast<double>(hull), 0, 'g', 17)));
            for (const auto& t : tris) {
                // Strict order also rules out a triangle that names one point twice.
                QVERIFY(t[0] < t[1] && t[1] < t[2]);
                // An index of n or more would name no input point, and the lookups that follow
                // would read past the end of pts.
                QVERIFY(t[0] >= 0 && t[2] < n);
                const auto [ax, ay] = pts[static_cast<std::size_t>(t[0])];
                const auto [bx, by] = pts[static_cast<std::size_t>(t[1])];
                const auto [cx, cy] = pts[static_cast<std::size_t>(t[2])];
                // Circumcentre computed independently, in long double.
                const long double d =
                    2.0L * ((long double)ax * (by - cy) + (long double)bx * (cy - ay) +
                            (long double)cx * (ay - by));
                // d is four times the signed area of the triangle and the divisor of the centre's
                // coordinates, so a flat triangle has to fail here before the division.
                QVERIFY(std::fabs((double)d) > 1e-15);
                const long double a2 = (long double)ax * ax + (long double)ay * ay;
                const long double b2 = (long double)bx * bx + (long double)by * by;
                const long double c2 = (long double)cx * cx + (long double)cy * cy;
                const long double ux = (a2 * (by - cy) + b2 * (cy - ay) + c2 * (ay - by)) / d;
                const long double uy = (a2 * (cx - bx) + b2 * (ax - cx) + c2 * (bx - ax)) / d;
                // The squared radius is measured at the first corner; by construction the other
                // two are equally far from the centre, apart from rounding.
                const long double r2 = (ax - ux) * (ax - ux) + (ay - uy) * (ay - uy);
                // The triangle's own corners are tested too. Their distance equals the radius up
                // to rounding, which the 1e-9 margin absorbs, as it does for further points on the
                // same circle.
                for (int i = 0; i < n; ++i) {
                    const auto [px, py] = pts[static_cast<std::size_t>(i)];
                    const long double dist2 = (px - ux) * (px - ux) + (py - uy) * (py - uy);
                    QVERIFY2(dist2 >= r2 - 1e-9L,
                             qPrintable(QStringLiteral("round %1: point %2 inside (%3, %4, %5)")
                                            .arg(round)
                                            .arg(i)
                                            .arg(t[0])
                                            .arg(t[1])
                                            .arg(t[2])));
                }
            }
        }
    }

    // --- fit and mapping ----------------------------------------------------

    void pointInTriangle_data() {
        // The weights belong to the corners A, B and C in that order and add up to 1 in every row.
        QTest::addColumn<double>("px");
        QTest::addColumn<double>("py");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<double>("wa");
        QTest::addColumn<double>("wb");
        QTest::addColumn<double>("wc");
        QTest::newRow("interior") << 0.25 << 0.25 << true << 0.5 << 0.25 << 0.25;
        QTest::newRow("corner A") << 0.0 << 0.0 << true << 1.0 << 0.0 << 0.0;
        QTest::newRow("corner C") << 0.0 << 1.0 << true << 0.0 << 0.0 << 1.0;
        QTest::newRow("edge BC") << 0.5 << 0.5 << true << 0.0 << 0.5 << 0.5;
        // Here wb equals px, -5e-11. A weight this little below zero still counts as inside, so a
        // point on an edge is not lost to rounding.
        QTest::newRow("outside within the margin")
            << -5e-11 << 0.5 << true << 0.5 + 5e-11 << -5e-11 << 0.5;
        // The weights are 1 - 1 - 1 = -1, 1 and 1: the negative one puts the point outside, yet
        // all three are returned as computed.
        QTest::newRow("outside, weights still given") << 1.0 << 1.0 << false << -1.0 << 1.0 << 1.0;
    }
    void pointInTriangle() {
        QFETCH(double, px);
        QFETCH(double, py);
        QFETCH(bool, inside);
        QFETCH(double, wa);
        QFETCH(double, wb);
        QFETCH(double, wc);
        const auto hit = core::_point_in_triangle(px, py, 0, 0, 1, 0, 0, 1);
        QCOMPARE(hit.inside, inside);
        // The tolerance of 1e-12 is finer than the 5e-11 of the margin row, so a weight rounded up
        // to zero would be noticed.
        QVERIFY(near(hit.wa, wa));
        QVERIFY(near(hit.wb, wb));
        QVERIFY(near(hit.wc, wc));
    }
    void pointInDegenerateTriangle() {
        // The point is one of the given corners, but a triangle without area has no weights: the
        // result is outside with three zeros.
        const auto hit = core::_point_in_triangle(1, 0, 0, 0, 1, 0, 2, 0);
        QVERIFY(!hit.inside);
        QCOMPARE(hit.wa, 0.0);
        QCOMPARE(hit.wb, 0.0);
        QCOMPARE(hit.wc, 0.0);
    }

    void delaunayFit() {
        // Only the source points are triangulated; the targets are carried along by index.
        const auto tri = core::_delaunay_fit(kUnitTriangle, {{0.1, 0.2}, {0.9, 0.2}, {0.1, 0.8}});
        QCOMPARE(show(tri.triangles), show(Triangles{{0, 1, 2}}));
        QVERIFY(tri.hull);
        // Hull edges are those that belong to a single triangle, listed as each triangle gives
        // them: first to second corner, second to third, first to third.
        QCOMPARE(*tri.hull, (Edges{{0, 1}, {1, 2}, {0, 2}}));
        QCOMPARE(tri.src, kUnitTriangle);

        const auto square = core::_delaunay_fit(kUnitSquare, kUnitSquare);
        QCOMPARE(show(square.triangles), show(Triangles{{0, 1, 3}, {1, 2, 3}}));
        // The diagonal 1-3 belongs to both triangles and drops out. The first triangle leaves 0-1
        // and 0-3, the second 1-2 and 2-3.
        QCOMPARE(*square.hull, (Edges{{0, 1}, {0, 3}, {1, 2}, {2, 3}}));

        // Three sources with four targets pass: the fit does not insist on equal counts. Without
        // triangles the hull is present but empty, which is not the same as a missing one.
        const auto line = core::_delaunay_fit({{0, 0}, {1, 0}, {2, 0}}, kUnitSquare);
        QVERIFY(line.triangles.empty());
        QVERIFY(line.hull->empty());
    }

    void applyTransform_data() {
        QTest::addColumn<Points>("src");
        QTest::addColumn<Points>("dst");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        QTest::addColumn<double>("pan");
        QTest::addColumn<double>("tilt");
        const Points targets{{0.1, 0.2}, {0.9, 0.2}, {0.1, 0.8}};
        // The weights 0.5, 0.25 and 0.25 give pan 0.05 + 0.225 + 0.025 = 0.3 and tilt 0.1 + 0.05 +
        // 0.2 = 0.35.
        QTest::newRow("inside") << kUnitTriangle << targets << 0.25 << 0.25 << 0.3 << 0.35;
        QTest::newRow("on the edge 1-2") << kUnitTriangle << targets << 0.5 << 0.5 << 0.5 << 0.5;
        // An outside point is moved to the nearest point of the hull. Here that is (0.5, 0.5),
        // halfway along the edge, so the result is halfway between its two targets.
        QTest::newRow("outside along 1-2") << kUnitTriangle << targets << 1.0 << 1.0 << 0.5 << 0.5;
        QTest::newRow("outside along 0-2") << kUnitTriangle << targets << -1.0 << 0.5 << 0.1 << 0.5;
        // The nearest point of both edges is their common corner (1, 0), so either choice yields
        // the target of point 1.
        QTest::newRow("equal distance to 0-1 and 1-2")
            << kUnitTriangle << targets << 2.0 << -1.0 << 0.9 << 0.2;
        QTest::newRow("square, right") << kUnitSquare << kUnitSquare << 2.0 << 0.5 << 1.0 << 0.5;
        QTest::newRow("square, far below")
            << kUnitSquare << kUnitSquare << 0.5 << 5.0 << 0.5 << 1.0;
        QTest::newRow("square, corner") << kUnitSquare << kUnitSquare << -1.0 << -1.0 << 0.0 << 0.0;
        // The weights are 0.05, 0.9 and 0.05: pan 1.8 is cut to 1 and tilt -0.05 is raised to 0.
        QTest::newRow("clamped inside")
            << kUnitTriangle << Points{{0, 0}, {2, 0}, {0, -1}} << 0.9 << 0.05 << 1.0 << 0.0;
        QTest::newRow("clamped along the hull")
            << kUnitTriangle << Points{{0, 0}, {2, 0}, {0, -1}} << 3.0 << -0.5 << 1.0 << 0.0;
        // With neither triangles nor hull edges the first target is returned as it stands, without
        // the clamping of the rows above.
        QTest::newRow("no triangles: first target unchanged")
            << Points{{0, 0}, {1, 0}, {2, 0}} << Points{{1.5, -0.5}, {0, 0}, {1, 1}} << 0.5 << 0.5
            << 1.5 << -0.5;
    }
    void applyTransform() {
        QFETCH(Points, src);
        QFETCH(Points, dst);
        QFETCH(double, x);
        QFETCH(double, y);
        QFETCH(double, pan);
        QFETCH(double, tilt);
        const auto tr = core::_delaunay_fit(src, dst);
        const auto got = core::apply_transform(tr, x, y);
        QVERIFY2(near(got.pan_norm, pan) && near(got.tilt_norm, tilt),
                 qPrintable(QStringLiteral("(%1, %2)").arg(got.pan_norm).arg(got.tilt_norm)));
        // The second name and the JSON form of the record behave alike.
        QCOMPARE(core::apply_homography(tr, x, y), got);
        // Running each row through to_json() as well keeps the typed and the JSON path from
        // drifting apart.
        QCOMPARE(core::apply_transform(tr.to_json(), x, y), got);
    }

    /// On equal distances the earlier hull edge wins (two parallel edges, the
    /// point midway).
    void equalDistanceEarlierEdgeWins() {
        // (0.5, 1) is at distance 1 from both edges. Both ends of an edge share one target, so the
        // result tells which edge was taken; the empty triangle list sends the point straight to
        // the hull.
        const JsonValue src = JsonValue::parse("[[0,0],[1,0],[0,2],[1,2]]");
        const JsonValue dst = JsonValue::parse("[[0.1,0.1],[0.1,0.1],[0.9,0.9],[0.9,0.9]]");
        const auto low_first =
            record(JsonValue::array(), src, dst, JsonValue::parse("[[0,1],[2,3]]"));
        const auto high_first =
            record(JsonValue::array(), src, dst, JsonValue::parse("[[2,3],[0,1]]"));
        QCOMPARE(core::apply_transform(low_first, 0.5, 1.0), (PanTilt{0.1, 0.1}));
        QCOMPARE(core::apply_transform(high_first, 0.5, 1.0), (PanTilt{0.9, 0.9}));
    }

    /// A point on the edge shared by two triangles takes the first of them.
    void sharedEdgeFirstTriangleWins() {
        // Two overlapping triangles, (0,1,2) and (0,1,3), both contain
        // (0.5, 0.25) and blend it differently: the first in list order
        // decides, later ones are not looked at.
        const JsonValue src = JsonValue::parse("[[0,0],[1,0],[0,1],[1,1]]");
        const JsonValue dst = JsonValue::parse("[[0.2,0.2],[0.4,0.4],[0.6,0.6],[1.0,1.0]]");
        const auto a = record(JsonValue::parse("[[0,1,2],[0,1,3]]"), src, dst, JsonValue::array());
        const auto b = record(JsonValue::parse("[[0,1,3],[0,1,2]]"), src, dst, JsonValue::array());
        const auto via_a = core::apply_transform(a, 0.5, 0.25);
        const auto via_b = core::apply_transform(b, 0.5, 0.25);
        // In (0,1,2) the weights are 0.25, 0.5 and 0.25, which makes pan 0.4. In (0,1,3) they are
        // 0.5, 0.25 and 0.25, which makes 0.45.
        QVERIFY(near(via_a.pan_norm, 0.2 * 0.25 + 0.4 * 0.5 + 0.6 * 0.25));
        QVERIFY(near(via_b.pan_norm, 0.2 * 0.5 + 0.4 * 0.25 + 1.0 * 0.25));
    }

    void transformJsonForm() {
        const auto tr = core::_delaunay_fit(kUnitSquare, {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}});
        const JsonValue j = tr.to_json();
        QStringList keys;
        for (auto it = j.begin(); it != j.end(); ++it) {
            keys << QString::fromStdString(it.key());
        }
        // The members come out in the order they were inserted, not sorted by name, and this order
        // is part of what is tested.
        QCOMPARE(keys, (QStringList{"triangles", "src", "dst", "hull"}));
        QVERIFY(j["triangles"] == JsonValue::parse("[[0,1,3],[1,2,3]]"));
        QCOMPARE(DelaunayTransform::from_json(j), tr);
    }

    void transformRecordErrors_data() {
        QTest::addColumn<JsonValue>("tr");
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("y");
        // Faults are noticed when the mapping needs the member, so each row's point is chosen to
        // reach its fault: (0.2, 0.2) lies inside the triangle, (2, 2) needs the hull.
        const JsonValue tris = JsonValue::parse("[[0,1,2]]");
        const JsonValue src = JsonValue::parse("[[0,0],[1,0],[0,1]]");
        const JsonValue hull = JsonValue::parse("[[0,1],[1,2],[0,2]]");
        QTest::newRow("no triangles member") << record(kMissing, src, src, hull) << 0.2 << 0.2;
        QTest::newRow("no src") << record(tris, kMissing, src, hull) << 0.2 << 0.2;
        QTest::newRow("no dst") << record(tris, src, kMissing, hull) << 0.2 << 0.2;
        QTest::newRow("no hull, point outside") << record(tris, src, src, kMissing) << 2.0 << 2.0;
        QTest::newRow("triangle names no point")
            << record(JsonValue::parse("[[0,1,3]]"), src, src, hull) << 0.2 << 0.2;
        QTest::newRow("negative index")
            << record(JsonValue::parse("[[-1,0,1]]"), src, src, hull) << 0.2 << 0.2;
        QTest::newRow("hull edge names no point")
            << record(JsonValue::array(), src, src, JsonValue::parse("[[0,7]]")) << 2.0 << 2.0;
        QTest::newRow("no targets, point outside")
            << record(JsonValue::array(), src, JsonValue::array(), hull) << 2.0 << 2.0;
        QTest::newRow("targets too short, point inside")
            << record(tris, src, JsonValue::parse("[[0,0]]"), hull) << 0.2 << 0.2;
        QTest::newRow("not a record") << JsonValue::array() << 0.2 << 0.2;
        QTest::newRow("index not an integer")
            << record(JsonValue::parse("[[0,1,2.5]]"), src, src, hull) << 0.2 << 0.2;
        // A record's coordinates must be real numbers. The text "0" is refused here although
        // _bowyer_watson() accepts texts that hold numbers.
        QTest::newRow("coordinate not a number")
            << record(tris, JsonValue::parse(R"([[0,0],[1,"0"],[0,1]])"), src, hull) << 0.2 << 0.2;
    }
    void transformRecordErrors() {
        QFETCH(JsonValue, tr);
        QFETCH(double, x);
        QFETCH(double, y);
        QVERIFY_THROWS_EXCEPTION(CalibrationError, core::apply_transform(tr, x, y));
    }

    void recordWithoutHullMapsInside() {
        const auto tr =
            record(JsonValue::parse("[[0,1,2]]"), JsonValue::parse("[[0,0],[1,0],[0,1]]"),
                   JsonValue::parse("[[0,0],[1,0],[0,1]]"), kMissing);
        // The point lies inside, so the missing hull is never asked for. Sources and targets are
        // equal, hence the point maps to itself.
        QCOMPARE(core::apply_transform(tr, 0.25, 0.5), (PanTilt{0.25, 0.5}));
        // Targets too short fail only when they are needed.
        const auto short_dst = record(JsonValue::array(), JsonValue::parse("[[0,0],[1,0]]"),
                                      JsonValue::parse("[[0.3,0.4]]"), JsonValue::array());
        // No triangles and no hull edges leave the first target, the only one this record has.
        QCOMPARE(core::apply_transform(short_dst, 5, 5), (PanTilt{0.3, 0.4}));
    }

    // --- calibration data ---------------------------------------------------

    void computeTransforms() {
        const JsonValue data = calib(JsonValue::parse(R"({
            "F1": {"0": [0, 0], "1": [65535, 0], "3": [0, 65535], "2": [32767, 65535.9]},
            "F2": {"0": [1, 1], "1": [2, 2]},
            "F3": {"0": [1, 1], "1": [2, 2], "2": [3, 3]}
        })"),
                                     JsonValue::parse(R"(["F1", "F2", "F1", "F9"])"));
        LogCapture logs;
        const auto out = core::compute_transforms_from_calib_data(data);
        QCOMPARE(out.size(), std::size_t(1)); // F2 too few, F3 not complete, F9 no entry
        QVERIFY(logs.lines().isEmpty());
        const auto& f1 = out.at(QStringLiteral("F1"));
        // The sources are the mesh points named by the keys, in the order of the entries: 0, 1, 3,
        // 2. Everything after this addresses them by that position, not by mesh index.
        QCOMPARE(f1.src, (Points{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
        QCOMPARE(f1.dst[0], (CalibPoint{0.0, 0.0}));
        QCOMPARE(f1.dst[1], (CalibPoint{1.0, 0.0}));
        QCOMPARE(f1.dst[2], (CalibPoint{0.0, 1.0}));
        // 65535.9 truncates to 65535; 32767 is not one half.
        QVERIFY(f1.dst[3][0] == 0.49999237048905165);
        QVERIFY(f1.dst[3][1] == 1.0);
        // The entries' order is the insertion order: (1, 1) comes last and lies
        // on the circumcircle of the first three, so the diagonal ends at it.
        QCOMPARE(show(f1.triangles), show(Triangles{{0, 1, 3}, {0, 2, 3}}));
    }

    void entryOrderDecidesTheDiagonal() {
        const JsonValue in_order =
            calib(JsonValue::parse(R"({"F": {"0": [0,0], "1": [1,0], "2": [1,1], "3": [0,1]}})"),
                  JsonValue::parse(R"(["F"])"));
        const JsonValue diagonal_first =
            calib(JsonValue::parse(R"({"F": {"0": [0,0], "2": [1,1], "1": [1,0], "3": [0,1]}})"),
                  JsonValue::parse(R"(["F"])"));
        // The two orders repeat the square rows of bowyerWatson_data(). The indices are positions
        // among the fixture's entries: in the second case 1 is the mesh point (1, 1) and 2 is (1,
        // 0).
        QCOMPARE(show(core::compute_transforms_from_calib_data(in_order).at("F").triangles),
                 show(Triangles{{0, 1, 3}, {1, 2, 3}}));
        QCOMPARE(show(core::compute_transforms_from_calib_data(diagonal_first).at("F").triangles),
                 show(Triangles{{0, 2, 3}, {1, 2, 3}}));
    }

    void meshAndIndexRules() {
        // [5] is dropped: index 1 names [1, 0]. Indices equal to the number of
        // mesh points or below 0 are skipped. "1" and "01" are one index, the
        // later values in the earlier place. The number 3 names fixture "3".
        const JsonValue data =
            calib(JsonValue::parse(R"({"3": {"0": [0, 0], "1": [1, 1], "3": [9, 9], "-1": [9, 9],
                                       "01": [65535, 0], "2": ["0", " 65535 "]}})"),
                  JsonValue::parse("[3]"), JsonValue::parse("[[0, 0], [5], [1, 0], [0, 1]]"));
        const auto out = core::compute_transforms_from_calib_data(data);
        QCOMPARE(out.size(), std::size_t(1));
        const auto& tr = out.at(QStringLiteral("3"));
        QCOMPARE(tr.src, kUnitTriangle);
        // The target (1, 0) is [65535, 0] from "01" divided by 65535, so the later entry won over
        // [1, 1]. The last one shows that texts with spaces around the number convert.
        QCOMPARE(tr.dst, (Points{{0, 0}, {1, 0}, {0, 1}}));
    }

    void integersBeyondSixtyFourBits() {
        // Pan 1e19 and a tilt of 21 digits convert (the targets are clamped
        // only when a point is mapped); an index beyond any mesh point, of
        // either sign, is skipped like any other index out of range.
        const JsonValue data =
            calib(JsonValue::parse(R"({"F": {
            "0": [0, 0], "1": [1e19, 0], "99999999999999999999": [5, 5],
            "2": [0, "123456789012345678901"], "-99999999999999999999": [5, 5]}})"),
                  JsonValue::parse(R"(["F"])"), JsonValue::parse("[[0,0],[1,0],[0,1]]"));
        LogCapture logs;
        const auto out = core::compute_transforms_from_calib_data(data);
        QVERIFY(logs.lines().isEmpty());
        const auto& tr = out.at(QStringLiteral("F"));
        QCOMPARE(tr.src, kUnitTriangle);
        // QVERIFY with == demands the exact double, where QCOMPARE would let a small relative
        // difference pass.
        QVERIFY(tr.dst[1][0] == 1e19 / 65535.0);
        QVERIFY(tr.dst[2][1] == 123456789012345678901.0 / 65535.0);
        // The point is mesh point 1, so its target has weight 1 and the others 0: a pan of about
        // 1.5e14 is cut to 1, and the huge tilt of point 2 adds nothing.
        QCOMPARE(core::apply_transform(tr, 1, 0), (PanTilt{1.0, 0.0}));

        // A value beyond every float costs only its own fixture, when used.
        const JsonValue huge = calib(
            JsonValue{
                {"F", {{"0", {0, 0}}, {"1", {0, 0}}, {"2", {"1" + std::string(400, '0'), 0}}}},
                {"G", {{"0", {0, 0}}, {"1", {0, 0}}, {"2", {0, 0}}}}},
            JsonValue::parse(R"(["F", "G"])"));
        const auto some = core::compute_transforms_from_calib_data(huge);
        // F's pan has 401 digits, more than a double can hold, so F is left out. G has all its
        // targets at (0, 0) and still fits, since only the mesh points must span an area.
        QCOMPARE(some.size(), std::size_t(1));
        QVERIFY(some.count(QStringLiteral("G")));
        QCOMPARE(logs.matching(QStringLiteral("Delaunay fit failed for fixture 'F'")).size(), 1);
    }

    void emptyResults_data() {
        QTest::addColumn<JsonValue>("data");
        // Without usable mesh points the result is empty before calib_data is looked at, so its
        // malformed entries raise no error here or in the next row.
        QTest::newRow("no mesh, malformed calib_data")
            << JsonValue{{"calib_data", {{"F", {{"x", 1}}}}}, {"completed_fixtures", {"F"}}};
        QTest::newRow("empty mesh, malformed calib_data") << calib(
            JsonValue::parse(R"({"F": 5})"), JsonValue::parse(R"(["F"])"), JsonValue::array());
        // Lists with fewer than two values are dropped from the mesh, and nothing remains.
        QTest::newRow("only dropped points")
            << calib(JsonValue::object(), JsonValue::array(), JsonValue::parse("[[1], []]"));
        // A null member counts as absent, here and for completed_fixtures in the next row. A null
        // in place of the whole record is an error instead.
        QTest::newRow("no calib_data") << calib(JsonValue(), JsonValue::parse(R"(["F"])"));
        QTest::newRow("nothing completed") << calib(
            JsonValue::parse(R"({"F": {"0": [0,0], "1": [1,0], "2": [0,1]}})"), JsonValue());
        QTest::newRow("empty object") << JsonValue::object();
    }
    void emptyResults() {
        QFETCH(JsonValue, data);
        LogCapture logs;
        QVERIFY(core::compute_transforms_from_calib_data(data).empty());
        // An empty result of this kind is ordinary and must not leave a warning in the log.
        QVERIFY(logs.lines().isEmpty());
    }

    /// A malformed entry anywhere (even of a fixture that is not complete)
    /// fails the whole call, which then yields nothing.
    void malformedDataFailsTheCall_data() {
        QTest::addColumn<JsonValue>("data");
        const JsonValue done = JsonValue::parse(R"(["F"])");
        const JsonValue good = JsonValue::parse(R"({"0": [0,0], "1": [1,0], "2": [0,1]})");
        QTest::newRow("not an object") << JsonValue::array();
        QTest::newRow("null") << JsonValue();
        QTest::newRow("calib_data not an object") << calib(JsonValue::parse("[1]"), done);
        // G is not among the completed fixtures, and F alone would succeed: entries are checked
        // before the completed ones are picked.
        QTest::newRow("entry not an object")
            << calib(JsonValue{{"F", good}, {"G", JsonValue::array({1})}}, done);
        QTest::newRow("point index x in another fixture")
            << calib(JsonValue{{"F", good}, {"G", {{"x", {1, 2}}}}}, done);
        QTest::newRow("fractional index") << calib(JsonValue{{"F", {{"1.5", {1, 2}}}}}, done);
        QTest::newRow("one value") << calib(JsonValue::parse(R"({"F": {"0": [1]}})"), done);
        QTest::newRow("values not a list") << calib(JsonValue{{"F", {{"0", "12"}}}}, done);
        // The text "1.5" is refused, while a JSON number with a fraction is truncated, as
        // computeTransforms() shows with 65535.9.
        QTest::newRow("pan not an integer") << calib(JsonValue{{"F", {{"0", {"1.5", 2}}}}}, done);
        QTest::newRow("tilt null") << calib(JsonValue{{"F", {{"0", {1, nullptr}}}}}, done);
        // An entry that is no list at all is an error, unlike a list that is too short, which is
        // dropped.
        QTest::newRow("mesh point not a list")
            << calib(JsonValue{{"F", good}}, done, JsonValue::parse("[[0,0],3]"));
        QTest::newRow("mesh value not a number")
            << calib(JsonValue{{"F", good}}, done, JsonValue::parse(R"([[0,0],["a",1]])"));
        QTest::newRow("mesh_points not a list")
            << calib(JsonValue{{"F", good}}, done, JsonValue::object({{"a", 1}}));
        QTest::newRow("completed_fixtures not a list")
            << calib(JsonValue{{"F", good}}, JsonValue("F"));
    }
    void malformedDataFailsTheCall() {
        QFETCH(JsonValue, data);
        QVERIFY_THROWS_EXCEPTION(CalibrationError, core::compute_transforms_from_calib_data(data));
    }

    /// A fixture whose mesh cannot be fitted is logged and costs only that
    /// fixture.
    void failedFitIsLoggedAndSkipped() {
        // Mesh point 4 holds "nan", which passes as a number when the mesh is read and is refused
        // only in the fit. F1 uses that point and fails; F2 uses the points 0, 1 and 3 and must be
        // unaffected.
        const JsonValue data = calib(JsonValue::parse(R"({
            "F1": {"0": [0,0], "1": [1,0], "4": [0,1]},
            "F2": {"0": [0,0], "1": [1,0], "3": [0,1]}
        })"),
                                     JsonValue::parse(R"(["F1", "F2"])"),
                                     JsonValue::parse(R"([[0,0],[1,0],[1,1],[0,1],["nan",0]])"));
        LogCapture logs;
        const auto out = core::compute_transforms_from_calib_data(data);
        QCOMPARE(out.size(), std::size_t(1));
        QVERIFY(out.count(QStringLiteral("F2")));
        const QStringList warnings = logs.matching(QStringLiteral("Delaunay fit failed"));
        QCOMPARE(warnings.size(), 1);
        // The message ends its first line with the fixture's name; the cause follows after the
        // line break and is checked separately below.
        QVERIFY2(warnings[0].startsWith(QStringLiteral(
                     "WARNING core.calibration_math Delaunay fit failed for fixture 'F1'\n")),
                 qPrintable(warnings[0]));
        QVERIFY(warnings[0].contains(QStringLiteral("not finite")));
    }

    void umbrellaOffersThePublicNames() {
        namespace api = spotwarden::core::api;
        const auto tr = core::_delaunay_fit(kUnitTriangle, kUnitTriangle);
        QCOMPARE(api::apply_transform(tr, 0.25, 0.25), api::apply_homography(tr, 0.25, 0.25));
        QVERIFY(api::compute_transforms_from_calib_data(JsonValue::object()).empty());
        api::IntensityMask mask;
        mask.id = QStringLiteral("m1");
        // A mask with nothing set but its id leaves the light unchanged, a factor of 1.
        QCOMPARE(api::compute_mask_attenuation({mask}, 0.5, 0.5), 1.0);
        QCOMPARE(api::masks_from_json(api::masks_to_json({mask})).front(), mask);
        // A fixture the catalog does not list is labelled with its own id.
        QCOMPARE(api::fixture_label(JsonValue::object(), QStringLiteral("x")), QStringLiteral("x"));
        // The umbrella's names are the modules' own functions, not stand-ins.
        using Build = JsonValue (*)();
        // Taking the address through a fixed pointer type picks the overload without arguments, so
        // the comparison below is between two functions of the same signature.
        const Build build = &api::build_fixture_catalog;
        QVERIFY(build == static_cast<Build>(&core::build_fixture_catalog));
        const JsonValue catalog = {{"x", {{"manufacturer", "Acme"}, {"model", "Beam"}}}};
        QCOMPARE(api::fixture_label(catalog, QStringLiteral("x")),
                 QStringLiteral("Acme \u2014 Beam"));
    }
};

// The class with Q_OBJECT is declared in a source file, so the output of moc has to be included
// after it, at the end, where the class is complete.
SW_TEST_GUILESS_MAIN(TestCalibrationMath)
#include "test_calibration_math.moc"
