// The control protocol: wire codec, message builders and the version rule.

#include "remote/protocol.h"

#include "support/json_values.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <QTest>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

using namespace spotwarden::remote::protocol;
using spotwarden::testing::Inf;
using spotwarden::testing::LogCapture;
using spotwarden::testing::NaN;

namespace {

// Builds an object member by member, in the order given. Going through explicit pairs avoids the
// guess nlohmann makes with a plain braced list, which may become either an array or an object.
JsonValue obj(std::initializer_list<std::pair<const char*, JsonValue>> members) {
    JsonValue o = JsonValue::object();
    for (const auto& [k, v] : members) {
        o[k] = v;
    }
    return o;
}

// The JSON text alone, without the line end that encode_line adds, so expected values in the
// tables stay bare.
QByteArray wire(const JsonValue& v) {
    return encode_json(v);
}

/// Equality that treats NaN as equal to NaN and tells -0.0 from 0.0, so a
/// round trip can be checked exactly.
bool same(const JsonValue& a, const JsonValue& b) {
    // The type is compared before the value because nlohmann's own == calls 1 and 1.0 equal.
    // Signed and unsigned integers are different types here too, so a generated int64 has to come
    // back signed even when it is positive.
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        // NaN never equals itself under ==, so it needs its own branch: two NaNs match, while one
        // NaN against a number does not.
        if (std::isnan(x) || std::isnan(y)) {
            return std::isnan(x) && std::isnan(y);
        }
        // 0.0 == -0.0 is true in floating point, so the sign bit is compared as well to notice a
        // lost minus.
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // Both objects are walked in step, which makes member order part of equality: the same
        // members in another order are different. The size check above keeps ib from running past
        // its end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !same(ia.value(), ib.value())) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

/// A generated message: nested objects and arrays with texts of any code
/// point (astral ones included), integers, and floats including the
/// non-finite ones and -0.0.
class MessageGenerator {
public:
    // A given seed repeats the same messages with the same standard library. The engine's sequence
    // is fixed by the C++ standard, but the results of the distributions are not, so another
    // library may generate other messages.
    explicit MessageGenerator(unsigned seed) : _rng(seed) {}

    JsonValue message() {
        // The type is set first and so stays the first member. Random keys may repeat or be empty;
        // a repeat overwrites the earlier value, so a message can hold fewer than n + 1 members.
        JsonValue m = JsonValue::object();
        m["type"] = text();
        const int n = pick(0, 6);
        for (int i = 0; i < n; ++i) {
            m[text()] = value(0);
        }
        return m;
    }

private:
    // Both ends are included, which is why indexing an array needs its size minus one as the upper
    // end. lo must not exceed hi.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(_rng); }

    std::string text() {
        // Chosen for the encoder's branches: quote, backslash and slash, controls with and without
        // a short escape, DEL, characters beyond ASCII, and both ends of the astral range (0x10000
        // and 0x10FFFF).
        static const char32_t samples[] = {
            0x61, 0x5A, 0x20, 0x22, 0x5C,   0x2F,   0x0A,   0x09,    0x08,     0x0C,   0x0D,
            0x01, 0x1F, 0x7F, 0xEB, 0x2014, 0xFFFD, 0xFEFF, 0x1F600, 0x10FFFF, 0x10000};
        std::string s;
        const int n = pick(0, 8);
        for (int i = 0; i < n; ++i) {
            char32_t cp = samples[pick(0, std::size(samples) - 1)];
            // About one character in four is replaced by a random one. The range stops at 0xD7FF,
            // just below the surrogates, because a lone surrogate is not a character and could not
            // survive a round trip.
            if (pick(0, 3) == 0) {
                cp = static_cast<char32_t>(pick(0x20, 0xD7FF));
            }
            // Going through QString turns the code point into UTF-8, the form in which JsonValue
            // holds text. An astral character becomes four bytes.
            QString q = QString::fromUcs4(&cp, 1);
            s += q.toStdString();
        }
        return s;
    }

    JsonValue number() {
        // Seven of the ten draws give a fixed edge case or a plain integer; the other three fall
        // through to a random float.
        switch (pick(0, 9)) {
        case 0:
            return NaN;
        case 1:
            return Inf;
        case 2:
            return -Inf;
        case 3:
            return -0.0;
        case 4:
            // The engine yields 0 to 2^32 - 1. Widening to 64 bits before subtracting 2^31 gives a
            // signed result from -2147483648 to 2147483647 without wrapping.
            return static_cast<std::int64_t>(_rng()) - (1LL << 31);
        case 5:
            return std::numeric_limits<std::int64_t>::min();
        case 6:
            return std::numeric_limits<std::uint64_t>::max();
        default: {
            std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
            // The exponents reach from the denormal range, where 1e-320 has lost precision, up to
            // 1e300. The product stays at or below 1e301 in size, so this branch does not overflow
            // to infinity.
            return mantissa(_rng) * std::pow(10.0, pick(-320, 300));
        }
        }
    }

    JsonValue value(int depth) {
        // Below depth 3 only the first four cases, the plain values, can be drawn, and this is
        // what ends the recursion. Starting from value(0), containers can appear at depths 0 to 3,
        // so there are at most four inside the message object.
        switch (depth > 3 ? pick(0, 3) : pick(0, 5)) {
        case 0:
            return text();
        case 1:
            return number();
        case 2:
            return pick(0, 1) == 1;
        case 3:
            return nullptr;
        case 4: {
            JsonValue a = JsonValue::array();
            for (int i = pick(0, 4); i > 0; --i) {
                a.push_back(value(depth + 1));
            }
            return a;
        }
        default: {
            JsonValue o = JsonValue::object();
            for (int i = pick(0, 4); i > 0; --i) {
                o[text()] = value(depth + 1);
            }
            return o;
        }
        }
    }

    std::mt19937 _rng;
};

} // namespace

// Most tests come in pairs: Qt Test calls the function ending in _data once to fill a table, then
// runs the function of the same name once for each row, with QFETCH reading the columns by name. A
// column's name and type must therefore match in both.
class TestProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void constants() {
        // The values are spelled out so that an accidental change to a constant fails here. The
        // hello frames expected further down repeat protocol version 2 and app version 1.0.0, so a
        // version change has to be made there as well.
        QCOMPARE(PROTOCOL_VERSION, 2);
        QCOMPARE(DISCOVERY_PORT, 43991);
        QCOMPARE(CONTROL_PORT, 43992);
        QCOMPARE(QString::fromUtf8(DISCOVERY_MAGIC), QStringLiteral("spotwarden-discovery-v1"));
        QCOMPARE(QString::fromUtf8(APP_VERSION), QStringLiteral("1.0.0"));
    }

