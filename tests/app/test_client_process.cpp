// spotwarden-client as a process, on the offscreen platform, in a throw-away
// home: a second launch brings the first to the front and ends with status 0,
// -v/--verbose, a missing main window, a normal quit, and where Qt keeps its
// per-user files (the QML disk cache, fontconfig's), also when started as
// root for another user with that user's HOME.

#include "core/app_paths.h"
#include "core/single_instance.h"
#include "remote/protocol.h"
#include "support/port_wait.h"
#include "support/program_tree.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

using namespace spotwarden;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::wait_until;

namespace {

constexpr int START_MS = 15000;

QString client_program() {
    return testing::built_bin_dir() + QStringLiteral("/spotwarden-client");
}

/// Where Qt keeps the QML disk cache of the client below the home `home`.
QString qml_cache_below(const QString& home) {
    return home + QStringLiteral("/.cache/Spotwarden/Spotwarden Client/qmlcache");
}

QStringList qml_cache_files(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("*.qmlc")}, QDir::Files);
}

QStringList listing(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

/// A folder that only root may enter.
bool make_root_only_dir(const QString& path) {
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
}

} // namespace

class TestClientProcess : public QObject {
    Q_OBJECT

    std::unique_ptr<TempUserHome> _home;

    QString log_dir() const { return _home->dataDir() + QStringLiteral("/logs"); }
    QString marker() const { return log_dir() + QStringLiteral("/.session_active"); }
    QStringList log_files() const {
        return QDir(log_dir()).entryList({QStringLiteral("spotwarden-*.log")}, QDir::Files,
                                         QDir::Name);
    }
    QString all_logs() const {
        QString text;
        for (const QString& f : log_files()) {
            text += QString::fromUtf8(readFile(log_dir() + QLatin1Char('/') + f));
        }
        return text;
    }
    QString lock_path() const {
        core::SingleInstanceGuard probe(QStringLiteral("client"));
        return probe.lock_path();
    }

    /// Starts the client and waits until it runs its event loop with the
    /// main window loaded (its session marker is written and a second launch
    /// is answered).
    std::unique_ptr<QProcess> start_client(const QString& program = client_program()) {
        auto p = std::make_unique<QProcess>();
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(program, {});
        if (!p->waitForStarted(START_MS)) {
            return nullptr;
        }
        if (!wait_until([&] { return QFile::exists(marker()); }, START_MS)) {
            return nullptr;
        }
        return p;
    }

    /// Runs a client to its end; returns its exit code (-1: did not end).
    int run_to_end(const QStringList& args, QByteArray* err = nullptr,
                   const QString& program = client_program()) {
        QProcess p;
        p.start(program, args);
        if (!p.waitForFinished(START_MS)) {
            p.kill();
            p.waitForFinished();
            qWarning("The client did not end: %s", p.readAllStandardError().constData());
            return -1;
        }
        const QByteArray stderr_text = p.readAllStandardError();
        if (err != nullptr) {
            *err = stderr_text;
        }
        if (p.exitStatus() != QProcess::NormalExit) {
            qWarning("The client crashed: %s", stderr_text.constData());
            return -1;
        }
        return p.exitCode();
    }

    bool quit(QProcess& p) {
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        return p.waitForFinished(START_MS) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

private Q_SLOTS:
    void init() {
        // The client binds the fixed discovery port, which another socket
        // may hold for a moment.
        spotwarden::testing::wait_for_udp_port(spotwarden::remote::protocol::DISCOVERY_PORT);
        _home = std::make_unique<TempUserHome>();
        QVERIFY(_home->isValid());
        QVERIFY(QFileInfo::exists(client_program()));
    }
    void cleanup() { _home.reset(); }

    void second_launch_raises_the_first_and_ends() {
        auto first = start_client();
        QVERIFY(first != nullptr);
        const QByteArray marker_before = readFile(marker());
        QVERIFY(
            marker_before.contains(QByteArray("pid=") + QByteArray::number(first->processId())));
        QVERIFY(!all_logs().contains(QStringLiteral("Bringing the main window to the front")));

        QByteArray err;
        QCOMPARE(run_to_end({}, &err), 0);
        // The first client was asked to come to the front and did so.
        QVERIFY(wait_until(
            [&] {
                return all_logs().contains(QStringLiteral("Bringing the main window to the front"));
            },
            START_MS));
        // The second start logged (to a log file of its own, or to the first
        // one's when both started within the same second), left the marker
        // alone and is gone; the first still runs.
        QVERIFY(
            all_logs().contains(QStringLiteral("Another instance is already running for client")));
        QCOMPARE(readFile(marker()), marker_before);
        QCOMPARE(first->state(), QProcess::Running);

        // A normal quit: the marker goes and the lock is released.
        QVERIFY(QFile::exists(lock_path()));
        QVERIFY(quit(*first));
        QVERIFY(!QFile::exists(marker()));
        QVERIFY(!QFile::exists(lock_path()));
    }

    void verbose_flag_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("verbose");
        QTest::newRow("-v") << QStringList{"-v"} << true;
        QTest::newRow("--verbose") << QStringList{"--verbose"} << true;
        QTest::newRow("later position") << QStringList{"show", "-x", "--verbose"} << true;
        QTest::newRow("none") << QStringList{} << false;
        QTest::newRow("-V") << QStringList{"-V"} << false;
        QTest::newRow("--Verbose") << QStringList{"--Verbose"} << false;
        QTest::newRow("-vv") << QStringList{"-vv"} << false;
        QTest::newRow("with a value") << QStringList{"--verbose=1"} << false;
    }
    void verbose_flag() {
        QFETCH(QStringList, args);
        QFETCH(bool, verbose);
        // A second launch sets up logging and ends at the guard: its console
        // shows the start line only when verbose.
        auto first = start_client();
        QVERIFY(first != nullptr);
        QByteArray err;
        QCOMPARE(run_to_end(args, &err), 0);
        QCOMPARE(err.contains("Spotwarden client starting"), verbose);
        QVERIFY(quit(*first));
    }

