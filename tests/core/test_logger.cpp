/*
 * Checks the logging module from the outside: records go in through named loggers, and the tests
 * compare the text that arrives in sinks held in memory. Sinks, logger levels and the rate limiter
 * are shared by the whole process, so init() resets the sinks and the root level before a test,
 * and cleanup() puts the limiter back to its defaults after it. The rate-limit tests first install
 * their limits together with a clock they move by hand, then log, advance the clock and log again.
 * No test sleeps.
 */
#include "core/logger.h"
#include "support/test_main.h"

#include <QTest>

#include <thread>

namespace logging = spotwarden::logging;
using logging::Level;

namespace {

// Keeps what the logger hands over, so a test can read it back. There is no lock here:
// concurrentRecordsStayWhole() holds only if the logger lets one thread at a time into write().
class MemorySink : public logging::Sink {
public:
    using Sink::Sink;
    // One call adds one element with its line end included, so lines.size() counts records, and a
    // trace shares the element of its record.
    void write(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// Time stands still until a test adds to now, which lets a test stand exactly one millisecond
// before the end of a window and then exactly on it.
struct FakeClock {
    logging::RateLimiter::Clock::time_point now{std::chrono::hours(1)};
};

// Installs limits and clock in the process-wide limiter. The lambda holds a reference, so later
// changes to clock.now are seen at once, and the clock must live as long as anything is logged
// under this configuration.
void limit(const logging::RateLimits& limits, FakeClock& clock) {
    logging::log_rate_limiter().configure(limits, [&clock] { return clock.now; });
}

} // namespace

class TestLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. Without it, sinks of earlier
    // tests would go on receiving records, and the Info level that disabledLevelCostsNoCount()
    // sets on the root logger would hide debug records in later tests.
    void init() {
        logging::clear_sinks();
        logging::get_logger().set_level(Level::Debug);
    }

    void formatMessage_data() {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("actual");
        using logging::format_message;
        using logging::make_log_arg;
        // Formats while the table is being built, so each row holds two finished texts and
        // formatMessage() only has to compare them.
        auto f = [](std::string_view fmt, std::vector<logging::LogArg> a) {
            return QString::fromStdString(format_message(fmt, a));
        };
        QTest::newRow("s") << "a b" << f("a %s", {make_log_arg("b")});
        // %r puts quotes around text but leaves a number bare, as the next row shows.
        QTest::newRow("r text") << "x 'b'" << f("x %r", {make_log_arg(QStringLiteral("b"))});
        QTest::newRow("r number") << "x 5" << f("x %r", {make_log_arg(5)});
        QTest::newRow("d") << "-3" << f("%d", {make_log_arg(-3)});
        // %d cuts the fraction off rather than rounding: 2.9 gives 2.
        QTest::newRow("d of float") << "2" << f("%d", {make_log_arg(2.9)});
        QTest::newRow("float s") << "1.0" << f("%s", {make_log_arg(1.0)});
        QTest::newRow("precision") << "0.50" << f("%.2f", {make_log_arg(0.5)});
        QTest::newRow("width") << "ab   |" << f("%-5s|", {make_log_arg("ab")});
        QTest::newRow("percent") << "100%" << f("100%%", {});
        // With no argument left, the placeholder stays in the text as written. A wrong call thus
        // still produces a readable line.
        QTest::newRow("missing arg") << "a %s" << f("a %s", {});
        QTest::newRow("bool") << "True" << f("%s", {make_log_arg(true)});
    }
    void formatMessage() {
        QFETCH(QString, expected);
        QFETCH(QString, actual);
        QCOMPARE(actual, expected);
    }

    void lineFormat() {
        // The date format is the year alone, so the line starts with four digits that can be read
        // as a number.
        auto sink = std::make_shared<MemorySink>(
            "%(asctime)s %(levelname)-8s [%(name)s] %(message)s", "%Y", Level::Debug);
        logging::add_sink(sink);
        logging::get_logger("a.b").info("hello %s", "there");
        QCOMPARE(sink->lines.size(), size_t(1));
        const QString line = QString::fromStdString(sink->lines[0]);
        // The year changes, so only the rest is compared. INFO is padded to eight characters by
        // four blanks, and the blank of the format itself makes five before the bracket.
        QVERIFY2(line.endsWith(QStringLiteral(" INFO     [a.b] hello there\n")), qPrintable(line));
        QCOMPARE(line.left(4).toInt() > 2000, true);
    }

    void traceAfterLine() {
        auto sink =
            std::make_shared<MemorySink>("%(levelname)s %(name)s: %(message)s", "", Level::Debug);
        logging::add_sink(sink);
        // The trace follows the formatted line unchanged. It already ends in a line break, and no
        // second one may be added.
        logging::get_logger("crash").log_with_trace(Level::Critical, "Trace\nError: boom\n",
                                                    "Unhandled exception");
        QCOMPARE(sink->lines[0],
                 std::string("CRITICAL crash: Unhandled exception\nTrace\nError: boom\n"));
    }

