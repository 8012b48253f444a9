// Tracker records built from server states, the selection rule across
// states, the hit test and the wheel arithmetic of the canvas.
#include "support/test_main.h"
#include "ui/qml_shell/client_canvas_model.h"

#include <QTest>

#include <QVariantList>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using spotwarden::core::JsonValue;
using spotwarden::ui::TrackerRecord;
namespace model = spotwarden::ui::client_canvas_model;
namespace core = spotwarden::core;

// Lets a QVariant hold a JsonValue, which addColumn<JsonValue> and QFETCH need to carry the values
// of the clamp table.
Q_DECLARE_METATYPE(JsonValue)

namespace {

// Malformed text makes the parser throw, and so does an empty text. A caller with an optional
// state has to test for emptiness first, as record() does.
JsonValue json(const char* text) {
    return JsonValue::parse(text);
}

/// The record as QML sees it, as JSON, so that a table can state it compactly.
JsonValue as_json(const TrackerRecord& record) {
    return core::json_from_variant(record.to_variant());
}

/// Every key of `expected` must have that value in the record.
void compare_keys(const TrackerRecord& record, const JsonValue& expected) {
    // Kept in a local because find() and end() below must refer to the same object. Two calls of
    // as_json would give iterators of two different temporaries.
    const JsonValue actual = as_json(record);
    // Walks the expected keys, not the record's, so a row may state only the keys it is about and
    // further keys in the record pass unnoticed.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const auto found = actual.find(it.key());
        // On failure QVERIFY2 leaves this helper before the next line can dereference end(). It
        // leaves only the helper: the calling test function goes on after the call.
        QVERIFY2(found != actual.end(), it.key().c_str());
        // JSON numbers compare by value across integer and floating point, so an expected 1 also
        // matches 1.0. Fractions such as 0.1 must match exactly, which holds when both sides come
        // from the same decimal text.
        QVERIFY2(*found == *it, (it.key() + ": " + found->dump() + " != " + it->dump()).c_str());
    }
}

