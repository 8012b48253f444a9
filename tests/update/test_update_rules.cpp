// Value rules of the update manager: version order, stored times and their
// display form, the state file's JSON layout and manifest decoding.

#include "core/json_read.h"
#include "core/utc_time.h"
#include "support/file_size_limit.h"
#include "support/test_main.h"
#include "update/update_manager_rules.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <nlohmann/json.hpp>

using spotwarden::core::JsonValue;
using spotwarden::testing::FileSizeLimit;
namespace um = spotwarden::core::update_manager;

// Table columns and QFETCH pass values through Qt's meta-type system, so both column types are
// declared to it here. The macro specialises a Qt template and therefore has to stand at global
// scope, ahead of the first addColumn that names the type.
Q_DECLARE_METATYPE(JsonValue)
Q_DECLARE_METATYPE(std::optional<JsonValue>)

namespace {

// Reduces a parsed key to its digit texts, so that a mismatch in QCOMPARE prints readable strings.
// Ordering is not looked at here; versionOrder covers it.
QStringList chunk_texts(const um::VersionKey& key) {
    QStringList out;
    for (const auto& c : key) {
        out << c.digits;
    }
    return out;
}

} // namespace

// Qt Test runs initTestCase first, then the other slots in the order they are declared. A slot
// with a partner ending in _data runs once for each row that the partner adds, and QFETCH picks up
// the columns by the names given to addColumn, so names and types must match on both sides. The
// time zone set at the start is the state the slots share; the file tests each work in a temporary
// directory of their own.
class TestUpdateRules : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        // A fixed zone east of UTC, not a whole hour, without daylight saving:
        // conversions to local time become visible in the display form.
        qputenv("TZ", "XXX-02:30");
        // Makes the C library take up the changed TZ before anything is converted. POSIX counts
        // offsets west of UTC as positive, so the minus sign in the value means two and a half
        // hours ahead: 10:15 UTC shows as 12:45.
        tzset();
    }

    // Expected chunks are written in the normal form the parser must deliver: ASCII digits, no
    // leading zeros, and "0" where a chunk holds no digit.
    void parseVersion_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("chunks");
        // A bare brace list cannot be streamed into a table row, so this helper turns it into the
        // QStringList the column expects.
        const auto L = [](std::initializer_list<const char*> l) {
            QStringList out;
            for (const char* s : l) {
                out << QString::fromLatin1(s);
            }
            return out;
        };
        QTest::newRow("plain") << "1.0.0" << L({"1", "0", "0"});
        // A text without digits still yields one chunk, so the key is not empty and compares equal
        // to that of "0".
        QTest::newRow("empty text") << "" << L({"0"});
        QTest::newRow("empty chunk") << "1..2" << L({"1", "0", "2"});
        QTest::newRow("trailing point") << "1." << L({"1", "0"});
        QTest::newRow("blanks around") << " \t1.2\n " << L({"1", "2"});
        // Points alone separate. "0-rc1" keeps the digits 0 and 1, giving "01" and then "1";
        // "build7" gives "7"; "beta" has no digit and becomes "0".
        QTest::newRow("letters dropped, not separators")
            << "0-rc1.build7.beta" << L({"1", "7", "0"});
        // Stripping zeros has to leave one digit standing: "007" becomes "7", but "00" becomes "0"
        // and not an empty text.
        QTest::newRow("leading zeros") << "007.00" << L({"7", "0"});
        // Chunks are kept as digit text, so a number of any length comes through without overflow.
        QTest::newRow("beyond 64 bits")
            << "123456789012345678901234567890.1" << L({"123456789012345678901234567890", "1"});
        // Digits of other scripts are turned into their ASCII counterparts, so that later
        // comparison sees one form only.
        QTest::newRow("arabic-indic digits")
            << QString::fromUtf8("\u0661.\u0662\u0660") << L({"1", "20"});
        QTest::newRow("devanagari digits") << QString::fromUtf8("\u0967.\u0966") << L({"1", "0"});
        // These digits take two UTF-16 units each. A parser going unit by unit would see
        // surrogates, find no digits and return "0" for both chunks.
        QTest::newRow("digits above U+FFFF")
            << QString::fromUtf8("\U0001D7CF.\U0001D7D0") << L({"1", "2"});
        // The superscript carries a digit value in Unicode but is not a decimal digit. It is
        // dropped like a letter, so the chunk is "2" and not "22".
        QTest::newRow("superscript is no decimal digit")
            << QString::fromUtf8("1.2\u00b2") << L({"1", "2"});
    }
    void parseVersion() {
        QFETCH(QString, text);
        QFETCH(QStringList, chunks);
        QCOMPARE(chunk_texts(um::_parse_version(text)), chunks);
    }

    void versionOrder_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("order"); // sign of a <=> b
        // A missing chunk does not count as zero: when one key is the beginning of the other, the
        // shorter one is smaller.
        QTest::newRow("prefix is smaller") << "1.2"
                                           << "1.2.0" << -1;
        // Compared as text, "10" would come before "9"; by value it comes after.
        QTest::newRow("by value, not text") << "1.10"
                                            << "1.9" << 1;
        QTest::newRow("letters ignored") << "1.2"
                                         << "1.2a" << 0;
        QTest::newRow("leading zero") << "01.2"
                                      << "1.2" << 0;
        // The suffix melts into its chunk: "0-rc1" becomes "01", then "1", which makes the whole
        // key the same as that of 2.1.
        QTest::newRow("rc counts its digits") << "2.0-rc1"
                                              << "2.1" << 0;
        // Follows from the same rule: the second chunk is 1 against 0, so a release candidate
        // ranks above the release it precedes.
        QTest::newRow("rc above release") << "2.0-rc1"
                                          << "2.0" << 1;
        QTest::newRow("empty equals zero") << ""
                                           << "0" << 0;
        QTest::newRow("first difference decides") << "2.0"
                                                  << "1.99.99" << 1;
        // With equal length the digits decide from the left; here they differ in the last place,
        // far beyond what a 64-bit integer could hold.
        QTest::newRow("huge, same length") << "1.99999999999999999999999"
                                           << "1.99999999999999999999998" << 1;
        // More digits mean a larger number, although "1" sorts before "9" as text. This holds only
        // because leading zeros are gone by then.
        QTest::newRow("huge, longer wins") << "1.100000000000000000000"
                                           << "1.99999999999999999999" << 1;
        // Length counts after stripping: "0000999" shrinks to "999", three digits against the four
        // of "1000", and is smaller.
        QTest::newRow("leading zeros do not lengthen") << "1.0000999"
                                                       << "1.1000" << -1;
        QTest::newRow("other script equals ascii")
            << QString::fromUtf8("\u0661.\u0662") << "1.2" << 0;
    }
    void versionOrder() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto c = um::_parse_version(a) <=> um::_parse_version(b);
        // Ordering results can be compared with a literal zero but not stored in an int column, so
        // the result is folded into -1, 0 or 1.
        QCOMPARE(c < 0 ? -1 : (c > 0 ? 1 : 0), order);
    }

    // Each row goes through parsing and formatting together. "Never" stands for a missing time, so
    // a refused text and a failed conversion look the same here; parseTimeFields looks at the
    // parsed parts themselves.
    void displayTime_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // The test zone is UTC+02:30.
        QTest::newRow("Z is UTC") << "2024-03-01T10:15:00Z"
                                  << "2024-03-01 12:45";
        // 23:50 at one hour west is 00:50 UTC on the next day; two and a half hours more give
        // 03:20.
        QTest::newRow("written offset") << "2024-03-01T23:50:00-01:00"
                                        << "2024-03-02 03:20";
        // 23:07:59 plus 02:30 is 01:37:59 on the next day. Seconds are cut from the display, not
        // rounded up to 01:38.
        QTest::newRow("own form with micros") << "2026-12-16T23:07:59.123456+00:00"
                                              << "2026-12-17 01:37";
        // The offset of 30.5 seconds is subtracted: 10:14:29.5 UTC, 12:44:29.5 local. Ignoring the
        // seconds of the offset would show 12:45.
        QTest::newRow("offset with seconds") << "2024-03-01T10:15:00+00:00:30.500000"
                                             << "2024-03-01 12:44";
        // Without an offset there is nothing to convert from, so the 02:30 of the test zone must
        // not be added.
        QTest::newRow("no offset stays wall clock") << "2024-03-01T10:15"
                                                    << "2024-03-01 10:15";
        QTest::newRow("date alone is midnight") << "2024-03-01"
                                                << "2024-03-01 00:00";
        QTest::newRow("hour alone") << "2024-03-01T10"
                                    << "2024-03-01 10:00";
        QTest::newRow("any separator") << "2024-03-01 10:15:07"
                                       << "2024-03-01 10:15";
        // One character, but two UTF-16 units. The time has to be looked for after both of them,
        // not at a fixed index.
        QTest::newRow("separator outside BMP") << QString::fromUtf8("2024-03-01\U0001F600"
                                                                    "10:15")
                                               << "2024-03-01 10:15";
        QTest::newRow("milliseconds") << "2024-03-01T10:15:00.123"
                                      << "2024-03-01 10:15";
        // The character after the date is taken as separator whatever it is. The plus sign is used
        // up that way, and 05:00 is a time of day without an offset.
        QTest::newRow("sign read as separator") << "2024-03-01+05:00"
                                                << "2024-03-01 05:00";
        QTest::newRow("small year") << "0042-01-01T00:00"
                                    << "0042-01-01 00:00";
        QTest::newRow("empty") << ""
                               << "Never";
        QTest::newRow("offset without colon") << "2024-03-01T10:15:00+0100"
                                              << "Never";
        QTest::newRow("lower-case z") << "2024-03-01T10:15:00z"
                                      << "Never";
        QTest::newRow("Z twice") << "2024-03-01T10:15ZZ"
                                 << "Never";
        // Three and six fraction digits are accepted in the rows above; other lengths such as this
        // one make the whole text invalid.
        QTest::newRow("four fraction digits") << "2024-03-01T10:15:00.1234"
                                              << "Never";
        // The fraction of an offset is stricter than that of the time: six digits pass above,
        // three do not.
        QTest::newRow("millis in offset") << "2024-03-01T10:15:00+01:00:00.123"
                                          << "Never";
        // The plus sign is again the separator, which leaves "0500" as the time, and that lacks
        // its colon.
        QTest::newRow("offset on date alone") << "2024-03-01+0500"
                                              << "Never";
        QTest::newRow("no such day") << "2023-02-29"
                                     << "Never";
        QTest::newRow("hour 24") << "2024-03-01T24:00"
                                 << "Never";
        QTest::newRow("minute 60") << "2024-03-01T10:60"
                                   << "Never";
        QTest::newRow("second 60") << "2024-03-01T10:59:60"
                                   << "Never";
        QTest::newRow("offset hour 24") << "2024-03-01T10:00+24:00"
                                        << "Never";
        QTest::newRow("year zero") << "0000-01-01"
                                   << "Never";
        QTest::newRow("short year") << "224-03-01"
                                    << "Never";
        QTest::newRow("one-digit month") << "2024-3-01"
                                         << "Never";
        QTest::newRow("trailing blank") << "2024-03-01T10:15 "
                                        << "Never";
        QTest::newRow("separator without time") << "2024-03-01T"
                                                << "Never";
        // Unlike version numbers, stored times accept ASCII digits only.
        QTest::newRow("non-ascii digits") << QString::fromUtf8("\u0662024-03-01") << "Never";
        // The text is well formed, but it means 04:00 UTC on the first day of year 10000, which
        // the four-digit year cannot show.
        QTest::newRow("out of range after conversion") << "9999-12-31T23:00-05:00"
                                                       << "Never";
    }
    void displayTime() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(um::_fmt_dt(um::_parse_dt(stored)), shown);
    }

    void parseTimeFields() {
        const auto t = um::_parse_dt(QStringLiteral("2024-03-01T10:15:07.123Z"));
        QVERIFY(t.has_value());
        QCOMPARE(t->date, QDate(2024, 3, 1));
        QCOMPARE(t->microsecond, 123000);
        // Z gives a present offset of zero, which is not the same as no offset: the first is
        // converted for display, the second is shown as written.
        QCOMPARE(t->offset_us, std::optional<std::int64_t>(0));
        const auto naive = um::_parse_dt(QStringLiteral("2024-03-01"));
        QVERIFY(naive.has_value());
        QVERIFY(!naive->offset_us.has_value());
        const auto west = um::_parse_dt(QStringLiteral("2024-03-01T00:00-01:30"));
        // The sign covers hours and minutes together: 90 minutes are 5400 seconds, negative to the
        // west. In microseconds that is beyond 32 bits, hence the LL.
        QCOMPARE(west->offset_us, std::optional<std::int64_t>(-5400LL * 1000000));
        QCOMPARE(um::_fmt_dt(std::nullopt), QStringLiteral("Never"));
    }

    void utcText() {
        using namespace std::chrono;
        // The type needs its full name because the variable called day is already in scope inside
        // its own initializer and hides it.
        const sys_days day = year_month_day{year{2026}, month{12}, std::chrono::day{6}};
        // Microseconds are padded to six digits, so 7 becomes .000007.
        QCOMPARE(spotwarden::core::utc_iso_text(day + hours{3} + minutes{4} + seconds{5} +
                                                microseconds{7}),
                 QStringLiteral("2026-12-06T03:04:05.000007+00:00"));
        // A whole second is written without a fraction, so the length of the text varies and
        // readers must not rely on it.
        QCOMPARE(spotwarden::core::utc_iso_text(day + hours{23} + minutes{59} + seconds{59}),
                 QStringLiteral("2026-12-06T23:59:59+00:00"));
        // Nanoseconds are cut, not rounded.
        QCOMPARE(spotwarden::core::utc_iso_text(day + nanoseconds{999}),
                 QStringLiteral("2026-12-06T00:00:00+00:00"));
        // The fraction is optional because the current time may happen to fall on a whole second.
        const QRegularExpression form(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$"));
        const QString now = um::_utc_now();
        QVERIFY2(form.match(now).hasMatch(), qPrintable(now));
        // What it writes, it reads back as the same absolute time.
        QCOMPARE(um::_parse_dt(spotwarden::core::utc_iso_text(day + hours{1} + microseconds{5}))
                     ->microsecond,
                 5);
    }

    // Keys come out in byte order, not in insertion order: "Z" lies before the lower-case letters,
    // and the first byte of "é" after them.
    void jsonTextLayout() {
        JsonValue data = JsonValue::object();
        data["severity"] = "info";
        data["update_available"] = true;
        // Covers the short escapes, control characters, DEL and non-ASCII text. The output is pure
        // ASCII: the last character lies above U+FFFF and becomes the surrogate pair d83d de00,
        // while the slash stays unescaped.
        data["message"] = "Caf\u00e9 \"ok\" \\ a/b\t\n\r\b\f\x01\x7f \xf0\x9f\x98\x80";
        data["download_url"] = "";
        data["Zeta"] = false;
        data["\xc3\xa9t\xc3\xa9"] = nullptr; // sorts after every ASCII key
        const std::string expected = "{\n"
                                     "  \"Zeta\": false,\n"
                                     "  \"download_url\": \"\",\n"
                                     "  \"message\": \"Caf\\u00e9 \\\"ok\\\" \\\\ a/b\\t\\n\\r\\b"
                                     "\\f\\u0001\\u007f \\ud83d\\ude00\",\n"
                                     "  \"severity\": \"info\",\n"
                                     "  \"update_available\": true,\n"
                                     "  \"\\u00e9t\\u00e9\": null\n"
                                     "}";
        QCOMPARE(QByteArray::fromStdString(um::_json_text(data)),
                 QByteArray::fromStdString(expected));
    }

    // Indentation grows by two blanks per level, and sorting applies to inner objects as well.
    // Empty containers stay on one line, and 1.0 keeps its fraction so that it does not turn into
    // an integer when read back.
    void jsonTextNesting() {
        JsonValue data = JsonValue::object();
        data["b"] = JsonValue::array({1, -2, 2.5, JsonValue::object()});
        data["a"] = JsonValue::object({{"y", JsonValue::array()}, {"x", 1.0}});
        const std::string expected = "{\n"
                                     "  \"a\": {\n"
                                     "    \"x\": 1.0,\n"
                                     "    \"y\": []\n"
                                     "  },\n"
                                     "  \"b\": [\n"
                                     "    1,\n"
                                     "    -2,\n"
                                     "    2.5,\n"
                                     "    {}\n"
                                     "  ]\n"
                                     "}";
        QCOMPARE(QByteArray::fromStdString(um::_json_text(data)),
                 QByteArray::fromStdString(expected));
        QCOMPARE(QByteArray::fromStdString(um::_json_text(JsonValue::object())), QByteArray("{}"));
    }

    void writeJson() {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(QStringLiteral("a/b/state.json"));
        // A longer earlier content must vanish completely.
        QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("a/b"))));
        {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            // Far longer than the new text. Without truncation or replacement, its tail would
            // remain behind the closing brace. The surrounding block closes the file, so these
            // bytes are on disk before the save starts.
            old.write(QByteArray(4096, 'x'));
        }
        um::_write_json(path, JsonValue::object({{"k", "v"}}));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{\n  \"k\": \"v\"\n}"));

        // A plain file where the directory should be.
        QFile blocker(tmp.filePath(QStringLiteral("blocked")));
        // Opening for writing creates an empty file, which then stands where the next path needs a
        // directory.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            um::_write_json(tmp.filePath(QStringLiteral("blocked/s.json")), JsonValue::object()));
        // A directory where the file should be.
        QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("dir.json"))));
        QVERIFY_THROWS_EXCEPTION(
            std::runtime_error,
            um::_write_json(tmp.filePath(QStringLiteral("dir.json")), JsonValue::object()));
    }

    void writeJsonOnAFullDisk_data() {
        QTest::addColumn<QByteArray>("earlier"); // null: no file yet
        // A null array stands for no file at all; isNull tells it apart from an empty file, which
        // isEmpty could not.
        QTest::newRow("first save") << QByteArray();
        QTest::newRow("over an earlier file") << QByteArray("{\n  \"message\": \"earlier\"\n}");
    }
    void writeJsonOnAFullDisk() {
        // The save fails and says so; the earlier file stays whole, and no
        // empty or cut file takes its place.
        QFETCH(QByteArray, earlier);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString path = tmp.filePath(QStringLiteral("update_state.json"));
        // The directory listing expected after a failed save: nothing new, and nothing gone.
        const QStringList expected =
            earlier.isNull() ? QStringList() : QStringList{QStringLiteral("update_state.json")};
        if (!earlier.isNull()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(earlier), earlier.size());
        }
        // The text is longer than 100 bytes, so it fits neither of the two limits below.
        const JsonValue data = JsonValue::object({{"message", std::string(100, 'm')}});
        // Nothing fits, or only the first bytes.
        for (const rlim_t room : {rlim_t(0), rlim_t(10)}) {
            bool failed = false;
            {
                // The limit lasts as long as this object. The inner block ends it before the
                // checks run and before the next round sets its own.
                FileSizeLimit full(room);
                QVERIFY(full.ok());
                try {
                    um::_write_json(path, data);
                } catch (const std::runtime_error&) {
                    // Only this exception type counts as a reported failure; another one would
                    // leave the slot and fail the test.
                    failed = true;
                }
            }
            QVERIFY2(failed, "a failed save was reported as done");
            // Hidden and system entries are listed too, so that a leftover temporary file shows up
            // whatever its name.
            QCOMPARE(QDir(tmp.path())
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                    QDir::NoDotAndDotDot),
                     expected);
            if (!earlier.isNull()) {
                QFile f(path);
                QVERIFY(f.open(QIODevice::ReadOnly));
                QCOMPARE(f.readAll(), earlier);
            }
        }
        // With room again the save goes through.
        um::_write_json(path, data);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The file holds exactly the text of _json_text, with nothing added such as a final line
        // break.
        QCOMPARE(f.readAll(), QByteArray::fromStdString(um::_json_text(data)));
    }

    // Two results are told apart: no value for a body that is not acceptable JSON, and an empty
    // object for one that is valid but not an object.
    void decodeManifest_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<JsonValue>>("expected");
        const std::optional<JsonValue> invalid;
        const std::optional<JsonValue> empty = JsonValue::object();
        QTest::newRow("object") << QByteArray(R"({"version": "1.0.1", "x": [1]})")
                                << std::optional<JsonValue>(JsonValue::object(
                                       {{"version", "1.0.1"}, {"x", JsonValue::array({1})}}));
        // A body of zero bytes counts as an empty object, whereas one made of blanks is refused
        // further down.
        QTest::newRow("empty body") << QByteArray() << empty;
        QTest::newRow("array") << QByteArray("[1, 2]") << empty;
        QTest::newRow("text") << QByteArray("\"1.0.1\"") << empty;
        QTest::newRow("number") << QByteArray(" 3 ") << empty;
        QTest::newRow("true") << QByteArray("true") << empty;
        QTest::newRow("null") << QByteArray("null") << empty;
        QTest::newRow("duplicate key, last wins")
            << QByteArray(R"({"version": "1", "version": "2"})")
            << std::optional<JsonValue>(JsonValue::object({{"version", "2"}}));
        QTest::newRow("non-ascii text")
            << QByteArray("{\"v\": \"\xc3\xa9\"}")
            << std::optional<JsonValue>(JsonValue::object({{"v", "\xc3\xa9"}}));
        QTest::newRow("blanks only") << QByteArray(" \n\t ") << invalid;
        QTest::newRow("broken") << QByteArray("{\"version\": ") << invalid;
        QTest::newRow("trailing garbage") << QByteArray("{} x") << invalid;
        // The byte ff never occurs in UTF-8. This row and the next three check that bad encoding
        // refuses the body instead of being replaced or passed on.
        QTest::newRow("invalid byte") << QByteArray("{\"v\": \"\xff\"}") << invalid;
        QTest::newRow("truncated sequence at end") << QByteArray("\"\xc3") << invalid;
        // These bytes would decode to U+D800, a surrogate, which UTF-8 does not allow.
        QTest::newRow("encoded surrogate") << QByteArray("{\"v\": \"\xed\xa0\x80\"}") << invalid;
        // A two-byte spelling of the slash, 2f. UTF-8 permits only the shortest form.
        QTest::newRow("overlong slash") << QByteArray("{\"v\": \"\xc0\xaf\"}") << invalid;
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{}") << invalid;
        // One level below the limit still parses; the result is an empty object because the
        // outermost value is an array.
        QTest::newRow("nested within limit") << QByteArray(um::MANIFEST_MAX_DEPTH - 1, '[') +
                                                    QByteArray(um::MANIFEST_MAX_DEPTH - 1, ']')
                                             << empty;
        // Has to come back as a refusal. A decoder that recursed freely could run out of stack at
        // this depth.
        QTest::newRow("nested too deep")
            << QByteArray(100000, '[') + QByteArray(100000, ']') << invalid;
    }
    void decodeManifest() {
        QFETCH(QByteArray, body);
        QFETCH(std::optional<JsonValue>, expected);
        QCOMPARE(um::_decode_manifest(body), expected);
    }

    // Values that count as nothing (null, false, zero and empty ones) give an empty text; the
    // others are written in Python's style, with True capitalised and strings inside arrays in
    // single quotes.
    void countedText_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("null") << JsonValue(nullptr) << QString();
        QTest::newRow("false") << JsonValue(false) << QString();
        QTest::newRow("zero") << JsonValue(0) << QString();
        QTest::newRow("empty text") << JsonValue("") << QString();
        QTest::newRow("empty array") << JsonValue::array() << QString();
        QTest::newRow("empty object") << JsonValue::object() << QString();
        QTest::newRow("text kept untrimmed") << JsonValue(" 1.0 ") << QStringLiteral(" 1.0 ");
        QTest::newRow("true") << JsonValue(true) << QStringLiteral("True");
        QTest::newRow("whole number") << JsonValue(12) << QStringLiteral("12");
        QTest::newRow("array") << JsonValue::array({1, "a"}) << QStringLiteral("[1, 'a']");
        // As a manifest or the state file keeps them.
        const JsonValue big =
            *spotwarden::core::parse_strict_json("[100000000000000000000, -100000000000000000000]",
                                                 um::MANIFEST_MAX_DEPTH, nullptr, true);
        // Larger than 18446744073709551615, the top of the unsigned 64-bit range, and still
        // written with all its digits, not in exponent form.
        QTest::newRow("whole number beyond 64 bits")
            << big[0] << QStringLiteral("100000000000000000000");
        // Inside an array the large numbers appear without quotes, as numbers and not as strings.
        QTest::newRow("array of them")
            << big << QStringLiteral("[100000000000000000000, -100000000000000000000]");
    }
    void countedText() {
        QFETCH(JsonValue, value);
        QFETCH(QString, text);
        QCOMPARE(um::_counted_text(value), text);
    }

    void countedTextOfDeepValue() {
        // As a damaged state file could hold it; built without copies.
        const int depth = 100000;
        // Kept out of the table above because rows copy their values, and copying a JSON value
        // recurses once per level, which this depth could not survive.
        const JsonValue deep =
            JsonValue::parse(std::string(depth, '[') + "1" + std::string(depth, ']'));
        // Past a certain depth the content is replaced by dots, so the inner 1 does not appear and
        // the call returns without descending all the way.
        QCOMPARE(um::_counted_text(deep), QStringLiteral("[...]"));
        // The counterpart: ordinary nesting is written out in full and not shortened.
        const JsonValue shallow = JsonValue::parse("{\"a\": [[1]]}");
        QCOMPARE(um::_counted_text(shallow), QStringLiteral("{'a': [[1]]}"));
    }
};

// The class is declared in a source file, so the moc output for Q_OBJECT has to be included below,
// after the class is complete.
SW_TEST_GUILESS_MAIN(TestUpdateRules)
#include "test_update_rules.moc"
