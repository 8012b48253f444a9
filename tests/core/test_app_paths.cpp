/*
 * Checks which per-user directories the path functions choose and create, and how the optional
 * JSON loader treats missing, malformed, special and oversized files. Tests run against a
 * temporary home that is set up anew for each test function and data row, so the paths they expect
 * are built from that home. The effective user and the account look-up are replaceable hooks
 * shared by the whole process, which is why they are put back to their defaults on both sides of a
 * test. Functions ending in _data supply rows to the function of the same name, which Qt Test
 * calls once per row.
 */
#include "core/app_paths.h"

#include "core/platform.h"
#include "core/product_identity.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace paths = spotwarden::app_paths;
namespace platform = spotwarden::platform;
using spotwarden::testing::LogCapture;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

// Qt Test runs the private slots as tests, apart from init, cleanup and the _data functions. What
// stands in the plain private section is helper state and is not run by itself.
class TestAppPaths : public QObject {
    Q_OBJECT

private:
    // Owned here and replaced by init, so a path taken from it is valid for the current row and
    // must not be kept for the next one.
    std::unique_ptr<TempUserHome> env;

    /// Fakes the user database: `users` maps names to home directories.
    void fakeAccounts(long long euid, std::map<QString, QString> users, int* lookups = nullptr) {
        // The user id and the map are captured by value and may outlive this call, but lookups is
        // a bare pointer: the caller's counter has to live as long as path functions may still use
        // the fake.
        platform::set_user_accounts(
            {[euid] { return std::optional<long long>(euid); },
             [users, lookups](const QString& name) -> std::optional<QString> {
                 // Counted before the search, so names that are not found count as well.
                 if (lookups) {
                     ++*lookups;
                 }
                 // The match is exact, case included: with "alice" in the map, asking for "Alice"
                 // gives nullopt, as for an unknown user.
                 const auto it = users.find(name);
                 return it == users.end() ? std::nullopt : std::optional(it->second);
             }});
    }

private Q_SLOTS:
    // Runs before each function and each data row. If the home is not usable, the QVERIFY fails
    // and Qt Test skips the test body, so no test works on a half-made environment.
    void init() {
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
        platform::reset_user_accounts();
    }
    // Qt Test calls this after a failed test too, so a fake account set by a test that returned
    // early does not reach the next one.
    void cleanup() {
        platform::reset_user_accounts();
        env.reset();
    }

    // Compared with literals on purpose: these names end up in directory names, so a changed
    // constant would move the user's data. The expected paths below also spell them out.
    void constants() {
        QCOMPARE(QString(paths::APP_NAME), QStringLiteral("Spotwarden"));
        QCOMPARE(QString(paths::APP_VERSION), QStringLiteral("1.0.0"));
        namespace id = spotwarden::product_identity;
        QCOMPARE(QString(id::APP_PUBLIC_NAME), QStringLiteral("Spotwarden"));
        QCOMPARE(QString(id::CLIENT_PUBLIC_NAME), QStringLiteral("Spotwarden Client"));
        QCOMPARE(QString(id::DEFAULT_REMOTE_INSTANCE_NAME), QStringLiteral("Spotwarden Server"));
    }

