#include "core/logger.h"

#include <QTest>

#include <thread>

namespace logging = spotwarden::logging;
using logging::Level;

namespace {

class MemorySink : public logging::Sink {
public:
    using Sink::Sink;
    void write(const std::string& text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

} // namespace

class TestLogger : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        logging::clear_sinks();
        logging::get_logger().set_level(Level::Debug);
    }

    void formatMessage_data() {
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("actual");
        using logging::format_message;
        using logging::make_log_arg;
        auto f = [](std::string_view fmt, std::vector<logging::LogArg> a) {
            return QString::fromStdString(format_message(fmt, a));
        };
        QTest::newRow("s") << "a b" << f("a %s", {make_log_arg("b")});
        QTest::newRow("r text") << "x 'b'" << f("x %r", {make_log_arg(QStringLiteral("b"))});
        QTest::newRow("r number") << "x 5" << f("x %r", {make_log_arg(5)});
        QTest::newRow("d") << "-3" << f("%d", {make_log_arg(-3)});
        QTest::newRow("d of float") << "2" << f("%d", {make_log_arg(2.9)});
        QTest::newRow("float s") << "1.0" << f("%s", {make_log_arg(1.0)});
        QTest::newRow("precision") << "0.50" << f("%.2f", {make_log_arg(0.5)});
        QTest::newRow("width") << "ab   |" << f("%-5s|", {make_log_arg("ab")});
        QTest::newRow("percent") << "100%" << f("100%%", {});
        QTest::newRow("missing arg") << "a %s" << f("a %s", {});
        QTest::newRow("bool") << "True" << f("%s", {make_log_arg(true)});
    }
    void formatMessage() {
        QFETCH(QString, expected);
        QFETCH(QString, actual);
        QCOMPARE(actual, expected);
    }

    void lineFormat() {
        auto sink = std::make_shared<MemorySink>(
            "%(asctime)s %(levelname)-8s [%(name)s] %(message)s", "%Y", Level::Debug);
        logging::add_sink(sink);
        logging::get_logger("a.b").info("hello %s", "there");
        QCOMPARE(sink->lines.size(), size_t(1));
        const QString line = QString::fromStdString(sink->lines[0]);
        QVERIFY2(line.endsWith(QStringLiteral(" INFO     [a.b] hello there\n")), qPrintable(line));
        QCOMPARE(line.left(4).toInt() > 2000, true);
    }

    void traceAfterLine() {
        auto sink =
            std::make_shared<MemorySink>("%(levelname)s %(name)s: %(message)s", "", Level::Debug);
        logging::add_sink(sink);
        logging::get_logger("crash").log_with_trace(Level::Critical, "Trace\nError: boom\n",
                                                    "Unhandled exception");
        QCOMPARE(sink->lines[0],
                 std::string("CRITICAL crash: Unhandled exception\nTrace\nError: boom\n"));
    }

    void thresholdsInherit() {
        auto sink = std::make_shared<MemorySink>("%(name)s", "", Level::Debug);
        logging::add_sink(sink);
        logging::get_logger("lib").set_level(Level::Warning);
        logging::get_logger("lib.child.grand").info("dropped");
        logging::get_logger("lib.child.grand").warning("kept");
        logging::get_logger("libx").info("kept too");
        QCOMPARE(sink->lines.size(), size_t(2));
        QCOMPARE(sink->lines[1], std::string("libx\n"));
        logging::get_logger("lib").set_level(Level::NotSet);
    }

    void sinkThresholds() {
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
        auto worker = [](const char* name) {
            for (int i = 0; i < 500; ++i) {
                logging::get_logger(name).info("%s", std::string(64, name[0]));
            }
        };
        std::thread a(worker, "a");
        std::thread b(worker, "b");
        a.join();
        b.join();
        QCOMPARE(sink->lines.size(), size_t(1000));
        for (const auto& l : sink->lines) {
            const char c = l[0];
            QCOMPARE(l, std::string(1, c) + " " + std::string(64, c) + "\n");
        }
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
