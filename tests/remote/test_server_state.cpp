// The server-side builder of the "server_state" message.

#include "remote/protocol.h"

#include "support/json_values.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <QTest>

#include <nlohmann/json.hpp>

using namespace spotwarden::remote::protocol;
using spotwarden::testing::Inf;
using spotwarden::testing::LogCapture;
using spotwarden::testing::NaN;

namespace {

// Decodes fixture text into a value and stops the whole run through qFatal when the text does not
// decode, so a typing error in a fixture cannot pass for a test result. The fixtures rely on
// decode_json accepting the bare words NaN and Infinity.
JsonValue parse(const char* text) {
    auto v = decode_json(QByteArray(text));
    if (!v) {
        qFatal("bad fixture: %s", text);
    }
    return *v;
}

/// The wire text of one key of a built message.
QByteArray key_wire(const JsonValue& message, const char* key) {
    // Comparing encoded text instead of values also pins member order and number kind: 1.0 and 1
    // are different on the wire. A missing key makes at() throw, which fails the test.
    return encode_json(message.at(key));
}

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, whose rows are read back with QFETCH. The builder tests pass null for arguments they do
// not exercise, since null counts as empty. The later tests cover the bounding functions, which
// cut a received state without normalising it.
class TestServerState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Pins the member order and the defaults: the arguments left out give empty values and
    // remote_enabled true. The second call passes an array for the locks and an object for the
    // zones. Being empty they are accepted, so emptiness has to be tested before the container
    // kind.
    void emptyMessageFrame() {
        const QByteArray line = encode_line(make_server_state_message(
            JsonValue::array(), JsonValue::object(), JsonValue::object()));
        QCOMPARE(line, QByteArray(R"({"type":"server_state","trackers":[],"tracker_positions":{},)"
                                  R"("tracker_colors":{},"tracker_rises":{},"tracker_locks":{},)"
                                  R"("zones":[],"remote_enabled":true})"
                                  "\n"));
        // 151 bytes of JSON plus the closing newline, which is part of the frame.
        QCOMPARE(line.size(), 152);
        // No value and false values count as empty.
        QCOMPARE(encode_line(make_server_state_message(nullptr, 0, "", false, JsonValue::array(),
                                                       JsonValue::object())),
                 line);
    }

    // Names are trimmed and turned into text, so the number 7 becomes "7", and names that are
    // blank after trimming are left out. Duplicates stay and the order is kept: " A " and the
    // later "A" both appear.
    void trackerNames() {
        const JsonValue m = make_server_state_message(
            JsonValue::array({" A ", "", "B", "A", "  ", 7}), nullptr, nullptr);
        QCOMPARE(key_wire(m, "trackers"), QByteArray(R"(["A","B","A","7"])"));
    }

