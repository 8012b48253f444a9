/*
 * Pins down how loosely typed JSON values turn into truth values, texts and numbers, and how
 * numbers, log texts and ranges are brought into a fixed form. Most tests come in pairs: a
 * function ending in _data fills a table, and the slot of the same name runs once for each row and
 * fetches its columns by name. Conversions that can fail return an optional, and an "ok" column
 * says whether a result is due. The tests share no state and can run in any order.
 */
#include "core/clamp.h"
#include "core/loose.h"
#include "support/test_main.h"

#include <QTest>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

using spotwarden::core::JsonValue;
namespace core = spotwarden::core;

// Lets a JsonValue travel inside a QVariant, which the test tables need for their columns. It has
// to stand before the first addColumn or QFETCH of this type.
Q_DECLARE_METATYPE(JsonValue)

class TestLoose : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Null, false, zero and anything empty count as false. Text and arrays are judged by their
    // length alone, never by their content, so " ", "0" and an array holding just 0 are all true.
    void truthValue_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("null") << JsonValue(nullptr) << false;
        QTest::newRow("false") << JsonValue(false) << false;
        QTest::newRow("true") << JsonValue(true) << true;
        QTest::newRow("zero") << JsonValue(0) << false;
        QTest::newRow("zero float") << JsonValue(0.0) << false;
        // Equal to 0.0 in a comparison, so the sign makes no difference.
        QTest::newRow("minus zero") << JsonValue(-0.0) << false;
        // NaN is not equal to zero and therefore counts as true.
        QTest::newRow("nan") << JsonValue(std::nan("")) << true;
        QTest::newRow("empty text") << JsonValue("") << false;
        QTest::newRow("blank text") << JsonValue(" ") << true;
        QTest::newRow("text 0") << JsonValue("0") << true;
        QTest::newRow("empty array") << JsonValue::array() << false;
        QTest::newRow("empty object") << JsonValue::object() << false;
        QTest::newRow("array") << JsonValue::array({0}) << true;
    }
    void truthValue() {
        QFETCH(JsonValue, value);
        QFETCH(bool, expected);
        QCOMPARE(core::truth_value(value), expected);
    }

    // A value that counts as false gives empty text, so false and 0 vanish while true becomes
    // "True". An expected QString() equals any empty string, so these rows do not tell a null
    // QString from an empty one.
    void textOf_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("null") << JsonValue(nullptr) << QString();
        QTest::newRow("false") << JsonValue(false) << QString();
        QTest::newRow("true") << JsonValue(true) << QStringLiteral("True");
        QTest::newRow("zero") << JsonValue(0) << QString();
        QTest::newRow("zero float") << JsonValue(0.0) << QString();
        QTest::newRow("int") << JsonValue(42) << QStringLiteral("42");
        QTest::newRow("float") << JsonValue(2.5) << QStringLiteral("2.5");
        // A whole float keeps its ".0", which tells it from the integer 3.
        QTest::newRow("whole float") << JsonValue(3.0) << QStringLiteral("3.0");
        QTest::newRow("text kept") << JsonValue(" a b ") << QStringLiteral(" a b ");
        // Text inside a list is quoted, while text on its own is passed through as it is, blanks
        // included.
        QTest::newRow("list") << JsonValue::array({1, "a"}) << QStringLiteral("[1, 'a']");
    }
    void textOf() {
        QFETCH(JsonValue, value);
        QFETCH(QString, expected);
        QCOMPARE(core::text_of(value), expected);
    }

    void textIfSet() {
        // Empty containers are no names, like null, false, zero and "".
        for (const JsonValue& empty :
             {JsonValue(nullptr), JsonValue(false), JsonValue(0), JsonValue(0.0), JsonValue(""),
              JsonValue::array(), JsonValue::object()}) {
            QCOMPARE(core::text_if_set(empty), QString());
        }
        // Blanks around a name are kept; only a wholly empty text counts as unset.
        QCOMPARE(core::text_if_set(JsonValue(" Ann ")), QStringLiteral(" Ann "));
        QCOMPARE(core::text_if_set(JsonValue::array({1})), QStringLiteral("[1]"));
        QCOMPARE(core::text_if_set(JsonValue(7)), QStringLiteral("7"));
    }

    // Text may have blanks around it, a sign, an exponent and a dot at either end, but it must be
    // one decimal number or a word for infinity or NaN. In the rows with ok false the expected 0.0
    // only fills the column and is not compared.
    void toFloat_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("expected");
        QTest::newRow("int") << JsonValue(2) << true << 2.0;
        QTest::newRow("float") << JsonValue(0.25) << true << 0.25;
        QTest::newRow("true") << JsonValue(true) << true << 1.0;
        QTest::newRow("false") << JsonValue(false) << true << 0.0;
        QTest::newRow("text") << JsonValue(" 0.25 ") << true << 0.25;
        QTest::newRow("signed exp") << JsonValue("-1.5e2") << true << -150.0;
        QTest::newRow("plus") << JsonValue("+3") << true << 3.0;
        QTest::newRow("dot first") << JsonValue(".5") << true << 0.5;
        QTest::newRow("dot last") << JsonValue("5.") << true << 5.0;
        QTest::newRow("inf word") << JsonValue("Infinity") << true
                                  << std::numeric_limits<double>::infinity();
        QTest::newRow("minus inf")
            << JsonValue("-inf") << true << -std::numeric_limits<double>::infinity();
        // Too large for a double but still a well-formed number, so the result is infinity and not
        // a failure.
        QTest::newRow("huge") << JsonValue("1e999") << true
                              << std::numeric_limits<double>::infinity();
        QTest::newRow("null") << JsonValue(nullptr) << false << 0.0;
        QTest::newRow("word") << JsonValue("abc") << false << 0.0;
        QTest::newRow("empty") << JsonValue("") << false << 0.0;
        // The C function strtod would read this as 16, so a plain call to it does not meet the
        // rule.
        QTest::newRow("hex") << JsonValue("0x10") << false << 0.0;
        QTest::newRow("two numbers") << JsonValue("1 2") << false << 0.0;
        QTest::newRow("array") << JsonValue::array({1}) << false << 0.0;
    }
    void toFloat() {
        QFETCH(JsonValue, value);
        QFETCH(bool, ok);
        QFETCH(double, expected);
        const auto r = core::to_float(value);
        QCOMPARE(r.has_value(), ok);
        // Reading an empty optional is undefined, so the value is compared only where one is due.
        if (ok) {
            QCOMPARE(*r, expected);
        }
    }

    // Texts at and beyond the range of a double: the correctly rounded value,
    // a signed zero on underflow, infinity only on overflow. Compared bit for
    // bit (a fuzzy compare cannot tell 0.0 from -0.0 or a subnormal from 0).
    void toFloatRange_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<double>("expected");
        const double inf = std::numeric_limits<double>::infinity();
        // 400 digits go well past the range of a double, which ends near 1e308, so the digits
        // alone overflow or underflow until the exponent is applied.
        const QString zeros(400, QLatin1Char('0'));
        QTest::newRow("underflow without exponent") << "0." + zeros + "1" << 0.0;
        QTest::newRow("negative underflow") << "-0." + zeros + "1" << -0.0;
        QTest::newRow("underflow with exponent") << QStringLiteral("1e-400") << 0.0;
        // The digits are worth 1e400 and the exponent brings them to 1e300. A parser that gave up
        // on the digits before reading the exponent would return infinity here.
        QTest::newRow("long mantissa, exponent back in range") << "1" + zeros + "e-100" << 1e300;
        QTest::newRow("long mantissa, exponent back to one") << "1" + zeros + "e-400" << 1.0;
        QTest::newRow("long mantissa, still too large") << "1" + zeros + "e-5" << inf;
        // The 1 stands at decimal place 401, so the digits are worth 1e-401 and the exponent makes
        // exactly 1. Treating the digits as zero first would lose it.
        QTest::newRow("long fraction, exponent back") << "0." + zeros + "1e+401" << 1.0;
        QTest::newRow("overflow with negative exponent") << "1" + zeros + "e-2" << inf;
        QTest::newRow("negative overflow") << QStringLiteral("-1e309") << -inf;
        QTest::newRow("largest double")
            << QStringLiteral("1.7976931348623157e308") << std::numeric_limits<double>::max();
        QTest::newRow("smallest subnormal")
            << QStringLiteral("5e-324") << std::numeric_limits<double>::denorm_min();
        // The smallest subnormal is about 4.94e-324 and half of it about 2.47e-324. So 3e-324
        // rounds up to it, while 2e-324 in the next row rounds down to zero.
        QTest::newRow("rounds up to the smallest subnormal")
            << QStringLiteral("3e-324") << std::numeric_limits<double>::denorm_min();
        QTest::newRow("below half the smallest subnormal") << QStringLiteral("2e-324") << 0.0;
        // The exponent itself fits no 64-bit integer. It must not wrap round while it is read, or
        // its size and even its sign could change.
        QTest::newRow("huge exponent digits")
            << QStringLiteral("1e-99999999999999999999999") << 0.0;
        QTest::newRow("huge positive exponent digits")
            << QStringLiteral("0.0001e99999999999999999999999") << inf;
    }
    void toFloatRange() {
        QFETCH(QString, text);
        QFETCH(double, expected);
        // Passes a QString where the other tests pass a JsonValue.
        const auto r = core::to_float(text);
        QVERIFY(r.has_value());
        QVERIFY2(std::memcmp(&*r, &expected, sizeof expected) == 0,
                 qPrintable(QStringLiteral("%1 != %2").arg(*r).arg(expected)));
    }

    // The word is taken in any of these spellings, with a sign and with blanks around it. Only the
    // fact that the result is NaN is checked, not its sign.
    void toFloatNan() {
        const auto r = core::to_float(JsonValue("NaN"));
        QVERIFY(r && std::isnan(*r));
        const auto r2 = core::to_float(JsonValue(" -nan "));
        QVERIFY(r2 && std::isnan(*r2));
    }

    // A float loses its fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. Text is stricter:
    // "7.5" gives nothing, although the number 7.5 would be cut to 7.
    void toInt_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("int") << JsonValue(7) << true << qint64(7);
        QTest::newRow("2.9") << JsonValue(2.9) << true << qint64(2);
        QTest::newRow("-2.9") << JsonValue(-2.9) << true << qint64(-2);
        QTest::newRow("true") << JsonValue(true) << true << qint64(1);
        QTest::newRow("text") << JsonValue(" -7 ") << true << qint64(-7);
        QTest::newRow("text float") << JsonValue("7.5") << false << qint64(0);
        QTest::newRow("nan") << JsonValue(std::nan("")) << false << qint64(0);
        QTest::newRow("inf") << JsonValue(std::numeric_limits<double>::infinity()) << false
                             << qint64(0);
        QTest::newRow("1e300") << JsonValue(1e300) << false << qint64(0);
        // The largest qint64 is 2^63 - 1, so this double is the first one too large. Casting it
        // would be undefined, so the range has to be checked before the cast.
        QTest::newRow("2^63") << JsonValue(9223372036854775808.0) << false << qint64(0);
        // -2^63 is the smallest qint64 and a double holds it exactly, so the lower limit belongs
        // to the range while the upper one does not.
        QTest::newRow("below 2^63")
            << JsonValue(-9223372036854775808.0) << true << std::numeric_limits<qint64>::min();
        QTest::newRow("text overflow") << JsonValue("99999999999999999999") << false << qint64(0);
        QTest::newRow("null") << JsonValue(nullptr) << false << qint64(0);
        QTest::newRow("object") << JsonValue::object() << false << qint64(0);
    }
    void toInt() {
        QFETCH(JsonValue, value);
        QFETCH(bool, ok);
        QFETCH(qint64, expected);
        const auto r = core::to_int(value);
        QCOMPARE(r.has_value(), ok);
        if (ok) {
            QCOMPARE(*r, expected);
        }
    }

    // The text is the shortest that reads back as the same double, and it always shows that the
    // value is a float: by ".0", a fraction, an exponent, or the words for NaN and infinity.
    void floatText_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("1") << 1.0 << "1.0";
        QTest::newRow("0.1") << 0.1 << "0.1";
        // Below 0.0001 the form changes to an exponent with at least two digits; 0.0001 itself is
        // still written out.
        QTest::newRow("1e-05") << 1e-05 << "1e-05";
        QTest::newRow("0.0001") << 0.0001 << "0.0001";
        // At 1e16 the exponent form begins; 1e15 in the next row is still written out in full.
        QTest::newRow("1e16") << 1e16 << "1e+16";
        QTest::newRow("1e15") << 1e15 << "1000000000000000.0";
        QTest::newRow("-0") << -0.0 << "-0.0";
        QTest::newRow("third") << 1.0 / 3.0 << "0.3333333333333333";
        QTest::newRow("1.5e300") << 1.5e300 << "1.5e+300";
        QTest::newRow("-2.5e-7") << -2.5e-7 << "-2.5e-07";
        QTest::newRow("123456.789") << 123456.789 << "123456.789";
        QTest::newRow("nan") << std::nan("") << "nan";
        QTest::newRow("-inf") << -std::numeric_limits<double>::infinity() << "-inf";
    }
    void floatText() {
        QFETCH(double, value);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(core::float_text(value)), expected);
    }

    void printableForm() {
        QCOMPARE(core::printable_form(JsonValue(nullptr)), QStringLiteral("None"));
        // Text that holds a single quote is put in double quotes, so the quote needs no escape.
        // Other text takes single quotes, and a line break in it becomes a backslash and an n.
        QCOMPARE(core::printable_form(JsonValue("it's")), QStringLiteral("\"it's\""));
        QCOMPARE(core::printable_form(JsonValue("a\nb")), QStringLiteral("'a\\nb'"));
        JsonValue obj = JsonValue::object();
        // "b" goes in before "a" and must come out first: an object keeps the order of insertion
        // and is not sorted by key.
        obj["b"] = 1;
        obj["a"] = false;
        QCOMPARE(core::printable_form(obj), QStringLiteral("{'b': 1, 'a': False}"));
    }

    void variantRoundTrip() {
        QVariantMap m;
        m["n"] = 3;
        m["f"] = 0.5;
        m["t"] = QStringLiteral("x");
        // The second element is an invalid QVariant, which has to arrive as JSON null and still
        // keep its place in the list.
        m["l"] = QVariantList{true, QVariant()};
        const JsonValue j = core::json_from_variant(m);
        QCOMPARE(j["n"].get<int>(), 3);
        QCOMPARE(j["f"].get<double>(), 0.5);
        QVERIFY(j["l"][1].is_null());
        const QVariantMap back = core::variant_from_json(j).toMap();
        QCOMPARE(back["t"].toString(), QStringLiteral("x"));
        // Read as a 64-bit number, so the test does not depend on which integer type the variant
        // holds after the way back.
        QCOMPARE(back["n"].toLongLong(), 3);
    }

    void largeMapConvertsWhole() {
        // Many distinct keys: every member arrives once, in the map's order.
        QVariantMap m;
        for (int i = 0; i < 5000; ++i) {
            // Padding to five digits makes the map's sorting by text agree with counting, k00000
            // to k04999, so the loop below can expect the numbers in turn.
            m.insert(QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), i);
        }
        const JsonValue j = core::json_from_variant(m);
        // Comes before the walk, so a lost or doubled member shows up as a wrong count first.
        QCOMPARE(j.size(), std::size_t(5000));
        int expected = 0;
        for (auto it = j.begin(); it != j.end(); ++it, ++expected) {
            QCOMPARE(QString::fromStdString(it.key()),
                     QStringLiteral("k%1").arg(expected, 5, 10, QLatin1Char('0')));
            QCOMPARE(it.value().get<int>(), expected);
        }
    }

    void logTextCutsAndNotesTheLength() {
        const QString big(10'000'000, QLatin1Char('x'));
        // With no limit given, 200 characters are kept. The note is added after them and gives the
        // length of the whole input.
        const QString cut = core::log_text(big);
        QCOMPARE(cut, QString(200, QLatin1Char('x')) + QStringLiteral("... (10000000 characters)"));
        // Text within the limit comes back unchanged, with no note.
        QCOMPARE(core::log_text(QStringLiteral("1.0.0")), QStringLiteral("1.0.0"));

        // UTF-8: "é" is two bytes; a cut inside it backs up to the character.
        const std::string utf8 = "ab\xC3\xA9" + std::string(300, 'z');
        // The limit of 3 falls between the two bytes of "é", so the cut moves back to 2 and leaves
        // "ab". The 304 bytes are 2 for "ab", 2 for "é" and 300 for the rest.
        QCOMPARE(core::log_text(utf8, 3), std::string("ab... (304 bytes)"));
        QCOMPARE(core::log_text(std::string("short")), std::string("short"));
    }

    // The limit for coordinates (0..1) and speeds (-1..1): NaN gives the upper
    // end, a zero of either sign inside the range stays, -0.0 at the lower end
    // of 0..1 becomes 0.0.
    void clampToRange_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("low");
        QTest::addColumn<double>("expected");
        // NaN is neither below nor above any limit, so plain comparisons can let it through. The
        // rows demand 1.0 for both ranges.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        const struct {
            const char* name;
            double value;
            double low;
            double expected;
        } rows[] = {
            {"nan", nan, 0.0, 1.0},
            {"+inf", inf, 0.0, 1.0},
            {"-inf", -inf, 0.0, 0.0},
            {"-0.0", -0.0, 0.0, 0.0},
            {"0", 0.0, 0.0, 0.0},
            {"0.5", 0.5, 0.0, 0.5},
            {"1", 1.0, 0.0, 1.0},
            {"2", 2.0, 0.0, 1.0},
            {"-1", -1.0, 0.0, 0.0},
            {"speed nan", nan, -1.0, 1.0},
            {"speed -inf", -inf, -1.0, -1.0},
            {"speed -0.0", -0.0, -1.0, -0.0},
            {"speed -0.5", -0.5, -1.0, -0.5},
            {"speed -2", -2.0, -1.0, -1.0},
        };
        for (const auto& row : rows) {
            QTest::newRow(row.name) << row.value << row.low << row.expected;
        }
    }
    void clampToRange() {
        QFETCH(double, value);
        QFETCH(double, low);
        QFETCH(double, expected);
        // The upper end is 1.0 for every row; only the lower end comes from the table.
        const double got = core::clamp_to_range(value, low, 1.0);
        QCOMPARE(got, expected);
        // 0.0 and -0.0 compare as equal, so the sign needs a check of its own.
        QCOMPARE(std::signbit(got), std::signbit(expected));
        // clamp_unit() must agree with the general function over 0..1, down to the sign of a zero.
        if (low == 0.0) {
            QCOMPARE(std::signbit(core::clamp_unit(value)), std::signbit(expected));
            QCOMPARE(core::clamp_unit(value), expected);
        }
    }
};

SW_TEST_GUILESS_MAIN(TestLoose)
#include "test_loose.moc"