    void thresholdsInherit() {
        auto sink = std::make_shared<MemorySink>("%(name)s", "", Level::Debug);
        logging::add_sink(sink);
        // A logger without a level of its own takes that of its nearest dotted parent: the info
        // record of lib.child.grand is dropped because lib asks for Warning. The name libx only
        // shares letters with lib, so it follows the root.
        logging::get_logger("lib").set_level(Level::Warning);
        logging::get_logger("lib.child.grand").info("dropped");
        logging::get_logger("lib.child.grand").warning("kept");
        logging::get_logger("libx").info("kept too");
        QCOMPARE(sink->lines.size(), size_t(2));
        QCOMPARE(sink->lines[1], std::string("libx\n"));
        // Loggers outlive the test and init() resets only the root, so the level has to be taken
        // back here.
        logging::get_logger("lib").set_level(Level::NotSet);
    }

    void sinkThresholds() {
        // The logger lets all three records through and each sink then filters for itself: "w"
        // reaches the console, "i" and "w" reach the file.
        auto console = std::make_shared<MemorySink>("%(message)s", "", Level::Warning);
        auto file = std::make_shared<MemorySink>("%(message)s", "", Level::Info);
        logging::add_sink(console);
        logging::add_sink(file);
        auto& log = logging::get_logger("t");
        log.debug("d");
        log.info("i");
        log.warning("w");
        QCOMPARE(console->lines.size(), size_t(1));
        QCOMPARE(file->lines.size(), size_t(2));
    }

    void concurrentRecordsStayWhole() {
        auto sink = std::make_shared<MemorySink>("%(name)s %(message)s", "", Level::Debug);
        logging::add_sink(sink);
        // Each message is the first letter of the logger's name 64 times over, so a piece of the
        // other thread's record inside a line would show. The logger is looked up on each pass,
        // which puts get_logger() under the same load.
        auto worker = [](const char* name) {
            for (int i = 0; i < 500; ++i) {
                logging::get_logger(name).info("%s", std::string(64, name[0]));
            }
        };
        std::thread a(worker, "a");
        std::thread b(worker, "b");
        // Both threads must have ended before lines is read, since the sink has no lock.
        a.join();
        b.join();
        QCOMPARE(sink->lines.size(), size_t(1000));
        for (const auto& l : sink->lines) {
            const char c = l[0];
            QCOMPARE(l, std::string(1, c) + " " + std::string(64, c) + "\n");
        }
    }

    // ---- rate limiting ----------------------------------------------------

    void limitedLinesBurstThenReport() {
        FakeClock clock;
        limit({3, std::chrono::milliseconds(1000), 1 << 20}, clock);
        auto sink = std::make_shared<MemorySink>("%(name)s %(message)s", "", Level::Debug);
        logging::add_sink(sink);
        auto& log = logging::get_logger("net");
        for (int i = 0; i < 10; ++i) {
            log.log_limited(Level::Warning, "bad datagram", "bad datagram %d", i);
        }
        // Another kind has a window of its own.
        log.log_limited(Level::Warning, "bad line", "bad line");
        QCOMPARE(sink->lines,
                 (std::vector<std::string>{"net bad datagram 0\n", "net bad datagram 1\n",
                                           "net bad datagram 2\n", "net bad line\n"}));
        sink->lines.clear();
        // At 999 ms the window is still open, so this line is dropped too and the count rises from
        // 7 to 8. One millisecond later the report comes first, then the new line.
        clock.now += std::chrono::milliseconds(999);
        log.log_limited(Level::Warning, "bad datagram", "too soon");
        QVERIFY(sink->lines.empty());
        clock.now += std::chrono::milliseconds(1);
        log.log_limited(Level::Warning, "bad datagram", "bad datagram again");
        QCOMPARE(sink->lines,
                 (std::vector<std::string>{"net Suppressed 8 similar lines (bad datagram)\n",
                                           "net bad datagram again\n"}));
        // Writing the report does not take the eight lines back out of the total.
        QCOMPARE(logging::log_rate_limiter().suppressed_total(), std::uint64_t(8));
    }

    void pendingReportGoesOutWithTheNextRecord() {
        // The flood stops: the count still reaches the log, before the next
        // record of any logger, once its window has passed.
        FakeClock clock;
        limit({1, std::chrono::milliseconds(500), 1 << 20}, clock);
        auto sink =
            std::make_shared<MemorySink>("%(levelname)s %(name)s %(message)s", "", Level::Debug);
        logging::add_sink(sink);
        // One line is written and three are counted.
        for (int i = 0; i < 4; ++i) {
            logging::get_logger("video").log_limited(Level::Debug, "frame", "undecodable");
        }
        logging::get_logger("other").info("before the window ends");
        clock.now += std::chrono::milliseconds(600);
        // The report keeps the level and logger of the lines it stands for, DEBUG and video,
        // although an INFO record of another logger sets it off.
        logging::get_logger("other").info("after it");
        QCOMPARE(sink->lines,
                 (std::vector<std::string>{
                     "DEBUG video undecodable\n", "INFO other before the window ends\n",
                     "DEBUG video Suppressed 3 similar lines (frame)\n", "INFO other after it\n"}));
    }

