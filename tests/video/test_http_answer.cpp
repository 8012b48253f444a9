// The bounded reader of one HTTP answer from a camera: every framing, fed
// whole and in pieces, the limit however a header or a chunk declares the
// size, and answers that cannot be read.

#include "support/test_main.h"
#include "video/ptz/http_answer.h"

#include <QTest>

using spotwarden::video::onvif::HttpAnswerReader;
using State = HttpAnswerReader::State;

// Feeds hand-written HTTP answers to an HttpAnswerReader and checks the state, status, body and
// headers it ends with. The two table-driven tests pair a `_data` slot, which fills the rows, with
// a slot that runs once for each row and replays the input in three piece sizes, each into a new
// reader. A last test feeds one answer whole to check header lookup. State is declared as a
// metatype here, at global scope, so that it can be a column of those tables.
Q_DECLARE_METATYPE(HttpAnswerReader::State)

namespace {

// Small enough for short rows to reach both sides of it: a body of 16 bytes passes, one of 17 does
// not.
constexpr qint64 SMALL_LIMIT = 16;

// Each line in `headers` must bring its own line end, since the last CRLF added here is the blank
// line that ends the header block. With `headers` empty the result is the status line and that
// blank line.
QByteArray head(const QByteArray& headers, const QByteArray& status = "HTTP/1.1 200 OK") {
    return status + "\r\n" + headers + "\r\n";
}

} // namespace

