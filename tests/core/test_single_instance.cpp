#include "core/logger.h"
#include "core/single_instance.h"
#include "support/foundation_probe.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>

#include <sys/stat.h>

namespace logging = spotwarden::logging;
using spotwarden::core::SingleInstanceGuard;
using spotwarden::testing::foundation_probe_path;
using spotwarden::testing::read_probe_line;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempUserHome> env;
    std::unique_ptr<spotwarden::testing::LogCapture> capture;

    QString locks() const { return env->dataDir() + "/runtime/locks"; }

private Q_SLOTS:
    void init() {
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
        capture = std::make_unique<spotwarden::testing::LogCapture>();
    }
    void cleanup() {
        capture.reset();
        env.reset();
    }

    void names_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("id");
        QTest::newRow("client with blanks") << " \tclient  "
                                            << "client";
        QTest::newRow("empty") << ""
                               << "spotwarden";
        QTest::newRow("blank") << "   "
                               << "spotwarden";
    }
    void names() {
        QFETCH(QString, given);
        QFETCH(QString, id);
        SingleInstanceGuard guard(given);
        QCOMPARE(guard.app_id(), id);
        QCOMPARE(guard.lock_path(), locks() + "/" + id + ".lock");
        QCOMPARE(guard.server_name(), "spotwarden.instance." + id);
        QVERIFY(!QFileInfo::exists(guard.lock_path())); // nothing taken yet
    }

    void locksDirectoryThatCannotBeCreated() {
        QVERIFY(writeFile(locks(), "x"));
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, SingleInstanceGuard("client"));
    }

    /// A lock file that is no plain file is not read (a named pipe would
    /// hold the start for ever): the lock counts as refused, with a line.
    void lockFileThatIsNoPlainFile_data() {
        QTest::addColumn<bool>("pipe");
        QTest::newRow("named pipe") << true;
        QTest::newRow("directory") << false;
    }
    void lockFileThatIsNoPlainFile() {
        QFETCH(bool, pipe);
        SingleInstanceGuard guard("client");
        if (pipe) {
            QCOMPARE(::mkfifo(QFile::encodeName(guard.lock_path()).constData(), 0600), 0);
        } else {
            QVERIFY(QDir().mkpath(guard.lock_path()));
        }
        QVERIFY(!guard.acquire_or_notify());
        QVERIFY2(
            capture->lines().contains("WARNING core.single_instance Not reading the lock file " +
                                      guard.lock_path() + ", which is no plain file"),
            qPrintable(capture->lines().join(" | ")));
        QVERIFY(capture->lines().contains(
            "INFO core.single_instance Another instance is already running for client"));
    }

    void decodeDropsInvalidUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QByteArray("activate\n") << "activate\n";
        QTest::newRow("lone byte") << QByteArray("\xff"
                                                 "activate")
                                   << "activate";
        QTest::newRow("truncated sequence") << QByteArray("a\xe2\x82"
                                                          "b")
                                            << "ab";
        QTest::newRow("overlong") << QByteArray("\xc0\xaf"
                                                "x")
                                  << "x";
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80"
                                                 "y")
                                   << "y";
        QTest::newRow("valid multibyte")
            << QByteArray("\xc3\xa9\xf0\x9f\x98\x80") << "\u00e9\U0001F600";
        QTest::newRow("cut at the end") << QByteArray("z\xf0\x9f\x98") << "z";
    }
    void decodeDropsInvalidUtf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(SingleInstanceGuard::decode_utf8_dropping_invalid(bytes), text);
    }

    // What the running instance makes of the bytes it receives, read by read.
    void reception_data() {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<int>("activations");
        using L = QList<QByteArray>;
        QTest::newRow("line") << L{"activate\n"} << 1;
        QTest::newRow("blanks in front, words behind") << L{"  \tactivate please\n"} << 1;
        QTest::newRow("capitals") << L{"ACTIVATE\n"} << 0;
        QTest::newRow("split over two reads") << L{"acti", "vate\n"} << 0;
        QTest::newRow("two lines in one read") << L{"activate\nactivate\n"} << 1;
        QTest::newRow("invalid byte in front") << L{"\xff"
                                                    "activate\n"}
                                               << 1;
        QTest::newRow("other word") << L{"hello\n"} << 0;
        QTest::newRow("two reads, two lines") << L{"activate\n", "activate\n"} << 2;
    }
    void reception() {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(int, activations);
        SingleInstanceGuard guard(QString("rx-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(guard.acquire_or_notify());
        QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
        QLocalSocket client;
        client.connectToServer(guard.server_name(), QIODevice::WriteOnly);
        QVERIFY(client.waitForConnected(1000));
        for (const QByteArray& chunk : reads) {
            client.write(chunk);
            QVERIFY(client.waitForBytesWritten(1000));
            QTest::qWait(100); // let the primary read this chunk on its own
        }
        client.disconnectFromServer();
        QTest::qWait(50);
        QCOMPARE(spy.count(), activations);
        guard.release();
    }

    void secondProcessIsRefusedAndActivatesTheFirst() {
        SingleInstanceGuard first("client");
        QVERIFY(first.acquire_or_notify());
        QVERIFY(QFileInfo::exists(first.lock_path()));
        QSignalSpy spy(&first, &SingleInstanceGuard::activationRequested);

        QProcess second;
        second.start(foundation_probe_path(), {"guard", " client "});
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput(), QByteArray("acquire_or_notify=false\n"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1); // exactly once

        first.release();
        QVERIFY(!QFileInfo::exists(first.lock_path()));
        first.release(); // again: nothing left to do
    }

    void processesAgainstEachOther() {
        QProcess primary;
        primary.start(foundation_probe_path(), {"guard", "client"});
        QCOMPARE(read_probe_line(primary), QByteArray("acquire_or_notify=true"));
        QProcess second;
        second.start(foundation_probe_path(), {"guard", "client"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.readAllStandardOutput(), QByteArray("acquire_or_notify=false\n"));
        QCOMPARE(read_probe_line(primary), QByteArray("activationRequested"));
        primary.write("quit\n");
        QVERIFY(primary.waitForFinished(5000));
        QCOMPARE(primary.readAllStandardOutput(), QByteArray()); // no second activation
    }

    void lockOfAKilledProcessIsTakenOver() {
        QProcess primary;
        primary.start(foundation_probe_path(), {"guard", "client"});
        QCOMPARE(read_probe_line(primary), QByteArray("acquire_or_notify=true"));
        primary.kill();
        QVERIFY(primary.waitForFinished(5000));
        const QString lock = locks() + "/client.lock";
        QVERIFY(QFileInfo::exists(lock)); // left behind, and its socket name too

        SingleInstanceGuard next("client");
        QVERIFY(next.acquire_or_notify());
        QSignalSpy spy(&next, &SingleInstanceGuard::activationRequested);
        // The left-over socket name did not stop it from listening.
        QVERIFY(!capture->lines().join('\n').contains("Could not listen"));
        QProcess later;
        later.start(foundation_probe_path(), {"guard", "client"});
        QVERIFY(later.waitForStarted());
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(later.state() == QProcess::NotRunning, 5000);
        next.release();
    }

    void primaryThatCannotListen() {
        // A non-empty directory where the socket belongs: neither removable nor bindable.
        QVERIFY(writeFile(env->tmp() + "/spotwarden.instance.mute/inside", "x"));
        SingleInstanceGuard primary("mute");
        QVERIFY(primary.acquire_or_notify()); // still the primary
        QSignalSpy spy(&primary, &SingleInstanceGuard::activationRequested);
        QVERIFY2(
            capture->lines()
                    .filter(QRegularExpression(
                        "^DEBUG core.single_instance Failed removing stale local server name\n.+"))
                    .size() == 1,
            qPrintable(capture->lines().join(" | ")));
        QVERIFY(capture->lines()
                    .filter(QRegularExpression("^WARNING core.single_instance Could not listen for "
                                               "single-instance activation: .+"))
                    .size() == 1);

        SingleInstanceGuard later("mute");
        QElapsedTimer t;
        t.start();
        QVERIFY(!later.acquire_or_notify());
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(capture->lines().contains(
            "INFO core.single_instance Another instance is already running for mute"));
        QCOMPARE(
            capture->lines()
                .filter(QRegularExpression(
                    "^DEBUG core.single_instance Single-instance activation notify failed: .+"))
                .size(),
            1);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
        primary.release();
    }
};

SW_TEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
