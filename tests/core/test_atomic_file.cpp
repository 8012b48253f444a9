// Saving a file whole: what a save cut short leaves behind goes with the next
// save, a save still being written is left alone, and the directory is
// flushed after the rename.

#include "core/atomic_file.h"
#include "core/platform.h"
#include "support/foundation_probe.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core = spotwarden::core;
namespace platform = spotwarden::platform;
using spotwarden::testing::foundation_probe_path;
using spotwarden::testing::read_probe_line;
using spotwarden::testing::readFile;
using spotwarden::testing::writeFile;

namespace {

QStringList entries(const QString& dir) {
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

QStringList temporaries(const QString& dir) {
    return QDir(dir).entryList({".saving-*.tmp"}, QDir::AllEntries | QDir::Hidden | QDir::System,
                               QDir::Name);
}

/// A file of another save, still being written: open, and locked as a save
/// locks its temporary file.
class SaveInProgress {
public:
    explicit SaveInProgress(const QString& path) {
        _fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        _locked = _fd >= 0 && ::flock(_fd, LOCK_EX) == 0;
    }
    ~SaveInProgress() { end(); }
    bool locked() const { return _locked; }
    void end() {
        if (_fd >= 0) {
            ::close(_fd);
            _fd = -1;
        }
    }

private:
    int _fd = -1;
    bool _locked = false;
};

/// What each flush saw: whether it was the directory's, and the target's
/// text at that moment.
struct Flush {
    bool directory = false;
    QByteArray target;
};

} // namespace

class TestAtomicFile : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString path(const char* name) const { return dir->path() + QLatin1Char('/') + name; }

private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }
    void cleanup() {
        platform::set_flush_to_disk({});
        dir.reset();
    }

    void abandonedTemporariesGoWithTheNextSave() {
        // Left by saves cut short (of this file and of others beside it),
        // and names that only look alike.
        for (const char* name : {".saving-1f2e.tmp", ".saving-abc.tmp"}) {
            QVERIFY(writeFile(path(name), QByteArray(4096, 'x')));
        }
        QVERIFY(writeFile(path(".saving-abc"), "not a temporary"));
        QVERIFY(writeFile(path("saving-abc.tmp"), "not a temporary"));
        QVERIFY(writeFile(path(".saving-.tmp"), "not a temporary"));
        QVERIFY(QDir().mkdir(path(".saving-dir.tmp")));
        QVERIFY(QFile::link(path("elsewhere"), path(".saving-link.tmp")));
        QVERIFY(writeFile(path("elsewhere"), "the file a link leads to"));
        SaveInProgress other(path(".saving-busy.tmp"));
        QVERIFY(other.locked());

        core::write_file_atomically(path("a.json"), "new", "test file");

        QCOMPARE(readFile(path("a.json")), QByteArray("new"));
        QCOMPARE(entries(dir->path()),
                 (QStringList{".saving-.tmp", ".saving-abc", ".saving-busy.tmp", ".saving-dir.tmp",
                              ".saving-link.tmp", "a.json", "elsewhere", "saving-abc.tmp"}));
        QCOMPARE(readFile(path("elsewhere")), QByteArray("the file a link leads to"));

        // Once that save has ended without renaming it (its process gone),
        // the next save takes it too.
        other.end();
        core::write_file_atomically(path("b.json"), "other file", "test file");
        QCOMPARE(temporaries(dir->path()),
                 (QStringList{".saving-.tmp", ".saving-dir.tmp", ".saving-link.tmp"}));
    }

    void aSaveKilledMidwayLeavesNothingAfterTheNext() {
        // A real save in another process, killed while it writes.
        QProcess killed;
        killed.start(foundation_probe_path(),
                     {"save", path("show.json"), QString::number(8 << 20)});
        QVERIFY(killed.waitForStarted());
        QCOMPARE(read_probe_line(killed), QByteArray("writing"));
        killed.kill();
        QVERIFY(killed.waitForFinished());
        QCOMPARE(temporaries(dir->path()).size(), 1);
        QVERIFY(!QFileInfo::exists(path("show.json")));

        core::write_file_atomically(path("show.json"), "saved here", "test file");
        QCOMPARE(readFile(path("show.json")), QByteArray("saved here"));
        QVERIFY(temporaries(dir->path()).isEmpty());

        // A save in progress in a process of its own stays untouched while
        // this process saves the same file; both end whole, the later last.
        QProcess busy;
        busy.start(foundation_probe_path(), {"save", path("show.json"), "1000"});
        QVERIFY(busy.waitForStarted());
        QCOMPARE(read_probe_line(busy), QByteArray("writing"));
        const QStringList busy_temp = temporaries(dir->path());
        QCOMPARE(busy_temp.size(), 1);

        core::write_file_atomically(path("show.json"), "saved again", "test file");
        QCOMPARE(readFile(path("show.json")), QByteArray("saved again"));
        QCOMPARE(temporaries(dir->path()), busy_temp);
        QCOMPARE(QFileInfo(dir->path() + QLatin1Char('/') + busy_temp[0]).size(), 1000);

        busy.write("go\n");
        QCOMPARE(read_probe_line(busy), QByteArray("saved"));
        QVERIFY(busy.waitForFinished());
        QCOMPARE(busy.exitCode(), 0);
        QCOMPARE(readFile(path("show.json")), QByteArray(1000, 'p'));
        QVERIFY(temporaries(dir->path()).isEmpty());
    }

    void directoryFlushedAfterTheRename() {
        QVERIFY(writeFile(path("state.json"), "old"));
        std::vector<Flush> flushes;
        const QString target = path("state.json");
        platform::set_flush_to_disk([&](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            flushes.push_back({S_ISDIR(st.st_mode), readFile(target)});
            return platform::flush_to_disk_now(fd);
        });
        core::write_file_atomically(target, "new", "state file");
        QCOMPARE(flushes.size(), size_t(2));
        QVERIFY(!flushes[0].directory); // the file's bytes, before the rename
        QCOMPARE(flushes[0].target, QByteArray("old"));
        QVERIFY(flushes[1].directory); // then its directory, after it
        QCOMPARE(flushes[1].target, QByteArray("new"));
    }

    void failedDirectoryFlushFailsTheSave_data() {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("reported");
        QTest::newRow("I/O error") << EIO << true;
        QTest::newRow("no space") << ENOSPC << true;
        // A file system with no such step for directories.
        QTest::newRow("not supported there") << EINVAL << false;
    }
    void failedDirectoryFlushFailsTheSave() {
        QFETCH(int, error);
        QFETCH(bool, reported);
        QVERIFY(writeFile(path("state.json"), "old"));
        platform::set_flush_to_disk([error](int fd) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
                errno = error;
                return false;
            }
            return platform::flush_to_disk_now(fd);
        });
        std::error_code code;
        QString text;
        try {
            core::write_file_atomically(path("state.json"), "new", "state file");
        } catch (const std::filesystem::filesystem_error& e) {
            code = e.code();
            text = QString::fromLocal8Bit(e.what());
        }
        if (reported) {
            QCOMPARE(code, std::error_code(error, std::generic_category()));
            QVERIFY2(text.contains("Cannot save the state file"), qPrintable(text));
        } else {
            QCOMPARE(code, std::error_code());
        }
        // The new file is in place either way; nothing else is left.
        QCOMPARE(readFile(path("state.json")), QByteArray("new"));
        QCOMPARE(entries(dir->path()), QStringList{"state.json"});
    }
};

SW_TEST_GUILESS_MAIN(TestAtomicFile)
#include "test_atomic_file.moc"
