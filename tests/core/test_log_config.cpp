/*
 * Runs logging set-up for real and reads back what it leaves behind: log files, console text and
 * the `.session_active` marker. The state behind `logcfg` outlives a single test, so `init()` and
 * `cleanup()` reset it around every test and give each one its own temporary home. Tests that
 * compare console text put a `StderrCapture` in place before `setup_logging()` and take its bytes
 * at the end, while file text goes through `fileLines()`, which strips the time stamps so that
 * lines can be compared exactly. The crash cases run a separate program, because they end the
 * process.
 */
#include "core/log_config.h"
#include "core/logger.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

namespace logcfg = spotwarden::log_config;
namespace logging = spotwarden::logging;
using spotwarden::testing::FileSizeLimit;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

// The category name turns up as the logger name in the file, which `qtMessagesAreForwarded()`
// checks as `[sw.probe]`.
Q_LOGGING_CATEGORY(lcProbe, "sw.probe")

namespace {

/// Points standard error (fd 2) at a file while it lives.
class StderrCapture {
public:
    // Works on the descriptor, not on the `stderr` stream, so output written straight to fd 2 is
    // caught too. The flush comes first: text still buffered would otherwise land in the new file.
    // `_saved` keeps the old target open for `restore()`.
    explicit StderrCapture(const QString& path) : _path(path) {
        std::fflush(stderr);
        _saved = ::dup(STDERR_FILENO);
        const int fd =
            ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Ends the capture before reading, so the file is complete. Whatever is written to standard
    // error after this goes to the old target again and isn't in the result.
    QByteArray take() {
        restore();
        return readFile(_path);
    }

private:
    void restore() {
        // Runs twice when `take()` was called, once there and once in the destructor. The -1 set
        // below makes the second run do nothing, so an already closed descriptor is not used
        // again.
        if (_saved >= 0) {
            // Flushed while fd 2 still points at the file, or the last buffered text would go to
            // the old target and be absent from the capture.
            std::fflush(stderr);
            ::dup2(_saved, STDERR_FILENO);
            ::close(_saved);
            _saved = -1;
        }
    }
    QString _path;
    int _saved = -1;
};

// The final space is part of the pattern: ten characters of date, a space, eight of time and a
// space make the 20 that `fileLines()` cuts off.
const QRegularExpression kStamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $"));

/// The file's lines with the 20-character "YYYY-MM-DD HH:MM:SS " prefix
/// checked and cut off; lines without such a prefix (traces) stay whole.
QStringList fileLines(const QString& path) {
    QStringList out;
    const QString text = QString::fromUtf8(readFile(path));
    // `split()` with `SkipEmptyParts` would hide a missing last line break, so an extra entry is
    // put in front, which makes any exact comparison fail. An empty file gives an empty list.
    if (!text.isEmpty() && !text.endsWith('\n')) {
        out << "<no final line break>";
    }
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
        // A line such as "2024-03-01 10:15:30 INFO     [app] x" becomes "INFO     [app] x". A line
        // shorter than 20 characters can't match and is kept as it is.
        const bool stamped = kStamp.match(line.left(20)).hasMatch();
        out << (stamped ? line.mid(20) : line);
    }
    return out;
}

// Sets access and modification time alike, in whole seconds. The result is not checked; the
// retention tests would show a failure as the wrong files being kept.
void setMtime(const QString& path, qint64 seconds) {
    utimbuf t{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    ::utime(QFile::encodeName(path).constData(), &t);
}

// Matches case, so "Spotwarden-1.log" is not listed, and includes directories, so a folder named
// like a log file counts as well. The result is sorted by name, not by age.
QStringList logNames(const QString& dir) {
    return QDir(dir).entryList(
        {"spotwarden-*.log"}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::CaseSensitive,
        QDir::Name);
}

} // namespace

// Qt Test runs `init()` before and `cleanup()` after every test function, and for every data row
// of one. A failed QVERIFY or QCOMPARE returns from the test at once, so steps that must happen
// regardless are placed before the checks or left to destructors.
class TestLogConfig : public QObject {
    Q_OBJECT

private:
    // Replaced for every test. `logs()` reads through it, so it is only usable between `init()`
    // and `cleanup()`.
    std::unique_ptr<TempUserHome> env;
    QString logs() const { return env->dataDir() + "/logs"; }

private Q_SLOTS:
    void init() {
        logcfg::reset_for_testing();
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
    }
    void cleanup() {
        // Logging is reset while the temporary home still exists; only then is the home given up.
        logcfg::reset_for_testing();
        env.reset();
    }