    // The path is cut after the first component that equals "Spotwarden" exactly; without one, the
    // name is appended. "/h/.local/share/Spotwarden/Spotwarden Client" loses its last level, while
    // "SpotwardenX" and "spotwarden" do not match and gain a level.
    void locationRule_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("expected");
        QTest::newRow("cut own level") << "/h/.local/share/Spotwarden/Spotwarden Client"
                                       << "/h/.local/share/Spotwarden";
        QTest::newRow("no component: append") << "/h/Other/App"
                                              << "/h/Other/App/Spotwarden";
        QTest::newRow("case differs") << "/h/spotwarden/App"
                                      << "/h/spotwarden/App/Spotwarden";
        QTest::newRow("extra letters") << "/h/SpotwardenX/App"
                                       << "/h/SpotwardenX/App/Spotwarden";
        QTest::newRow("first of two, nearer the root")
            << "/Spotwarden/share/Spotwarden/Spotwarden Client"
            << "/Spotwarden";
        // No slash is put in front, so an empty location gives a relative path and not one at the
        // file system root.
        QTest::newRow("empty: relative") << ""
                                         << "Spotwarden";
    }
    void locationRule() {
        QFETCH(QString, location);
        QFETCH(QString, expected);
        QCOMPARE(paths::data_dir_from_location(location), expected);
    }

    // The rule applied to what Qt reports for the application and organisation names.
    void dataDirFromQtLocation_data() {
        QTest::addColumn<QString>("org");
        QTest::addColumn<QString>("app");
        QTest::addColumn<QString>("relative");
        QTest::newRow("client names") << "Spotwarden"
                                      << "Spotwarden Client"
                                      << "/Spotwarden";
        QTest::newRow("other names") << "Other"
                                     << "App"
                                     << "/Other/App/Spotwarden";
    }
    // The names are process-wide and must be set before the path is asked for. With "Other" and
    // "App", Qt's location ends in /Other/App, which has no matching component, so /Spotwarden is
    // appended.
    void dataDirFromQtLocation() {
        QFETCH(QString, org);
        QFETCH(QString, app);
        QFETCH(QString, relative);
        QCoreApplication::setOrganizationName(org);
        QCoreApplication::setApplicationName(app);
        const QString dir = paths::get_user_data_dir();
        QCOMPARE(dir, env->xdgDataHome() + relative);
        QVERIFY(QFileInfo(dir).isDir());
        QCOMPARE(paths::get_user_data_dir(), dir); // again: exists already, same path
    }

    // Asking for a directory also creates it, while asking for a file path leaves the file absent.
    // The existence checks therefore have to follow the calls above them.
    void layout() {
        const QString data = env->dataDir();
        QCOMPARE(paths::get_release_config_path(), data + "/release_config.json");
        QCOMPARE(paths::get_runtime_state_dir(), data + "/runtime");
        QCOMPARE(paths::get_update_state_path(), data + "/runtime/update_state.json");
        QCOMPARE(paths::get_instance_lock_dir(), data + "/runtime/locks");
        QCOMPARE(paths::get_user_fixtures_dir(), data + "/fixtures");
        for (const char* dir : {"runtime", "runtime/locks", "fixtures"}) {
            QVERIFY2(QFileInfo(data + "/" + dir).isDir(), dir);
        }
        QVERIFY(!QFileInfo::exists(data + "/release_config.json"));
        QVERIFY(!QFileInfo::exists(data + "/runtime/update_state.json"));
        // Nothing is cached: a deleted directory comes back.
        QVERIFY(QDir(data + "/runtime").removeRecursively());
        // Removing runtime took locks with it, so this one call has to bring back both levels.
        QCOMPARE(paths::get_instance_lock_dir(), data + "/runtime/locks");
        QVERIFY(QFileInfo(data + "/runtime/locks").isDir());
    }

    // A plain file where a directory belongs makes the first choice fail.
    void fallbacks_data() {
        // In the expected columns a leading T stands for the temporary directory and D for the
        // normal data directory. A blocked data directory moves runtime and fixtures along with
        // it; a blocked subdirectory moves alone and leaves its sibling in place.
        QTest::addColumn<QString>("blocker"); // relative to the data home
        QTest::addColumn<QString>("dataDir");
        QTest::addColumn<QString>("runtimeDir");
        QTest::addColumn<QString>("fixturesDir");
        QTest::newRow("data dir") << "Spotwarden"
                                  << "T/Spotwarden"
                                  << "T/Spotwarden/runtime"
                                  << "T/Spotwarden/fixtures";
        QTest::newRow("runtime") << "Spotwarden/runtime"
                                 << "D"
                                 << "T/Spotwarden/runtime"
                                 << "D/fixtures";
        QTest::newRow("fixtures") << "Spotwarden/fixtures"
                                  << "D"
                                  << "D/runtime"
                                  << "T/Spotwarden/fixtures";
    }
    void fallbacks() {
        QFETCH(QString, blocker);
        QFETCH(QString, dataDir);
        QFETCH(QString, runtimeDir);
        QFETCH(QString, fixturesDir);
        // The blocker has to be in place before the first path call, since a successful call would
        // create the directory at that name.
        QVERIFY(writeFile(env->xdgDataHome() + "/" + blocker, "x"));
        auto expand = [&](QString p) {
            // The first letter is replaced by the real base: "T/Spotwarden/runtime" becomes the
            // temporary directory plus "/Spotwarden/runtime", and a bare "D" becomes the data
            // directory itself.
            if (p.startsWith('T')) {
                return env->tmp() + p.mid(1);
            }
            return env->dataDir() + p.mid(1);
        };
        QCOMPARE(paths::get_user_data_dir(), expand(dataDir));
        QCOMPARE(paths::get_runtime_state_dir(), expand(runtimeDir));
        // The state file follows the runtime directory to wherever that ended up, so it must not
        // be looked for under the data directory alone.
        QCOMPARE(paths::get_update_state_path(), expand(runtimeDir) + "/update_state.json");
        QCOMPARE(paths::get_user_fixtures_dir(), expand(fixturesDir));
        QVERIFY(QFileInfo(expand(runtimeDir)).isDir());
        QVERIFY(QFileInfo(expand(fixturesDir)).isDir());
    }

    // Falling back ends somewhere: when no usable place is left, the filesystem_error leaves the
    // path function and callers have to expect it.
    void failuresReachTheCaller() {
        // The locks directory has no fallback.
        QVERIFY(writeFile(env->dataDir() + "/runtime/locks", "x"));
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, paths::get_instance_lock_dir());
        // Both the data directory and its fallback blocked.
        QVERIFY(QDir(env->dataDir()).removeRecursively());
        QVERIFY(writeFile(env->dataDir(), "x"));
        // This one file blocks two fallbacks, that of the data directory and that of the fixtures
        // directory, which would lie beneath it.
        QVERIFY(writeFile(env->tmp() + "/Spotwarden", "x"));
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, paths::get_user_data_dir());
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, paths::get_user_fixtures_dir());
    }

    // SUDO_USER counts under four conditions together: the effective id is 0, the name is not
    // empty once trimmed, it is not "root" in any case, and the look-up knows it. " alice\t" is
    // trimmed to "alice" and passes; "Alice" keeps its capital and is not found.
    void sudoRule_data() {
        QTest::addColumn<qlonglong>("euid");
        QTest::addColumn<QVariant>("sudoUser"); // invalid: unset
        QTest::addColumn<bool>("usesAlice");
        QTest::newRow("root, user with blanks") << 0LL << QVariant(" alice\t") << true;
        QTest::newRow("root, ROOT") << 0LL << QVariant("ROOT") << false;
        QTest::newRow("root, rOoT blanks") << 0LL << QVariant(" rOoT ") << false;
        QTest::newRow("root, unset") << 0LL << QVariant() << false;
        QTest::newRow("root, empty") << 0LL << QVariant("  ") << false;
        QTest::newRow("root, unknown user") << 0LL << QVariant("bob") << false;
        QTest::newRow("root, case kept in look-up") << 0LL << QVariant("Alice") << false;
        QTest::newRow("not root") << 501LL << QVariant("alice") << false;
    }
    void sudoRule() {
        QFETCH(qlonglong, euid);
        QFETCH(QVariant, sudoUser);
        QFETCH(bool, usesAlice);
        // This home is not created beforehand, so in the row that uses it the path function has to
        // make all missing parents as well.
        const QString aliceHome = env->root() + "/alice";
        int lookups = 0;
        fakeAccounts(euid, {{"alice", aliceHome}}, &lookups);
        // Set or unset explicitly in every row, so that a SUDO_USER from the shell that started
        // the tests does not decide the result.
        env->setEnv("SUDO_USER", sudoUser.isValid() ? std::optional(sudoUser.toString().toUtf8())
                                                    : std::nullopt);
        const QString expected =
            usesAlice ? aliceHome + "/Library/Application Support/Spotwarden" : env->dataDir();
        QCOMPARE(paths::get_user_data_dir(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        if (euid != 0) {
            QCOMPARE(lookups, 0); // SUDO_USER is not even looked at
        }
    }

    // With a plain file at Library, nothing can be created beneath it. The result is the normal
    // data directory, not the one in the temporary directory, and no exception.
    void sudoDirThatCannotBeCreatedFallsBackToNormalRule() {
        const QString aliceHome = env->root() + "/alice";
        QVERIFY(writeFile(aliceHome + "/Library", "x"));
        fakeAccounts(0, {{"alice", aliceHome}});
        env->setEnv("SUDO_USER", QByteArray("alice"));
        QCOMPARE(paths::get_user_data_dir(), env->dataDir());
    }

    void loadOptionalJson_data() {
        QTest::addColumn<QVariant>("content"); // invalid: no file
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << QVariant() << "{}";
        // A QVariant holding an empty QByteArray is still valid, so this row writes a file of zero
        // bytes, unlike the row above, which writes none.
        QTest::newRow("empty file") << QVariant(QByteArray()) << "{}";
        QTest::newRow("array") << QVariant(QByteArray("[1, 2]")) << "{}";
        QTest::newRow("number") << QVariant(QByteArray("3")) << "{}";
        QTest::newRow("text") << QVariant(QByteArray("\"a\"")) << "{}";
        QTest::newRow("null") << QVariant(QByteArray("null")) << "{}";
        QTest::newRow("true") << QVariant(QByteArray("true")) << "{}";
        QTest::newRow("truncated") << QVariant(QByteArray("{\"a\": [1, ")) << "{}";
        // The bad byte has to be refused while reading: if it got into the document, dump() would
        // throw on it later.
        QTest::newRow("invalid utf-8 in text") << QVariant(QByteArray("{\"a\": \"\xff\"}")) << "{}";
        // The JSON library skips a leading byte-order mark by itself, so the empty result has to
        // come from the loader's own handling.
        QTest::newRow("byte-order mark") << QVariant(QByteArray("\xEF\xBB\xBF{\"a\": 1}")) << "{}";
        QTest::newRow("trailing garbage") << QVariant(QByteArray("{} x")) << "{}";
        QTest::newRow("empty object") << QVariant(QByteArray(" {} \n")) << "{}";
        QTest::newRow("object with array")
            << QVariant(QByteArray("{\"k\": [1, \"\xc3\xa9\", null]}"))
            << "{\"k\":[1,\"\xc3\xa9\",null]}";
        // Needs a document type that keeps insertion order; the library's default object type
        // would sort the keys and give "a" before "b".
        QTest::newRow("order kept")
            << QVariant(QByteArray("{\"b\": 1, \"a\": {\"z\": 2, \"y\": 3}}"))
            << "{\"b\":1,\"a\":{\"z\":2,\"y\":3}}";
    }
    void loadOptionalJson() {
        QFETCH(QVariant, content);
        QFETCH(QString, expected);
        const QString path = env->root() + "/file.json";
        if (content.isValid()) {
            QVERIFY(writeFile(path, content.toByteArray()));
        }
        QCOMPARE(QString::fromStdString(paths::load_optional_json(path).dump()), expected);
    }

    void loadOptionalJsonOnDirectory() {
        QCOMPARE(QString::fromStdString(paths::load_optional_json(env->root()).dump()), "{}");
    }

    /// Anything but a plain file at the name is not read, however it
    /// behaves: a named pipe would wait for a writer for ever, a device
    /// never ends. Each gives the empty object at once, with a line.
    void loadOptionalJsonOnNoPlainFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("link to a named pipe") << "link to fifo";
        QTest::newRow("device") << "link to device";
        QTest::newRow("directory") << "directory";
    }
    // The pipe has no writer, so a loader that opened it for reading would hang here instead of
    // failing a comparison. The type that counts is that of a link's target, while the log line
    // names the path that was asked for.
    void loadOptionalJsonOnNoPlainFile() {
        QFETCH(QString, kind);
        const QString path = env->root() + "/release_config.json";
        const QByteArray fifo = QFile::encodeName(env->root() + "/pipe");
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        if (kind == "fifo") {
            // Renaming puts the pipe itself at the path; the link rows leave their target
            // elsewhere, so the two cases stay distinct.
            QVERIFY(QFile::rename(QFile::decodeName(fifo), path));
        } else if (kind == "link to fifo") {
            QVERIFY(QFile::link(QFile::decodeName(fifo), path));
        } else if (kind == "link to device") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else {
            QVERIFY(QDir().mkpath(path));
        }
        LogCapture logs;
        QCOMPARE(QString::fromStdString(paths::load_optional_json(path).dump()), "{}");
        QCOMPARE(logs.lines(), QStringList{"WARNING core.app_paths Not reading " + path +
                                           ", which is no plain file"});
        // Missing or unreadable: silently nothing, as before.
        logs.clear();
        QCOMPARE(QString::fromStdString(paths::load_optional_json(path + ".missing").dump()), "{}");
        QVERIFY(logs.lines().isEmpty());
    }

    /// A file far larger than any the program or its release writes is not
    /// read (a 2 GB one took seconds and gigabytes), with a line naming it
    /// and its size; one of the largest size taken is read whole.
    void loadOptionalJsonOfAFarLargerFile_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("read");
        QTest::newRow("largest taken") << paths::MAX_OPTIONAL_JSON_BYTES << true;
        QTest::newRow("one byte more") << paths::MAX_OPTIONAL_JSON_BYTES + 1 << false;
        // The shift is done in 64 bits because 2 << 30 is 2147483648, one more than a 32-bit int
        // can hold.
        QTest::newRow("2 GB") << (qint64(2) << 30) << false;
    }
    void loadOptionalJsonOfAFarLargerFile() {
        QFETCH(qint64, size);
        QFETCH(bool, read);
        const QString path = env->root() + "/update_state.json";
        {
            // {"message": "xx…x"} followed by blanks up to the size, or by
            // zeros that are never written (a sparse file).
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The text is 1048576 letters within 15 bytes of JSON, 1048591 bytes in all. The size
            // limit has to be at least that for the size check below to hold in the first row.
            const QByteArray head = "{\"message\": \"" + QByteArray(1 << 20, 'x') + "\"}";
            QCOMPARE(file.write(head), head.size());
            if (read) {
                const QByteArray blanks(1 << 20, ' ');
                // Blanks after the closing brace are legal JSON, so the padded file still parses.
                // The last piece is cut to fit: with 300 bytes left, n is 300, and the file ends
                // exactly on the limit.
                while (file.size() < size) {
                    const qint64 n = std::min<qint64>(blanks.size(), size - file.size());
                    QCOMPARE(file.write(blanks.constData(), n), n);
                }
            } else {
                QVERIFY(file.resize(size));
            }
        }
        // Checked after the inner block has closed the file, so buffered data is on record and the
        // loader sees the full size.
        QCOMPARE(QFileInfo(path).size(), size);
        LogCapture logs;
        const auto doc = paths::load_optional_json(path);
        if (read) {
            // The empty default has length 0, so a document that was refused or lost its text
            // fails here.
            QCOMPARE(doc.value("message", std::string()).size(), size_t(1) << 20);
            QVERIFY(logs.lines().isEmpty());
        } else {
            QCOMPARE(QString::fromStdString(doc.dump()), "{}");
            // The empty object alone would prove little, since zeros after the closing brace are
            // also invalid JSON. The log line shows that the size was the reason.
            QCOMPARE(logs.lines(),
                     QStringList{QString("WARNING core.app_paths Not reading %1: at %2 bytes it is "
                                         "far larger than any file of its kind")
                                     .arg(path)
                                     .arg(size)});
        }
    }
};

// The generated code included below needs the complete class definition, so these two lines stay
// at the end.
SW_TEST_GUILESS_MAIN(TestAppPaths)
#include "test_app_paths.moc"
