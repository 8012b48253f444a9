/*
 * Checks how strongly intensity masks act on a point in normalised picture coordinates, and how
 * masks are turned into JSON and read back. The attenuation tests feed single masks to
 * _single_mask_attenuation and require compute_mask_attenuation to agree for a list of one, then
 * check how several masks combine. The JSON tests cover the reading rules for one mask and for a
 * list, including which inputs raise IntensityMaskError. Table-driven tests take their rows from
 * the function of the same name ending in _data, which Qt Test runs first. The tests share only
 * constants and small helpers, so they don't depend on each other's order.
 */
#include "core/intensity_masks.h"
#include "support/test_main.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <limits>

namespace core = spotwarden::core;
using core::IntensityMask;
using core::IntensityMaskError;
using core::JsonValue;

// Qt Test keeps table cells as meta-type values, so both types must be declared before addColumn
// and QFETCH can use them. The macro has to stand at global scope, outside the unnamed namespace
// below.
Q_DECLARE_METATYPE(JsonValue)
Q_DECLARE_METATYPE(IntensityMask)

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Leaves cx and cy at their default of 0.5, so the expected values in the tables assume a mask
// centred in the picture unless a test moves it.
IntensityMask mask(double width, double height, double feather, double rotation = 0.0) {
    IntensityMask m;
    m.width = width;
    m.height = height;
    m.feather = feather;
    m.rotation = rotation;
    return m;
}

// Keeps the order in which the object yields its members, so a comparison with a fixed list checks
// the order as well as the names.
QStringList keys_of(const JsonValue& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys << QString::fromStdString(it.key());
    }
    return keys;
}

const QRegularExpression kIdForm(QStringLiteral("^[0-9a-f]{8}$"));

} // namespace