    // No usable directory for the log at all (data directory, temporary
    // directory and the working directory's fallback all lie beneath plain
    // files): the error still reaches the unhandled-error report on standard
    // error and the status is 1, not an abort.
    void logging_that_cannot_be_set_up_ends_with_status_1() {
        const QString blocker = _home->root() + QStringLiteral("/blocker");
        QVERIFY(testing::writeFile(blocker, "a plain file"));
        _home->setEnv("HOME", (blocker + QStringLiteral("/home")).toUtf8());
        _home->setEnv("XDG_DATA_HOME", (blocker + QStringLiteral("/data")).toUtf8());
        _home->setEnv("TMPDIR", (blocker + QStringLiteral("/tmp")).toUtf8());
        // A temporary directory that does not exist makes the fallback a
        // relative "Spotwarden": a plain file of that name in the working
        // directory.
        const QString cwd = _home->root() + QStringLiteral("/cwd");
        QVERIFY(testing::writeFile(cwd + QStringLiteral("/Spotwarden"), "a plain file"));

        QProcess p;
        p.setWorkingDirectory(cwd);
        p.start(client_program(), {});
        QVERIFY(p.waitForFinished(START_MS));
        const QByteArray err = p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(err.contains("Unhandled exception: ") && err.contains("Spotwarden"),
                 err.constData());
    }

    void qml_disk_cache_is_kept_in_the_home() {
        // A start of the user's own (here root's real login; no SUDO_USER):
        // Qt keeps the QML disk cache below HOME, as it always did.
        _home->setEnv("XDG_CACHE_HOME", std::nullopt);
        _home->setEnv("QML_DISABLE_DISK_CACHE", std::nullopt);
        auto client = start_client();
        QVERIFY(client != nullptr);
        const QString cache = qml_cache_below(_home->home());
        QVERIFY(wait_until([&] { return !qml_cache_files(cache).isEmpty(); }, START_MS));
        QVERIFY(quit(*client));
        QVERIFY(!all_logs().contains(QStringLiteral("Running as root for user")));
    }

    // Root for "ann" through sudo with ann's environment kept: ann has links
    // at ~/.cache and ~/.config to folders only root may enter, and a
    // fontconfig file of hers naming another such folder for its cache.
    // Qt's and fontconfig's per-user files go to root's home instead, and
    // nothing lands behind the links; the client's own files are in ann's
    // Library as before. The user database is a private copy (in a mount
    // namespace of the client's own) in which ann exists and root's home is
    // a temporary folder.
    void sudo_start_keeps_qt_files_out_of_the_users_home() {
        if (QProcess::execute(QStringLiteral("unshare"),
                              {QStringLiteral("-m"), QStringLiteral("true")}) != 0) {
            QSKIP("No mount namespace can be made here (unshare -m)");
        }
        const QString root = _home->root();
        const QString ann = root + QStringLiteral("/ann");
        const QString root_home = root + QStringLiteral("/roothome");
        const QString victims = root + QStringLiteral("/victims");
        for (const char* name : {"cache", "config", "fccache"}) {
            QVERIFY(make_root_only_dir(victims + QLatin1Char('/') + QLatin1String(name)));
        }
        QVERIFY(testing::writeFile(victims + QStringLiteral("/cache/keep"), "root's only"));
        QVERIFY(QDir().mkpath(root_home));
        QVERIFY(QDir().mkpath(ann + QStringLiteral("/fonts")));
        QVERIFY(QFile::link(victims + QStringLiteral("/cache"), ann + QStringLiteral("/.cache")));
        QVERIFY(QFile::link(victims + QStringLiteral("/config"), ann + QStringLiteral("/.config")));
        QVERIFY(QFile::copy(testing::built_bin_dir() +
                                QStringLiteral("/assets/qml/fonts/Inter/InterVariable.ttf"),
                            ann + QStringLiteral("/fonts/InterVariable.ttf")));
        QVERIFY(testing::writeFile(ann + QStringLiteral("/.fonts.conf"),
                                   ("<?xml version=\"1.0\"?>\n<fontconfig><dir>" + ann +
                                    "/fonts</dir><cachedir>" + victims +
                                    "/fccache</cachedir></fontconfig>\n")
                                       .toUtf8()));
        QByteArray passwd;
        for (const QByteArray& line : readFile(QStringLiteral("/etc/passwd")).split('\n')) {
            QList<QByteArray> fields = line.split(':');
            if (fields.size() == 7 && fields[2] == "0") {
                fields[5] = QFile::encodeName(root_home);
            }
            if (!line.isEmpty() && fields[0] != "sw-ann") {
                passwd += fields.join(':') + '\n';
            }
        }
        passwd += "sw-ann:x:4242:4242::" + QFile::encodeName(ann) + ":/bin/sh\n";
        QVERIFY(testing::writeFile(root + QStringLiteral("/passwd"), passwd));
        const QStringList ann_before = listing(ann);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SUDO_USER"), QStringLiteral("sw-ann"));
        env.insert(QStringLiteral("HOME"), ann);
        env.insert(QStringLiteral("XDG_CACHE_HOME"), ann + QStringLiteral("/.cache"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), ann + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), ann + QStringLiteral("/.local/share"));
        for (const char* name : {"QML_DISABLE_DISK_CACHE", "XDG_STATE_HOME", "FONTCONFIG_FILE",
                                 "FONTCONFIG_PATH", "DISPLAY", "XAUTHORITY"}) {
            env.remove(QLatin1String(name));
        }
        QProcess client;
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        // unshare and sh end in exec: the process is the client itself.
        client.start(QStringLiteral("unshare"),
                     {QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("mount --bind \"$0\" /etc/passwd && exec \"$1\""),
                      root + QStringLiteral("/passwd"), client_program()});
        QVERIFY(client.waitForStarted(START_MS));
        const QString data = ann + QStringLiteral("/Library/Application Support/Spotwarden");
        const QString cache = qml_cache_below(root_home);
        const bool started = wait_until(
            [&] {
                return client.state() != QProcess::Running ||
                       (QFile::exists(data + QStringLiteral("/logs/.session_active")) &&
                        !qml_cache_files(cache).isEmpty());
            },
            START_MS);
        const bool running = client.state() == QProcess::Running;
        QVERIFY(quit(client));