// The last two parameters stand in the opposite order to build_tracker_records: here the operator
// comes first, since more tests need it. Both are plain QStrings, so swapping them by mistake
// would still compile.
std::vector<TrackerRecord> build(const JsonValue& msg,
                                 const std::vector<TrackerRecord>& earlier = {},
                                 const QString& op = {}, const QString& free_move = {}) {
    return model::build_tracker_records(msg, earlier, free_move, op);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name ending in
// _data, which supplies its rows. Q_OBJECT in a source file is why the .moc file is included at
// the end, after the class definition.
class TestClientCanvasModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Numbers and texts that read as numbers are limited to 0..1. Values that cannot be read as a
    // number, such as null, a word or a container, give 0.0 and do not throw.
    void clamp_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("inside") << JsonValue(0.25) << 0.25;
        QTest::newRow("below") << JsonValue(-0.5) << 0.0;
        QTest::newRow("above") << JsonValue(1.5) << 1.0;
        QTest::newRow("integer one") << JsonValue(1) << 1.0;
        // White space around a number text is ignored, so " 0.75 " reads like 0.75.
        QTest::newRow("number text") << JsonValue(" 0.75 ") << 0.75;
        QTest::newRow("exponent text") << JsonValue("5e-1") << 0.5;
        QTest::newRow("word") << JsonValue("left") << 0.0;
        QTest::newRow("null") << JsonValue() << 0.0;
        // A list is not unwrapped: the 0.5 inside it is not used, and the result is 0.0 as for any
        // other unreadable value here.
        QTest::newRow("list") << json("[0.5]") << 0.0;
        QTest::newRow("map") << json(R"({"x": 0.5})") << 0.0;
        // Booleans count as 1 and 0. They are not JSON numbers, so these two rows do not reach the
        // second check in clamp().
        QTest::newRow("true") << JsonValue(true) << 1.0;
        QTest::newRow("false") << JsonValue(false) << 0.0;
        // NaN lands on the upper end, unlike unreadable values, which land on 0.0. The text "nan"
        // is read as the number and must agree with it.
        QTest::newRow("nan") << JsonValue(NaN) << 1.0;
        QTest::newRow("nan text") << JsonValue("nan") << 1.0;
        QTest::newRow("+inf") << JsonValue(Inf) << 1.0;
        QTest::newRow("-inf") << JsonValue(-Inf) << 0.0;
    }
    void clamp() {
        QFETCH(JsonValue, value);
        QFETCH(double, expected);
        const double result = model::clamp_unit(value);
        // Checked on its own so that a NaN slipping through is reported as such and does not
        // depend on how QCOMPARE treats it.
        QVERIFY(!std::isnan(result));
        // QCOMPARE allows doubles a tiny relative difference. Against an expected 0.0 that leaves
        // no slack, so the lower limit has to be exact.
        QCOMPARE(result, expected);
        // clamp_unit also takes a plain double, and both forms must agree. Texts, null, containers
        // and booleans have no such counterpart and are skipped; the integer 1 is converted to
        // 1.0.
        if (value.is_number()) {
            QCOMPARE(model::clamp_unit(value.get<double>()), expected);
        }
    }

    // One state built on an earlier one; the first record must carry `expected`.
    void record_data() {
        // The states are held as JSON text and parsed in record(). An empty earlierState means
        // that there are no earlier records to fall back on.
        QTest::addColumn<QString>("earlierState");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("operatorName");
        QTest::addColumn<QString>("expected");

        // This row states the whole record, so it pins the defaults that the other rows rely on.
        // The colour appears twice and must agree: 34, 211, 238 are 0x22, 0xd3, 0xee, hence
        // "#22d3ee".
        QTest::newRow("name only: every default")
            << ""
            << R"({"trackers": ["A"]})"
            << ""
            << R"({"name": "A", "label": "A", "nx": 0.5, "ny": 0.5, "color": "#22d3ee",
                  "rgb": [34, 211, 238], "rise": 0, "visible": true, "free_move": false,
                  "lock_owner": "", "locked_by_me": false, "index": 0})";
        // In the raw string \t is still a backslash and a letter; the JSON parser turns it into a
        // tab, which is trimmed along with the spaces.
        QTest::newRow("name trimmed") << ""
                                      << R"({"trackers": ["  B \t"]})"
                                      << ""
                                      << R"({"name": "B", "label": "B"})";
        // The index is the place in the message, not among the records. Five blank entries precede
        // "C", so its index is 5 although it is the only record. Null, 0 and false are blank just
        // like empty text.
        QTest::newRow("blank entries still count for index")
            << ""
            << R"({"trackers": ["", null, 0, false, "  ", "C"]})"
            << ""
            << R"({"name": "C", "index": 5})";
        QTest::newRow("empty containers are blank entries") << ""
                                                            << R"({"trackers": [[], {}, "D"]})"
                                                            << ""
                                                            << R"({"name": "D", "index": 2})";
        QTest::newRow("empty containers are no lock owners")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": {}}})"
            << ""
            << R"({"lock_owner": "", "locked_by_me": false, "label": "A"})";
        QTest::newRow("an empty list is no lock owner")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": []}})"
            << ""
            << R"({"lock_owner": "", "locked_by_me": false, "label": "A"})";
        // A number other than 0 is turned into text and names a tracker, whereas the 0 in the row
        // about blank entries names none.
        QTest::newRow("number entry is a name") << ""
                                                << R"({"trackers": [7]})"
                                                << ""
                                                << R"({"name": "7", "index": 0})";

        // Elements are cut to whole numbers and limited to 0..255: 300 becomes 255, -5 becomes 0
        // and 12.9 becomes 12, which gives "#ff000c".
        QTest::newRow("colour truncated and limited")
            << ""
            << R"({"trackers": ["A"], "tracker_colors": {"A": [300, -5, 12.9]}})"
            << ""
            << R"({"rgb": [255, 0, 12], "color": "#ff000c"})";
        // Number texts are accepted with white space around them, and elements after the third are
        // ignored: 10, 171, 0 are 0x0a, 0xab, 0x00.
        QTest::newRow("colour from texts")
            << ""
            << R"({"trackers": ["A"], "tracker_colors": {"A": ["10", " 171 ", "0", 9]}})"
            << ""
            << R"({"rgb": [10, 171, 0], "color": "#0aab00"})";
        // A colour that cannot be used is replaced and does not fail the build. Without an earlier
        // record the replacement is the default colour.
        QTest::newRow("colour too short")
            << ""
            << R"({"trackers": ["A"], "tracker_colors": {"A": [10, 20]}})"
            << ""
            << R"({"rgb": [34, 211, 238], "color": "#22d3ee"})";
        // A text is not parsed as a hex colour, even a well-formed one. Contrast the row "colors a
        // text" in unreadableState_data, where the whole map is a text and the build throws.
        QTest::newRow("colour as text")
            << ""
            << R"({"trackers": ["A"], "tracker_colors": {"A": "#ff0000"}})"
            << ""
            << R"({"rgb": [34, 211, 238], "color": "#22d3ee"})";
        // One unreadable element discards the whole colour. The readable 1 and 2 are not mixed
        // with a default third channel.
        QTest::newRow("colour element unreadable")
            << ""
            << R"({"trackers": ["A"], "tracker_colors": {"A": [1, 2, "x"]}})"
            << ""
            << R"({"rgb": [34, 211, 238]})";
        // The earlier record comes before the default: the empty list supplies no colour, so 1, 2,
        // 3 stay.
        QTest::newRow("colour kept from earlier")
            << R"({"trackers": ["A"], "tracker_colors": {"A": [1, 2, 3]}})"
            << R"({"trackers": ["A"], "tracker_colors": {"A": []}})"
            << ""
            << R"({"rgb": [1, 2, 3], "color": "#010203"})";

        // A list that is present but short replaces the earlier position as a whole. The missing
        // ny takes the default 0.5, not the earlier 0.9, so a pair is not mixed from two states.
        QTest::newRow("position with one element")
            << R"({"trackers": ["A"], "tracker_positions": {"A": [0.1, 0.9]}})"
            << R"({"trackers": ["A"], "tracker_positions": {"A": [0.25]}})"
            << ""
            << R"({"nx": 0.25, "ny": 0.5})";
        QTest::newRow("position clamped")
            << ""
            << R"({"trackers": ["A"], "tracker_positions": {"A": [2, -1]}})"
            << ""
            << R"({"nx": 1.0, "ny": 0.0})";
        // The elements follow the rules of clamp_unit: "0.75" is read as a number and "up" gives
        // 0.0. The third element is ignored.
        QTest::newRow("position elements loosely read")
            << ""
            << R"({"trackers": ["A"], "tracker_positions": {"A": ["0.75", "up", 3]}})"
            << ""
            << R"({"nx": 0.75, "ny": 0.0})";
        // An empty list counts as no position at all, so both earlier coordinates survive, unlike
        // the list of one element above.
        QTest::newRow("empty position keeps earlier")
            << R"({"trackers": ["A"], "tracker_positions": {"A": [0.1, 0.9]}})"
            << R"({"trackers": ["A"], "tracker_positions": {"A": []}})"
            << ""
            << R"({"nx": 0.1, "ny": 0.9})";
        QTest::newRow("missing position keeps earlier")
            << R"({"trackers": ["A"], "tracker_positions": {"A": [0.1, 0.9]}})"
            << R"({"trackers": ["A"]})"
            << ""
            << R"({"nx": 0.1, "ny": 0.9})";

        // For rises the presence of the key decides, not its value. Treating 0 as absent would
        // bring back the earlier 5 and hide that the server had reset it.
        QTest::newRow("server rise 0 wins over earlier")
            << R"({"trackers": ["A"], "tracker_rises": {"A": 5}})"
            << R"({"trackers": ["A"], "tracker_rises": {"A": 0}})"
            << ""
            << R"({"rise": 0})";
        // A null under an existing key is a value too and means 0. Only a missing key, as in the
        // next row, lets the earlier rise through.
        QTest::newRow("null rise gives 0") << R"({"trackers": ["A"], "tracker_rises": {"A": 5}})"
                                           << R"({"trackers": ["A"], "tracker_rises": {"A": null}})"
                                           << ""
                                           << R"({"rise": 0})";
        QTest::newRow("missing rise keeps earlier")
            << R"({"trackers": ["A"], "tracker_rises": {"A": 5}})"
            << R"({"trackers": ["A"], "tracker_rises": {"B": 1}})"
            << ""
            << R"({"rise": 5})";
        QTest::newRow("rise truncated up") << ""
                                           << R"({"trackers": ["A"], "tracker_rises": {"A": 7.9}})"
                                           << ""
                                           << R"({"rise": 7})";
        // Truncation goes towards zero: -2.5 becomes -2, where rounding down would give -3.
        QTest::newRow("rise truncated down")
            << ""
            << R"({"trackers": ["A"], "tracker_rises": {"A": -2.5}})"
            << ""
            << R"({"rise": -2})";
        // A text must hold a whole number, with white space allowed around it. "7.5" as text
        // throws in unreadableState_data, although the number 7.9 is simply truncated.
        QTest::newRow("rise from text") << ""
                                        << R"({"trackers": ["A"], "tracker_rises": {"A": " -12 "}})"
                                        << ""
                                        << R"({"rise": -12})";
        // 5000000000 exceeds the 32-bit limit of 2147483647, so a narrower type anywhere on the
        // way from message to QVariant would change it.
        QTest::newRow("large rise not limited")
            << ""
            << R"({"trackers": ["A"], "tracker_rises": {"A": 5000000000}})"
            << ""
            << R"({"rise": 5000000000})";

        // The operator's own lock is recorded in lock_owner but leaves the label plain; only a
        // lock held by someone else is added to the text.
        QTest::newRow("own lock") << ""
                                  << R"({"trackers": ["A"], "tracker_locks": {"A": "Ann"}})"
                                  << "Ann"
                                  << R"({"lock_owner": "Ann", "locked_by_me": true, "label": "A"})";
        QTest::newRow("lock compared with case")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": "Ann"}})"
            << "ann"
            << R"({"lock_owner": "Ann", "locked_by_me": false, "label": "A - locked by Ann"})";
        // Names of trackers are trimmed, owners are not. " Ann " therefore differs from the
        // operator "Ann", and the label shows two spaces before the owner.
        QTest::newRow("lock owner not trimmed")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": " Ann "}})"
            << "Ann"
            << R"({"lock_owner": " Ann ", "locked_by_me": false, "label": "A - locked by  Ann "})";
        // An empty operator name matches no owner, so without an operator name a lock counts as
        // held by someone else.
        QTest::newRow("lock without operator name")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": "Ann"}})"
            << ""
            << R"({"locked_by_me": false, "label": "A - locked by Ann"})";
        QTest::newRow("null lock is no lock")
            << ""
            << R"({"trackers": ["A"], "tracker_locks": {"A": null}})"
            << ""
            << R"({"lock_owner": "", "locked_by_me": false, "label": "A"})";
        // Position, colour and rise fall back on the earlier record, a lock does not. Carrying it
        // over would keep a tracker locked after the server had released it.
        QTest::newRow("lock never carried over")
            << R"({"trackers": ["A"], "tracker_locks": {"A": "Ann"}})"
            << R"({"trackers": ["A"]})"
            << ""
            << R"({"lock_owner": "", "label": "A"})";
    }
    void record() {
        QFETCH(QString, earlierState);
        QFETCH(QString, state);
        QFETCH(QString, operatorName);
        QFETCH(QString, expected);
        std::vector<TrackerRecord> earlier;
        // An empty column stands for no earlier state. Passing it to json() would throw, because
        // an empty text is not valid JSON.
        if (!earlierState.isEmpty()) {
            earlier = build(json(qPrintable(earlierState)), {}, operatorName);
        }
        // qPrintable points into a temporary that lives until the end of the full expression, so
        // json() has to finish parsing within it, as it does here.
        const auto records = build(json(qPrintable(state)), earlier, operatorName);
        // Each row names exactly one tracker. The check also guards records[0] below, since
        // QCOMPARE leaves the function on failure.
        QCOMPARE(records.size(), std::size_t(1));
        compare_keys(records[0], json(qPrintable(expected)));
    }

    void recordsFollowServerOrderAndDuplicates() {
        // Filled by hand because a server state cannot express this: tracker_rises is keyed by
        // name, so two records named "A" would receive the same rise.
        std::vector<TrackerRecord> earlier(2);
        earlier[0].name = earlier[1].name = "A";
        earlier[0].rise = 1;
        earlier[1].rise = 2;
        const auto records =
            build(json(R"({"trackers": ["C", "A", "", "A"]})"), earlier, {}, QStringLiteral("A"));
        // The blank entry gives no record, while the repeated "A" gives a second one. The records
        // therefore carry the indexes 0, 1 and 3.
        QCOMPARE(records.size(), std::size_t(3));
        QCOMPARE(records[0].name, QStringLiteral("C"));
        QCOMPARE(records[0].free_move, false);
        QCOMPARE(records[1].name, QStringLiteral("A"));
        QCOMPARE(records[1].index, 1);
        QCOMPARE(records[1].rise,
                 std::int64_t(2)); // the last earlier record of a name serves as fall-back
        QCOMPARE(records[1].free_move, true);
        QCOMPARE(records[2].index, 3);
        // The first of two equal names is found, and the result points into the vector itself, so
        // it is valid only as long as the vector is unchanged. The lookup respects case.
        QCOMPARE(model::find_tracker(records, QStringLiteral("A")), &records[1]);
        QCOMPARE(model::find_tracker(records, QStringLiteral("a")), nullptr);
    }

    void emptyAndAbsentValues_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("no keys") << "{}";
        QTest::newRow("empty list") << R"({"trackers": []})";
        QTest::newRow("null trackers") << R"({"trackers": null})";
        // The maps have shapes that make unreadableState throw, yet the blank entry never asks for
        // a value from them. A check of the maps up front would fail this row.
        QTest::newRow("maps of other shapes, no entry needs them")
            << R"({"trackers": [""], "tracker_positions": [1], "tracker_rises": 3})";
    }
    void emptyAndAbsentValues() {
        QFETCH(QString, state);
        QVERIFY(build(json(qPrintable(state))).empty());
    }

    // These rows mark where tolerance ends. A wrong container type, or a rise that is no whole
    // number in range, fails the build, while an unusable colour or a single odd coordinate is
    // replaced.
    void unreadableState_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("trackers a number") << R"({"trackers": 5})";
        QTest::newRow("trackers true") << R"({"trackers": true})";
        // A text is not taken apart into the names "A" and "B", although a text in place of a
        // position is read by character.
        QTest::newRow("trackers a text") << R"({"trackers": "AB"})";
        QTest::newRow("trackers a map") << R"({"trackers": {"A": 1}})";
        QTest::newRow("positions a list")
            << R"({"trackers": ["A"], "tracker_positions": [[1, 1]]})";
        QTest::newRow("colors a text") << R"({"trackers": ["A"], "tracker_colors": "red"})";
        QTest::newRow("rises a number") << R"({"trackers": ["A"], "tracker_rises": 4})";
        QTest::newRow("locks a list") << R"({"trackers": ["A"], "tracker_locks": ["Ann"]})";
        QTest::newRow("position a number")
            << R"({"trackers": ["A"], "tracker_positions": {"A": 0.5}})";
        QTest::newRow("position a map")
            << R"({"trackers": ["A"], "tracker_positions": {"A": {"x": 0.5}}})";
        QTest::newRow("rise a fraction text")
            << R"({"trackers": ["A"], "tracker_rises": {"A": "7.5"}})";
        QTest::newRow("rise a list") << R"({"trackers": ["A"], "tracker_rises": {"A": [1]}})";
        // 1e30 lies outside the 64-bit range of the rise. It is refused and not limited, in
        // contrast to colours and positions.
        QTest::newRow("rise too large") << R"({"trackers": ["A"], "tracker_rises": {"A": 1e30}})";
        // "A" is fine and only "B" fails. The exception discards the whole build, so a caller gets
        // either all records or none.
        QTest::newRow("late entry")
            << R"({"trackers": ["A", "B"], "tracker_rises": {"A": 1, "B": "high"}})";
    }
    void unreadableState() {
        QFETCH(QString, state);
        QVERIFY_THROWS_EXCEPTION(model::ServerStateError, build(json(qPrintable(state))));
    }

    void textPositionReadByCharacter() {
        // A text stands where the pair is expected: its characters are the elements.
        const auto records =
            build(json(R"({"trackers": ["A"], "tracker_positions": {"A": "1x"}})"));
        // "1" reads as 1.0 and "x" is unreadable, so it gives 0.0 like any word given to
        // clamp_unit.
        QCOMPARE(records.at(0).nx, 1.0);
        QCOMPARE(records.at(0).ny, 0.0);
    }

    void textPositionOfAnyLengthCostsTwoCharacters() {
        // Ten million characters: only the first two matter, and the build
        // does not turn the rest into elements first.
        JsonValue state = json(R"({"trackers": ["A", "B"], "tracker_positions": {}})");
        state["tracker_positions"]["A"] = std::string(10'000'000, '1');
        // The two bytes form one character, so the "1" is the second element and ny is 1.0;
        // counting bytes would take 0xA9 as second and give 0.0. The literal is split because a
        // hex escape runs on over following hex digits and would swallow the 1.
        state["tracker_positions"]["B"] = "\xC3\xA9"
                                          "1"; // a non-digit, then "1"
        const auto records = build(state);
        QCOMPARE(records.at(0).nx, 1.0);
        QCOMPARE(records.at(0).ny, 1.0);
        QCOMPARE(records.at(1).nx, 0.0);
        QCOMPARE(records.at(1).ny, 1.0);
    }

    void everyNamedEntryGivesARecord() {
        // 300 named entries among blank ones: each gives a record, with its
        // position in the message as index, and the maps find its values.
        JsonValue state = JsonValue::object();
        state["trackers"] = JsonValue::array();
        state["tracker_rises"] = JsonValue::object();
        for (int i = 0; i < 300; ++i) {
            // True for 0, 50, 100, 150, 200 and 250, so six blank entries are spread through the
            // list.
            if (i % 50 == 0) {
                state["trackers"].push_back("  ");
            }
            const std::string name = QStringLiteral("T%1").arg(i).toStdString();
            state["trackers"].push_back(name);
            state["tracker_rises"][name] = i;
        }
        const auto records = build(state);
        QCOMPARE(records.size(), std::size_t(300));
        QCOMPARE(records.front().name, QStringLiteral("T0"));
        // The first blank entry is pushed ahead of T0, which moves T0 to index 1.
        QCOMPARE(records.front().index, 1);
        QCOMPARE(records.back().name, QStringLiteral("T299"));
        QCOMPARE(records.back().rise, std::int64_t(299));
        // T299 has 299 named and six blank entries before it: index 305, while its place among the
        // records is 299.
        QCOMPARE(records.back().index, 299 + 6);
    }

    void longNamesAndOwnersStayWhole() {
        // Names and owners are kept whole: the maps, the earlier record and
        // the operator's own lock all meet the whole text.
        const std::string name(5000, 'n');
        const std::string owner(1'000'000, 'o');
        JsonValue state = JsonValue::object();
        // The JSON library reads a braced list as an object only if each element is a pair that
        // begins with a text. Two plain texts therefore make an array.
        state["trackers"] = {name, "B"};
        // Here the outer list holds one pair with a text first, so it becomes an object with the
        // long name as key. The inner pair of numbers stays an array.
        state["tracker_positions"] = {{name, {0.25, 0.75}}};
        state["tracker_locks"] = {{name, owner}, {"B", owner}};
        const QString whole_name = QString::fromStdString(name);
        const QString whole_owner = QString::fromStdString(owner);

        // Bob does not hold the lock, so the label must contain both the long name and the long
        // owner uncut.
        auto records = build(state, {}, QStringLiteral("Bob"));
        QCOMPARE(records.at(0).name, whole_name);
        QCOMPARE(records.at(0).nx, 0.25);
        QCOMPARE(records.at(0).ny, 0.75);
        QCOMPARE(records.at(0).lock_owner, whole_owner);
        QCOMPARE(records.at(0).locked_by_me, false);
        QCOMPARE(records.at(0).label, whole_name + QStringLiteral(" - locked by ") + whole_owner);

        // The present records serve as the earlier ones and are replaced only after the call has
        // returned. Comparing shortened owners would not show here, which is why the label is
        // checked above.
        records = build(state, records, whole_owner);
        QCOMPARE(records.at(1).locked_by_me, true);
        QCOMPARE(records.at(1).label, QStringLiteral("B"));
        // The earlier record of the long name still serves as fall-back.
        state["tracker_positions"] = JsonValue::object();
        // The position map is now empty, so 0.25 can only come from the earlier record, found by
        // comparing the complete name of 5000 characters.
        records = build(state, records);
        QCOMPARE(records.at(0).nx, 0.25);
    }

    void unreadableValueIsNamedShortly() {
        JsonValue state = json(R"({"trackers": ["A"], "tracker_rises": {}})");
        state["tracker_rises"]["A"] = std::string(10'000'000, 'x');
        try {
            build(state);
            QFAIL("no failure");
        } catch (const model::ServerStateError& e) {
            // The offending value has ten million characters. The message must stay short enough
            // to log or show, so it can quote no more than a small part.
            QVERIFY2(std::strlen(e.what()) < 400, e.what());
            // The stated length is that of the value as JSON text: ten million characters plus the
            // two quotation marks.
            QVERIFY(std::string(e.what()).find("(10000002 characters)") != std::string::npos);
        }
    }

    void sessionMapIsReadForTheListedNamesOnly() {
        // The session's map: values of names that are not listed play no
        // part, and of a long position list only the first two elements count.
        QVariantList trackers{QString(), QStringLiteral(" ")};
        QVariantMap rises;
        for (int i = 0; i < 1000; ++i) {
            trackers << QStringLiteral("T%1").arg(i);
            rises.insert(QStringLiteral("T%1").arg(i), i);
        }
        // This value would throw if it belonged to a listed tracker. The build succeeds only if
        // the rises are looked up by listed name and not converted as a whole.
        rises.insert(QStringLiteral("unlisted"), QStringLiteral("not a number"));
        QVariantMap positions;
        positions.insert(QStringLiteral("T3"), QVariantList(100000, 0.75));
        const QVariantMap msg{
            {"trackers", trackers}, {"tracker_rises", rises}, {"tracker_positions", positions}};
        // This call takes the QVariantMap directly and not a JsonValue, so it bypasses the build()
        // helper. The two empty texts are the free-move name and the operator.
        const auto records = model::build_tracker_records(msg, {}, {}, {});
        QCOMPARE(records.size(), std::size_t(1000));
        QCOMPARE(records.back().rise, std::int64_t(999));
        // Two blank entries precede T0, so T999 has index 1001. They give no record, which is why
        // T3 is still found at place 3 below.
        QCOMPARE(records.back().index, 1001);
        QCOMPARE(records.at(3).nx, 0.75);
        QCOMPARE(records.at(3).ny, 0.75);
    }

    // What the outcome's name holds depends on the change: empty for Kept, the new name for
    // Renamed, the lost name for Removed and the lock owner for LockedByOther.
    void followSelection_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("change");
        QTest::addColumn<QString>("name");
        using C = model::SelectionChange;
        const QString abc = R"({"trackers": ["A", "B", "C"]})";
        QTest::newRow("nothing selected")
            << "" << abc << R"({"trackers": ["X"]})" << int(C::Kept) << "";
        QTest::newRow("still there")
            << "B" << abc << R"({"trackers": ["B"]})" << int(C::Kept) << "";
        // The name is gone but the number of records is unchanged, so the record now at the same
        // place is taken as the successor: place 1 held B and now holds X.
        QTest::newRow("renamed in place")
            << "B" << abc << R"({"trackers": ["A", "X", "C"]})" << int(C::Renamed) << "X";
        // A successor locked by someone else is not taken over. The selection is reported as
        // removed, under its old name.
        QTest::newRow("successor locked by another")
            << "B" << abc << R"({"trackers": ["A", "X", "C"], "tracker_locks": {"X": "Ann"}})"
            << int(C::Removed) << "B";
        QTest::newRow("successor locked by me")
            << "B" << abc << R"({"trackers": ["A", "X", "C"], "tracker_locks": {"X": "Bob"}})"
            << int(C::Renamed) << "X";
        // Only the place and the count matter. C becomes the successor of B although it already
        // existed in the earlier state.
        QTest::newRow("count kept, neighbour moves up")
            << "B" << abc << R"({"trackers": ["A", "C", "D"]})" << int(C::Renamed) << "C";
        // Three records became two, so C at place 1 is not accepted as a renamed B.
        QTest::newRow("removed") << "B" << abc << R"({"trackers": ["A", "C"]})" << int(C::Removed)
                                 << "B";
        // The list still has three entries, but only two give records. Counting raw entries would
        // wrongly see a renaming here.
        QTest::newRow("blank entry does not count")
            << "B" << abc << R"({"trackers": ["", "A", "X"]})" << int(C::Removed) << "B";
        // The count is unchanged, but Q had no earlier place at which a successor could be looked
        // up.
        QTest::newRow("selected without earlier record")
            << "Q" << abc << R"({"trackers": ["A", "X", "C"]})" << int(C::Removed) << "Q";
        // A tracker that is still present is nevertheless lost to the selection when another
        // operator holds its lock. The owner is returned so that the caller can name them.
        QTest::newRow("locked by another")
            << "B" << abc << R"({"trackers": ["A", "B", "C"], "tracker_locks": {"B": "Ann"}})"
            << int(C::LockedByOther) << "Ann";
        QTest::newRow("locked by me")
            << "B" << abc << R"({"trackers": ["A", "B", "C"], "tracker_locks": {"B": "Bob"}})"
            << int(C::Kept) << "";
    }
    void followSelection() {
        QFETCH(QString, selected);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, change);
        QFETCH(QString, name);
        const QString op = QStringLiteral("Bob");
        const auto old_records = build(json(qPrintable(before)), {}, op);
        const TrackerRecord* old = model::find_tracker(old_records, selected);
        // The place within the vector, by pointer difference, not the record's index field, which
        // also counts blank entries. It must match the record count passed below. An unknown name
        // gives -1.
        const int previous_index = old ? int(old - old_records.data()) : -1;
        // The old records are passed on as fall-back, so both states are linked as two successive
        // server messages would be.
        const auto records = build(json(qPrintable(after)), old_records, op);
        const auto outcome =
            model::follow_selection(selected, previous_index, int(old_records.size()), records);
        QCOMPARE(int(outcome.change), change);
        QCOMPARE(outcome.name, name);
    }

    void hitRadius_data() {
        QTest::addColumn<double>("cx");
        QTest::addColumn<double>("cy");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("hit");
        // The tracker sits at 0.5, 0.5. The offset 0.01953125 times 1024 is exactly 20 px, with no
        // rounding in binary, so the row truly tests that the boundary belongs to the hit area.
        QTest::newRow("20 px away: boundary hits") << 0.51953125 << 0.5 << 1024.0 << 768.0 << true;
        QTest::newRow("21 px away misses") << 0.5205078125 << 0.5 << 1024.0 << 768.0 << false;
        // Each axis is scaled by its own side: 12 px across and 16 px down give a distance of
        // exactly 20. Using the width for both would turn 16 px into 32 and miss.
        QTest::newRow("diagonal 12/16 px")
            << 0.5 + 12.0 / 1024 << 0.5 - 16.0 / 512 << 1024.0 << 512.0 << true;
        // The root of 225 + 256 is about 21.9, so the point misses although neither axis alone
        // exceeds 20 px. A box test would accept it.
        QTest::newRow("diagonal 15/16 px")
            << 0.5 + 15.0 / 1024 << 0.5 - 16.0 / 512 << 1024.0 << 512.0 << false;
        // In a viewport of one pixel the farthest corner is about 0.7 px away, well inside the
        // radius.
        QTest::newRow("unit viewport: everything hits") << 0.0 << 1.0 << 1.0 << 1.0 << true;
    }
    void hitRadius() {
        QFETCH(double, cx);
        QFETCH(double, cy);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(bool, hit);
        QCOMPARE(model::within_hit_radius(0.5, 0.5, cx, cy, width, height), hit);
    }

    void messageText_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        const QString words = QStringLiteral("Locked by Ann");
        // Null and empty QStrings compare equal, so the rows expecting nothing do not distinguish
        // between them.
        QTest::newRow("nothing") << QString() << QString();
        QTest::newRow("white space of every kind")
            << QStringLiteral(" \t\n\r\v\f\u0085\u00a0\u1680\u2003\u2028\u2029\u202f\u3000")
            << QString();
        QTest::newRow("zero-width, joiners, marks, byte order mark, soft hyphen")
            << QStringLiteral("\u200b\u200c\u200d\u200e\u2060\ufeff\u00ad") << QString();
        QTest::newRow("controls, fillers, selectors, blank braille")
            << QStringLiteral("\u0001\u0007\u001b\u007f\u034f\u115f\u3164\ufe0f\u2800")
            << QString();
        // In a QString these characters are surrogate pairs. They are recognised as showing
        // nothing only if the pair is read as one code point.
        QTest::newRow("selector and tag beyond 16 bits")
            << QString::fromUcs4(U"\U000E0100\U000E0041") << QString();
        QTest::newRow("words kept, what shows nothing around them goes")
            << QStringLiteral("\u200b \u00a0") + words + QStringLiteral("\t\ufeff\n") << words;
        // Only the two ends are stripped. The zero-width space and the no-break space between the
        // words stay, so the message itself is not altered.
        QTest::newRow("inside the words, kept") << QStringLiteral(" Locked\u200bby\u00a0Ann ")
                                                << QStringLiteral("Locked\u200bby\u00a0Ann");
        // The symbol and the selector after it are both surrogate pairs; the selector is dropped
        // at the end and the symbol stays whole.
        QTest::newRow("characters beyond 16 bits that show, kept")
            << QString::fromUcs4(U" \U0001F512\U000E0100 ") << QString::fromUcs4(U"\U0001F512");
        // A surrogate without its pair is no character that shows nothing.
        QTest::newRow("lone surrogates kept")
            << QStringLiteral(" ") + QChar(0xd83d) + QStringLiteral(" ") + QChar(0xdd12)
            << QString(QChar(0xd83d)) + QStringLiteral(" ") + QChar(0xdd12);
    }
    // In the last row the space between the two surrogates matters: side by side they would form
    // one valid character, U+1F512, and the row would no longer test unpaired ones.
    void messageText() {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(model::message_text(message), shown);
    }

    // Events "angle/pixel" one after the other; expected rise change per
    // event ("-" for refused input) and the remainders at the end.
    void wheel_data() {
        // In a QPointF x is the angle and y the pixel distance. The rows use a step of 200 for 120
        // units of angle or 30 pixels.
        QTest::addColumn<QList<QPointF>>("events");
        QTest::addColumn<QStringList>("deltas");
        QTest::addColumn<qlonglong>("angleLeft");
        QTest::addColumn<double>("pixelLeft");
        using L = QList<QPointF>;
        QTest::newRow("one notch up") << L{{120, 0}} << QStringList{"200"} << 0LL << 0.0;
        QTest::newRow("one notch down") << L{{-120, 0}} << QStringList{"-200"} << 0LL << 0.0;
        QTest::newRow("two halves") << L{{60, 0}, {60, 0}} << QStringList{"0", "200"} << 0LL << 0.0;
        // The remainder is signed: 60 - 120 leaves -60, short of a step, and a further -60
        // completes one downwards.
        QTest::newRow("turning cancels first")
            << L{{60, 0}, {-120, 0}, {-60, 0}} << QStringList{"0", "0", "-200"} << 0LL << 0.0;
        QTest::newRow("three notches in one event")
            << L{{360, 0}} << QStringList{"600"} << 0LL << 0.0;
        // Whole steps are taken towards zero, so -130 gives one step and leaves -10, not two steps
        // and +110.
        QTest::newRow("remainder keeps sign")
            << L{{-130, 0}} << QStringList{"-200"} << -10LL << 0.0;
        // Each angle is cut to a whole number before it is added: 59 + 60 = 119. The untruncated
        // sum of 120.8 would already have given a step.
        QTest::newRow("angle truncated")
            << L{{59.9, 0}, {60.9, 0}} << QStringList{"0", "0"} << 119LL << 0.0;
        // A pixel distance other than 0 makes the angle of the same event irrelevant: 45 px give
        // one step and leave 15, and the next 15 complete the second. The angle remainder stays 0.
        QTest::newRow("pixel wins")
            << L{{120, 45}, {0, 15}} << QStringList{"200", "200"} << 0LL << 0.0;
        // The first 60 of angle waits through the pixel event and joins the last 60, while 15 px
        // stay behind in their own remainder.
        QTest::newRow("separate remainders")
            << L{{60, 0}, {0, 45}, {60, 0}} << QStringList{"0", "200", "200"} << 0LL << 15.0;
        QTest::newRow("pixel down") << L{{0, -65}} << QStringList{"-400"} << 0LL << -5.0;
        // A refused event must not touch what has been collected: the 60 from the first event is
        // still there.
        QTest::newRow("nan angle refused")
            << L{{60, 0}, {NaN, 0}} << QStringList{"0", "-"} << 60LL << 0.0;
        QTest::newRow("infinite angle refused") << L{{-Inf, 0}} << QStringList{"-"} << 0LL << 0.0;
        QTest::newRow("huge angle refused") << L{{1e300, 0}} << QStringList{"-"} << 0LL << 0.0;
        // 1288490160 / 120 = 10737418 steps, times 200 = 2147483600, just within the signed 32-bit
        // maximum of 2147483647. One more notch gives 2147483800 and is refused in the next row.
        QTest::newRow("largest change")
            << L{{1288490160.0, 0}} << QStringList{"2147483600"} << 0LL << 0.0;
        QTest::newRow("change beyond the message range refused")
            << L{{1288490280.0, 0}} << QStringList{"-"} << 0LL << 0.0;
        // 9e18 still fits a 64-bit integer, but multiplied into a rise it does not. The range must
        // be checked without letting that product overflow.
        QTest::newRow("change too large refused") << L{{9e18, 0}} << QStringList{"-"} << 0LL << 0.0;
        // A NaN pixel refuses the whole event and does not fall back on the valid angle of 120.
        // The 15 px collected before are kept.
        QTest::newRow("nan pixel refused")
            << L{{0, 15}, {120, NaN}} << QStringList{"0", "-"} << 0LL << 15.0;
        QTest::newRow("infinite pixel refused") << L{{0, Inf}} << QStringList{"-"} << 0LL << 0.0;
        QTest::newRow("huge pixel refused") << L{{0, 1e300}} << QStringList{"-"} << 0LL << 0.0;
    }
    void wheel() {
        QFETCH(QList<QPointF>, events);
        QFETCH(QStringList, deltas);
        QFETCH(qlonglong, angleLeft);
        QFETCH(double, pixelLeft);
        // One set of remainders serves all events of a row, which is what allows partial turns to
        // add up.
        model::WheelRemainders remainders;
        QStringList actual;
        for (const QPointF& e : events) {
            const auto delta = model::take_wheel_rise(remainders, e.x(), e.y(), 200);
            // An empty result means refused input, while 0 means accepted but not yet a full step.
            // The "-" keeps the two apart in the table.
            actual << (delta ? QString::number(*delta) : QStringLiteral("-"));
        }
        QCOMPARE(actual, deltas);
        // Cast because QCOMPARE needs the same type on both sides, and the column is declared as
        // qlonglong.
        QCOMPARE(qlonglong(remainders.angle), angleLeft);
        QCOMPARE(remainders.pixel, pixelLeft);
    }
};

SW_TEST_GUILESS_MAIN(TestClientCanvasModel)
#include "test_client_canvas_model.moc"
