/*
 * Tests the guard that lets one process per application id run and passes later starts on to it. A
 * guard that gets the lock file listens on a local socket; one that is refused connects there and
 * sends a line, upon which the holder emits activationRequested. Where real competition matters, a
 * helper program is started as the other process and reports its results line by line on standard
 * output. Further tests make the locking call fail, leave lock files behind or block the socket,
 * to show what the guard falls back on. Each test works in a temporary home of its own.
 */
#include "core/logger.h"
#include "core/platform.h"
#include "core/single_instance.h"
#include "support/foundation_probe.h"
#include "support/log_capture.h"
#include "support/refusable_flock.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <filesystem>

#include <sys/stat.h>

namespace logging = spotwarden::logging;
namespace platform = spotwarden::platform;
using spotwarden::core::SingleInstanceGuard;
using spotwarden::testing::foundation_probe_path;
using spotwarden::testing::lock_refusal;
using spotwarden::testing::read_probe_line;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

// Besides its two members the class depends on process-wide state, the lock refusal and the user
// account functions, which cleanup() has to put back after each row.
class TestSingleInstance : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempUserHome> env;
    std::unique_ptr<spotwarden::testing::LogCapture> capture;

    // The folder in which the guards are expected to keep their lock files. It is read from env,
    // so it can be used only between init() and cleanup().
    QString locks() const { return env->dataDir() + "/runtime/locks"; }

