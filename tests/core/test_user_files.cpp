// A start as root for another user (through sudo) keeps its files in that
// user's directory, where the user may have placed links: nothing is ever
// written through them, and the log says where things went instead. Without
// sudo, links are followed as they always were.

#include "core/app_paths.h"
#include "core/log_config.h"
#include "core/logger.h"
#include "core/platform.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "update/update_manager_rules.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace logcfg = spotwarden::log_config;
namespace paths = spotwarden::app_paths;
namespace platform = spotwarden::platform;
namespace update = spotwarden::core::update_manager;
using spotwarden::core::JsonValue;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

namespace {

enum class Placed {
    Nothing,
    LinkAtMarker,
    LinksAtLogNames,
    HardLinksAtLogNames,
    PipesAtLogNames,
    FoldersAtLogNames,
    LinkAtUpdateState,
    LinkAtLogsFolder,
    LinkAtRuntimeFolder,
    LinkAtDataFolder,
    LinkAtLibrary,
};

const QByteArray kPrecious("precious, root's only\n");

/// The log file names of the next seconds (and the last few), as a start
/// within them would name its log file.
QStringList logNamesAround() {
    QStringList names;
    const QDateTime now = QDateTime::currentDateTime();
    for (int s = -5; s <= 120; ++s) {
        names << "spotwarden-" + now.addSecs(s).toString("yyyyMMdd-HHmmss") + ".log";
    }
    return names;
}

QStringList listing(const QString& dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

uid_t ownerOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_uid : uid_t(-1);
}

} // namespace

class TestUserFiles : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempUserHome> env;
    QString annHome() const { return env->root() + "/ann"; }
    QString annData() const { return annHome() + "/Library/Application Support/Spotwarden"; }
    QString victim() const { return env->root() + "/victims/root-only"; }
    QString victimDir() const { return env->root() + "/victims/folder"; }

    /// Root, started through sudo by "ann".
    void startAsRootForAnn() {
        platform::set_user_accounts({[] { return std::optional<long long>(0); },
                                     [home = annHome()](const QString& name) {
                                         return name == "ann" ? std::optional(home) : std::nullopt;
                                     }});
        env->setEnv("SUDO_USER", QByteArray("ann"));
    }

    /// What a start does with its files, and a line in its log.
    void runAStart() {
        logcfg::setup_logging(false);
        spotwarden::logging::get_logger("test").info("a line of this start");
        logcfg::write_session_marker();
        JsonValue state = JsonValue::object();
        state["message"] = "state of this start";
        update::_write_json(paths::get_update_state_path(), state);
        paths::get_instance_lock_dir();
    }

    /// A named pipe or a folder at each log file name about now.
    static void placeAtLogNames(const QString& logs, bool pipes) {
        QVERIFY(QDir().mkpath(logs));
        for (const QString& name : logNamesAround()) {
            if (pipes) {
                QCOMPARE(::mkfifo(QFile::encodeName(logs + "/" + name).constData(), 0600), 0);
            } else {
                QVERIFY(QDir().mkpath(logs + "/" + name));
            }
        }
    }

    void place(Placed placed) {
        const QString logs = annData() + "/logs";
        const QString runtime = annData() + "/runtime";
        switch (placed) {
        case Placed::Nothing:
            break;
        case Placed::LinkAtMarker:
            QVERIFY(QDir().mkpath(logs));
            QVERIFY(QFile::link(victim(), logs + "/.session_active"));
            break;
        case Placed::LinksAtLogNames:
        case Placed::HardLinksAtLogNames:
            QVERIFY(QDir().mkpath(logs));
            for (const QString& name : logNamesAround()) {
                const QByteArray at = QFile::encodeName(logs + "/" + name);
                const QByteArray to = QFile::encodeName(victim());
                QCOMPARE(placed == Placed::LinksAtLogNames ? ::symlink(to, at) : ::link(to, at), 0);
            }
            break;
        case Placed::PipesAtLogNames:
        case Placed::FoldersAtLogNames:
            placeAtLogNames(logs, placed == Placed::PipesAtLogNames);
            break;
        case Placed::LinkAtUpdateState:
            QVERIFY(QDir().mkpath(runtime));
            QVERIFY(QFile::link(victim(), runtime + "/update_state.json"));
            break;
        case Placed::LinkAtLogsFolder:
            QVERIFY(QDir().mkpath(annData()));
            QVERIFY(QFile::link(victimDir(), logs));
            break;
        case Placed::LinkAtRuntimeFolder:
            QVERIFY(QDir().mkpath(annData()));
            QVERIFY(QFile::link(victimDir(), runtime));
            break;
        case Placed::LinkAtDataFolder:
            QVERIFY(QDir().mkpath(annHome() + "/Library/Application Support"));
            QVERIFY(QFile::link(victimDir(), annData()));
            break;
        case Placed::LinkAtLibrary:
            QVERIFY(QFile::link(victimDir(), annHome() + "/Library"));
            break;
        }
    }