    // Before set-up the log file, the crash check and the marker calls quietly give nothing, but
    // asking for the directory is a programming error and throws `std::logic_error`.
    void logDirBeforeSetUp() {
        QVERIFY(!logcfg::get_log_file());
        try {
            logcfg::get_log_dir();
            QFAIL("no error");
        } catch (const std::logic_error& e) {
            QCOMPARE(QString(e.what()), "setup_logging() has not been called yet");
        }
        QVERIFY(!logcfg::session_crashed());
        QVERIFY(!logcfg::get_crashed_session_log());
        logcfg::write_session_marker(); // nothing to do, no error
        logcfg::remove_session_marker();
    }

    void linesReadBackFromFileAndConsole() {
        StderrCapture console(env->root() + "/stderr.txt");
        const QString dir = logcfg::setup_logging(false);
        QCOMPARE(dir, logs());
        QCOMPARE(logcfg::get_log_dir(), logs());
        const QString file = logcfg::get_log_file().value_or("");
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(logs()) +
                                    "/spotwarden-\\d{8}-\\d{6}\\.log$")
                     .match(file)
                     .hasMatch(),
                 qPrintable(file));

        auto& log = logging::get_logger("core.sample");
        // One record per outcome: debug is dropped, info reaches the file alone, and warning and
        // above reach both outputs. The lone "%" in the warning has no argument and must come
        // through unchanged, and `%r` puts quotes round the string.
        log.debug("not shown %d", 1);
        log.info("hello %r %d", QStringLiteral("x"), 5);
        log.warning("careful: 100%");
        log.log_with_trace(logging::Level::Error, "std::runtime_error: bad\n", "failed %s", "it");
        logging::get_logger().critical("root \xc3\xa9");