private Q_SLOTS:
    void init() {
        env = std::make_unique<TempUserHome>();
        // When a check in init() fails, Qt Test does not run the test function, so no guard is
        // tried without a valid temporary home.
        QVERIFY(env->isValid());
        capture = std::make_unique<spotwarden::testing::LogCapture>();
    }
    void cleanup() {
        // Also runs after a failed check, so a test that stops halfway does not leave refused
        // locks or replaced accounts to the next one.
        lock_refusal = 0;
        platform::reset_user_accounts();
        capture.reset();
        env.reset();
    }

    // The id is trimmed, and one with nothing left falls back to "spotwarden", so the lock file
    // and the socket never end up with an empty name.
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
        // Both names come from the trimmed id: " \tclient  " leads to client.lock and
        // spotwarden.instance.client. Starts that differ only in blanks therefore meet at the same
        // lock.
        QCOMPARE(guard.lock_path(), locks() + "/" + id + ".lock");
        QCOMPARE(guard.server_name(), "spotwarden.instance." + id);
        QVERIFY(!QFileInfo::exists(guard.lock_path())); // nothing taken yet
    }

    void locksDirectoryThatCannotBeCreated() {
        // A plain file now sits where the folder should be. The constructor already makes the
        // folder, so it is the constructor that throws and not the later call to take the lock.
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
        // Made before the pipe, because the constructor creates the locks folder and mkfifo()
        // makes no missing parent folders.
        SingleInstanceGuard guard("client");
        if (pipe) {
            QCOMPARE(::mkfifo(QFile::encodeName(guard.lock_path()).constData(), 0600), 0);
        } else {
            QVERIFY(QDir().mkpath(guard.lock_path()));
        }
        // Nobody holds the lock, yet the answer is false: the guard would rather refuse a start
        // than run without a lock it can rely on.
        QVERIFY(!guard.acquire_or_notify());
        QVERIFY2(
            capture->lines().contains("WARNING core.single_instance Not reading the lock file " +
                                      guard.lock_path() + ", which is no plain file"),
            qPrintable(capture->lines().join(" | ")));
        QVERIFY(capture->lines().contains(
            "INFO core.single_instance Another instance is already running for client"));
    }

    // Bytes that form no valid character are left out without a replacement character, and reading
    // goes on with the next usable byte.
    void decodeDropsInvalidUtf8_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("ascii") << QByteArray("activate\n") << "activate\n";
        // The literal is split because a hex escape takes all hex digits that follow; in one
        // piece, the "ac" of "activate" would become part of the escape.
        QTest::newRow("lone byte") << QByteArray("\xff"
                                                 "activate")
                                   << "activate";
        // E2 announces three bytes but only two are there. Both are dropped, while the "b" that
        // breaks the sequence is kept.
        QTest::newRow("truncated sequence") << QByteArray("a\xe2\x82"
                                                          "b")
                                            << "ab";
        // C0 AF would be a slash written in two bytes instead of one, a form that UTF-8 forbids,
        // so no slash may appear in the result.
        QTest::newRow("overlong") << QByteArray("\xc0\xaf"
                                                "x")
                                  << "x";
        // ED A0 80 would give U+D800, half of a surrogate pair, which is not a character in UTF-8.
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80"
                                                 "y")
                                   << "y";
        QTest::newRow("valid multibyte")
            << QByteArray("\xc3\xa9\xf0\x9f\x98\x80") << "\u00e9\U0001F600";
        // Three bytes of a four-byte character: the input ends before it is complete, so nothing
        // of it is kept.
        QTest::newRow("cut at the end") << QByteArray("z\xf0\x9f\x98") << "z";
    }
    void decodeDropsInvalidUtf8() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(SingleInstanceGuard::decode_utf8_dropping_invalid(bytes), text);
    }

    // What the running instance makes of the bytes it receives, read by read.
    void reception_data() {
        // Each entry is sent by itself and is meant to arrive as one read.
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<int>("activations");
        using L = QList<QByteArray>;
        QTest::newRow("line") << L{"activate\n"} << 1;
        // Blanks in front are skipped and only the start of the text is compared, so further words
        // do no harm.
        QTest::newRow("blanks in front, words behind") << L{"  \tactivate please\n"} << 1;
        QTest::newRow("capitals") << L{"ACTIVATE\n"} << 0;
        // Each read is judged by itself and nothing is kept for the next one: neither "acti" nor
        // "vate" starts with the word, so no signal comes.
        QTest::newRow("split over two reads") << L{"acti", "vate\n"} << 0;
        // Signals are counted per read and not per line, which is why two lines arriving together
        // give one activation, while the same lines in two reads give two.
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
        // Gives each row its own lock and socket name, such as rx-two_lines_in_one_read, so a late
        // connection from one row cannot reach the next.
        SingleInstanceGuard guard(QString("rx-%1").arg(QTest::currentDataTag()).replace(' ', '_'));
        QVERIFY(guard.acquire_or_notify());
        QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
        // A bare socket instead of a second guard, because the test has to choose the bytes and
        // how they are cut up.
        QLocalSocket client;
        client.connectToServer(guard.server_name(), QIODevice::WriteOnly);
        QVERIFY(client.waitForConnected(1000));
        for (const QByteArray& chunk : reads) {
            client.write(chunk);
            QVERIFY(client.waitForBytesWritten(1000));
            // Also keeps the event loop running, which the guard in this same process needs to
            // read at all. Without the pause "acti" and "vate" could arrive joined and count as
            // one activation.
            QTest::qWait(100); // let the primary read this chunk on its own
        }
        client.disconnectFromServer();
        // Leaves time for a surplus signal to arrive before the count is taken.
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
        // The blanks around the name are trimmed in the other process too, so both compete for
        // client.lock.
        second.start(foundation_probe_path(), {"guard", " client "});
        // This wait keeps handling events, so the first guard, which lives in this process, can
        // answer while the second process is still running.
        QTRY_VERIFY_WITH_TIMEOUT(second.state() == QProcess::NotRunning, 10000);
        // Being refused is a normal outcome, so the program ends with 0 and the answer is in its
        // output.
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAllStandardOutput(), QByteArray("acquire_or_notify=false\n"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1); // exactly once

        first.release();
        // A release removes the lock file and does not just unlock it.
        QVERIFY(!QFileInfo::exists(first.lock_path()));
        first.release(); // again: nothing left to do
    }

    // Both guards run in helper programs, so this test needs no event loop of its own and may
    // simply block while it waits.
    void processesAgainstEachOther() {
        QProcess primary;
        primary.start(foundation_probe_path(), {"guard", "client"});
        // Waiting for this line settles who comes first; started side by side, either process
        // could win the lock.
        QCOMPARE(read_probe_line(primary), QByteArray("acquire_or_notify=true"));
        QProcess second;
        second.start(foundation_probe_path(), {"guard", "client"});
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.readAllStandardOutput(), QByteArray("acquire_or_notify=false\n"));
        QCOMPARE(read_probe_line(primary), QByteArray("activationRequested"));
        primary.write("quit\n");
        QVERIFY(primary.waitForFinished(5000));
        // The two expected lines have been read already, so whatever is left over would be one too
        // many.
        QCOMPARE(primary.readAllStandardOutput(), QByteArray()); // no second activation
    }

    void lockOfAKilledProcessIsTakenOver() {
        QProcess primary;
        primary.start(foundation_probe_path(), {"guard", "client"});
        QCOMPARE(read_probe_line(primary), QByteArray("acquire_or_notify=true"));
        // Killed outright, the process gets no chance to release anything, just as after a crash.
        primary.kill();
        QVERIFY(primary.waitForFinished(5000));
        const QString lock = locks() + "/client.lock";
        QVERIFY(QFileInfo::exists(lock)); // left behind, and its socket name too

        SingleInstanceGuard next("client");
        // The file alone must not keep a new start out; what counts is whether its holder still
        // runs.
        QVERIFY(next.acquire_or_notify());
        QSignalSpy spy(&next, &SingleInstanceGuard::activationRequested);
        // The left-over socket name did not stop it from listening.
        QVERIFY(!capture->lines().join('\n').contains("Could not listen"));
        QProcess later;
        later.start(foundation_probe_path(), {"guard", "client"});
        QVERIFY(later.waitForStarted());
        // Shows that the new holder really listens: the later process could not have asked for
        // activation over a dead socket name.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(later.state() == QProcess::NotRunning, 5000);
        next.release();
    }

    /// The lock file is one that Qt's QLockFile takes as its own, both ways:
    /// an instance of either kind keeps the other out while it runs.
    void keepsQtLockFilesOut() {
        const QString lock = locks() + "/client.lock";
        {
            SingleInstanceGuard guard("client");
            QVERIFY(guard.acquire_or_notify());
            QLockFile other(lock);
            // Zero turns off the rule by which QLockFile treats a file as stale because of its
            // age, so the refusal below cannot depend on timing.
            other.setStaleLockTime(0);
            QVERIFY(!other.tryLock(0));
            // Tells a lock held by someone else apart from a file that could not be opened or
            // created.
            QCOMPARE(other.error(), QLockFile::LockFailedError);
            qint64 pid = 0;
            QString host;
            QString program;
            // Qt reads back what the guard wrote, so process id, host name and program name must
            // stay in the form that QLockFile expects.
            QVERIFY(other.getLockInfo(&pid, &host, &program));
            QCOMPARE(pid, QCoreApplication::applicationPid());
            QCOMPARE(host, QSysInfo::machineHostName());
            QCOMPARE(program, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
            guard.release();
            // After the release Qt can take the same path. The lock ends with the block, when this
            // object is destroyed, so the second half starts without a holder.
            QVERIFY(other.tryLock(0));
        }
        QLockFile other(lock);
        QVERIFY(other.tryLock(0));
        SingleInstanceGuard guard("client");
        // Now the other way round. The holder is in this very process, so the guard must not take
        // its own process id in the file as leave to go ahead.
        QVERIFY(!guard.acquire_or_notify());
        other.unlock();
        // A refused guard is not used up: the same object may try again once the holder is gone.
        QVERIFY(guard.acquire_or_notify());
        guard.release();
    }

    /// Where the file system refuses locks, the process recorded in the lock
    /// file decides: a running client still keeps a second start out and is
    /// asked to come to the front; the lock file of a killed one is taken
    /// over, and the new holder keeps later starts out in turn.
    void whereLocksAreRefused_data() {
        // The errno value with which taking a lock is made to fail. All three have to lead to the
        // same fallback on the recorded process.
        QTest::addColumn<int>("error");
        QTest::newRow("lock service down") << ENOLCK;
        QTest::newRow("not supported") << EOPNOTSUPP;
        QTest::newRow("invalid there") << EINVAL;
    }
    void whereLocksAreRefused() {
        QFETCH(int, error);
        // Must be set before the guards in this test try to take the lock; cleanup() puts it back
        // to 0.
        lock_refusal = error;
        const QString lock = locks() + "/client.lock";
        QProcess primary;
        primary.start(foundation_probe_path(), {"guard", "client"});
        QCOMPARE(read_probe_line(primary), QByteArray("acquire_or_notify=true"));
        {
            SingleInstanceGuard second("client");
            QVERIFY(!second.acquire_or_notify());
            QCOMPARE(read_probe_line(primary), QByteArray("activationRequested"));
        }
        // The refused guard has been destroyed by now and must not have removed a lock file that
        // belongs to the running process.
        QVERIFY(QFileInfo::exists(lock));
        primary.kill();
        QVERIFY(primary.waitForFinished(5000));
        QVERIFY(QFileInfo::exists(lock)); // left behind

        SingleInstanceGuard next("client");
        QVERIFY(next.acquire_or_notify());
        // Taking over is logged exactly once, which also shows that the guard noticed the old file
        // and did not simply find none.
        QCOMPARE(capture->lines().filter("Took over the lock file " + lock).size(), 1);
        QSignalSpy spy(&next, &SingleInstanceGuard::activationRequested);
        QProcess later;
        later.start(foundation_probe_path(), {"guard", "client"});
        // Blocks this process, so the later start has to finish without a reply from the guard
        // here. Its request waits in the socket until the next line handles events.
        QVERIFY(later.waitForFinished(10000));
        QCOMPARE(later.readAllStandardOutput(), QByteArray("acquire_or_notify=false\n"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        next.release();
        QVERIFY(!QFileInfo::exists(lock));
    }

    /// What a lock file records decides whether it is taken over where
    /// locks are refused: only the file of a process that ran on this host
    /// and no longer runs there.
    void recordedProcessDecides_data() {
        QTest::addColumn<QString>("pid");     // "gone", "running" or a number
        QTest::addColumn<QString>("program"); // the running one is "sleep"
        QTest::addColumn<QString>("host");    // "" for this host's name
        QTest::addColumn<QString>("boot");    // "" for this start's id
        QTest::addColumn<bool>("taken");
        // The number belonged to a process that has ended, and host and start match, so the file
        // can be taken over.
        QTest::newRow("process gone") << "gone"
                                      << "spotwarden-client"
                                      << ""
                                      << "" << true;
        QTest::newRow("process runs") << "running"
                                      << "sleep"
                                      << ""
                                      << "" << false;
        // A process with this number runs, but it is "sleep" and not the recorded program, so the
        // number was given out again and the old holder is gone.
        QTest::newRow("its number taken by another program") << "running"
                                                             << "spotwarden-client"
                                                             << ""
                                                             << "" << true;
        // Whether a process on another host still runs cannot be seen from here, so the file is
        // respected even though the number is free on this one.
        QTest::newRow("process on another host") << "gone"
                                                 << "spotwarden-client"
                                                 << "stage-left-mac"
                                                 << "" << false;
        // Number and program both match a running process, but the id of the system start differs.
        // Processes do not outlive a restart, so the match is a coincidence.
        QTest::newRow("started before this host last started")
            << "running"
            << "sleep"
            << ""
            << "0f0e0d0c-0b0a-0908-0706-050403020100" << true;
        // "none" is no number, and with no process to look up the guard assumes that the lock is
        // still held.
        QTest::newRow("no process recorded") << "none"
                                             << "spotwarden-client"
                                             << ""
                                             << "" << false;
    }
    void recordedProcessDecides() {
        QFETCH(QString, pid);
        QFETCH(QString, program);
        QFETCH(QString, host);
        QFETCH(QString, boot);
        QFETCH(bool, taken);
        QProcess gone;
        gone.start("true", {});
        QVERIFY(gone.waitForStarted(5000));
        // Read while the process is still known to Qt, since processId() gives 0 once it has
        // finished.
        const qint64 gone_pid = gone.processId();
        QVERIFY(gone.waitForFinished(5000));
        QProcess running;
        // Sleeps far longer than the row takes, so it is sure to be running when the guard looks;
        // it is killed at the end.
        running.start("sleep", {"60"});
        QVERIFY(running.waitForStarted(5000));
        const QString number = pid == "gone"      ? QString::number(gone_pid)
                               : pid == "running" ? QString::number(running.processId())
                                                  : QString("none");
        // Five lines in the order of a QLockFile: process id, program, host name, machine id and
        // id of the system start. An empty host or boot column uses this machine's own value, so a
        // row departs only in what it tests.
        const QByteArray contents = number.toUtf8() + '\n' + program.toUtf8() + '\n' +
                                    (host.isEmpty() ? QSysInfo::machineHostName() : host).toUtf8() +
                                    '\n' + QSysInfo::machineUniqueId() + '\n' +
                                    (boot.isEmpty() ? QSysInfo::bootUniqueId() : boot.toUtf8()) +
                                    '\n';
        const QString lock = locks() + "/client.lock";
        QVERIFY(writeFile(lock, contents));

        lock_refusal = ENOLCK;
        SingleInstanceGuard guard("client");
        QCOMPARE(guard.acquire_or_notify(), taken);
        // Taking over replaces the record with that of this process, while a refusal must leave
        // the file as it was, byte for byte.
        QCOMPARE(readFile(lock) == contents, !taken);
        running.kill();
        running.waitForFinished(5000);
    }

    /// Started through sudo, the lock file is removed at quit from the
    /// folder it was made in: a link the user put in that folder's place
    /// meanwhile leads nowhere, and a lock file where it leads stays.
    void releaseThroughNoLinkUnderSudo() {
        const QString annHome = env->root() + "/ann";
        // Answering 0, the id of root, together with SUDO_USER below makes the guard work in ann's
        // home. The path is captured by value because the functions stay in place after this test
        // returns, until cleanup() resets them.
        platform::set_user_accounts({[] { return std::optional<long long>(0); },
                                     [annHome](const QString& name) {
                                         return name == "ann" ? std::optional(annHome)
                                                              : std::nullopt;
                                     }});
        env->setEnv("SUDO_USER", QByteArray("ann"));
        const QString runtime = annHome + "/Library/Application Support/Spotwarden/runtime";
        SingleInstanceGuard guard("client");
        QCOMPARE(guard.lock_path(), runtime + "/locks/client.lock");
        QVERIFY(guard.acquire_or_notify());

        // Sets the scene for the release: the real folder is moved to runtime.away, and its old
        // path becomes a link to a folder that holds a client.lock of its own. Removing by path
        // would delete that other file.
        const QString elsewhere = env->root() + "/victims/runtime";
        QVERIFY(writeFile(elsewhere + "/locks/client.lock", "root's own"));
        QVERIFY(QFile::rename(runtime, runtime + ".away"));
        QVERIFY(QFile::link(elsewhere, runtime));

        guard.release();
        guard.release(); // again: nothing left to do
        QCOMPARE(readFile(elsewhere + "/locks/client.lock"), QByteArray("root's own"));
        QVERIFY(QFileInfo::exists(runtime + ".away/locks"));
        // The lock file is gone from the folder it was made in although that folder has a new
        // name, so the guard has to keep hold of the folder itself and not just of its path.
        QVERIFY(!QFileInfo::exists(runtime + ".away/locks/client.lock"));
    }

    void primaryThatCannotListen() {
        // A non-empty directory where the socket belongs: neither removable nor bindable.
        QVERIFY(writeFile(env->tmp() + "/spotwarden.instance.mute/inside", "x"));
        SingleInstanceGuard primary("mute");
        // The lock alone decides who is first; not being able to listen costs only the activation
        // by later starts.
        QVERIFY(primary.acquire_or_notify()); // still the primary
        QSignalSpy spy(&primary, &SingleInstanceGuard::activationRequested);
        // Expected once, with the reason on a line after the message, which is why the pattern
        // contains a line break.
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
        // With nobody listening the refusal still has to come quickly, without a long wait for a
        // connection that cannot succeed.
        QVERIFY(!later.acquire_or_notify());
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(capture->lines().contains(
            "INFO core.single_instance Another instance is already running for mute"));
        // The failed request is only a debug line and does not change the answer: the later start
        // is refused all the same.
        QCOMPARE(
            capture->lines()
                .filter(QRegularExpression(
                    "^DEBUG core.single_instance Single-instance activation notify failed: .+"))
                .size(),
            1);
        QTest::qWait(50);
        // No request could be delivered, so the first guard must not report one.
        QCOMPARE(spy.count(), 0);
        primary.release();
    }
};

SW_TEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
