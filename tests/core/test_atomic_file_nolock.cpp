// Saving a file whole where the file system refuses locks (a network home
// whose lock service is down, a file system without them): the saves
// succeed as they would without the clean-up, and the clean-up waits for a
// save that can lock.
//
// This program's flock() refuses while a test asks it to, as such a file
// system does (support/refusable_flock.h).

#include "core/atomic_file.h"
#include "support/refusable_flock.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

namespace core = spotwarden::core;
using spotwarden::testing::lock_refusal;
using spotwarden::testing::readFile;
using spotwarden::testing::writeFile;

class TestAtomicFileNoLock : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    QString path(const char* name) const { return dir->path() + QLatin1Char('/') + name; }
    QStringList entries() const {
        return QDir(dir->path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDir::Name);
    }

private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
    }
    void cleanup() {
        lock_refusal = 0;
        dir.reset();
    }

    void savesSucceedWhereLocksAreRefused_data() {
        QTest::addColumn<int>("error");
        QTest::newRow("lock service down") << ENOLCK;
        QTest::newRow("not supported") << EOPNOTSUPP;
        QTest::newRow("invalid there") << EINVAL;
    }
    void savesSucceedWhereLocksAreRefused() {
        QFETCH(int, error);
        // What an earlier save cut short left.
        QVERIFY(writeFile(path(".saving-1f2e.tmp"), "abandoned"));
        QVERIFY(writeFile(path("state.json"), "old"));

        lock_refusal = error;
        const int probe = ::open(QFile::encodeName(path("state.json")).constData(), O_RDONLY);
        QVERIFY(probe >= 0);
        QCOMPARE(::flock(probe, LOCK_EX | LOCK_NB), -1); // the refusal is in place
        ::close(probe);

        core::write_file_atomically(path("state.json"), "new", "state file");
        core::write_file_atomically(path("marker"), "pid=1\n", "session marker");
        QCOMPARE(readFile(path("state.json")), QByteArray("new"));
        QCOMPARE(readFile(path("marker")), QByteArray("pid=1\n"));
        // Without a lock no save can tell a temporary being written from
        // one abandoned: the abandoned one stays, and no save leaves one.
        QCOMPARE(entries(), (QStringList{".saving-1f2e.tmp", "marker", "state.json"}));

        // Once locks work again, the next save takes it.
        lock_refusal = 0;
        core::write_file_atomically(path("state.json"), "newer", "state file");
        QCOMPARE(readFile(path("state.json")), QByteArray("newer"));
        QCOMPARE(entries(), (QStringList{"marker", "state.json"}));
    }
};

SW_TEST_GUILESS_MAIN(TestAtomicFileNoLock)
#include "test_atomic_file_nolock.moc"