        // Nothing behind the links, nothing new in ann's home but the
        // client's own folder; the links are as they were.
        QCOMPARE(listing(victims + QStringLiteral("/cache")), QStringList{"keep"});
        QCOMPARE(listing(victims + QStringLiteral("/config")), QStringList{});
        QCOMPARE(listing(victims + QStringLiteral("/fccache")), QStringList{});
        // The QML disk cache was written, in root's home.
        QVERIFY2(started && running, qPrintable(listing(root_home).join(' ')));
        QStringList ann_now = listing(ann);
        QStringList ann_expected = ann_before + QStringList{"Library"};
        ann_now.sort();
        ann_expected.sort();
        QCOMPARE(ann_now, ann_expected);
        QVERIFY(QFileInfo(ann + QStringLiteral("/.cache")).isSymLink());
        QVERIFY(QFileInfo(ann + QStringLiteral("/.config")).isSymLink());
        QCOMPARE(listing(ann + QStringLiteral("/fonts")), QStringList{"InterVariable.ttf"});
        QCOMPARE(listing(ann + QStringLiteral("/Library/Application Support")),
                 QStringList{"Spotwarden"});
        // The client's own files are ann's, and its log says what it did.
        const QStringList logs =
            QDir(data + QStringLiteral("/logs")).entryList({QStringLiteral("spotwarden-*.log")});
        QVERIFY(!logs.isEmpty());
        const QString log =
            QString::fromUtf8(readFile(data + QStringLiteral("/logs/") + logs.first()));
        QVERIFY2(log.contains(QStringLiteral("INFO     [core.sudo_environment] Running as root for "
                                             "user sw-ann: Qt and its libraries keep their "
                                             "per-user caches and settings in root's home ") +
                              root_home),
                 qPrintable(log));
        QVERIFY(!QFile::exists(data + QStringLiteral("/logs/.session_active")));
    }

    void missing_main_window_ends_with_status_1() {
        // A copy of the program beside assets that lack the main window.
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        const QString bin = tree.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(QFile::copy(client_program(), bin + QStringLiteral("/spotwarden-client")));
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/spotwarden-client"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(testing::copy_tree(
            testing::built_bin_dir() + QStringLiteral("/assets"), bin + QStringLiteral("/assets"),
            [](const QString& rel) { return !rel.endsWith(QLatin1String("/ClientWindow.qml")); }));

        QByteArray err;
        QCOMPARE(run_to_end({}, &err, bin + QStringLiteral("/spotwarden-client")), 1);
        QVERIFY2(err.contains("Failed to load ClientWindow.qml"), err.constData());
        const QString logs = all_logs();
        QVERIFY(logs.contains(QStringLiteral("CRITICAL")));
        QVERIFY(logs.contains(QStringLiteral("Unhandled exception")));
        QVERIFY(logs.contains(QStringLiteral("Failed to load ClientWindow.qml")));
        // The session marker stays: the quit notice never came.
        QVERIFY(QFile::exists(marker()));
    }
};

SW_TEST_GUILESS_MAIN(TestClientProcess)
#include "test_client_process.moc"
