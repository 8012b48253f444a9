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

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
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
    /// Saves "new" over state.json; the error and text of a failed save.
    std::pair<std::error_code, QString> saveNewState() {
        try {
            core::write_file_atomically(path("state.json"), "new", "state file");
        } catch (const std::filesystem::filesystem_error& e) {
            return {e.code(), QString::fromLocal8Bit(e.what())};
        }
        return {};
    }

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
        // A user's own files that only share the prefix and the suffix.
        QVERIFY(writeFile(path(".saving-notes.tmp"), "the user's notes"));
        QVERIFY(writeFile(path(".saving-ABC.tmp"), "not a temporary"));
        QVERIFY(writeFile(path(".saving-0123456789abcdef0.tmp"), "not a temporary"));
        // A save that has created its file and not yet locked it.
        QVERIFY(writeFile(path(".saving-00000000000000fe.new"), "being created"));
        QVERIFY(QDir().mkdir(path(".saving-dir.tmp")));
        QVERIFY(QFile::link(path("elsewhere"), path(".saving-link.tmp")));
        QVERIFY(writeFile(path("elsewhere"), "the file a link leads to"));
        // Another user's, named like one of ours.
        QVERIFY(writeFile(path(".saving-d0.tmp"), "someone else's"));
        QCOMPARE(::chown(QFile::encodeName(path(".saving-d0.tmp")).constData(), 65534, 65534), 0);
        SaveInProgress other(path(".saving-b05e.tmp"));
        QVERIFY(other.locked());

        core::write_file_atomically(path("a.json"), "new", "test file");

        QCOMPARE(readFile(path("a.json")), QByteArray("new"));
        QCOMPARE(entries(dir->path()),
                 (QStringList{".saving-.tmp", ".saving-00000000000000fe.new",
                              ".saving-0123456789abcdef0.tmp", ".saving-ABC.tmp", ".saving-abc",
                              ".saving-b05e.tmp", ".saving-d0.tmp", ".saving-dir.tmp",
                              ".saving-link.tmp", ".saving-notes.tmp", "a.json", "elsewhere",
                              "saving-abc.tmp"}));
        QCOMPARE(readFile(path("elsewhere")), QByteArray("the file a link leads to"));
        QCOMPARE(readFile(path(".saving-notes.tmp")), QByteArray("the user's notes"));

        // Once that save has ended without renaming it (its process gone),
        // the next save takes it too.
        other.end();
        core::write_file_atomically(path("b.json"), "other file", "test file");
        QCOMPARE(temporaries(dir->path()),
                 (QStringList{".saving-.tmp", ".saving-0123456789abcdef0.tmp", ".saving-ABC.tmp",
                              ".saving-d0.tmp", ".saving-dir.tmp", ".saving-link.tmp",
                              ".saving-notes.tmp"}));
    }

    /// The earlier file's read, write and execute bits stay; the
    /// set-user-ID, set-group-ID and sticky bits never reach the new file,
    /// which may belong to another user (root saving for a user).
    void permissionBitsKeptWithoutTheSpecialOnes_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("all") << 06777 << 0777;
        QTest::newRow("set-user-ID") << 04755 << 0755;
        QTest::newRow("set-group-ID") << 02640 << 0640;
        QTest::newRow("sticky") << 01600 << 0600;
        QTest::newRow("plain") << 0604 << 0604;
    }
    void permissionBitsKeptWithoutTheSpecialOnes() {
        QFETCH(int, before);
        QFETCH(int, after);
        // Saved by name and through a link to it.
        for (const char* name : {"state.json", "link.json"}) {
            QVERIFY(writeFile(path("state.json"), "old"));
            QCOMPARE(::chmod(QFile::encodeName(path("state.json")).constData(),
                             static_cast<mode_t>(before)),
                     0);
            if (QByteArray(name) == "link.json") {
                QVERIFY(QFile::link("state.json", path("link.json")));
            }
            core::write_file_atomically(path(name), "new", "state file");
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(path("state.json")).constData(), &st), 0);
            QCOMPARE(static_cast<int>(st.st_mode & 07777), after);
            QCOMPARE(readFile(path("state.json")), QByteArray("new"));
        }
    }

    /// Saves of several threads (each with its own open files, as separate
    /// processes have) into one directory, each sweeping while the others
    /// create, write and rename: every save succeeds, and nothing is left.
    void concurrentSavesNeverTakeEachOthersFiles() {
        // The disk is not the point here: flushes cost nothing.
        platform::set_flush_to_disk([](int) { return true; });
        constexpr int THREADS = 8;
        constexpr int SAVES = 300;
        std::atomic<int> failures{0};
        std::vector<std::string> errors(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                const QString target = path("file") + QString::number(t % 4) + ".json";
                for (int i = 0; i < SAVES; ++i) {
                    try {
                        core::write_file_atomically(target, std::to_string(i), "test file");
                    } catch (const std::exception& e) {
                        ++failures;
                        errors[t] = e.what();
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::string& error : errors) {
            QVERIFY2(error.empty(), error.c_str());
        }
        QCOMPARE(failures.load(), 0);
        QCOMPARE(entries(dir->path()),
                 (QStringList{"file0.json", "file1.json", "file2.json", "file3.json"}));
        QCOMPARE(readFile(path("file0.json")), QByteArray::number(SAVES - 1));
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

    /// A full disk found when the bytes are flushed: the earlier file stays
    /// whole, the failure is reported, and no temporary is left.
    void fullDiskKeepsTheEarlierFile() {
        QVERIFY(writeFile(path("state.json"), "old"));
        platform::set_flush_to_disk([](int) {
            errno = ENOSPC;
            return false;
        });
        const auto [code, text] = saveNewState();
        QCOMPARE(code, std::error_code(ENOSPC, std::generic_category()));
        QVERIFY2(text.contains("Cannot write the state file"), qPrintable(text));
        QCOMPARE(readFile(path("state.json")), QByteArray("old"));
        QCOMPARE(entries(dir->path()), QStringList{"state.json"});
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
        const auto [code, text] = saveNewState();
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