class TestIntensityMasks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaults() {
        const IntensityMask a;
        const IntensityMask b;
        QVERIFY(kIdForm.match(a.id).hasMatch());
        QVERIFY(a.id != b.id); // each construction draws a new id
        QCOMPARE(a.name, QString());
        QCOMPARE(a.cx, 0.5);
        QCOMPARE(a.cy, 0.5);
        QCOMPARE(a.width, 0.15);
        QCOMPARE(a.height, 0.1);
        QCOMPARE(a.rotation, 0.0);
        QCOMPARE(a.feather, 0.3);
        // A copy keeps the id and so equals its source; a change of 0.01 in one field is enough to
        // end the equality.
        IntensityMask c = a;
        QVERIFY(c == a);
        c.feather = 0.31;
        QVERIFY(!(c == a));
    }

    // The expected values follow from the distance to the centre divided by half the mask's size.
    // Up to 1 - feather the result is 1, then it falls in a straight line to 0 at distance 1. For
    // the default mask at nx 0.56 the distance is 0.06 / 0.075 = 0.8, which gives (1 - 0.8) / 0.3
    // = 2/3.
    void attenuation_data() {
        QTest::addColumn<IntensityMask>("m");
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::addColumn<double>("expected");
        const IntensityMask def;
        QTest::newRow("default, centre") << def << 0.5 << 0.5 << 1.0;
        QTest::newRow("default, distance 0.8 across") << def << 0.56 << 0.5 << 2.0 / 3.0;
        QTest::newRow("default, distance 0.8 down") << def << 0.5 << 0.54 << 2.0 / 3.0;
        QTest::newRow("default, distance 0.933") << def << 0.57 << 0.5 << 2.0 / 9.0;
        QTest::newRow("default, outside") << def << 0.6 << 0.5 << 0.0;

        // Half the size is 0.25, so 0.625 lies at distance 0.5, where the falloff begins, and
        // 0.6875 at 0.75, halfway through it.
        const IntensityMask half = mask(0.5, 0.5, 0.5);
        QTest::newRow("feather 0.5, inner edge") << half << 0.625 << 0.5 << 1.0;
        QTest::newRow("feather 0.5, midway across") << half << 0.6875 << 0.5 << 0.5;
        QTest::newRow("feather 0.5, midway down") << half << 0.5 << 0.6875 << 0.5;
        QTest::newRow("feather 0.5, on the edge") << half << 0.75 << 0.5 << 0.0;
        QTest::newRow("feather 0.5, beyond") << half << 0.8 << 0.5 << 0.0;

        // With no feather there is no falloff to divide by, and the edge itself still counts as
        // inside. With a feather of 0.5 the same point gives 0.
        const IntensityMask hard = mask(0.5, 0.5, 0.0);
        QTest::newRow("feather 0, on the edge") << hard << 0.75 << 0.5 << 1.0;
        QTest::newRow("feather 0, just beyond") << hard << 0.75 + 1e-9 << 0.5 << 0.0;
        QTest::newRow("feather -1 acts as 0") << mask(0.5, 0.5, -1.0) << 0.75 << 0.5 << 1.0;

        const IntensityMask soft = mask(0.5, 0.5, 1.0);
        QTest::newRow("feather 1, centre") << soft << 0.5 << 0.5 << 1.0;
        QTest::newRow("feather 1, distance 0.5") << soft << 0.625 << 0.5 << 0.5;
        QTest::newRow("feather 1, distance 0.75") << soft << 0.5 << 0.6875 << 0.25;
        QTest::newRow("feather 2 acts as 1") << mask(0.5, 0.5, 2.0) << 0.625 << 0.5 << 0.5;
        // A NaN feather must land on the upper limit: acting as 0 it would give 1 at this point
        // instead of 0.5.
        QTest::newRow("feather NaN acts as 1") << mask(0.5, 0.5, kNaN) << 0.625 << 0.5 << 0.5;

        // The point is 0.2 below the centre. Unturned, that is 0.2 / 0.125 = 1.6 and outside;
        // after a quarter turn the long half-side applies, 0.2 / 0.25 = 0.8, and (1 - 0.8) / 0.5 =
        // 0.4.
        QTest::newRow("rotation 0") << mask(0.5, 0.25, 0.5) << 0.5 << 0.7 << 0.0;
        QTest::newRow("rotation 90") << mask(0.5, 0.25, 0.5, 90) << 0.5 << 0.7 << 0.4;
        QTest::newRow("rotation -90") << mask(0.5, 0.25, 0.5, -90) << 0.5 << 0.7 << 0.4;
        QTest::newRow("rotation 90, across") << mask(0.5, 0.25, 0.5, 90) << 0.7 << 0.5 << 0.0;
        // A long mask turned by 30°: a point on its axis 30° below the
        // horizontal is inside, its mirror image above is not (turning the
        // other way swaps the two).
        const double along = 0.2 * std::cos(M_PI / 6);
        QTest::newRow("rotation 30, point on its axis")
            << mask(0.6, 0.2, 0.0, 30) << 0.5 + along << 0.6 << 1.0;
        // This point is 60° off the mask's axis. Its offset across the mask is 0.2 · sin 60° =
        // 0.173, beyond the half height of 0.1.
        QTest::newRow("rotation 30, mirror image")
            << mask(0.6, 0.2, 0.0, 30) << 0.5 + along << 0.4 << 0.0;

        // A size that is not above zero gives 0 even at the centre, and NaN falls under the same
        // rule because no comparison with it is true.
        QTest::newRow("width 0") << mask(0.0, 0.5, 0.3) << 0.5 << 0.5 << 0.0;
        QTest::newRow("negative width") << mask(-0.5, 0.5, 0.3) << 0.5 << 0.5 << 0.0;
        QTest::newRow("negative height") << mask(0.5, -0.5, 0.3) << 0.5 << 0.5 << 0.0;
        QTest::newRow("width NaN") << mask(kNaN, 0.5, 0.3) << 0.5 << 0.5 << 0.0;
        QTest::newRow("height NaN") << mask(0.5, kNaN, 0.3) << 0.5 << 0.5 << 0.0;

        QTest::newRow("point NaN") << def << kNaN << 0.5 << 1.0;
        QTest::newRow("point NaN, far away") << def << 5.0 << kNaN << 1.0;
        IntensityMask nan_centre;
        nan_centre.cx = kNaN;
        // At (0.9, 0.9) a default mask would give 0, so the 1 here comes from the NaN alone. A NaN
        // rotation behaves the same way, while an infinite one raises an error.
        QTest::newRow("centre NaN") << nan_centre << 0.9 << 0.9 << 1.0;
        QTest::newRow("rotation NaN") << mask(0.15, 0.1, 0.3, kNaN) << 0.9 << 0.9 << 1.0;
        // The size rule outranks the NaN rule: an empty mask gives 0 even where the distance can't
        // be computed.
        QTest::newRow("point NaN, size 0") << mask(0.0, 0.1, 0.3) << kNaN << 0.5 << 0.0;
        QTest::newRow("point infinite") << def << kInf << 0.5 << 0.0;
        // Down the picture the infinite offset meets sin(-0.0): inf·0 is NaN,
        // and a NaN distance counts as inside, as for a NaN point.
        QTest::newRow("point -infinite down") << def << 0.5 << -kInf << 1.0;
        // Any finite offset divided by an infinite half width is 0, so even nx 5.0 lies at the
        // centre line.
        QTest::newRow("width infinite") << mask(kInf, 0.1, 0.3) << 5.0 << 0.5 << 1.0;
    }
    void attenuation() {
        QFETCH(IntensityMask, m);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(double, expected);
        const double got = core::_single_mask_attenuation(m, nx, ny);
        // The tolerance is absolute because some expected values are 0, where a relative one would
        // allow no error. A NaN result fails too, since its comparison is false.
        QVERIFY2(std::fabs(got - expected) < 1e-12, qPrintable(QString::number(got, 'g', 17)));
        QCOMPARE(core::compute_mask_attenuation({m}, nx, ny), got);
    }

    void rotation180MatchesRotation0() {
        // The feather makes the result change gradually, so the tiny rounding error in the sine of
        // 180° stays below 1e-9. With feather 0, a grid point on the edge could jump between 0 and
        // 1.
        const IntensityMask upright = mask(0.5, 0.25, 0.5);
        const IntensityMask turned = mask(0.5, 0.25, 0.5, 180);
        for (double nx = 0.2; nx <= 0.8; nx += 0.05) {
            for (double ny = 0.3; ny <= 0.7; ny += 0.05) {
                QVERIFY(std::fabs(core::_single_mask_attenuation(upright, nx, ny) -
                                  core::_single_mask_attenuation(turned, nx, ny)) < 1e-9);
            }
        }
    }

    void infiniteRotationFails() {
        for (const double rotation : {kInf, -kInf}) {
            const IntensityMask m = mask(0.5, 0.5, 0.3, rotation);
            QVERIFY_THROWS_EXCEPTION(IntensityMaskError,
                                     core::_single_mask_attenuation(m, 0.5, 0.5));
            QVERIFY_THROWS_EXCEPTION(IntensityMaskError,
                                     core::compute_mask_attenuation({m}, 0.5, 0.5));
        }
        // A huge but finite rotation still gives a result.
        const double got = core::_single_mask_attenuation(mask(0.5, 0.5, 0.3, 1e308), 0.5, 0.5);
        // The range check also rejects NaN, for which both comparisons are false.
        QVERIFY(got >= 0.0 && got <= 1.0);
    }

    void strongestMaskWins() {
        // 0.4 at (0.5, 0.7) as in the rotation case; 0.7 from a feather-1
        // mask at distance 0.3.
        const IntensityMask weak = mask(0.5, 0.25, 0.5, 90);
        IntensityMask strong = mask(0.5, 0.5, 1.0);
        strong.cy = 0.625;
        QVERIFY(std::fabs(core::_single_mask_attenuation(weak, 0.5, 0.7) - 0.4) < 1e-12);
        QVERIFY(std::fabs(core::_single_mask_attenuation(strong, 0.5, 0.7) - 0.7) < 1e-12);
        // The result must not depend on list order. With no masks at all it is 0, meaning no
        // attenuation.
        QCOMPARE(core::compute_mask_attenuation({weak, strong}, 0.5, 0.7),
                 core::compute_mask_attenuation({strong, weak}, 0.5, 0.7));
        QVERIFY(std::fabs(core::compute_mask_attenuation({weak, strong}, 0.5, 0.7) - 0.7) < 1e-12);
        QCOMPARE(core::compute_mask_attenuation({}, 0.5, 0.5), 0.0);
        // Adding the two equal masks would give 0.8 instead of 0.4.
        QCOMPARE(core::compute_mask_attenuation({weak, weak}, 0.5, 0.7),
                 core::_single_mask_attenuation(weak, 0.5, 0.7)); // never added up
    }

    void fullAttenuationStopsEarly() {
        // The mask after a full one is not evaluated: its infinite rotation
        // would fail the call.
        const IntensityMask full;
        const IntensityMask broken = mask(0.5, 0.5, 0.3, kInf);
        QCOMPARE(core::compute_mask_attenuation({full, broken}, 0.5, 0.5), 1.0);
        // In the reverse order the broken mask is reached before any full one, so list order
        // decides whether the call fails, though not the value of calls that succeed.
        QVERIFY_THROWS_EXCEPTION(IntensityMaskError,
                                 core::compute_mask_attenuation({broken, full}, 0.5, 0.5));
    }

    void toDict() {
        IntensityMask m;
        m.id = QStringLiteral("abc");
        m.name = QStringLiteral("Bühne links");
        m.cx = 0.25;
        m.feather = 5.0; // stored as given
        const JsonValue d = m.to_dict();
        // The expected order is not alphabetical, so the JSON type has to keep insertion order.
        // This check also comes before the lookups below because reading a missing key from a
        // const object is not allowed.
        QCOMPARE(keys_of(d),
                 (QStringList{"id", "name", "cx", "cy", "width", "height", "rotation", "feather"}));
        QVERIFY(d["name"] == JsonValue("Bühne links"));
        QVERIFY(d["feather"] == JsonValue(5.0));
        QVERIFY(d["width"] == JsonValue(0.15));

        const JsonValue list = core::masks_to_json({m, IntensityMask()});
        QCOMPARE(list.size(), std::size_t(2));
        QVERIFY(list[0] == d);
    }

    void fromDict_data() {
        QTest::addColumn<JsonValue>("d");
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("expected");
        // A braced pair that starts with a text becomes an object member, so this is {"feather":
        // 5}. Feather is limited to 0 to 1 on reading, with NaN going to 1; width keeps even a
        // negative value.
        QTest::newRow("feather 5") << JsonValue{{"feather", 5}} << "feather" << 1.0;
        QTest::newRow("feather -1") << JsonValue{{"feather", -1}} << "feather" << 0.0;
        QTest::newRow("feather nan text") << JsonValue{{"feather", "NaN"}} << "feather" << 1.0;
        QTest::newRow("cx text") << JsonValue{{"cx", "0.25"}} << "cx" << 0.25;
        QTest::newRow("cx padded signed text") << JsonValue{{"cx", " -1e-1 "}} << "cx" << -0.1;
        QTest::newRow("cx true") << JsonValue{{"cx", true}} << "cx" << 1.0;
        QTest::newRow("cx false") << JsonValue{{"cx", false}} << "cx" << 0.0;
        QTest::newRow("width integer") << JsonValue{{"width", 2}} << "width" << 2.0;
        QTest::newRow("width not clamped") << JsonValue{{"width", -3.5}} << "width" << -3.5;
        QTest::newRow("rotation text inf")
            << JsonValue{{"rotation", "-Infinity"}} << "rotation" << -kInf;
        QTest::newRow("height default") << JsonValue{{"cx", 1}} << "height" << 0.1;
    }
    void fromDict() {
        QFETCH(JsonValue, d);
        QFETCH(QString, field);
        QFETCH(double, expected);
        const IntensityMask m = IntensityMask::from_dict(d);
        // A field name not listed here falls through to rotation, so a row for another member
        // needs its own branch or it would test the wrong value.
        const double got = field == "feather"  ? m.feather
                           : field == "cx"     ? m.cx
                           : field == "width"  ? m.width
                           : field == "height" ? m.height
                                               : m.rotation;
        QCOMPARE(got, expected);
    }

    void fromDictDefaultsAndTexts() {
        const IntensityMask m = IntensityMask::from_dict(JsonValue::object());
        QVERIFY(kIdForm.match(m.id).hasMatch());
        IntensityMask expected;
        // Each reading without an "id" draws a new one, so the id is carried over to let the
        // comparison cover the remaining fields.
        expected.id = m.id;
        QVERIFY(m == expected);
        QVERIFY(IntensityMask::from_dict(JsonValue::object()).id != m.id);
        // "id" and "name" take the text form of any value; other members are
        // ignored.
        const IntensityMask n = IntensityMask::from_dict(
            JsonValue{{"id", 7}, {"name", "Pit"}, {"colour", "red"}, {"cy", 0.75}});
        QCOMPARE(n.id, QStringLiteral("7"));
        QCOMPARE(n.name, QStringLiteral("Pit"));
        QCOMPARE(n.cy, 0.75);
    }

    void fromDictErrors_data() {
        QTest::addColumn<JsonValue>("d");
        // A member that is present but null is an error; the default applies only when the member
        // is missing.
        QTest::newRow("cx null") << JsonValue{{"cx", nullptr}};
        QTest::newRow("width list") << JsonValue{{"width", {1}}};
        QTest::newRow("height object") << JsonValue{{"height", JsonValue::object()}};
        QTest::newRow("feather word") << JsonValue{{"feather", "soft"}};
        QTest::newRow("rotation empty text") << JsonValue{{"rotation", ""}};
        QTest::newRow("not an object") << JsonValue::array();
    }
    void fromDictErrors() {
        QFETCH(JsonValue, d);
        QVERIFY_THROWS_EXCEPTION(IntensityMaskError, IntensityMask::from_dict(d));
    }

    void roundTrip() {
        // The values lie outside the usual picture range on purpose of the check: position, size
        // and rotation must come back unchanged. Feather is 1.0, the limit, because a larger one
        // would be cut on reading and the masks would differ.
        IntensityMask m;
        m.name = QStringLiteral("Orchestra pit ♪");
        m.cx = 0.123456789012345678;
        m.cy = -2.0;
        m.width = 1e-300;
        m.height = 7.0;
        m.rotation = -359.9;
        m.feather = 1.0;
        QVERIFY(IntensityMask::from_dict(m.to_dict()) == m);
        const auto list = core::masks_from_json(core::masks_to_json({m, IntensityMask()}));
        QCOMPARE(list.size(), std::size_t(2));
        QVERIFY(list[0] == m);
    }

    void masksFromJson() {
        // No argument, null, an empty list and, further down, an empty object all mean that there
        // are no masks.
        QVERIFY(core::masks_from_json().empty());
        QVERIFY(core::masks_from_json(JsonValue()).empty());
        QVERIFY(core::masks_from_json(JsonValue::array()).empty());
        // Elements that are not objects are skipped.
        const auto one = core::masks_from_json(JsonValue::parse(R"([5, "text", {}, null])"));
        QCOMPARE(one.size(), std::size_t(1));
        QCOMPARE(one[0].width, 0.15);
        // A failing element fails the whole call.
        QVERIFY_THROWS_EXCEPTION(IntensityMaskError,
                                 core::masks_from_json(JsonValue::parse(R"([{}, {"cx": null}])")));
        QVERIFY(core::masks_from_json(JsonValue::object()).empty());
        // Neither a list nor empty.
        QVERIFY_THROWS_EXCEPTION(IntensityMaskError,
                                 core::masks_from_json(JsonValue{{"masks", JsonValue::array()}}));
        // A text that happens to contain JSON is not parsed; it counts as a non-empty value of the
        // wrong kind.
        QVERIFY_THROWS_EXCEPTION(IntensityMaskError, core::masks_from_json(JsonValue("[]")));
    }
};

SW_TEST_GUILESS_MAIN(TestIntensityMasks)
#include "test_intensity_masks.moc"