        const QStringList expected{
            "INFO     [core.sample] hello 'x' 5", "WARNING  [core.sample] careful: 100%",
            "ERROR    [core.sample] failed it",   "std::runtime_error: bad",
            "CRITICAL [root] root \u00e9",
        };
        QCOMPARE(fileLines(file), expected);
        // The console form has no time stamp and writes "name: " where the file has "[name] ".
        // Bytes are compared here, which also fixes the console encoding of the accented letter as
        // UTF-8.
        QCOMPARE(console.take(), QByteArray("WARNING  core.sample: careful: 100%\n"
                                            "ERROR    core.sample: failed it\n"
                                            "std::runtime_error: bad\n"
                                            "CRITICAL root: root \xc3\xa9\n"));
        // The file's date is the one in its name.
        const QString stamp = QFileInfo(file).fileName().mid(11, 15);
        // "2024-03-01 10:15:30" becomes "20240301-101530", the shape used in the file name after
        // the 11 characters of "spotwarden-". Only "20240301-10", date and hour, is compared,
        // since the first line may be written a little later than the name was chosen.
        const QString first = QString::fromUtf8(readFile(file)).left(19);
        QCOMPARE(QString(first).remove('-').remove(':').replace(' ', '-').left(11), stamp.left(11));
    }

    void thresholds_data() {
        QTest::addColumn<bool>("verbose");
        QTest::addColumn<QString>("logger");
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("inFile");
        QTest::addColumn<bool>("onConsole");
        // Levels travel through the table as int and are cast back in `thresholds()`.
        const int d = int(logging::Level::Debug), i = int(logging::Level::Info),
                  w = int(logging::Level::Warning);
        QTest::newRow("debug") << false << "app" << d << false << false;
        QTest::newRow("info") << false << "app" << i << true << false;
        QTest::newRow("warning") << false << "app" << w << true << true;
        // Verbose lowers both outputs to debug. The rows below show that the named libraries stay
        // quiet even then: `urllib3.pool` inherits the limit of its parent and `asyncio` info is
        // dropped, while a `PIL` warning still passes.
        QTest::newRow("verbose debug") << true << "app" << d << true << true;
        QTest::newRow("verbose urllib3 child debug")
            << true << "urllib3.pool" << d << false << false;
        QTest::newRow("verbose asyncio info") << true << "asyncio" << i << false << false;
        QTest::newRow("verbose PIL warning") << true << "PIL" << w << true << true;
        QTest::newRow("verbose crash logger") << true << "spotwarden.crash" << d << true << true;
    }
    void thresholds() {
        QFETCH(bool, verbose);
        QFETCH(QString, logger);
        QFETCH(int, level);
        QFETCH(bool, inFile);
        QFETCH(bool, onConsole);
        StderrCapture console(env->root() + "/stderr.txt");
        logcfg::setup_logging(verbose);
        logging::get_logger(logger.toStdString()).log(logging::Level(level), "probe");
        QCOMPARE(QString::fromUtf8(readFile(*logcfg::get_log_file())).contains("probe"), inFile);
        QCOMPARE(console.take().contains("probe"), onConsole);
    }

    void secondSetUpChangesNothing() {
        const QString dir = logcfg::setup_logging(false);
        const auto file = logcfg::get_log_file();
        // The second call asks for verbose but gets the first call's directory back, and the debug
        // line below stays hidden, so the first call's level holds too.
        QCOMPARE(logcfg::setup_logging(true), dir);
        QCOMPARE(logcfg::get_log_file(), file);
        logging::get_logger("app").debug("hidden");
        QVERIFY(!readFile(*file).contains("hidden"));
    }

    void twoStartsInTheSameSecondShareAFile() {
        // File names have a resolution of one second, so two starts share a name only if no second
        // boundary falls between them. When one does, both files are removed and the pair is tried
        // again, five times at most.
        for (int attempt = 0; attempt < 5; ++attempt) {
            logcfg::setup_logging(false);
            const QString first = *logcfg::get_log_file();
            logging::get_logger("app").info("first start");
            logcfg::reset_for_testing();
            logcfg::setup_logging(false);
            const QString second = *logcfg::get_log_file();
            logging::get_logger("app").info("second start");
            if (first == second) {
                // Both lines being there proves that the second start appends to the file and does
                // not truncate it.
                QCOMPARE(fileLines(first), QStringList({"INFO     [app] first start",
                                                        "INFO     [app] second start"}));
                return;
            }
            logcfg::reset_for_testing(); // the second changed in between: again
            QVERIFY(QFile::remove(first) && QFile::remove(second));
        }
        QFAIL("the clock crossed a second boundary every time");
    }

    void retentionKeepsTheNewest() {
        QDir().mkpath(logs());
        const qint64 base = QDateTime::currentSecsSinceEpoch() - 100000;
        for (int k = 0; k < 25; ++k) {
            // Names sort the other way round from times: age decides, not the name.
            const QString path = logs() + QString("/spotwarden-2020%1-000000.log").arg(60 - k);
            QVERIFY(writeFile(path, "old\n"));
            setMtime(path, base + k * 10);
        }
        for (const char* other :
             {"Spotwarden-1.log", "spotwarden-1.txt", "other.log", ".session_active"}) {
            QVERIFY(writeFile(logs() + "/" + other, "x"));
            // Older than every log file, so these would be the first to go if the clean-up took
            // them for logs.
            setMtime(logs() + "/" + other, base - 1000);
        }
        logcfg::setup_logging(false);
        const QStringList left = logNames(logs());
        // The limit of 20 includes the file just opened: 25 old ones and 1 new make 26, so six go
        // and 19 old ones stay.
        QCOMPARE(left.size(), 20);
        QVERIFY(left.contains(QFileInfo(*logcfg::get_log_file()).fileName()));
        for (int k = 0; k < 6; ++k) { // the six oldest are gone
            QVERIFY(!left.contains(QString("spotwarden-2020%1-000000.log").arg(60 - k)));
        }
        for (const char* other :
             {"Spotwarden-1.log", "spotwarden-1.txt", "other.log", ".session_active"}) {
            QVERIFY2(QFileInfo::exists(logs() + "/" + other), other);
        }
    }

    void retentionStopsAtAnEntryThatCannotBeDeleted() {
        QDir().mkpath(logs());
        const qint64 base = QDateTime::currentSecsSinceEpoch() - 100000;
        for (int k = 0; k < 25; ++k) {
            const QString path = logs() + QString("/spotwarden-20200101-0000%1.log").arg(10 + k);
            // The third oldest, k = 2, so two deletions succeed before the clean-up meets it.
            if (k == 2) {
                QVERIFY(QDir().mkpath(path)); // a directory named like a log file
            } else {
                QVERIFY(writeFile(path, "old\n"));
            }
            setMtime(path, base + k * 10);
        }
        logcfg::setup_logging(false);
        const QStringList left = logNames(logs());
        // The two oldest went; the directory and everything newer stays.
        QCOMPARE(left.size(), 23 + 1);
        QVERIFY(!left.contains("spotwarden-20200101-000010.log"));
        QVERIFY(!left.contains("spotwarden-20200101-000011.log"));
        QVERIFY(QFileInfo(logs() + "/spotwarden-20200101-000012.log").isDir());
    }

    void cleanupOfAMissingDirectoryIsQuiet() {
        // No error, no log line, and the directory is not created by it.
        spotwarden::testing::LogCapture capture;
        const QString missing = env->root() + "/nowhere";
        logcfg::_cleanup_old_sessions(missing);
        QVERIFY(capture.lines().isEmpty());
        QVERIFY(!QFileInfo::exists(missing));
    }

    void fallbackDirectory() {
        // A plain file at this path keeps the directory from being created, which forces the
        // fallback under the temporary folder. The marker then has to follow the log files there.
        QVERIFY(writeFile(logs(), "a plain file where the directory belongs"));
        const QString fallback = env->tmp() + "/Spotwarden/logs";
        QCOMPARE(logcfg::setup_logging(false), fallback);
        QCOMPARE(logcfg::get_log_dir(), fallback);
        QVERIFY(logcfg::get_log_file()->startsWith(fallback + "/spotwarden-"));
        logcfg::write_session_marker();
        QVERIFY(QFileInfo::exists(fallback + "/.session_active"));
    }

    void consoleOnlyWhenNoDirectoryTakesAFile() {
        QVERIFY(writeFile(logs(), "x"));
        QVERIFY(writeFile(env->tmp() + "/Spotwarden", "x"));
        StderrCapture console(env->root() + "/stderr.txt");
        // Both candidate directories are blocked. Set-up still returns the preferred path, yet
        // there is no log file, and the failure is told once on the console.
        QCOMPARE(logcfg::setup_logging(false), logs());
        QVERIFY(!logcfg::get_log_file());
        logcfg::write_session_marker(); // cannot be written: ignored
        QVERIFY(!logcfg::session_crashed());
        QCOMPARE(
            console.take(),
            QByteArray("WARNING  root: Could not open a log file; logging to console only.\n"));
    }

    void sessionMarker() {
        logcfg::setup_logging(false);
        const QString marker = logs() + "/.session_active";
        logcfg::write_session_marker();
        const QStringList lines = QString::fromUtf8(readFile(marker)).split('\n');
        QCOMPARE(lines.size(), 4); // three lines, each ended by "\n"
        QCOMPARE(lines[0], QString("pid=%1").arg(QCoreApplication::applicationPid()));
        QVERIFY2(QRegularExpression(
                     "^started=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?\\+00:00$")
                     .match(lines[1])
                     .hasMatch(),
                 qPrintable(lines[1]));
        // Skips the 8 characters of "started=". The minute of leeway below is for a slow machine;
        // the exact time format is checked with a fixed clock in
        // `sessionMarkerTimeFromItsClock()`.
        const QDateTime started = QDateTime::fromString(lines[1].mid(8), Qt::ISODateWithMs);
        QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 60);
        QCOMPARE(lines[2], "logfile=" + QFileInfo(*logcfg::get_log_file()).fileName());
        QCOMPARE(lines[3], QString());

        // This process's own marker counts as a crash here: the check goes by the marker being
        // there, not by whether its pid is still running. A start must therefore ask before it
        // writes its own.
        QVERIFY(logcfg::session_crashed());
        QCOMPARE(logcfg::get_crashed_session_log(), logcfg::get_log_file());
        logcfg::remove_session_marker();
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!logcfg::session_crashed());
        logcfg::remove_session_marker(); // a second time: nothing to do
    }

    void sessionMarkerIsNeverSeenHalfWritten() {
        // Another process looks at the marker while this one writes it (a
        // second start, a watching test): it finds no marker or a whole one,
        // never an empty or cut one; nothing else is left in the directory.
        logcfg::setup_logging(false);
        const QString marker = logs() + "/.session_active";
        const QByteArray pid = "pid=" + QByteArray::number(QCoreApplication::applicationPid());
        std::atomic<bool> writing{true};
        std::atomic<int> looks{0};
        std::atomic<int> partial{0};
        std::thread reader([&] {
            while (writing.load()) {
                QFile f(marker);
                // A failed open means there is no marker at this moment, which is allowed, so it
                // counts neither as a look nor as partial.
                if (f.open(QIODevice::ReadOnly)) {
                    const QByteArray text = f.readAll();
                    ++looks;
                    if (!text.startsWith(pid) || !text.contains("\nlogfile=") ||
                        !text.endsWith('\n')) {
                        ++partial;
                    }
                }
            }
        });
        // At least 200 writes, then on until the reader has had 200 looks, but never more than
        // 2000, so a starved reader can't hold the test up.
        for (int i = 0; i < 2000 && (i < 200 || looks.load() < 200); ++i) {
            logcfg::write_session_marker();
        }
        writing = false;
        // Joined before any check: a failing check returns, and destroying a thread that can still
        // be joined terminates the program.
        reader.join();
        // Without a single look the zero in `partial` would prove nothing.
        QVERIFY2(looks.load() > 0, "the reader never found the marker");
        QCOMPARE(partial.load(), 0);
        // Hidden files must be asked for because the name starts with a dot. The filter matches
        // any name containing ".session_active", so a leftover temporary file named after the
        // marker would show up too.
        QCOMPARE(QDir(logs())
                     .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)
                     .filter(".session_active"),
                 QStringList{".session_active"});
        logcfg::remove_session_marker();
    }

    void failedMarkerWriteLeavesNoMarker_data() {
        QTest::addColumn<QByteArray>("earlier"); // a marker already there; null: none
        // Null, not merely empty, is what tells the test to put no earlier marker there.
        QTest::newRow("first start") << QByteArray();
        QTest::newRow("over a crashed session's marker")
            << QByteArray("pid=1\nstarted=2024-03-01T10:15:30+00:00\nlogfile=old.log\n");
    }
    void failedMarkerWriteLeavesNoMarker() {
        // A full disk: nothing of the marker fits, or only its first bytes.
        QFETCH(QByteArray, earlier);
        logcfg::setup_logging(false);
        const QString marker = logs() + "/.session_active";
        const QStringList logFileOnly{QFileInfo(*logcfg::get_log_file()).fileName()};
        // With 0 no byte can be written; with 8 the write stops inside or just after the pid line.
        // The earlier marker is put back for each round, since the round before must have removed
        // it.
        for (const rlim_t room : {rlim_t(0), rlim_t(8)}) {
            if (!earlier.isNull()) {
                QVERIFY(writeFile(marker, earlier));
                QVERIFY(logcfg::session_crashed());
            }
            {
                // The inner braces end the limit before the checks, so nothing after the marker
                // write runs under it.
                FileSizeLimit full(room);
                QVERIFY(full.ok());
                logcfg::write_session_marker();
            }
            // An old marker must go as well: left in place, it would name the log of an earlier
            // session.
            QVERIFY2(!QFileInfo::exists(marker), qPrintable(QString::number(room)));
            QVERIFY(!logcfg::session_crashed());
            QVERIFY(!logcfg::get_crashed_session_log());
            // No temporary file is left behind either.
            QCOMPARE(QDir(logs()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                            QDir::NoDotAndDotDot),
                     logFileOnly);
        }
        // With room again the marker is written whole.
        logcfg::write_session_marker();
        const QByteArray text = readFile(marker);
        QVERIFY2(text.startsWith("pid=" + QByteArray::number(QCoreApplication::applicationPid())) &&
                     text.endsWith("\nlogfile=" + logFileOnly[0].toUtf8() + "\n"),
                 text.constData());
        QCOMPARE(logcfg::get_crashed_session_log(), logcfg::get_log_file());
        logcfg::remove_session_marker();
    }

    void sessionMarkerTimeFromItsClock_data() {
        using namespace std::chrono;
        QTest::addColumn<qint64>("microsSinceEpoch");
        QTest::addColumn<QString>("started");
        // 2024-03-01T10:15:30 UTC
        const qint64 base = 1709288130LL * 1000000;
        QTest::newRow("whole second: no fraction") << base << "2024-03-01T10:15:30+00:00";
        // The fraction always has six digits, so 7 microseconds is ".000007". At exactly zero it
        // is left out together with its point.
        QTest::newRow("microseconds") << base + 7 << "2024-03-01T10:15:30.000007+00:00";
        QTest::newRow("last microsecond") << base + 999999 << "2024-03-01T10:15:30.999999+00:00";
    }

    void sessionMarkerTimeFromItsClock() {
        QFETCH(qint64, microsSinceEpoch);
        QFETCH(QString, started);
        logcfg::setup_logging(false);
        logcfg::set_marker_clock([microsSinceEpoch] {
            return std::chrono::system_clock::time_point(
                std::chrono::microseconds(microsSinceEpoch));
        });
        logcfg::write_session_marker();
        // Done before the comparison, because a failing QCOMPARE returns and would leave the fixed
        // clock set.
        logcfg::set_marker_clock({});
        const QStringList lines =
            QString::fromUtf8(readFile(logs() + "/.session_active")).split('\n');
        QCOMPARE(lines.value(1), "started=" + started);
        logcfg::remove_session_marker();
    }

    void crashedSessionLog_data() {
        QTest::addColumn<QByteArray>("marker");
        QTest::addColumn<QString>("expected"); // relative to the log dir; empty: none
        QTest::newRow("names an existing file")
            << QByteArray("pid=1\r\nlogfile=  old.log \r\n") << "old.log";
        QTest::newRow("file gone") << QByteArray("pid=1\nlogfile=gone.log\n") << "";
        QTest::newRow("no logfile line") << QByteArray("pid=1\nstarted=x\n") << "";
        QTest::newRow("first logfile line decides")
            << QByteArray("logfile=gone.log\nlogfile=old.log\n") << "";
    }
    void crashedSessionLog() {
        QFETCH(QByteArray, marker);
        QFETCH(QString, expected);
        logcfg::setup_logging(false);
        QVERIFY(writeFile(logs() + "/old.log", "x"));
        QVERIFY(writeFile(logs() + "/.session_active", marker));
        const auto found = logcfg::get_crashed_session_log();
        // An absent result and an empty string compare equal here, so a row with an empty
        // `expected` passes only when no log is reported.
        QCOMPARE(found.value_or(""), expected.isEmpty() ? QString() : logs() + "/" + expected);
    }

    /// A folder at the marker's name is no marker: the start says so once,
    /// the quit leaves it alone without an error. Other failures to remove
    /// the marker still reach the caller.
    void markerNameTakenByAFolder_data() {
        QTest::addColumn<QString>("when"); // the folder is made
        QTest::newRow("before the start") << "before";
        QTest::newRow("after the marker was written") << "after";
    }
    void markerNameTakenByAFolder() {
        QFETCH(QString, when);
        const QString marker = logs() + "/.session_active";
        if (when == "before") {
            // Writing a file inside makes the marker's name a folder that isn't empty. Its one
            // byte is checked at the end to show that the removal calls did not touch it.
            QVERIFY(writeFile(marker + "/inside", "x"));
        }
        logcfg::setup_logging(false);
        logcfg::write_session_marker();
        if (when == "after") {
            QVERIFY(QFileInfo(marker).isFile());
            QVERIFY(QFile::remove(marker));
            QVERIFY(writeFile(marker + "/inside", "x"));
        }
        logcfg::write_session_marker(); // a second time: said once
        logcfg::remove_session_marker();
        logcfg::remove_session_marker();
        QCOMPARE(QFile(marker + "/inside").size(), 1);
        const QStringList warnings =
            fileLines(*logcfg::get_log_file()).filter(QRegularExpression("^WARNING"));
        // Two writes and two removals have met the folder by now, and the log holds exactly one
        // warning.
        QCOMPARE(warnings, QStringList{"WARNING  [core.user_files] Not writing to " + marker +
                                       ", which is no plain file"});
    }

    void markerThatCannotBeRemovedFails() {
        logcfg::setup_logging(false);
        // The log folder replaced by a plain file: the marker's name leads
        // nowhere, which is no missing marker.
        QVERIFY(QDir(logs()).removeRecursively());
        QVERIFY(writeFile(logs(), "x"));
        // Looking up a name below a plain file fails with "not a directory", which differs from
        // "no such file". Only the latter counts as already removed.
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                                 logcfg::remove_session_marker());
    }

    void threadsNeverMixLines() {
        logcfg::setup_logging(false);
        const std::string a(300, 'a');
        const std::string b(300, 'b');
        auto work = [](const std::string& text, const char* name) {
            auto& log = logging::get_logger(name);
            for (int k = 0; k < 2000; ++k) {
                // Each record is two lines, the message and its trace, and the pair must stay
                // together even with another thread writing.
                log.log_with_trace(logging::Level::Info, "trace " + text, "%d %s", k, text);
            }
        };
        std::thread t1(work, a, "one");
        std::thread t2(work, b, "two");
        t1.join();
        t2.join();
        const QStringList lines = fileLines(*logcfg::get_log_file());
        // Two threads, two lines per record, 2000 records each: 8000 lines.
        QCOMPARE(lines.size(), 2 * 2 * 2000);
        int next[2] = {0, 0};
        for (qsizetype k = 0; k < lines.size(); k += 2) {
            const bool first = lines[k].startsWith("INFO     [one] ");
            // A line that starts with neither name is taken for thread two and then fails the
            // comparison below. `next` holds the number expected from each thread, so a lost,
            // doubled or reordered record fails as well.
            const int who = first ? 0 : 1;
            const QString text = QString::fromStdString(first ? a : b);
            QCOMPARE(
                lines[k],
                QString("INFO     [%1] %2 %3").arg(first ? "one" : "two").arg(next[who]).arg(text));
            QCOMPARE(lines[k + 1], "trace " + text);
            ++next[who];
        }
        QCOMPARE(next[0], 2000);
        QCOMPARE(next[1], 2000);
    }

    void qtMessagesAreForwarded() {
        StderrCapture console(env->root() + "/stderr.txt");
        logcfg::setup_logging(false);
        // Qt has already turned this into "qt says 5%" when it is forwarded, so the text must not
        // be formatted a second time. A message without a category of its own is logged under
        // `qt`.
        qWarning("qt says %d%%", 5);
        qCWarning(lcProbe) << "from a category";
        qCritical("bad thing");
        QCOMPARE(fileLines(*logcfg::get_log_file()),
                 QStringList({"WARNING  [qt] qt says 5%", "WARNING  [sw.probe] from a category",
                              "ERROR    [qt] bad thing"}));
    }

    void qtMessageFloodIsLimited() {
        // One broken picture, one warning from Qt's image reader: a peer that
        // sends broken pictures as fast as it can must not fill the disk.
        StderrCapture console(env->root() + "/stderr.txt");
        logcfg::setup_logging(false);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 5000; ++i) {
            // The number changes every time, so a limit that only joined identical texts would not
            // hold this back.
            qWarning("Corrupt JPEG data: %d extraneous bytes before marker 0xd9", i);
        }
        qCritical("something else");
        // Ten lines and one report per second of the flood, at most.
        const qint64 seconds = clock.elapsed() / 1000 + 1;
        const QStringList lines = fileLines(*logcfg::get_log_file());
        QVERIFY2(lines.size() <= 11 * seconds + 1,
                 qPrintable(QStringLiteral("%1 lines in %2 s").arg(lines.size()).arg(seconds)));
        QCOMPARE(lines.first(),
                 "WARNING  [qt] Corrupt JPEG data: 0 extraneous bytes before marker 0xd9");
        // The different message gets through although the flood came just before it.
        QCOMPARE(lines.last(), "ERROR    [qt] something else");
        QVERIFY(QFileInfo(*logcfg::get_log_file()).size() < 64 * 1024);
    }

    void caughtExceptionIsLoggedLikeTheHook() {
        StderrCapture console(env->root() + "/stderr.txt");
        logcfg::setup_logging(false);
        try {
            throw std::out_of_range("index 7");
        } catch (...) {
            // Takes no argument and so depends on the exception being handled at this moment; it
            // has to be called inside the catch block.
            logcfg::log_unhandled_exception();
        }
        // The exception ends inside `run_guarded()` and the test goes on. An `int` has no message,
        // so the trace is the type name alone.
        logcfg::run_guarded([] { throw 42; });
        bool ran = false;
        logcfg::run_guarded([&] { ran = true; });
        QVERIFY(ran);
        QCOMPARE(fileLines(*logcfg::get_log_file()),
                 QStringList({"CRITICAL [spotwarden.crash] Unhandled exception",
                              "std::out_of_range: index 7",
                              "CRITICAL [spotwarden.crash] Unhandled exception", "int"}));
    }

    void crashInAChildProcess_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("trace");
        QTest::newRow("exception escapes main") << "crash-main"
                                                << "std::runtime_error: boom from main";
        QTest::newRow("exception escapes a thread") << "crash-thread"
                                                    << "std::logic_error: boom from a thread";
        QTest::newRow("terminate") << "terminate"
                                   << "std::terminate called without an active exception";
    }
    void crashInAChildProcess() {
        QFETCH(QString, mode);
        QFETCH(QString, trace);
        QProcess child;
        // The child finds the same temporary home through the environment it inherits, which is
        // why its log file is looked for in `logs()`.
        child.start(qEnvironmentVariable("SW_TEST_BIN_DIR") + "/sw_foundation_probe", {mode});
        QVERIFY(child.waitForFinished(10000));
        // Even when the exception escapes a thread or `terminate` is called, the child must leave
        // with code 1 and not die from a signal.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 1);
        const QStringList files = logNames(logs());
        // One file only: the crash is written to the log the child already had open, not to a
        // second one.
        QCOMPARE(files.size(), 1);
        QCOMPARE(fileLines(logs() + "/" + files[0]),
                 QStringList({"CRITICAL [spotwarden.crash] Unhandled exception", trace}));
        const QByteArray err = child.readAllStandardError();
        QVERIFY2(err.contains("CRITICAL spotwarden.crash: Unhandled exception\n" + trace.toUtf8()),
                 err.constData());
    }
};

// The `.moc` include after it is needed because the class with Q_OBJECT is defined in this source
// file and not in a header.
SW_TEST_GUILESS_MAIN(TestLogConfig)
#include "test_log_config.moc"