private Q_SLOTS:
    void init() {
        logcfg::reset_for_testing();
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
        QVERIFY(QDir().mkpath(annHome()));
        QVERIFY(writeFile(victim(), kPrecious));
        QCOMPARE(::chmod(QFile::encodeName(victim()).constData(), 0600), 0);
        QVERIFY(writeFile(victimDir() + "/keep", kPrecious));
    }
    void cleanup() {
        logcfg::reset_for_testing();
        platform::reset_user_accounts();
        env.reset();
    }

    void sudoStartWritesThroughNoLink_data() {
        QTest::addColumn<Placed>("placed");
        QTest::addColumn<QString>("logs");    // below the temporary root
        QTest::addColumn<QString>("runtime"); // likewise
        QTest::addColumn<QString>("warning");
        const QString ann = "/ann/Library/Application Support/Spotwarden";
        const QString tmp = "/tmp/Spotwarden";
        QTest::newRow("nothing placed")
            << Placed::Nothing << ann + "/logs" << ann + "/runtime" << QString();
        QTest::newRow("link at the marker")
            << Placed::LinkAtMarker << ann + "/logs" << ann + "/runtime"
            << "Replacing the symbolic link <root>" + ann +
                   "/logs/.session_active with the file itself";
        QTest::newRow("links at the log file names")
            << Placed::LinksAtLogNames << tmp + "/logs" << ann + "/runtime"
            << "Not writing through the symbolic link <root>" + ann + "/logs/spotwarden-";
        QTest::newRow("hard links at the log file names")
            << Placed::HardLinksAtLogNames << tmp + "/logs" << ann + "/runtime"
            << "Not writing to <root>" + ann + "/logs/spotwarden-";
        QTest::newRow("pipes at the log file names")
            << Placed::PipesAtLogNames << tmp + "/logs" << ann + "/runtime"
            << "Not writing to <root>" + ann + "/logs/spotwarden-";
        QTest::newRow("folders at the log file names")
            << Placed::FoldersAtLogNames << tmp + "/logs" << ann + "/runtime"
            << "Not writing to <root>" + ann + "/logs/spotwarden-";
        QTest::newRow("link at the update state")
            << Placed::LinkAtUpdateState << ann + "/logs" << ann + "/runtime"
            << "Replacing the symbolic link <root>" + ann + "/runtime/update_state.json";
        QTest::newRow("link at the logs folder")
            << Placed::LinkAtLogsFolder << tmp + "/logs" << ann + "/runtime"
            << "Not following the symbolic link <root>" + ann + "/logs:";
        QTest::newRow("link at the runtime folder")
            << Placed::LinkAtRuntimeFolder << ann + "/logs" << tmp + "/runtime"
            << "Not following the symbolic link <root>" + ann + "/runtime:";
        // The data directory falls back to root's own, below "data".
        QTest::newRow("link at the data folder")
            << Placed::LinkAtDataFolder << "/data/Spotwarden/logs"
            << "/data/Spotwarden/runtime"
            << "Not following the symbolic link <root>" + ann + ":";
        QTest::newRow("link at Library") << Placed::LinkAtLibrary << "/data/Spotwarden/logs"
                                         << "/data/Spotwarden/runtime"
                                         << "Not following the symbolic link <root>/ann/Library:";
    }
    void sudoStartWritesThroughNoLink() {
        QFETCH(Placed, placed);
        QFETCH(QString, logs);
        QFETCH(QString, runtime);
        QFETCH(QString, warning);
        const QString root = env->root();
        warning.replace("<root>", root);
        startAsRootForAnn();
        place(placed);
        const QStringList victimListing = listing(victimDir());

        runAStart();

        // What the links lead to is as it was.
        QCOMPARE(readFile(victim()), kPrecious);
        QCOMPARE(listing(victimDir()), victimListing);
        QCOMPARE(readFile(victimDir() + "/keep"), kPrecious);

        // The log, the marker, the state and the locks are where the row
        // says, plain files of root's; the log says why when they moved.
        QCOMPARE(logcfg::get_log_dir(), root + logs);
        const QString logFile = logcfg::get_log_file().value_or(QString());
        QVERIFY(logFile.startsWith(root + logs + "/spotwarden-"));
        QVERIFY(!QFileInfo(logFile).isSymLink());
        const QString text = QString::fromUtf8(readFile(logFile));
        QVERIFY(text.contains("a line of this start"));
        if (warning.isEmpty()) {
            QVERIFY2(!text.contains("WARNING"), qPrintable(text));
        } else {
            QVERIFY2(text.contains("WARNING  [core.user_files] " + warning), qPrintable(text));
        }
        if (placed == Placed::PipesAtLogNames || placed == Placed::FoldersAtLogNames) {
            QVERIFY2(text.contains(".log, which is no plain file: running as root for user ann"),
                     qPrintable(text));
        }
        const QString marker = root + logs + "/.session_active";
        QVERIFY(!QFileInfo(marker).isSymLink());
        QVERIFY(readFile(marker).startsWith("pid="));
        const QString state = root + runtime + "/update_state.json";
        QVERIFY(!QFileInfo(state).isSymLink());
        QVERIFY(readFile(state).contains("state of this start"));
        QVERIFY(QFileInfo(root + runtime + "/locks").isDir());
        for (const QString& path : {logFile, marker, state}) {
            QCOMPARE(ownerOf(path), uid_t(0));
        }

        logcfg::remove_session_marker();
        QVERIFY(!QFileInfo::exists(marker));
        QCOMPARE(readFile(victim()), kPrecious);
    }

    void linksSwappedInMidSaveLeadNowhere() {
        // A program of the user's swaps the runtime folder for a link, back
        // and forth, while the state is saved again and again: what was
        // checked is what is written, so no save ever lands in the folder
        // the link leads to.
        startAsRootForAnn();
        const QByteArray runtime = QFile::encodeName(annData() + "/runtime");
        const QByteArray away = runtime + ".away";
        const QByteArray target = QFile::encodeName(victimDir());
        paths::get_update_state_path();
        std::atomic<bool> stop{false};
        std::atomic<int> swaps{0};
        std::thread user([&] {
            while (!stop) {
                if (::rename(runtime, away) == 0) {
                    ::symlink(target, runtime);
                    ::unlink(runtime);
                    ::rename(away, runtime);
                    ++swaps;
                }
            }
        });
        JsonValue state = JsonValue::object();
        state["message"] = "saved meanwhile";
        const QString path = annData() + "/runtime/update_state.json";
        for (int i = 0; i < 400 || (swaps < 100 && i < 100000); ++i) {
            try {
                update::_write_json(path, state);
            } catch (const std::filesystem::filesystem_error&) {
                // Refused while the link stood, or the folder was away.
            }
        }
        stop = true;
        user.join();
        QCOMPARE(listing(victimDir()), QStringList{"keep"});
        // The user's swaps over, saving works as before.
        update::_write_json(path, state);
        QVERIFY(readFile(path).contains("saved meanwhile"));
    }

    /// The user swaps the logs folder for a link while the client runs: at
    /// quit the marker goes from the folder it was written into, and
    /// nothing is done through the link.
    void markerRemovedWhereItWasAfterTheFolderIsSwapped() {
        startAsRootForAnn();
        runAStart();
        const QString logs = annData() + "/logs";
        QCOMPARE(logcfg::get_log_dir(), logs);
        QVERIFY(QFileInfo::exists(logs + "/.session_active"));
        QVERIFY(QFile::rename(logs, logs + ".away"));
        QVERIFY(QFile::link(victimDir(), logs));
        QVERIFY(writeFile(victimDir() + "/.session_active", kPrecious));
        const QStringList victimListing = listing(victimDir());

        logcfg::remove_session_marker();
        logcfg::remove_session_marker(); // again: harmless

        QVERIFY(!QFileInfo::exists(logs + ".away/.session_active"));
        QCOMPARE(listing(victimDir()), victimListing);
        QCOMPARE(readFile(victimDir() + "/.session_active"), kPrecious);
    }

    /// Without sudo too, a named pipe at the log file's name holds nothing
    /// up (opening it to write would wait for a reader): the log goes to
    /// the fallback, and says why.
    void withoutSudoAPipeAtTheLogNameIsPassedOver() {
        platform::set_user_accounts({[] { return std::optional<long long>(1000); }, {}});
        const QString logs = env->dataDir() + "/logs";
        placeAtLogNames(logs, true);

        runAStart();

        QCOMPARE(logcfg::get_log_dir(), env->tmp() + "/Spotwarden/logs");
        const QString text = QString::fromUtf8(readFile(*logcfg::get_log_file()));
        QVERIFY2(text.contains(QRegularExpression("WARNING  \\[core.user_files\\] Not writing to " +
                                                  QRegularExpression::escape(logs) +
                                                  "/spotwarden-[0-9-]+\\.log, which is no plain "
                                                  "file\n")),
                 qPrintable(text));
        QVERIFY(readFile(env->tmp() + "/Spotwarden/logs/.session_active").startsWith("pid="));
    }

    void withoutSudoLinksAreFollowed() {
        // Not root: a user's own links lead where the user wants them.
        platform::set_user_accounts({[] { return std::optional<long long>(1000); }, {}});
        env->setEnv("SUDO_USER", QByteArray("ann"));
        const QString data = env->dataDir();
        QVERIFY(QDir().mkpath(data + "/runtime"));
        QVERIFY(QFile::link(victimDir(), data + "/logs"));
        QVERIFY(QFile::link(victim(), data + "/runtime/update_state.json"));

        runAStart();

        QCOMPARE(logcfg::get_log_dir(), data + "/logs");
        QVERIFY(
            QFileInfo(victimDir() + "/" + QFileInfo(*logcfg::get_log_file()).fileName()).isFile());
        QVERIFY(QFileInfo(victimDir() + "/.session_active").isFile());
        QVERIFY(readFile(victim()).contains("state of this start"));
        QVERIFY(QFileInfo(data + "/runtime/update_state.json").isSymLink());
    }
};

SW_TEST_GUILESS_MAIN(TestUserFiles)
#include "test_user_files.moc"