// Qt Test runs each private slot as a test and takes the rows for `name` from `name_data`, so the
// two names must stay in step.
class TestHttpAnswer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void reads_answers_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("closed"); // the camera closes after the input
        QTest::addColumn<State>("state");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("keep_alive");

        const QByteArray chunked = head("Transfer-Encoding: chunked\r\n");
        QTest::newRow("length, bytes after it ignored")
            << head("Content-Length: 5\r\n") + "helloHTTP/1.1" << false << State::Complete << 200
            << QByteArray("hello") << true;
        QTest::newRow("length equal to the limit")
            << head("Content-Length: 16\r\n") + QByteArray(16, 'x') << false << State::Complete
            << 200 << QByteArray(16, 'x') << true;
        // Three of five bytes have come. The status is known once the header block is read, but
        // keep_alive() stays false until the answer is complete.
        QTest::newRow("length not yet all there") << head("Content-Length: 5\r\n") + "hel" << false
                                                  << State::Reading << 200 << QByteArray() << false;
        // The body is 5 + 6 = 11 bytes. The extension after the semicolon and the trailer line
        // stay out of it, and the blank line after the trailer ends the answer.
        QTest::newRow("chunks with extensions and a trailer")
            << chunked + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Check: 1\r\n\r\n"
            << false << State::Complete << 200 << QByteArray("hello world") << true;
        QTest::newRow("chunk size in capitals with blanks")
            << chunked + "A \r\n0123456789\r\n0\r\n\r\n"
            << false << State::Complete << 200 << QByteArray("0123456789") << true;
        // The ignored length of 99 is beyond the limit of 16, so this also shows that the limit is
        // not applied to it.
        QTest::newRow("chunked wins over a length")
            << head("Content-Length: 99\r\nTransfer-Encoding: chunked\r\n") + "2\r\nok\r\n0\r\n\r\n"
            << false << State::Complete << 200 << QByteArray("ok") << true;
        // The status is that of the second answer, not the 100.
        QTest::newRow("interim answer skipped")
            << "HTTP/1.1 100 Continue\r\n\r\n" + head("Content-Length: 2\r\n") + "ok" << false
            << State::Complete << 200 << QByteArray("ok") << true;
        QTest::newRow("until the connection closes")
            << head("", "HTTP/1.0 200 OK") + "abc" << true << State::Complete << 200
            << QByteArray("abc") << false;
        QTest::newRow("until the connection closes, still open")
            << head("") + "abc" << false << State::Reading << 200 << QByteArray() << false;
        // A close cannot complete a body whose length was declared: 3 bytes of 5 leave the reader
        // in Reading.
        QTest::newRow("closed in the middle of a length")
            << head("Content-Length: 5\r\n") + "abc" << true << State::Reading << 200
            << QByteArray() << false;
        // One `close` in the list outweighs the Keep-Alive before it.
        QTest::newRow("connection close asked for")
            << head("Connection: Keep-Alive, close\r\nContent-Length: 2\r\n") + "ok" << false
            << State::Complete << 200 << QByteArray("ok") << false;
        QTest::newRow("bare line feeds")
            << QByteArray("HTTP/1.1 401 Unauthorized\nContent-Length: 2\n\nno") << false
            << State::Complete << 401 << QByteArray("no") << true;
        // A 204 has no body, so it is complete at the blank line with neither a length nor a
        // close.
        QTest::newRow("no content") << head("", "HTTP/1.1 204 No Content") << false
                                    << State::Complete << 204 << QByteArray() << true;

        // Beyond the limit of 16 bytes, whatever declares it, before the
        // bytes arrive.
        QTest::newRow("length beyond the limit") << head("Content-Length: 17\r\n") << false
                                                 << State::TooLarge << 200 << QByteArray() << false;
        QTest::newRow("length beyond 64 bits")
            << head("Content-Length: 99999999999999999999999\r\n") << false << State::TooLarge
            << 200 << QByteArray() << false;
        // Sizes are hexadecimal: 11 is 17 bytes, one beyond the limit.
        QTest::newRow("one chunk beyond the limit")
            << chunked + "11\r\n"
            << false << State::TooLarge << 200 << QByteArray() << false;
        // This is the largest qint64, so a limit check that added anything to it would overflow.
        QTest::newRow("one chunk of 2^63-1")
            << chunked + "7fffffffffffffff\r\n"
            << false << State::TooLarge << 200 << QByteArray() << false;
        QTest::newRow("one chunk beyond 64 bits")
            << chunked + "ffffffffffffffffffff;x\r\n"
            << false << State::TooLarge << 200 << QByteArray() << false;
        // Each chunk fits alone, but 10 + 7 = 17 does not. The second is refused at its size line,
        // before its data.
        QTest::newRow("chunks adding up beyond the limit")
            << chunked + "a\r\n0123456789\r\n7\r\n"
            << false << State::TooLarge << 200 << QByteArray() << false;
        // Nothing declares a size here, so the bytes received are counted and the 17th goes over.
        QTest::newRow("until close beyond the limit")
            << head("") + QByteArray(17, 'x') << false << State::TooLarge << 200 << QByteArray()
            << false;

        // The status 0, empty body and false are fillers: the test checks only the state and the
        // error text of these rows.
        const auto malformed = [](const char* name, const QByteArray& input) {
            QTest::newRow(name) << input << false << State::Malformed << 0 << QByteArray() << false;
        };
        malformed("not http", "SSH-2.0-OpenSSH\r\n\r\n");
        malformed("other version", "HTTP/2 200 OK\r\n\r\n");
        malformed("status not a number", "HTTP/1.1 2x0 OK\r\n\r\n");
        malformed("header without colon", head("Content-Length 2\r\n"));
        // Unlike the 100 above, a 101 is not skipped as an interim answer.
        malformed("switching protocols", head("", "HTTP/1.1 101 Switching Protocols"));
        malformed("length not a number", head("Content-Length: -1\r\n"));
        malformed("lengths that differ", head("Content-Length: 5, 6\r\n"));
        malformed("chunk size not hex", chunked + "zz\r\n");
        malformed("chunk size missing", chunked + "\r\n");
        // After the two bytes `ab` a line end is due, but `c` comes.
        malformed("chunk longer than its size", chunked + "2\r\nabc\r\n");
        // The zeros add up to size 0, which the body limit would allow, so the length of the line
        // itself has to be bounded.
        malformed("endless chunk size line", chunked + QByteArray(2000, '0'));
        // The filler line ends but no blank line follows, so the header block stays open and its
        // size alone, over 70 KiB, must stop the reader.
        malformed("endless header", head("X-Filler: " + QByteArray(70 * 1024, 'x')));
    }
    void reads_answers() {
        QFETCH(QByteArray, input);
        QFETCH(bool, closed);
        QFETCH(State, state);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, keep_alive);
        // Whole, one byte at a time, and in pieces of 7: where the network
        // splits an answer never matters.
        for (const qsizetype piece : {input.size(), qsizetype(1), qsizetype(7)}) {
            HttpAnswerReader reader(SMALL_LIMIT);
            // mid() cuts the last piece short: 27 bytes in pieces of 7 go in as 7, 7, 7 and 6.
            // Feeding goes on after the answer has ended or failed, so later calls must leave the
            // result as it is.
            for (qsizetype at = 0; at < input.size(); at += piece) {
                reader.feed(input.mid(at, piece));
            }
            if (closed) {
                reader.finish_at_close();
            }
            const QByteArray where = "pieces of " + QByteArray::number(piece);
            QVERIFY2(reader.state() == state, where.constData());
            if (state == State::Malformed) {
                // Only the fixed start of the text is compared, as the reason in the brackets
                // differs by row.
                QVERIFY(reader.error().startsWith(
                    QStringLiteral("malformed HTTP answer from the camera (")));
                continue;
            }
            QCOMPARE(reader.status(), status);
            // The body is compared only once complete; for other states the rows hold an empty
            // filler.
            if (state == State::Complete) {
                QCOMPARE(reader.body(), body);
            }
            QCOMPARE(reader.keep_alive(), keep_alive);
            // Holds for unfinished and refused answers too, not just complete ones.
            QVERIFY(reader.body().size() <= SMALL_LIMIT);
        }
    }

    void folded_header_lines_are_joined_data() {
        QTest::addColumn<QByteArray>("headers");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("challenge over two lines")
            << QByteArray("WWW-Authenticate: Digest realm=\"a\",\r\n\tnonce=\"n\"\r\n")
            << QByteArray("www-authenticate") << QByteArray("Digest realm=\"a\", nonce=\"n\"");
        // Each line end with all the blanks after it becomes one space, even the space, tab and
        // space before `three`.
        QTest::newRow("several folds, spaces and tabs")
            << QByteArray("X-Note: one\r\n two\r\n \t three\r\n") << QByteArray("x-note")
            << QByteArray("one two three");
        QTest::newRow("value on the next line only")
            << QByteArray("X-Note:\r\n  value\r\n") << QByteArray("x-note") << QByteArray("value");
        // The leading blank decides: the line continues X-Note, and its colon starts no new
        // header.
        QTest::newRow("folded line with a colon stays a value")
            << QByteArray("X-Note: a\r\n b: c\r\n") << QByteArray("x-note") << QByteArray("a b: c");
        QTest::newRow("bare line feeds")
            << QByteArray("X-Note: a\n\tb\n") << QByteArray("x-note") << QByteArray("a b");
        QTest::newRow("blank fold line adds nothing")
            << QByteArray("X-Note: a\r\n \r\n") << QByteArray("x-note") << QByteArray("a");
        // There is no header yet for this line to continue, so it is dropped and looking up its
        // name gives an empty value.
        QTest::newRow("blank line before the first header passed over")
            << QByteArray(" X-Stray: 1\r\nX-Note: a\r\n") << QByteArray("x-stray") << QByteArray();
    }
    void folded_header_lines_are_joined() {
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        // The length is folded too: the body is framed by it, and bytes after
        // it are not part of the answer.
        const QByteArray input = head(headers + "Content-Length:\r\n 2\r\n") + "okHTTP";
        for (const qsizetype piece : {input.size(), qsizetype(1), qsizetype(7)}) {
            HttpAnswerReader reader(SMALL_LIMIT);
            for (qsizetype at = 0; at < input.size(); at += piece) {
                reader.feed(input.mid(at, piece));
            }
            QCOMPARE(reader.state(), State::Complete);
            QCOMPARE(reader.header(name), value);
            // Exactly `ok` shows that the folded length was read as 2, which leaves `HTTP` outside
            // the body.
            QCOMPARE(reader.body(), QByteArray("ok"));
            QVERIFY(reader.keep_alive());
        }
    }

    void headers_are_found_by_any_case_and_joined() {
        HttpAnswerReader reader(SMALL_LIMIT);
        reader.feed(head("WWW-Authenticate: Basic realm=\"a\"\r\nwww-authenticate: Digest "
                         "nonce=\"n\"\r\nContent-Length: 0\r\n",
                         "HTTP/1.1 401 Unauthorized"));
        QCOMPARE(reader.state(), State::Complete);
        // Repeated headers are joined with a comma and a space in order of arrival, and the name
        // asked for matches neither spelling received.
        QCOMPARE(reader.header("Www-Authenticate"),
                 QByteArray("Basic realm=\"a\", Digest nonce=\"n\""));
        // A missing header gives an empty value, the same as a header with nothing in it.
        QCOMPARE(reader.header("X-Missing"), QByteArray());
        QVERIFY(reader.started());
        QVERIFY(!HttpAnswerReader(SMALL_LIMIT).started());
    }
};

SW_TEST_GUILESS_MAIN(TestHttpAnswer)
#include "test_http_answer.moc"