    void listTrackersFrame() {
        const QByteArray line = encode_line(make_list_trackers_message());
        QCOMPARE(line, QByteArray("{\"type\":\"list_trackers\"}\n"));
        // 24 characters of JSON plus the line end, which belongs to the frame.
        QCOMPARE(line.size(), 25);
    }

    void encodeStrings_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("plain") << QStringLiteral("abc ~") << QByteArray(R"("abc ~")");
        QTest::newRow("short escapes")
            << QStringLiteral("\"\\\b\f\n\r\t") << QByteArray("\"\\\"\\\\\\b\\f\\n\\r\\t\"");
        // JSON allows a slash to be escaped, but the encoder leaves it bare. The decoder has to
        // accept both forms, as the "escapes" row of decodeLine shows.
        QTest::newRow("slash kept") << QStringLiteral("a/b") << QByteArray(R"("a/b")");
        QTest::newRow("control") << QString(QChar(0x01)) + QChar(0x1F)
                                 << QByteArray(R"("\u0001\u001f")");
        // A text of length one, not an empty one: the length travels with the string, so a zero
        // byte must not cut it short.
        QTest::newRow("nul") << QString(QChar(0)) << QByteArray(R"("\u0000")");
        // JSON lets DEL stand unescaped. The encoder still escapes it, along with everything above
        // it, so that only printable ASCII is left on the wire.
        QTest::newRow("delete") << QString(QChar(0x7F)) << QByteArray(R"("\u007f")");
        QTest::newRow("e diaeresis") << QStringLiteral("Zo\u00eb") << QByteArray(R"("Zo\u00eb")");
        QTest::newRow("em dash") << QStringLiteral("\u2014") << QByteArray(R"("\u2014")");
        // U+1F600 lies beyond 16 bits, so it takes two escapes. Subtracting 0x10000 leaves 0xF600;
        // its upper ten bits (0x3D) are added to 0xD800 and its lower ten (0x200) to 0xDC00,
        // giving d83d and de00.
        QTest::newRow("astral") << QString::fromUtf8("\xF0\x9F\x98\x80")
                                << QByteArray(R"("\ud83d\ude00")");
        QTest::newRow("highest") << QString::fromUcs4(U"\U0010FFFF")
                                 << QByteArray(R"("\udbff\udfff")");
    }
    void encodeStrings() {
        QFETCH(QString, text);
        QFETCH(QByteArray, expected);
        QCOMPARE(wire(JsonValue(text.toStdString())), expected);
        // Keys are written the same way.
        JsonValue keyed = JsonValue::object();
        keyed[text.toStdString()] = 1;
        QCOMPARE(wire(keyed), "{" + expected + ":1}");
    }

    void encodeInvalidUtf8InTextIsDropped() {
        // The literal is split because a hex escape swallows every hex digit that follows, so
        // \xffb would be read as one number. The 0xff can never occur in UTF-8 and the final 0xc3
        // lacks its second byte; both vanish and leave "ab".
        QCOMPARE(wire(JsonValue(std::string("a\xff"
                                            "b\xc3"))),
                 QByteArray(R"("ab")"));
    }

    void encodeNumbers_data() {
        QTest::addColumn<JsonValue>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("int") << JsonValue(42) << QByteArray("42");
        QTest::newRow("negative int") << JsonValue(-7) << QByteArray("-7");
        QTest::newRow("int64 min") << JsonValue(std::numeric_limits<std::int64_t>::min())
                                   << QByteArray("-9223372036854775808");
        QTest::newRow("uint64 max") << JsonValue(std::numeric_limits<std::uint64_t>::max())
                                    << QByteArray("18446744073709551615");
        // A float with a whole value keeps its ".0", since without it the decoder would read an
        // integer and the type would change on the round trip.
        QTest::newRow("one") << JsonValue(1.0) << QByteArray("1.0");
        QTest::newRow("zero") << JsonValue(0.0) << QByteArray("0.0");
        QTest::newRow("minus zero") << JsonValue(-0.0) << QByteArray("-0.0");
        QTest::newRow("quarter") << JsonValue(0.25) << QByteArray("0.25");
        QTest::newRow("shortest") << JsonValue(0.1) << QByteArray("0.1");
        // The shortest digits that read back as the same double are written. 0.1 needs one digit,
        // while 0.1 + 0.2 is a different double from 0.3 and needs seventeen.
        QTest::newRow("sum") << JsonValue(0.1 + 0.2) << QByteArray("0.30000000000000004");
        // This row and the next three pin where the notation changes: 0.0001 is still written out
        // but 0.00001 becomes 1e-05, and 1e15 is written out but 1e16 is not. Exponents have a
        // sign and at least two digits.
        QTest::newRow("small fixed") << JsonValue(0.0001) << QByteArray("0.0001");
        QTest::newRow("small exp") << JsonValue(1e-05) << QByteArray("1e-05");
        QTest::newRow("big fixed") << JsonValue(1e15) << QByteArray("1000000000000000.0");
        QTest::newRow("big exp") << JsonValue(1e16) << QByteArray("1e+16");
        QTest::newRow("mantissa exp") << JsonValue(-1.5e300) << QByteArray("-1.5e+300");
        QTest::newRow("denormal") << JsonValue(5e-324) << QByteArray("5e-324");
        // Standard JSON has no words for these three values, and nlohmann's own dump would write
        // null. Here they keep their meaning as bare words, which decode_line reads back.
        QTest::newRow("nan") << JsonValue(NaN) << QByteArray("NaN");
        QTest::newRow("inf") << JsonValue(Inf) << QByteArray("Infinity");
        QTest::newRow("-inf") << JsonValue(-Inf) << QByteArray("-Infinity");
        QTest::newRow("true") << JsonValue(true) << QByteArray("true");
        QTest::newRow("null") << JsonValue(nullptr) << QByteArray("null");
    }
    void encodeNumbers() {
        QFETCH(JsonValue, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(wire(value), expected);
    }

    void encodeIsCompactAndOrdered() {
        // "z" is inserted before "a" on purpose: an object that sorted its keys would swap them.
        // There are no blanks after commas or colons.
        JsonValue m =
            obj({{"type", "x"}, {"z", JsonValue::array({1, 2.5, nullptr})}, {"a", obj({})}});
        QCOMPARE(encode_line(m), QByteArray(R"({"type":"x","z":[1,2.5,null],"a":{}})"
                                            "\n"));
    }

    void encodeRejectsBinary() {
        // JSON has no form for nlohmann's binary type, so encoding throws instead of inventing
        // one.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, encode_json(JsonValue::binary({1, 2, 3})));
    }

    void decodeLine_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("expected"); // encode_json of the result, or empty
        QTest::addColumn<bool>("logged");
        // An empty expected value means that decode_line returns nothing. Whether it also logs is
        // a separate column, because the two kinds of refusal differ: text that cannot be parsed
        // is logged, while valid JSON that is not an object is turned down silently.
        QTest::newRow("blanks and crlf")
            << QByteArray(" \t{\"type\":\"ack\"} \r\n") << QByteArray(R"({"type":"ack"})") << false;
        // decode_line trims these two as well, though JSON does not count them as white space. The
        // trimming belongs to decode_line, not to decode_json.
        QTest::newRow("vertical tab and form feed")
            << QByteArray("\v\f{}\f\v") << QByteArray("{}") << false;
        QTest::newRow("empty") << QByteArray("") << QByteArray() << true;
        QTest::newRow("only blanks") << QByteArray(" \r\n") << QByteArray() << true;
        // Well-formed JSON, but a message has to be an object, so there is no result and no log
        // line.
        QTest::newRow("array") << QByteArray("[1,2]") << QByteArray() << false;
        QTest::newRow("string") << QByteArray("\"x\"") << QByteArray() << false;
        QTest::newRow("number") << QByteArray("3") << QByteArray() << false;
        QTest::newRow("null") << QByteArray("null") << QByteArray() << false;
        QTest::newRow("byte ff dropped") << QByteArray("{\"n\":\"a\xff"
                                                       "b\"}")
                                         << QByteArray(R"({"n":"ab"})") << false;
        // 0xC0 0xAF is a two-byte spelling of the slash that UTF-8 forbids. Both bytes are
        // dropped; they must not turn into a slash.
        QTest::newRow("overlong dropped") << QByteArray("{\"n\":\"\xc0\xaf"
                                                        "x\"}")
                                          << QByteArray(R"({"n":"x"})") << false;
        // These three bytes would decode to U+D800, a surrogate, which UTF-8 does not allow. The
        // whole sequence goes.
        QTest::newRow("encoded surrogate dropped") << QByteArray("{\"n\":\"\xed\xa0\x80"
                                                                 "x\"}")
                                                   << QByteArray(R"({"n":"x"})") << false;
        // The first two bytes begin a euro sign that breaks off at "x". Only the broken part is
        // dropped: the "x" survives, and so does the complete euro sign after it.
        QTest::newRow("cut sequence dropped") << QByteArray("{\"n\":\"\xe2\x82"
                                                            "x\xe2\x82\xac\"}")
                                              << QByteArray(R"({"n":"x\u20ac"})") << false;
        QTest::newRow("raw utf8 kept")
            << QByteArray("{\"n\":\"Zo\xc3\xab\"}") << QByteArray(R"({"n":"Zo\u00eb"})") << false;
        QTest::newRow("non-finite words")
            << QByteArray(R"({"a":NaN,"b":Infinity,"c":-Infinity})")
            << QByteArray(R"({"a":NaN,"b":Infinity,"c":-Infinity})") << false;
        QTest::newRow("json white space inside")
            << QByteArray("{ \"a\" :\n[ 1 , 2 ] }") << QByteArray(R"({"a":[1,2]})") << false;
        QTest::newRow("escapes") << QByteArray(R"({"a":"\/\u00E9\ud83d\ude00"})")
                                 << QByteArray(R"({"a":"/\u00e9\ud83d\ude00"})") << false;
        // A surrogate escape without its partner becomes U+FFFD, unlike the raw bytes above, which
        // disappear. The "x" between the two keeps them from forming a pair.
        QTest::newRow("lone surrogate") << QByteArray(R"({"a":"\ud800x\udc00"})")
                                        << QByteArray(R"({"a":"\ufffdx\ufffd"})") << false;
        // The last value wins but the key keeps its first place, so "a" is 3 and still stands
        // before "b".
        QTest::newRow("repeated key")
            << QByteArray(R"({"a":1,"b":2,"a":3})") << QByteArray(R"({"a":3,"b":2})") << false;
        // A point or an exponent makes a number a float; otherwise it is an integer. So -0 becomes
        // the integer 0 and loses its sign, -0.0 keeps it, and 1E2 comes back as 100.0.
        QTest::newRow("numbers") << QByteArray(R"({"i":-0,"f":1E2,"g":2.50,"h":-0.0})")
                                 << QByteArray(R"({"i":0,"f":100.0,"g":2.5,"h":-0.0})") << false;
        // Too large even for an unsigned 64-bit integer, so it becomes the nearest double instead
        // of failing.
        QTest::newRow("huge integer") << QByteArray(R"({"i":123456789012345678901234567890})")
                                      << QByteArray(R"({"i":1.2345678901234568e+29})") << false;
        // Floats out of range are not errors: too large gives an infinity with the right sign, too
        // small gives zero.
        QTest::newRow("overflow") << QByteArray(R"({"a":1e999,"b":-1e400,"c":1e-999})")
                                  << QByteArray(R"({"a":Infinity,"b":-Infinity,"c":0.0})") << false;
        QTest::newRow("two values") << QByteArray("{}{}") << QByteArray() << true;
        QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})") << QByteArray() << true;
        QTest::newRow("single quotes") << QByteArray("{'a':1}") << QByteArray() << true;
        QTest::newRow("leading zero") << QByteArray(R"({"a":01})") << QByteArray() << true;
        QTest::newRow("bare dot") << QByteArray(R"({"a":1.})") << QByteArray() << true;
        QTest::newRow("raw control in text")
            << QByteArray("{\"a\":\"x\ty\"}") << QByteArray() << true;
        QTest::newRow("lower-case nan") << QByteArray(R"({"a":nan})") << QByteArray() << true;
        QTest::newRow("cut off") << QByteArray(R"({"a":[1,2)") << QByteArray() << true;
        // The mark is valid UTF-8, so it is not dropped as a bad byte, and it is not trimmed as a
        // blank either. It reaches the parser, which refuses it.
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{}") << QByteArray() << true;
        // Dropping both bytes leaves an empty text, which fails and logs just like the "empty"
        // row.
        QTest::newRow("only invalid bytes") << QByteArray("\xff\xfe") << QByteArray() << true;
    }
    void decodeLine() {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, expected);
        QFETCH(bool, logged);
        // The capture has to exist before decode_line runs, or the log line would be missed.
        LogCapture capture;
        const auto result = decode_line(line);
        if (expected.isEmpty()) {
            QVERIFY(!result.has_value());
        } else {
            // QVERIFY returns from the test on failure, so the result is not dereferenced when it
            // is empty.
            QVERIFY(result.has_value());
            QCOMPARE(encode_json(*result), expected);
        }
        const QStringList lines = capture.matching(QStringLiteral("Failed to decode JSON payload"));
        QCOMPARE(lines.size(), logged ? 1 : 0);
        if (logged) {
            QVERIFY(lines.first().startsWith(QStringLiteral("DEBUG remote.protocol ")));
        }
    }

    void decodeJsonDoesNotTrimAsciiControlSpace() {
        // decode_json itself only skips JSON white space; \v is not one.
        QVERIFY(decode_json(QByteArray(" {} \n")).has_value());
        QVERIFY(!decode_json(QByteArray("\v{}")).has_value());
    }

    void nestingIsBounded() {
        // The outer object counts as the first level, hence depth - 1 arrays: nested(3) is
        // {"a":[[]]}. The depth must be at least 1.
        const auto nested = [](int depth) {
            return QByteArray("{\"a\":") + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') +
                   "}";
        };
        QVERIFY(decode_line(nested(MAX_NESTING_DEPTH)).has_value());
        // Started only after the accepted line, so the count below belongs to the line that is one
        // level too deep.
        LogCapture capture;
        QVERIFY(!decode_line(nested(MAX_NESTING_DEPTH + 1)).has_value());
        QCOMPARE(capture.matching(QStringLiteral("Failed to decode JSON payload")).size(), 1);
        // Far deeper than any stack could take recursively.
        QVERIFY(!decode_line(QByteArray(1'000'000, '[')).has_value());
        // A bare run of braces would fail at the second one, since an object needs a key first.
        // Putting "a": after every brace makes the text valid as far as it goes, so the parser
        // really descends through objects.
        QVERIFY(!decode_line(QByteArray(500'000, '{').replace("{", "{\"a\":")).has_value());
    }

    void largeObjectDecodesInLinearTime() {
        // Searching all earlier keys for each new one would take around 20 billion comparisons for
        // 200,000 keys. No time is measured here; slow decoding would show only as a very long
        // run.
        QByteArray line = "{";
        for (int i = 0; i < 200'000; ++i) {
            line += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
        }
        // Repeats the very first key at the end. The size must stay 200,000, and k0 must keep its
        // first place while taking the new value -1.
        line += "\"k0\":-1}";
        const auto m = decode_line(line);
        QVERIFY(m.has_value());
        QCOMPARE(m->size(), std::size_t{200'000});
        QCOMPARE(m->begin().key(), std::string("k0"));
        QCOMPARE(m->begin().value().get<int>(), -1);
    }

    void roundTrip() {
        // With a fixed seed, a failing message turns up again on the next run.
        MessageGenerator gen(20261216);
        for (int i = 0; i < 2000; ++i) {
            const JsonValue m = gen.message();
            const QByteArray line = encode_line(m);
            QVERIFY(line.endsWith('\n'));
            // Line ends inside texts must be escaped, because the receiver can only split the
            // stream into messages if the one raw line end closes the frame.
            QCOMPARE(line.count('\n'), 1);
            for (const char c : line) {
                // char may be signed, and then a byte of 0x80 or more would be negative and pass
                // the comparison. The cast prevents that.
                QVERIFY2(static_cast<unsigned char>(c) < 0x80, line.constData());
            }
            const auto back = decode_line(line);
            QVERIFY2(back.has_value(), line.constData());
            QVERIFY2(same(*back, m), line.constData());
        }
    }

    // ------------------------------------------------------------ builders

    void helloMessage_data() {
        QTest::addColumn<JsonValue>("role");
        QTest::addColumn<JsonValue>("password");
        QTest::addColumn<JsonValue>("operator_name");
        QTest::addColumn<QByteArray>("expected");
        // The closing brace is left off so that each row can append its optional fields, password
        // first and operator_name second.
        const QByteArray head =
            R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.0.0")";
        QTest::newRow("role trimmed and lowered")
            << JsonValue(" Client ") << JsonValue() << JsonValue() << head + "}";
        // The password is sent exactly as given, blanks included, since trimming would change a
        // secret. An empty operator name is left out altogether.
        QTest::newRow("blank password kept") << JsonValue("client") << JsonValue("   ")
                                             << JsonValue("") << head + R"(,"password":"   "})";
        // An empty password is left out rather than sent as "". The operator name is trimmed
        // first, so one made of blanks counts as empty too.
        QTest::newRow("empty password, blank operator")
            << JsonValue("client") << JsonValue("") << JsonValue("  ") << head + "}";
        QTest::newRow("operator trimmed")
            << JsonValue("client") << JsonValue("pw") << JsonValue(" Zo\u00eb ")
            << head + R"(,"password":"pw","operator_name":"Zo\u00eb"})";
        // Emptiness is judged before the conversion to text, so false and 0 drop the field instead
        // of sending "false" or "0". The next row shows that other numbers do become text.
        QTest::newRow("false and zero are empty")
            << JsonValue("client") << JsonValue(false) << JsonValue(0) << head + "}";
        QTest::newRow("number password") << JsonValue("client") << JsonValue(1234)
                                         << JsonValue(nullptr) << head + R"(,"password":"1234"})";
        QTest::newRow("unicode lower-case")
            << JsonValue("\u00c9CRAN") << JsonValue() << JsonValue()
            << QByteArray(
                   R"({"type":"hello","role":"\u00e9cran","protocol_version":2,"app_version":"1.0.0"})");
    }
    void helloMessage() {
        QFETCH(JsonValue, role);
        QFETCH(JsonValue, password);
        QFETCH(JsonValue, operator_name);
        QFETCH(QByteArray, expected);
        QCOMPARE(wire(make_hello_message(role, password, operator_name)), expected);
    }

    void typedCallsConvert() {
        // Qt texts, C++ texts and numbers convert without spelling a JSON value.
        const QString pw = QStringLiteral("secret");
        QCOMPARE(
            wire(make_hello_message("client", pw, QStringLiteral(" op "))),
            QByteArray(
                R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.0.0","password":"secret","operator_name":"op"})"));
        QCOMPARE(
            wire(make_hello_message("client")),
            QByteArray(
                R"({"type":"hello","role":"client","protocol_version":2,"app_version":"1.0.0"})"));
        // The whole number 1 goes out as 1.0: both coordinates are converted to floats, whatever
        // type the caller passes.
        QCOMPARE(wire(make_tracker_move_message(0.5, 1)),
                 QByteArray(R"({"type":"tracker_move","nx":0.5,"ny":1.0})"));
        QCOMPARE(wire(make_video_subscribe_message(5000, false)),
                 QByteArray(R"({"type":"video_subscribe","enabled":false,"udp_port":5000})"));
    }

    void selectTracker_data() {
        QTest::addColumn<JsonValue>("name");
        QTest::addColumn<QByteArray>("expected");
        // A missing name still sends the field, as an empty text, so the frame has the same shape
        // in every case.
        QTest::newRow("no value") << JsonValue()
                                  << QByteArray(R"({"type":"select_tracker","tracker":""})");
        QTest::newRow("trimmed") << JsonValue("  Spot 1 ")
                                 << QByteArray(R"({"type":"select_tracker","tracker":"Spot 1"})");
        QTest::newRow("number") << JsonValue(7)
                                << QByteArray(R"({"type":"select_tracker","tracker":"7"})");
    }
    void selectTracker() {
        QFETCH(JsonValue, name);
        QFETCH(QByteArray, expected);
        QCOMPARE(wire(make_select_tracker_message(name)), expected);
    }

    void trackerMove_data() {
        QTest::addColumn<JsonValue>("nx");
        QTest::addColumn<JsonValue>("ny");
        QTest::addColumn<QByteArray>("expected"); // empty: must fail
        QTest::newRow("text and int")
            << JsonValue("0.25") << JsonValue(2)
            << QByteArray(R"({"type":"tracker_move","nx":0.25,"ny":2.0})");
        // Coordinates outside 0 to 1 pass through unchanged, so a receiver cannot count on that
        // range.
        QTest::newRow("not clamped") << JsonValue(-0.5) << JsonValue(1.5)
                                     << QByteArray(R"({"type":"tracker_move","nx":-0.5,"ny":1.5})");
        // true counts as 1, and text is trimmed before it is read as a number. NaN is let through
        // and reaches the wire as a bare word.
        QTest::newRow("bool and nan text")
            << JsonValue(true) << JsonValue(" nan ")
            << QByteArray(R"({"type":"tracker_move","nx":1.0,"ny":NaN})");
        QTest::newRow("word") << JsonValue("left") << JsonValue(0.5) << QByteArray();
        QTest::newRow("no value") << JsonValue(0.5) << JsonValue() << QByteArray();
        QTest::newRow("array") << JsonValue::array({1}) << JsonValue(0.5) << QByteArray();
    }
    void trackerMove() {
        QFETCH(JsonValue, nx);
        QFETCH(JsonValue, ny);
        QFETCH(QByteArray, expected);
        // No frame is ever empty, so an empty expected value can safely stand for "must throw".
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, make_tracker_move_message(nx, ny));
        } else {
            QCOMPARE(wire(make_tracker_move_message(nx, ny)), expected);
        }
    }

    void trackerRise_data() {
        QTest::addColumn<JsonValue>("delta");
        QTest::addColumn<QByteArray>("expected"); // empty: must fail
        // Fractions are cut off towards zero, not rounded down: 2.9 gives 2 and -2.9 gives -2, not
        // -3.
        QTest::newRow("2.9") << JsonValue(2.9)
                             << QByteArray(R"({"type":"tracker_rise","delta":2})");
        QTest::newRow("-2.9") << JsonValue(-2.9)
                              << QByteArray(R"({"type":"tracker_rise","delta":-2})");
        QTest::newRow("text 7") << JsonValue("7")
                                << QByteArray(R"({"type":"tracker_rise","delta":7})");
        QTest::newRow("true") << JsonValue(true)
                              << QByteArray(R"({"type":"tracker_rise","delta":1})");
        // Text has to be a whole number. "2.5" throws although the number 2.9 above is accepted
        // and cut.
        QTest::newRow("text 2.5") << JsonValue("2.5") << QByteArray();
        QTest::newRow("nan") << JsonValue(NaN) << QByteArray();
        QTest::newRow("inf") << JsonValue(Inf) << QByteArray();
        // Far beyond any 64-bit integer. Like NaN and the infinities it has no integer value, so
        // it throws.
        QTest::newRow("too big") << JsonValue(1e300) << QByteArray();
        QTest::newRow("null") << JsonValue() << QByteArray();
    }
    void trackerRise() {
        QFETCH(JsonValue, delta);
        QFETCH(QByteArray, expected);
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, make_tracker_rise_message(delta));
        } else {
            QCOMPARE(wire(make_tracker_rise_message(delta)), expected);
        }
    }

    void videoSubscribe_data() {
        QTest::addColumn<JsonValue>("port");
        QTest::addColumn<JsonValue>("enabled");
        QTest::addColumn<JsonValue>("zone");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("logged"); // the debug line, or empty
        QTest::newRow("plain")
            << JsonValue(5000) << JsonValue(true) << JsonValue()
            << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":5000})")
            << QString();
        // Unlike the tracker builders, this one does not throw on a bad port but falls back to 0.
        // A negative number is raised to 0 without a log line; only input that cannot be read as a
        // number is logged.
        QTest::newRow("negative")
            << JsonValue(-5) << JsonValue(true) << JsonValue()
            << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":0})") << QString();
        QTest::newRow("word")
            << JsonValue("abc") << JsonValue(true) << JsonValue()
            << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":0})")
            << QStringLiteral("DEBUG remote.protocol Could not parse udp_port 'abc', using 0");
        QTest::newRow("no value")
            << JsonValue() << JsonValue(true) << JsonValue()
            << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":0})")
            << QStringLiteral("DEBUG remote.protocol Could not parse udp_port None, using 0");
        // There is no upper limit: 70000 does not fit a UDP port but is still sent as it is, so
        // the receiver has to check the range.
        QTest::newRow("above port range")
            << JsonValue(70000) << JsonValue(true) << JsonValue()
            << QByteArray(R"({"type":"video_subscribe","enabled":true,"udp_port":70000})")
            << QString();
        QTest::newRow("80.9") << JsonValue(80.9) << JsonValue(0) << JsonValue()
                              << QByteArray(
                                     R"({"type":"video_subscribe","enabled":false,"udp_port":80})")
                              << QString();
        // Text is judged by whether it is empty, so "" disables the video. The port text is
        // trimmed before it is read, and a zone of blanks is left out.
        QTest::newRow("empty text disables")
            << JsonValue(" 9000 ") << JsonValue("") << JsonValue("  ")
            << QByteArray(R"({"type":"video_subscribe","enabled":false,"udp_port":9000})")
            << QString();
        // "no" is a text that is not empty and therefore enables the video; the word itself is not
        // interpreted.
        QTest::newRow("zone")
            << JsonValue(1) << JsonValue("no") << JsonValue(" z1 ")
            << QByteArray(
                   R"({"type":"video_subscribe","enabled":true,"udp_port":1,"zone_id":"z1"})")
            << QString();
    }
    void videoSubscribe() {
        QFETCH(JsonValue, port);
        QFETCH(JsonValue, enabled);
        QFETCH(JsonValue, zone);
        QFETCH(QByteArray, expected);
        QFETCH(QString, logged);
        LogCapture capture;
        QCOMPARE(wire(make_video_subscribe_message(port, enabled, zone)), expected);
        // Compares the whole captured log, so an unexpected extra line fails as well as a missing
        // one.
        QCOMPARE(capture.lines(), logged.isEmpty() ? QStringList() : QStringList{logged});
    }

    // ------------------------------------------------------------ versions

    void majorMinor_data() {
        QTest::addColumn<JsonValue>("version");
        QTest::addColumn<qint64>("major");
        QTest::addColumn<qint64>("minor");
        QTest::newRow("1.0.0") << JsonValue("1.0.0") << 1LL << 0LL;
        // A part without any digit counts as 0, so "x" gives minor 0, and the "v" in front of the
        // 2 is skipped.
        QTest::newRow("v2.x") << JsonValue("v2.x") << 2LL << 0LL;
        QTest::newRow("10") << JsonValue("10") << 10LL << 0LL;
        QTest::newRow("empty") << JsonValue("") << 0LL << 0LL;
        QTest::newRow("none") << JsonValue() << 0LL << 0LL;
        // Every digit in a part is collected and the rest ignored, so "1a2" reads as 12, not as 1.
        QTest::newRow("1a2.3b") << JsonValue("1a2.3b") << 12LL << 3LL;
        // Empty parts keep their place: the minor version is the nothing between the two dots,
        // hence 0 and not 2.
        QTest::newRow("1..2") << JsonValue("1..2") << 1LL << 0LL;
        QTest::newRow(".5") << JsonValue(".5") << 0LL << 5LL;
        QTest::newRow("blanks") << JsonValue(" 3.4 ") << 3LL << 4LL;
        // The number is first turned into the text "2.5" and then split at the dot like any other
        // version.
        QTest::newRow("float") << JsonValue(2.5) << 2LL << 5LL;
        // Digits of other scripts count by their value: U+0662 is 2 and U+0663 is 3.
        QTest::newRow("arabic-indic digits") << JsonValue("\u0662.\u0663") << 2LL << 3LL;
        // A part too large for a signed 64-bit integer stops at the largest one instead of
        // wrapping; the minor part is not affected.
        QTest::newRow("beyond 64 bits")
            << JsonValue("99999999999999999999999.1") << 9223372036854775807LL << 1LL;
    }
    void majorMinor() {
        QFETCH(JsonValue, version);
        QFETCH(qint64, major);
        QFETCH(qint64, minor);
        const auto pair = _app_major_minor(version);
        QCOMPARE(pair.first, major);
        QCOMPARE(pair.second, minor);
    }

    void compatible_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("expected");
        QTest::newRow("patch differs") << "1.0.0"
                                       << "1.0.7" << true;
        QTest::newRow("prefix and suffix") << "V1.0"
                                           << "1.0.9-beta" << true;
        QTest::newRow("empty and zero") << ""
                                        << "0" << true;
        QTest::newRow("leading zeros") << "01.02"
                                       << "1.2" << true;
        QTest::newRow("minor differs") << "1.0.0"
                                       << "1.1.0" << false;
        QTest::newRow("major differs") << "2.0"
                                       << "1.0" << false;
        // Both majors lie beyond 64 bits, so _app_major_minor would give the same capped value for
        // each. They must still count as different, which means the comparison cannot rest on
        // those capped numbers.
        QTest::newRow("huge numbers differ") << "99999999999999999999.0"
                                             << "99999999999999999998.0" << false;
    }
    void compatible() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, expected);
        QCOMPARE(app_versions_compatible(a, b), expected);
        // The rule must not depend on which end asks, so each row is checked in both directions.
        QCOMPARE(app_versions_compatible(b, a), expected);
    }

    void mismatchText_data() {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("newer");
        // 10 is greater than 9 as a number, while a plain text comparison would call 1.9 the newer
        // one.
        QTest::newRow("numeric order") << "1.10"
                                       << "1.9"
                                       << "1.10";
        QTest::newRow("peer newer") << "1.0.0"
                                    << "1.1.0"
                                    << "1.1.0";
        // Only major and minor are compared, so the peer's higher patch number does not make it
        // newer, and on a tie the local text is named.
        QTest::newRow("tie goes to local") << "2.0"
                                           << "2.0.3"
                                           << "2.0";
        QTest::newRow("major first") << "2.0"
                                     << "1.99"
                                     << "2.0";
        // Blanks, the "v" and the suffix are ignored when comparing but kept in the message, which
        // shows both versions as they were given.
        QTest::newRow("unchanged texts") << " v1.2 "
                                         << "1.3-rc"
                                         << "1.3-rc";
    }
    void mismatchText() {
        QFETCH(QString, local);
        QFETCH(QString, peer);
        QFETCH(QString, newer);
        // The local version is named first, then the peer's. The dash is added by its code so that
        // the source stays plain ASCII.
        QCOMPARE(version_mismatch_message(local, peer),
                 QStringLiteral("Version mismatch: the two ends run ") + local +
                     QStringLiteral(" and ") + peer +
                     QStringLiteral(". Remote sessions require the same major.minor version ") +
                     QChar(0x2014) + QStringLiteral(" update the older app to ") + newer +
                     QLatin1Char('.'));
    }
};

// The moc output is included below because a class with Q_OBJECT that is defined in a .cpp file
// has no header through which its meta-object code could be built.
SW_TEST_GUILESS_MAIN(TestProtocol)
#include "test_protocol.moc"