    // Each row: the input object (wire text), the cleaned object, the number of
    // debug lines expected.
    void positions_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("debug_lines");
        // Each coordinate is limited to 0.0 to 1.0 on its own: 1.5 becomes 1.0 and -0.2 becomes
        // 0.0.
        QTest::newRow("clamped") << QByteArray(R"({"A":[1.5,-0.2]})")
                                 << QByteArray(R"({"A":[1.0,0.0]})") << 0;
        // NaN compares false with everything, so its result depends on how the clamp orders its
        // comparisons. Rewriting the clamp can let NaN through to the message; the expected result
        // is the upper bound, 1.0.
        QTest::newRow("nan gives one")
            << QByteArray(R"({"A":[NaN,0.5]})") << QByteArray(R"({"A":[1.0,0.5]})") << 0;
        QTest::newRow("infinities")
            << QByteArray(R"({"A":[Infinity,-Infinity]})") << QByteArray(R"({"A":[1.0,0.0]})") << 0;
        QTest::newRow("three numbers")
            << QByteArray(R"({"A":[0.1,0.2,0.3]})") << QByteArray(R"({"A":[0.1,0.2]})") << 0;
        QTest::newRow("texts") << QByteArray(R"({"A":["0.25","0.75"]})")
                               << QByteArray(R"({"A":[0.25,0.75]})") << 0;
        // Coordinates leave as floating-point numbers whatever came in: 0 is written as 0.0 and
        // true as 1.0.
        QTest::newRow("integers and bools")
            << QByteArray(R"({"A":[0,true]})") << QByteArray(R"({"A":[0.0,1.0]})") << 0;
        // A wrong shape is skipped without a log line: a value that is not an array, an array with
        // fewer than two elements, or a blank name.
        QTest::newRow("silently dropped")
            << QByteArray(R"({"A":0.5,"B":"0.5,0.5","C":[0.5],"  ":[0.5,0.5],"D":{"x":1}})")
            << QByteArray("{}") << 0;
        // Here the shape is right but an element does not convert, and that is logged. The failure
        // costs only its own entry; "B" is still kept.
        QTest::newRow("word dropped with a line")
            << QByteArray(R"({"A":["left",0.5],"B":[0.1,0.2]})") << QByteArray(R"({"B":[0.1,0.2]})")
            << 1;
        // Null does not count as zero; it fails to convert, so the entry is dropped with a line.
        QTest::newRow("null element") << QByteArray(R"({"A":[null,0.5]})") << QByteArray("{}") << 1;
        // " A" and "A " both trim to "A". The later value replaces the earlier one but keeps its
        // place, so "A" still comes before "B".
        QTest::newRow("names merge after trimming")
            << QByteArray(R"({" A":[0.1,0.1],"B":[0.3,0.3],"A ":[0.2,0.2]})")
            << QByteArray(R"({"A":[0.2,0.2],"B":[0.3,0.3]})") << 0;
        // The conversion has to succeed before the stored value is replaced; otherwise the bad "A
        // " would wipe out the good [0.1,0.1].
        QTest::newRow("a bad later entry keeps the earlier value")
            << QByteArray(R"({" A":[0.1,0.1],"A ":["x",0.2]})") << QByteArray(R"({"A":[0.1,0.1]})")
            << 1;
    }
    void positions() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QFETCH(int, debug_lines);
        // The capture has to exist before the message is built, because the builder logs while it
        // converts.
        LogCapture capture;
        const JsonValue m = make_server_state_message(nullptr, parse(input), nullptr);
        QCOMPARE(key_wire(m, "tracker_positions"), expected);
        const QStringList lines = capture.lines();
        QCOMPARE(lines.size(), debug_lines);
        // Only the first line of the record is compared, as the conversion error may follow it.
        // The name in the log is the trimmed one: in the last row the failing key is "A " and the
        // line says 'A'.
        if (debug_lines > 0) {
            QCOMPARE(
                lines.first().section(QLatin1Char('\n'), 0, 0),
                QStringLiteral(
                    "DEBUG remote.protocol Could not parse tracker position for 'A', skipping"));
        }
    }

    void colors_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("debug_lines");
        // Fractions are cut, not rounded, so 12.9 gives 12. Values outside 0 to 255 move to the
        // nearest end: 300 gives 255 and -5 gives 0.
        QTest::newRow("clamped and truncated")
            << QByteArray(R"({"A":[300,-5,12.9]})") << QByteArray(R"({"A":[255,0,12]})") << 0;
        QTest::newRow("texts") << QByteArray(R"({"A":["12","7","0"]})")
                               << QByteArray(R"({"A":[12,7,0]})") << 0;
        QTest::newRow("four elements")
            << QByteArray(R"({"A":[1,2,3,4]})") << QByteArray(R"({"A":[1,2,3]})") << 0;
        // As with positions, too few elements is a wrong shape and is skipped without a line; a
        // fourth element, in the row above, is ignored.
        QTest::newRow("too short") << QByteArray(R"({"A":[1,2]})") << QByteArray("{}") << 0;
        // Unlike a position, where infinity is clamped, a colour channel must become an integer
        // first. Infinity and NaN have no integer value, so the whole colour is dropped and
        // logged.
        QTest::newRow("non-finite")
            << QByteArray(R"({"A":[1,Infinity,3]})") << QByteArray("{}") << 1;
        QTest::newRow("nan") << QByteArray(R"({"A":[NaN,2,3]})") << QByteArray("{}") << 1;
        // Text must spell an integer. "1.5" fails even though the number 12.9 would be truncated.
        QTest::newRow("fraction text")
            << QByteArray(R"({"A":["1.5",2,3]})") << QByteArray("{}") << 1;
        // 1e300 is finite but still drops the entry instead of clamping to 255, so the size check
        // has to come before the conversion to an integer.
        QTest::newRow("huge") << QByteArray(R"({"A":[1e300,-1e300,2]})") << QByteArray("{}") << 1;
    }
    void colors() {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QFETCH(int, debug_lines);
        LogCapture capture;
        const JsonValue m = make_server_state_message(nullptr, nullptr, parse(input));
        QCOMPARE(key_wire(m, "tracker_colors"), expected);
        const QStringList lines = capture.lines();
        QCOMPARE(lines.size(), debug_lines);
        if (debug_lines > 0) {
            QCOMPARE(lines.first().section(QLatin1Char('\n'), 0, 0),
                     QStringLiteral(
                         "DEBUG remote.protocol Could not parse tracker color for 'A', skipping"));
        }
    }

    // Rises convert like colour channels, with 3.9 giving 3 and "-4" giving -4, but are not
    // limited to 0 to 255: -1 and 1000 pass unchanged. "up" is dropped with a line, while the
    // blank name goes silently, hence a single record.
    void rises() {
        LogCapture capture;
        const JsonValue m = make_server_state_message(
            nullptr, nullptr, nullptr,
            parse(R"({"A":3.9,"B":-1,"C":1000,"D":"up","E":"-4"," ":5})"));
        QCOMPARE(key_wire(m, "tracker_rises"), QByteArray(R"({"A":3,"B":-1,"C":1000,"E":-4})"));
        const QStringList lines = capture.lines();
        QCOMPARE(lines.size(), 1);
        // The record carries the conversion error after its line.
        QCOMPARE(lines.first(),
                 QStringLiteral("DEBUG remote.protocol Could not parse tracker rise for 'D', "
                                "skipping\ncould not convert 'up' to int"));
    }

    // Locks are not trimmed, unlike tracker names: " C " and " Ann " go out with their spaces.
    // Entries with an empty name or an empty, null or false value are left out, and 7 becomes the
    // text "7".
    void locks() {
        const JsonValue m = make_server_state_message(
            nullptr, nullptr, nullptr, nullptr,
            parse(R"({"A":"","B":null," C ":" Ann ","D":false,"":"x","E":7})"));
        QCOMPARE(key_wire(m, "tracker_locks"), QByteArray(R"({" C ":" Ann ","E":"7"})"));
    }

    void zones_data() {
        QTest::addColumn<QByteArray>("zones");
        QTest::addColumn<QByteArray>("expected");
        // The wire form of a zone that gives nothing but its id: a rect of full width and height
        // at the origin, and no crop. canvas_z is an integer, while the other numbers are written
        // as floating point. Several rows share it as their expected value.
        const QByteArray z1 =
            R"({"id":"z1","name":"","canvas_rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"canvas_z":0,)"
            R"("crop":{"left":0.0,"top":0.0,"right":0.0,"bottom":0.0},"rotation_deg":0.0,"video_feed":{}})";
        // The id is trimmed, so " z1 " gives the same zone as "z1".
        QTest::newRow("defaults") << QByteArray(R"([{"id":" z1 "}])") << "[" + z1 + "]";
        // A null or empty value counts as missing whatever its kind, so the empty array for crop
        // is accepted. A non-empty array in such a place makes the builder throw.
        QTest::newRow("null rect is default")
            << QByteArray(R"([{"id":"z1","canvas_rect":null,"crop":[]}])") << "[" + z1 + "]";
        // The id has to be checked before the other members are converted. Both bad zones carry a
        // malformed rect or crop that would throw if it were read, yet they are skipped and z1 is
        // kept.
        QTest::newRow("no usable id skipped even when malformed")
            << QByteArray(
                   R"([{"name":"x","canvas_rect":[1]},{"id":"  ","crop":"bad"},{"id":"z1"}])")
            << "[" + z1 + "]";
        // Given values are converted but not limited: w 2 and h -1 stay outside 0 to 1. The name
        // keeps its spaces, the missing crop sides are filled with 0.0, and the feed is copied as
        // it is, so fps stays the integer 30.
        QTest::newRow("full")
            << QByteArray(
                   R"([{"id":"z2","name":" Stage ","canvas_rect":{"x":"0.5","y":1,"w":2,"h":-1},)"
                   R"("canvas_z":"3","crop":{"left":0.1},"rotation_deg":90,"video_feed":{"src":"cam","fps":30}}])")
            << QByteArray(
                   R"([{"id":"z2","name":" Stage ","canvas_rect":{"x":0.5,"y":1.0,"w":2.0,"h":-1.0},)"
                   R"("canvas_z":3,"crop":{"left":0.1,"top":0.0,"right":0.0,"bottom":0.0},)"
                   R"("rotation_deg":90.0,"video_feed":{"src":"cam","fps":30}}])");
        // A feed may also be a list of two-element arrays, each giving a key and its value.
        QTest::newRow("feed from pairs")
            << QByteArray(R"([{"id":"z3","video_feed":[["a",1],["b",[2]]]}])")
            << QByteArray(
                   R"([{"id":"z3","name":"","canvas_rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"canvas_z":0,)"
                   R"("crop":{"left":0.0,"top":0.0,"right":0.0,"bottom":0.0},"rotation_deg":0.0,"video_feed":{"a":1,"b":[2]}}])");
        // A name that is present but null turns into the text "None", whereas a missing name gives
        // an empty one.
        QTest::newRow("id and name of other kinds")
            << QByteArray(R"([{"id":5,"name":null}])")
            << QByteArray(
                   R"([{"id":"5","name":"None","canvas_rect":{"x":0.0,"y":0.0,"w":1.0,"h":1.0},"canvas_z":0,)"
                   R"("crop":{"left":0.0,"top":0.0,"right":0.0,"bottom":0.0},"rotation_deg":0.0,"video_feed":{}}])");
    }
    void zones() {
        QFETCH(QByteArray, zones);
        QFETCH(QByteArray, expected);
        // The zone list is wrapped in an object and read back through "z". The temporary that
        // holds it lives until the end of the full expression, so it is still there while the
        // message is built.
        const JsonValue m =
            make_server_state_message(nullptr, nullptr, nullptr, nullptr, nullptr,
                                      parse(("{\"z\":" + zones + "}").constData())["z"]);
        QCOMPARE(key_wire(m, "zones"), expected);
    }

    // A wrong container kind, or a zone member that does not convert, throws instead of being
    // skipped with a log line like a bad position, colour or rise. Each row holds one bad
    // argument.
    void malformedArgumentsFail_data() {
        QTest::addColumn<QByteArray>("args"); // object holding the arguments by name
        QTest::newRow("zone not an object") << QByteArray(R"({"zones":[1]})");
        QTest::newRow("rect is an array")
            << QByteArray(R"({"zones":[{"id":"z","canvas_rect":[1]}]})");
        QTest::newRow("crop is a text") << QByteArray(R"({"zones":[{"id":"z","crop":"x"}]})");
        QTest::newRow("x is a word")
            << QByteArray(R"({"zones":[{"id":"z","canvas_rect":{"x":"left"}}]})");
        // A null rect means the default, but a null inside a given rect is an error.
        QTest::newRow("x is null")
            << QByteArray(R"({"zones":[{"id":"z","canvas_rect":{"x":null}}]})");
        QTest::newRow("canvas_z fraction text")
            << QByteArray(R"({"zones":[{"id":"z","canvas_z":"1.5"}]})");
        QTest::newRow("rotation word")
            << QByteArray(R"({"zones":[{"id":"z","rotation_deg":"up"}]})");
        QTest::newRow("feed is a number") << QByteArray(R"({"zones":[{"id":"z","video_feed":3}]})");
        QTest::newRow("feed pairs malformed")
            << QByteArray(R"({"zones":[{"id":"z","video_feed":[["a"]]}]})");
        // Only a non-empty object is refused here; emptyMessageFrame passes an empty one for the
        // zones and gets an empty list.
        QTest::newRow("zones is an object") << QByteArray(R"({"zones":{"id":"z"}})");
        QTest::newRow("positions is an array") << QByteArray(R"({"positions":[1]})");
        QTest::newRow("colors is a text") << QByteArray(R"({"colors":"red"})");
        QTest::newRow("rises is a number") << QByteArray(R"({"rises":3})");
        QTest::newRow("locks is an array") << QByteArray(R"({"locks":["a"]})");
        QTest::newRow("trackers is a number") << QByteArray(R"({"trackers":3})");
        QTest::newRow("trackers is true") << QByteArray(R"({"trackers":true})");
        // Text is not taken as a list of characters, so "AB" does not become the trackers "A" and
        // "B".
        QTest::newRow("trackers is a text") << QByteArray(R"({"trackers":"AB"})");
    }
    void malformedArgumentsFail() {
        QFETCH(QByteArray, args);
        const JsonValue a = parse(args.constData());
        // An argument the row does not name becomes null, which the builder treats as empty, so
        // the exception can only come from the one that is named.
        const auto arg = [&](const char* key) { return a.contains(key) ? a.at(key) : JsonValue(); };
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 make_server_state_message(arg("trackers"), arg("positions"),
                                                           arg("colors"), arg("rises"),
                                                           arg("locks"), arg("zones")));
    }

    // The flag follows the truth of the value, not its meaning as a word: zero, empty text and
    // false turn it off.
    void remoteEnabled_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("zero") << JsonValue(0) << false;
        QTest::newRow("empty text") << JsonValue("") << false;
        // Any non-empty text counts as true, even the word "false".
        QTest::newRow("word false") << JsonValue("false") << true;
        QTest::newRow("false") << JsonValue(false) << false;
        // NaN is not equal to zero, so it counts as true.
        QTest::newRow("nan") << JsonValue(NaN) << true;
        QTest::newRow("inf") << JsonValue(Inf) << true;
    }
    void remoteEnabled() {
        QFETCH(JsonValue, value);
        QFETCH(bool, expected);
        const JsonValue m =
            make_server_state_message(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, value);
        QCOMPARE(m.at("remote_enabled").get<bool>(), expected);
    }

    // NaN and -Inf become 1.0 and 0.0 while the message is built, so the encoded line holds
    // ordinary numbers and decoding it gives back the same text.
    void everyPositionIsFiniteAndSurvivesTheWire() {
        const JsonValue m = make_server_state_message(
            JsonValue::array({"A"}), JsonValue::object({{"A", JsonValue::array({NaN, -Inf})}}),
            JsonValue::object({{"A", JsonValue::array({1, 2, 3})}}));
        const auto back = decode_line(encode_line(m));
        QVERIFY(back.has_value());
        QCOMPARE(encode_json(*back), encode_json(m));
        QCOMPARE(key_wire(*back, "tracker_positions"), QByteArray(R"({"A":[1.0,0.0]})"));
    }

    // ---- the client's bound on a received state ----------------------------

    void boundedStateKeepsSmallStatesWhole_data() {
        // These states hold things the builder would clean up or refuse, such as blank names, a
        // number among the trackers or an array for positions. Bounding must leave them as they
        // are while nothing exceeds a limit.
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("typical") << QByteArray(
            R"({"type":"server_state","remote_enabled":true,"trackers":["A"," B ","",7],)"
            R"("tracker_positions":{"A":[0.1,0.2],"Z":[1,1]},"tracker_locks":{"B":"Ann"},)"
            R"("zones":[{"id":"z1"}]})");
        QTest::newRow("odd shapes")
            << QByteArray(R"({"trackers":"AB","tracker_positions":[1],"tracker_rises":3})");
        QTest::newRow("no trackers") << QByteArray(R"({"tracker_colors":{"A":[1,2,3]}})");
    }
    void boundedStateKeepsSmallStatesWhole() {
        QFETCH(QByteArray, text);
        // Values for names that are not listed ("Z") are kept as well.
        const JsonValue message = parse(text.constData());
        // Starts at 1 so that the test fails if the function leaves the counter alone instead of
        // writing 0.
        std::size_t dropped = 1;
        QCOMPARE(encode_json(bounded_server_state(message, &dropped)), encode_json(message));
        QCOMPARE(dropped, std::size_t(0));
    }

    void serverTextIsBoundedByCharacters_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The bound is taken from the constant, so the rows still sit exactly at the limit if it
        // changes.
        const auto n = qsizetype(MAX_SERVER_TEXT_CHARS);
        const QString full(n, 'a');
        QTest::newRow("short") << QStringLiteral("Spot 1") << QStringLiteral("Spot 1");
        QTest::newRow("at the bound") << full << full;
        QTest::newRow("beyond the bound") << full + QStringLiteral("bc") << full;
        // Two bytes of UTF-8 each: counted as characters, not bytes.
        const QString wide(n, QChar(0x00E9));
        QTest::newRow("two-byte characters") << wide + QChar(0x00E9) << wide;
        // U+1F600 takes two UTF-16 units and four bytes: one character, never split.
        const QString emoji = QString(n - 1, 'a') + QStringLiteral("\U0001F600");
        // The text is n - 1 letters plus one emoji: n characters but n + 1 UTF-16 units. Cutting
        // at n units would leave half a surrogate pair, so only the "x" may go.
        QTest::newRow("astral character at the bound") << emoji + 'x' << emoji;
    }
    void serverTextIsBoundedByCharacters() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        // The QString form and the UTF-8 std::string form must cut at the same character, although
        // their units differ in size.
        QCOMPARE(bounded_server_text(text), expected);
        QCOMPARE(QString::fromStdString(bounded_server_text(text.toStdString())), expected);
        // A bounded state keeps whole names up to the bound, cut beyond it.
        const JsonValue state{{"trackers", {text.toStdString()}}};
        QCOMPARE(
            QString::fromStdString(bounded_server_state(state)["trackers"][0].get<std::string>()),
            expected);
    }

    void boundedStateCutsLargeStates() {
        JsonValue message = JsonValue::object();
        message["type"] = "server_state";
        // Blank entries do not use up the tracker limit, which is why two more than
        // MAX_STATE_TRACKERS are expected below.
        JsonValue trackers = {"", " "};
        JsonValue rises = JsonValue::object();
        JsonValue zones = JsonValue::array();
        for (int i = 0; i < 50000; ++i) {
            const std::string name = QStringLiteral("T%1").arg(i).toStdString();
            trackers.push_back(name);
            // emplace_back appends to the object's sequence without looking the key up. That
            // allows the second "T0" added below and avoids a search through the object for each
            // insertion.
            rises.get_ref<JsonValue::object_t&>().emplace_back(name, i);
            zones.push_back(JsonValue{{"id", name}});
        }
        // Listed twice: one value per name is kept, the first.
        rises.get_ref<JsonValue::object_t&>().emplace_back("T0", -1);
        // Locks of names the list does not hold come first: they are kept up
        // to the bound, and never push out the locks of listed trackers.
        JsonValue locks = JsonValue::object();
        for (int i = 0; i < 50000; ++i) {
            locks.get_ref<JsonValue::object_t&>().emplace_back("U" + std::to_string(i), "Ann");
        }
        // "T0" is a kept tracker, so its lock must survive even though MAX_STATE_TRACKERS unlisted
        // names come before it.
        locks.get_ref<JsonValue::object_t&>().emplace_back("T0", "Bo");
        // Listed beyond the kept trackers: not a kept name, the map is full.
        locks.get_ref<JsonValue::object_t&>().emplace_back("T49999", "Bo");
        message["trackers"] = trackers;
        message["tracker_rises"] = rises;
        message["tracker_locks"] = locks;
        message["zones"] = zones;
        message["extra"] = JsonValue{{"k", 1}};
        std::size_t dropped = 0;
        const JsonValue bounded = bounded_server_state(message, &dropped);
        QCOMPARE(bounded["trackers"].size(), MAX_STATE_TRACKERS + 2);
        const std::string last = "T" + std::to_string(MAX_STATE_TRACKERS - 1);
        QVERIFY(bounded["trackers"].back() == JsonValue(last));
        // The counter covers the trackers alone: 50002 were listed and MAX_STATE_TRACKERS + 2
        // kept, leaving 50000 - MAX_STATE_TRACKERS. Zones and map entries that were cut are not
        // added to it.
        QCOMPARE(dropped, std::size_t(50000 + 2) - (MAX_STATE_TRACKERS + 2));
        QCOMPARE(bounded["tracker_rises"].size(), MAX_STATE_TRACKERS);
        // The first "T0" carried 0 and the repeat -1, so 0 shows that the first one won.
        QVERIFY(bounded["tracker_rises"]["T0"] == JsonValue(0));
        QVERIFY(bounded["tracker_rises"][last] == JsonValue(MAX_STATE_TRACKERS - 1));
        const JsonValue& kept_locks = bounded["tracker_locks"];
        // "U0" up to the limit fill the map, and "T0" is the one entry above it. "T49999" is
        // listed, but its tracker was cut, so it gets no extra place.
        QCOMPARE(kept_locks.size(), MAX_STATE_TRACKERS + 1);
        QVERIFY(kept_locks.contains("U" + std::to_string(MAX_STATE_TRACKERS - 1)));
        QVERIFY(!kept_locks.contains("U" + std::to_string(MAX_STATE_TRACKERS)));
        QVERIFY(kept_locks["T0"] == JsonValue("Bo"));
        QCOMPARE(bounded["zones"].size(), MAX_STATE_TRACKERS);
        // A member the function does not know passes through unchanged.
        QVERIFY(bounded["extra"] == message["extra"]);
        // Member order is kept.
        QStringList keys;
        for (auto it = bounded.begin(); it != bounded.end(); ++it) {
            keys << QString::fromStdString(it.key());
        }
        // Also shows that maps absent from the input, such as tracker_positions, are not added.
        QCOMPARE(keys, QStringList({"type", "trackers", "tracker_rises", "tracker_locks", "zones",
                                    "extra"}));
    }
};

// The generated .moc file has to be included after the class, because Q_OBJECT is used in a source
// file and Qt Test finds the slots through that meta-object code.
SW_TEST_GUILESS_MAIN(TestServerState)
#include "test_server_state.moc"
