// The strict reader's memory on malformed bytes: refusing them takes about
// what reading good bytes of the same shape takes, however long the white
// space before the fault. Measured by counting what operator new hands out
// on this thread while a read runs (this program's own operator new).

#include "core/json_read.h"
#include "support/test_main.h"

#include <nlohmann/json.hpp>

#include <QTest>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace core = spotwarden::core;

namespace {

/// Whether this thread's allocations are counted now.
thread_local bool counting = false;
/// Bytes allocated less bytes freed while counting, and the most of it.
thread_local long long held = 0;
thread_local long long most_held = 0;

void note_allocated(void* p) {
    if (counting && p) {
        held += static_cast<long long>(malloc_usable_size(p));
        most_held = std::max(most_held, held);
    }
}

void note_freed(void* p) {
    if (counting && p) {
        held -= static_cast<long long>(malloc_usable_size(p));
    }
}

/// The most memory one strict read of `bytes` holds at once beyond what it
/// started with; `error` gets its error.
long long peak_of_read(const QByteArray& bytes, bool keep, std::string& error) {
    held = 0;
    most_held = 0;
    counting = true;
    const bool read =
        core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &error, keep).has_value();
    counting = false;
    if (read) {
        error.clear();
    }
    return most_held;
}

} // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) {
        throw std::bad_alloc();
    }
    note_allocated(p);
    return p;
}

void operator delete(void* p) noexcept {
    note_freed(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    note_freed(p);
    std::free(p);
}

class TestJsonReadMemory : public QObject {
    Q_OBJECT

private Q_SLOTS:
    /// Megabytes of white space and then a fault: the library quotes all of
    /// it in its error (a line feed as the eight bytes of "<U+000A>"), but an
    /// error shows 512 bytes at most, and a refusal holds no more memory than
    /// reading the same bytes with a good value where the fault is.
    void refusalAfterLongWhiteSpace_data() {
        QTest::addColumn<QByteArray>("white");
        QTest::addColumn<QByteArray>("before"); // what stands before the white space
        QTest::addColumn<QByteArray>("fault");  // after it
        QTest::addColumn<QByteArray>("good");   // after it instead, in good bytes
        const int size = 4 << 20;
        const QByteArray lineFeeds(size, '\n');
        const QByteArray tabs(size, '\t');
        const QByteArray lineEnds = QByteArray("\r\n").repeated(size / 2);
        const QByteArray spaces(size, ' ');
        const QByteArray mixed = QByteArray(" \n\t\n").repeated(size / 4);
        QTest::newRow("line feeds, a bad byte")
            << lineFeeds << QByteArray("[") << QByteArray("x]") << QByteArray("1]");
        QTest::newRow("tabs, a bad byte")
            << tabs << QByteArray("[") << QByteArray("x]") << QByteArray("1]");
        QTest::newRow("line ends, a cut literal")
            << lineEnds << QByteArray("[true,") << QByteArray("tru]") << QByteArray("true]");
        QTest::newRow("spaces, a malformed number")
            << spaces << QByteArray("[1,") << QByteArray("2.]") << QByteArray("2.5]");
        QTest::newRow("mixed, a misplaced string")
            << mixed << QByteArray("[1") << QByteArray("\"ab") << QByteArray(",\"ab\"]");
        QTest::newRow("line feeds, a misplaced value after a string")
            << lineFeeds << QByteArray("{\"a\": \"b\"") << QByteArray("1}")
            << QByteArray(", \"c\": 1}");
        QTest::newRow("line feeds, the end")
            << lineFeeds << QByteArray("{\"a\":") << QByteArray() << QByteArray("1}");
        QTest::newRow("line feeds inside a number")
            << lineFeeds << QByteArray("[-") << QByteArray("1]") << QByteArray();
    }
    void refusalAfterLongWhiteSpace() {
        QFETCH(QByteArray, white);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, fault);
        QFETCH(QByteArray, good);
        const QByteArray bad = before + white + fault;
        // Without a good read of the same shape, a read of the bytes before
        // the white space and a value.
        const QByteArray yardstick = good.isEmpty() ? before + "1]" : before + white + good;
        for (const bool keep : {false, true}) {
            std::string error;
            const long long reading = peak_of_read(yardstick, keep, error);
            QVERIFY2(error.empty(), error.c_str());
            const long long refusing = peak_of_read(bad, keep, error);
            QVERIFY(!error.empty());
            QVERIFY2(error.size() <= 800, error.c_str());
            // A few pages more at most, whatever the length of the white space.
            QVERIFY2(refusing <= reading + (64 << 10),
                     qPrintable(QStringLiteral("%1 bytes refusing, %2 reading: %3")
                                    .arg(refusing)
                                    .arg(reading)
                                    .arg(QString::fromStdString(error.substr(0, 200)))));
        }
    }
};

SW_TEST_GUILESS_MAIN(TestJsonReadMemory)
#include "test_json_read_memory.moc"