    void fullTableStillReportsEveryCount() {
        // A table of two kinds: a third kind shares the logger's "(other)"
        // while both are busy; once their windows have passed, a new kind may
        // take the place of an idle one, but every count still reaches the log.
        FakeClock clock;
        logging::RateLimits limits;
        limits.lines_per_window = 1;
        limits.window = std::chrono::milliseconds(500);
        limits.max_kinds = 2;
        limit(limits, clock);
        auto sink = std::make_shared<MemorySink>("%(message)s", "", Level::Debug);
        logging::add_sink(sink);
        auto& log = logging::get_logger("net");
        // "flood" takes the first place in the table with one line written and two counted; "once"
        // takes the second with nothing counted. "late" finds no place, so its second line is
        // counted under "(other)".
        for (int i = 0; i < 3; ++i) {
            log.log_limited(Level::Warning, "flood", "flood %d", i);
        }
        log.log_limited(Level::Warning, "once", "once");
        log.log_limited(Level::Warning, "late", "late 0");
        log.log_limited(Level::Warning, "late", "late 1");
        clock.now += std::chrono::milliseconds(600);
        log.log_limited(Level::Warning, "new", "new kind");
        QCOMPARE(sink->lines, (std::vector<std::string>{"flood 0\n", "once\n", "late 0\n",
                                                        "Suppressed 2 similar lines (flood)\n",
                                                        "Suppressed 1 similar lines ((other))\n",
                                                        "new kind\n"}));
        QVERIFY(!logging::log_rate_limiter().has_pending());
    }

    void byteBudgetBoundsTheRate() {
        // Many kinds at once (as many as a flood may make): together they
        // never write more than the budget, about one second's worth.
        FakeClock clock;
        logging::RateLimits limits;
        // 20000 lines over 300 kinds are about 67 a kind, far below 1000, so it is the byte budget
        // that has to hold the lines back.
        limits.lines_per_window = 1000;
        limits.bytes_per_second = 4096;
        limit(limits, clock);
        auto sink = std::make_shared<MemorySink>("%(message)s", "", Level::Debug);
        logging::add_sink(sink);
        auto& log = logging::get_logger("flood");
        const std::string payload(100, 'x');
        auto written = [&] {
            std::size_t bytes = 0;
            for (const auto& l : sink->lines) {
                bytes += l.size();
            }
            return bytes;
        };
        // Starts at the largest value, so the first second replaces it.
        std::size_t least = std::size_t(-1);
        for (int second = 0; second < 10; ++second) {
            const std::size_t before = written();
            for (int i = 0; i < 2000; ++i) {
                const std::string kind = "kind " + std::to_string(i % 300);
                log.log_limited(Level::Warning, kind, "%s", payload);
            }
            least = std::min(least, written() - before);
            clock.now += std::chrono::seconds(1);
        }
        // Ten seconds and the first second's full budget, at most.
        QVERIFY2(written() <= 11 * 4096, qPrintable(QString::number(written())));
        QVERIFY(least > 0); // the budget refills: lines keep coming through
        // A written line takes 101 bytes, so 45056 bytes hold at most 446 of them, and more than
        // 19500 of the 20000 must have been counted.
        QVERIFY(logging::log_rate_limiter().suppressed_total() > 19000);
    }

    void longLimitedMessageIsCut() {
        FakeClock clock;
        logging::RateLimits limits;
        // The limit covers the message itself; the note with the full length comes on top of it.
        limits.max_message_bytes = 50;
        limit(limits, clock);
        auto sink = std::make_shared<MemorySink>("%(message)s", "", Level::Debug);
        logging::add_sink(sink);
        logging::get_logger("qt").log_limited(Level::Warning, "qt warning",
                                              std::string(1'000'000, 'j'));
        QCOMPARE(sink->lines.size(), std::size_t(1));
        QCOMPARE(sink->lines[0], std::string(50, 'j') + "... (1000000 bytes)\n");
    }

    void disabledLevelCostsNoCount() {
        FakeClock clock;
        limit({1, std::chrono::milliseconds(1000), 1 << 20}, clock);
        logging::get_logger().set_level(Level::Info);
        // The limit is one line, so four of these would be counted if the level were checked after
        // the limiter.
        for (int i = 0; i < 5; ++i) {
            logging::get_logger("quiet").log_limited(Level::Debug, "k", "not written");
        }
        QCOMPARE(logging::log_rate_limiter().suppressed_total(), std::uint64_t(0));
    }

    // Runs after each test, failed ones too. It replaces the clock function, whose reference
    // points to a local of the test that has just ended.
    void cleanup() { logging::log_rate_limiter().configure({}); }
};

SW_TEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
