/*
 * Exercises the fixture catalogue and the JSON reader and writer under it against real files. Each
 * test gets a fresh user home and program root, writes built-in and user files there, may set a
 * session overlay, and then checks the merged catalogue, the files written and the captured log
 * lines. Program root and overlay are state shared by the whole process, so they are set before
 * and reset after each test. The later tests leave files aside and hold the strict reader to exact
 * limits on depth, input, big integers, work and error text, mostly in both of its modes.
 */
#include "core/fixture_catalog.h"
#include "core/json_read.h"
#include "core/json_text.h"
#include "core/program_root.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace core = spotwarden::core;
using core::JsonValue;
using spotwarden::testing::LogCapture;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::writeFile;

namespace {

// Builds the smallest definition the tests need. "source" has no meaning to the catalogue here; it
// marks which file or overlay a merged entry came from. The id is a C string, so one holding a NUL
// byte would be cut there and has to be assigned afterwards, as saveRefusals does.
JsonValue def(const char* id, const char* source) {
    return JsonValue{{"fixture_type_id", id}, {"source", source}};
}

/// A JSON array of the items (a braced list of one JSON value would copy it).
JsonValue list(std::initializer_list<JsonValue> items) {
    // Starting from array() makes an empty list come out as [] and not as null.
    JsonValue out = JsonValue::array();
    for (const auto& item : items) {
        out.push_back(item);
    }
    return out;
}

// Wraps definitions in the {"fixtures": [...]} object that the loader expects. The library's
// dump() throws on text that is not UTF-8, so tests that need bad bytes write raw literals
// instead.
QByteArray file_of(const JsonValue& defs) {
    return QByteArray::fromStdString(JsonValue{{"fixtures", defs}}.dump());
}

// Lists the keys in iteration order. JsonValue keeps members in the order of insertion, so
// comparing this list checks the order of the catalogue as well as its content.
QStringList keys_of(const JsonValue& object) {
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys << QString::fromStdString(it.key());
    }
    return keys;
}

// at() throws when the id or its "source" is missing, so a lost entry ends the test with an
// exception and never compares as an empty string.
QString source_of(const JsonValue& catalog, const char* id) {
    return QString::fromStdString(catalog.at(id).at("source").get<std::string>());
}

// Drops the directories but keeps the order of the paths, which is what the scan test is about.
QStringList names_of(const QStringList& paths) {
    QStringList names;
    for (const auto& p : paths) {
        names << QFileInfo(p).fileName();
    }
    return names;
}

// Finds the expected bytes through SW_SOURCE_DIR, which has to be set in the environment. Without
// it the path starts at /tests, so goldenFiles checks first that the source text is not empty.
QByteArray golden(const char* name) {
    return readFile(qEnvironmentVariable("SW_SOURCE_DIR") + QStringLiteral("/tests/core/data/") +
                    QString::fromLatin1(name));
}

} // namespace

// Qt Test runs each private slot as a test, with init() before and cleanup() after it. A slot with
// a partner named the same plus "_data" runs once for each row of that partner, and init() and
// cleanup() surround each row, so rows share no files and no overlay.
class TestFixtureCatalog : public QObject {
    Q_OBJECT

private:
    // Both directories are owned here and replaced for each test. They are pointers because the
    // temporary directories have to be created and deleted at set points in init() and cleanup(),
    // not with the test object.
    std::unique_ptr<TempUserHome> env;
    std::unique_ptr<QTemporaryDir> root;

    // Has to match the place that _builtin_fixtures_dir() derives from the program root; otherwise
    // built-in files written by a test would not be found.
    QString builtinDir() const { return root->path() + QStringLiteral("/assets/fixtures_builtin"); }
    QString userDir() const { return env->dataDir() + QStringLiteral("/fixtures"); }
    // A failed QVERIFY returns from this helper alone: the test is marked as failed, but its
    // remaining lines still run.
    void builtin(const QString& name, const JsonValue& defs) {
        QVERIFY(writeFile(builtinDir() + QLatin1Char('/') + name, file_of(defs)));
    }
    void user(const QString& name, const JsonValue& defs) {
        QVERIFY(writeFile(userDir() + QLatin1Char('/') + name, file_of(defs)));
    }
    // Hidden brings in dot files, and System brings in pipes and links whose target is missing,
    // which Qt leaves out otherwise. That makes this list fit to prove that no temporary file was
    // left behind. A user directory that does not exist gives an empty list.
    QStringList userFiles() const {
        QStringList names = QDir(userDir()).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
        names.sort(); // UTF-16 order, no locale
        return names;
    }

private Q_SLOTS:
    // The home comes first, so that whatever looks up the user directory afterwards ends up inside
    // it. Then the program root is pointed at an empty temporary directory, which hides the
    // shipped definitions, and the overlay is emptied.
    void init() {
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(root->isValid());
        core::set_program_root(root->path());
        core::clear_session_fixtures();
    }
    // Runs after a failed test too. The overlay and the program root are reset before the
    // directories go, so the core never keeps a root that has been deleted. An empty root means
    // the program's own one again, which shippedBuiltins() relies on.
    void cleanup() {
        core::clear_session_fixtures();
        core::set_program_root(QString());
        root.reset();
        env.reset();
    }

    // --- sources and merging ------------------------------------------------

    void builtinDirectory() {
        // The temporary directory may be reached through a link, so the expected path resolves the
        // root. Only the root can be resolved: the assets directory does not exist in this test,
        // and canonicalPath() gives an empty string for a missing path.
        QCOMPARE(core::_builtin_fixtures_dir(),
                 QDir(root->path()).canonicalPath() + QStringLiteral("/assets/fixtures_builtin"));
    }

    void emptyCatalogue() {
        LogCapture logs(spotwarden::logging::Level::Info);
        // With neither files nor overlay the result is an empty object, not null, so callers can
        // look up ids in it without a special case.
        QVERIFY(core::build_fixture_catalog() == JsonValue::object());
        QVERIFY(QFileInfo(userDir()).isDir()); // the user directory is provided
        QVERIFY(logs.lines().isEmpty());
    }

    // Three layers are merged, each over the one before: built-in files by name, user files by
    // name, then the overlay. X goes through "builtin a", "builtin b1", "builtin b2" and ends as
    // "user"; Y starts as "builtin b" and ends as "overlay".
    void mergeOrderAndOverrides() {
        builtin(QStringLiteral("a.json"), list({def("X", "builtin a")}));
        builtin(QStringLiteral("b.json"),
                list({def("X", "builtin b1"), def("Y", "builtin b"), def("X", "builtin b2")}));
        user(QStringLiteral("u.json"), list({def("Z", "user"), def("X", "user")}));
        core::set_session_fixtures(list({def("Y", "overlay")}));

        const JsonValue catalog = core::build_fixture_catalog();
        // An override replaces the value but keeps the place of the first appearance. u.json names
        // Z before X, yet X stays first because a.json brought it in, and Y from b.json stays
        // ahead of Z.
        QCOMPARE(keys_of(catalog), (QStringList{"X", "Y", "Z"}));
        QCOMPARE(source_of(catalog, "X"), QStringLiteral("user"));
        QCOMPARE(source_of(catalog, "Y"), QStringLiteral("overlay"));
        QCOMPARE(source_of(catalog, "Z"), QStringLiteral("user"));

        // Without the user file the later built-in file, and within it the
        // last definition, wins.
        QVERIFY(QFile::remove(userDir() + QStringLiteral("/u.json")));
        // Both upper layers have to go before the built-in values can show. The second build also
        // proves that the catalogue is read from disk again and not taken from the first result.
        core::clear_session_fixtures();
        const JsonValue builtins_only = core::build_fixture_catalog();
        QCOMPARE(source_of(builtins_only, "X"), QStringLiteral("builtin b2"));
        QCOMPARE(source_of(builtins_only, "Y"), QStringLiteral("builtin b"));
    }

    // The keys are deliberately out of alphabetical order and nested. Comparing dumped text covers
    // the order of members at each depth too, so a container that sorts its keys would fail here
    // even with equal values.
    void definitionsPassThroughUntouched() {
        const JsonValue d = JsonValue::parse(
            R"({"zeta": 1, "fixture_type_id": "T", "alpha": [2.5, {"b": null, "a": true}],
                "model": "M", "extra": {"z": 1, "y": 2}})");
        builtin(QStringLiteral("t.json"), list({d}));
        const JsonValue catalog = core::build_fixture_catalog();
        QCOMPARE(QString::fromStdString(catalog.at("T").dump()), QString::fromStdString(d.dump()));
    }

    void scanOrderAndNames() {
        // The scan goes by the ending ".json" in lower case. Of these twelve names four drop out:
        // "json" has no dot, "upper.JSON" differs in case, and "notes.txt" and "x.json.bak" end
        // otherwise. UTF-16 order would differ because U+1F600 starts there with the unit 0xD83D,
        // which is less than 0xFF21.
        const QStringList names{
            QStringLiteral("b.json"),      QStringLiteral("a.json"),
            QStringLiteral("Z.json"),      QStringLiteral(".hidden.json"),
            QStringLiteral(".json"),       QStringLiteral("json"),
            QStringLiteral("\uFF21.json"), QString::fromUtf8("\xF0\x9F\x98\x80.json"),
            QStringLiteral("\u00E9.json"), QStringLiteral("upper.JSON"),
            QStringLiteral("notes.txt"),   QStringLiteral("x.json.bak")};
        for (const auto& n : names) {
            QVERIFY(writeFile(builtinDir() + QLatin1Char('/') + n, "{}"));
        }
        // A directory with a fitting name is listed as well: the scan judges names alone, and it
        // is the reading step that reports it as a directory.
        QVERIFY(QDir().mkpath(builtinDir() + QStringLiteral("/dir.json")));
        // Code-point order: U+FF21 before U+1F600 (UTF-16 order would swap
        // them), "Z" before "a" (a locale would not).
        QCOMPARE(names_of(core::_scan_fixture_dir(builtinDir())),
                 (QStringList{QStringLiteral(".hidden.json"), QStringLiteral(".json"),
                              QStringLiteral("Z.json"), QStringLiteral("a.json"),
                              QStringLiteral("b.json"), QStringLiteral("dir.json"),
                              QStringLiteral("\u00E9.json"), QStringLiteral("\uFF21.json"),
                              QString::fromUtf8("\xF0\x9F\x98\x80.json")}));
        // A missing directory is an empty list and no error, so a program without built-in files
        // still gets a catalogue.
        QVERIFY(core::_scan_fixture_dir(root->path() + QStringLiteral("/missing")).isEmpty());
    }

    // P goes from "dot json" over "fullwidth A" to "astral", because within a layer the last file
    // in scan order wins. Q goes from "dot json" over "Z" to "a" in the same way among the user
    // files.
    void laterFileInCodePointOrderWins() {
        builtin(QStringLiteral("\uFF21.json"), list({def("P", "fullwidth A")}));
        builtin(QString::fromUtf8("\xF0\x9F\x98\x80.json"), list({def("P", "astral")}));
        user(QStringLiteral("a.json"), list({def("Q", "a")}));
        user(QStringLiteral("Z.json"), list({def("Q", "Z")}));
        user(QStringLiteral("UPPER.JSON"), list({def("Q", "upper-case ending")}));
        // A name that is the ending alone is read, before any other.
        builtin(QStringLiteral(".json"), list({def("P", "dot json"), def("R", "dot json")}));
        user(QStringLiteral(".json"), list({def("S", "dot json"), def("Q", "dot json")}));
        const JsonValue catalog = core::build_fixture_catalog();
        QCOMPARE(source_of(catalog, "P"), QStringLiteral("astral"));
        QCOMPARE(source_of(catalog, "Q"), QStringLiteral("a"));
        QCOMPARE(source_of(catalog, "R"), QStringLiteral("dot json"));
        QCOMPARE(source_of(catalog, "S"), QStringLiteral("dot json"));
        // The built-in .json puts in P and R, then the user's .json adds S and Q. The files read
        // later only replace values, so this order stands.
        QCOMPARE(keys_of(catalog), (QStringList{"P", "R", "S", "Q"}));
    }

    // A definition counts only if it is an object whose "fixture_type_id" is a string that is not
    // empty. Ids are taken as they stand: " padded ", three blanks and "padded" are three
    // different types. What does not qualify is passed over without a log line, unlike a file that
    // cannot be read.
    void skippedDefinitions() {
        const JsonValue defs = JsonValue::parse(R"([
            {"fixture_type_id": "", "n": 1}, {"fixture_type_id": 5}, {"fixture_type_id": null},
            {"model": "no id"}, "text", 7, null, ["fixture_type_id", "L"],
            {"fixture_type_id": " padded "}, {"fixture_type_id": "   "},
            {"fixture_type_id": "padded"}])");
        builtin(QStringLiteral("mixed.json"), defs);
        LogCapture logs(spotwarden::logging::Level::Info);
        QCOMPARE(keys_of(core::build_fixture_catalog()),
                 (QStringList{" padded ", "   ", "padded"}));
        QVERIFY(logs.lines().isEmpty());

        // The overlay sorts out the same list by the same rule. The empty id finds nothing, and
        // the number 5 was not turned into the text "5".
        core::set_session_fixtures(defs);
        QVERIFY(!core::get_session_fixture(QString()));
        QVERIFY(!core::get_session_fixture(QStringLiteral("5")));
        QVERIFY(core::get_session_fixture(QStringLiteral(" padded ")));
        QVERIFY(core::get_session_fixture(QStringLiteral("   ")));
    }

    // Gives each file one fault of its own, so that each warning can be matched with one cause.
    // The valid ok.json in both directories proves that bad neighbours do not stop the rest from
    // loading.
    void unreadableFilesAreLoggedAndSkipped() {
        user(QStringLiteral("ok.json"), list({def("U", "user")}));
        // Valid JSON, and even a proper definition, but the top level has to be an object with
        // "fixtures" in it.
        QVERIFY(
            writeFile(userDir() + QStringLiteral("/array.json"), "[{\"fixture_type_id\": \"A\"}]"));
        QVERIFY(writeFile(userDir() + QStringLiteral("/bom.json"),
                          "\xEF\xBB\xBF{\"fixtures\": [{\"fixture_type_id\": \"B\"}]}"));
        QVERIFY(writeFile(userDir() + QStringLiteral("/latin1.json"),
                          "{\"fixtures\": [{\"fixture_type_id\": \"caf\xE9\"}]}"));
        QVERIFY(writeFile(userDir() + QStringLiteral("/broken.json"), "{\"fixtures\": [}"));
        // The brackets are balanced, so depth is the only thing wrong. A reader that recursed
        // without a bound could run out of stack on 100000 levels.
        QVERIFY(writeFile(userDir() + QStringLiteral("/deep.json"),
                          "{\"fixtures\": [" + QByteArray(100000, '[') + QByteArray(100000, ']') +
                              "]}"));
        QVERIFY(QDir().mkpath(userDir() + QStringLiteral("/dir.json")));
        // A pipe would block a read for ever, a device would never end.
        QCOMPARE(
            ::mkfifo(QFile::encodeName(userDir() + QStringLiteral("/fifo.json")).constData(), 0600),
            0);
        // The link itself looks harmless by name; the check for a regular file has to follow it to
        // the device to refuse it.
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), userDir() + QStringLiteral("/zero.json")));
        // Silently nothing: "fixtures" that is no list, definitions without id.
        QVERIFY(
            writeFile(userDir() + QStringLiteral("/notalist.json"), "{\"fixtures\": {\"a\": 1}}"));
        QVERIFY(writeFile(userDir() + QStringLiteral("/nomember.json"), "{\"other\": []}"));

        builtin(QStringLiteral("ok.json"), list({def("B1", "builtin")}));
        // Even an empty array at the top level is refused. The built-in directory has its own
        // wording, "Failed to read fixture file", while user files are reported as "custom".
        QVERIFY(writeFile(builtinDir() + QStringLiteral("/array.json"), "[]"));

        // Capturing starts after the files are in place, so the lines can only come from the build
        // that follows.
        LogCapture logs(spotwarden::logging::Level::Info);
        const JsonValue catalog = core::build_fixture_catalog();
        QCOMPARE(keys_of(catalog), (QStringList{"B1", "U"}));

        // The built-in warning comes first because that layer is read first; the user files follow
        // in scan order, which for these names is alphabetical. ok, notalist and nomember must not
        // appear.
        QStringList expected;
        expected << QStringLiteral("WARNING core.fixture_catalog Failed to read fixture file ") +
                        builtinDir() + QStringLiteral("/array.json");
        for (const char* name :
             {"array", "bom", "broken", "deep", "dir", "fifo", "latin1", "zero"}) {
            expected << QStringLiteral("WARNING core.fixture_catalog Failed to load custom "
                                       "fixture file ") +
                            userDir() + QLatin1Char('/') + QLatin1String(name) +
                            QStringLiteral(".json");
        }
        // A warning is one entry of several lines: the fixed text with the path, a line feed, then
        // the cause. The part before the first line feed is compared exactly, the cause by a
        // fragment further down.
        QStringList heads;
        for (const auto& line : logs.lines()) {
            heads << line.section(QLatin1Char('\n'), 0, 0);
            // Each line carries the error that caused it.
            QVERIFY2(line.contains(QLatin1Char('\n')), qPrintable(line));
        }
        QCOMPARE(heads, expected);
        // The errors say what was wrong.
        const std::map<QString, QString> causes{
            {"/bom.json\n", "byte-order mark"},      {"/latin1.json\n", "Not valid UTF-8"},
            {"/deep.json\n", "Nesting deeper than"}, {"/broken.json\n", "parse error"},
            {"/dir.json\n", "Is a directory"},       {"/fifo.json\n", "Not a regular file"},
            {"/zero.json\n", "Not a regular file"},  {"/array.json\n", "not an object"}};
        for (const auto& [file, cause] : causes) {
            // The line feed in the pattern ties it to the path at the end of the first line. Two
            // entries match "/array.json", the built-in one and then the user's, and back() picks
            // the user's.
            const QStringList lines = logs.matching(file);
            QVERIFY2(!lines.isEmpty() && lines.back().contains(cause), qPrintable(file));
        }
    }

    /// A name that is not valid UTF-8 and a file far beyond any library's
    /// size are logged like other unreadable files and skipped.
    void oddFilesAreLoggedLikeUnreadableOnes() {
        // The content is in order, so only the name or the size can be the reason for skipping a
        // file.
        const QByteArray valid = file_of(list({def("X", "odd")}));
        for (const QString& dir : {builtinDir(), userDir()}) {
            QVERIFY(QDir().mkpath(dir));
            // The lone byte E9 is not UTF-8, and a QString could not carry it to the file system
            // unchanged. The path is therefore put together as bytes and the file written with the
            // system's own calls.
            const QByteArray path = QFile::encodeName(dir) + "/caf\xE9.json";
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, valid.constData(), static_cast<size_t>(valid.size())),
                     static_cast<ssize_t>(valid.size()));
            ::close(fd);
        }
        // Valid JSON padded (sparsely) to one byte beyond the bound.
        QVERIFY(writeFile(userDir() + QStringLiteral("/huge.json"), valid));
        // resize() extends the file with zero bytes to 268435457, without storing them on file
        // systems that support holes. The reader refuses NUL bytes after a value as well, which is
        // why the size is asserted below by its own error text.
        QVERIFY(
            QFile(userDir() + QStringLiteral("/huge.json")).resize(qint64(256) * 1024 * 1024 + 1));
        builtin(QStringLiteral("ok.json"), list({def("B", "builtin")}));
        user(QStringLiteral("ok.json"), list({def("U", "user")}));

        LogCapture logs(spotwarden::logging::Level::Info);
        QCOMPARE(keys_of(core::build_fixture_catalog()), (QStringList{"B", "U"}));
        // In the log the bad byte appears as the replacement character U+FFFD, which keeps the
        // line valid text. "caf" also sorts ahead of "huge", hence the order of the two user
        // entries.
        const QString odd = QStringLiteral("/caf\uFFFD.json");
        QStringList heads;
        for (const auto& line : logs.lines()) {
            heads << line.section(QLatin1Char('\n'), 0, 0);
        }
        QCOMPARE(heads,
                 (QStringList{"WARNING core.fixture_catalog Failed to read fixture file " +
                                  builtinDir() + odd,
                              "WARNING core.fixture_catalog Failed to load custom fixture file " +
                                  userDir() + odd,
                              "WARNING core.fixture_catalog Failed to load custom fixture file " +
                                  userDir() + QStringLiteral("/huge.json")}));
        QVERIFY(logs.lines()[0].contains(QStringLiteral("not valid UTF-8")));
        QVERIFY(logs.lines()[2].contains(QStringLiteral("larger than 256 MiB")));

        // Seeding reports the built-in one the same way and copies the rest.
        logs.clear();
        // Seeding reads the built-in files alone, so one warning is expected and the user's odd
        // file is not mentioned. The copy is called B.json after the id in the definition,
        // although its source is ok.json.
        core::seed_builtin_fixtures();
        QCOMPARE(logs.matching(QStringLiteral("Failed to read fixture file")).size(), 1);
        QVERIFY(QFileInfo::exists(userDir() + QStringLiteral("/B.json")));
    }

    /// A user library of thousands of large definitions, far beyond the few
    /// KiB of the shipped files, is read whole.
    void largeLibraryIsRead() {
        // 2000 definitions of 52 channels make 104000 channel objects, enough to take the file
        // past 14 MiB once it is indented.
        constexpr int COUNT = 2000;
        JsonValue defs = JsonValue::array();
        for (int i = 0; i < COUNT; ++i) {
            JsonValue channels = JsonValue::array();
            for (int c = 0; c < 52; ++c) {
                channels.push_back({{"offset", c},
                                    {"function", "effect wheel " + std::to_string(c)},
                                    {"resolution", "8bit"},
                                    {"default", 0}});
            }
            defs.push_back({{"fixture_type_id", "type " + std::to_string(i)},
                            {"manufacturer", "Maker"},
                            {"model", "Model " + std::to_string(i)},
                            {"channels", std::move(channels)}});
        }
        core::JsonTextOptions options;
        options.indent = 2;
        const QByteArray text =
            QByteArray::fromStdString(core::json_text(JsonValue{{"fixtures", defs}}, options));
        // Guards the premise of the test: if the generated definitions became smaller, the size
        // worth testing would be lost without anything else failing.
        QVERIFY2(text.size() > 14 * 1024 * 1024, QByteArray::number(text.size()).constData());
        QVERIFY(writeFile(userDir() + QStringLiteral("/library.json"), text));

        LogCapture logs(spotwarden::logging::Level::Info);
        const JsonValue catalog = core::build_fixture_catalog();
        QVERIFY(logs.lines().isEmpty());
        // Checks number, last entry and one label: a file cut short or a limit on entries would
        // show in the count or in "type 1999", which is written last.
        QCOMPARE(catalog.size(), std::size_t(COUNT));
        QVERIFY(catalog.at("type 1999") == defs.back());
        QCOMPARE(core::fixture_label(catalog, QStringLiteral("type 7")),
                 QStringLiteral("Maker \u2014 Model 7"));
    }

    /// A seeded copy keeps the digits of integers too large for 64 bits;
    /// floats stay floats.
    void seedingKeepsLargeIntegers() {
        QVERIFY(QDir().mkpath(builtinDir()));
        // Written as raw text because going through a plain parse would already turn these numbers
        // into floats. 123456789012345678901 has 21 digits, while the largest unsigned 64-bit
        // value, 18446744073709551615, has 20.
        QVERIFY(
            writeFile(builtinDir() + QStringLiteral("/big.json"),
                      R"({"fixtures": [{"fixture_type_id": "big", "serial": 123456789012345678901,
                              "neg": -123456789012345678901, "f": 1.5e20, "small": 7}]})"));
        // An id that is a number is no type for the catalogue, but seeding still needs a file
        // name, and it takes the digits in full.
        QVERIFY(writeFile(builtinDir() + QStringLiteral("/bigid.json"),
                          R"({"fixtures": [{"fixture_type_id": 123456789012345678901}]})"));
        core::seed_builtin_fixtures();
        const QByteArray copy = readFile(userDir() + QStringLiteral("/big.json"));
        // The commas in the patterns matter: they prove that nothing, neither another digit nor
        // ".0", follows the integer. The float is written anew as 1.5e+20, so only its value is
        // kept and not its spelling.
        QVERIFY2(copy.contains("\"serial\": 123456789012345678901,") &&
                     copy.contains("\"neg\": -123456789012345678901,") &&
                     copy.contains("\"f\": 1.5e+20,") && copy.contains("\"small\": 7"),
                 copy.constData());
        QVERIFY(QFileInfo::exists(userDir() + QStringLiteral("/123456789012345678901.json")));
    }

    void readFixtureFile() {
        LogCapture logs(spotwarden::logging::Level::Info);
        const QString missing = builtinDir() + QStringLiteral("/missing.json");
        // A file that cannot be read gives an empty array and one warning, so callers can loop
        // over the result without checking for failure.
        QVERIFY(core::_read_fixture_file(missing) == JsonValue::array());
        QCOMPARE(logs.lines().size(), 1);
        QVERIFY(logs.lines()[0].startsWith(
            QStringLiteral("WARNING core.fixture_catalog Failed to read fixture file ") + missing));
        logs.clear();
        const QString p = builtinDir() + QStringLiteral("/two.json");
        QVERIFY(writeFile(p, "{\"fixtures\": [1, {\"a\": 2}], \"other\": 3}"));
        // The list comes back unfiltered, with the number 1 still in it. Sorting out unusable
        // definitions is left to those who use the list.
        QVERIFY(core::_read_fixture_file(p) == JsonValue::parse("[1, {\"a\": 2}]"));
        // A "fixtures" that is null counts as no list and gives [] without a warning, the same as
        // other values that are not arrays.
        QVERIFY(writeFile(p, "{\"fixtures\": null}"));
        QVERIFY(core::_read_fixture_file(p) == JsonValue::array());
        QVERIFY(logs.lines().isEmpty());
    }

    // --- session overlay ----------------------------------------------------

    void overlay() {
        // Captures at the default level, because the overlay messages are DEBUG lines.
        LogCapture logs;
        core::set_session_fixtures();
        QCOMPARE(logs.matching(QStringLiteral("overlay")),
                 QStringList{"DEBUG core.fixture_catalog Session fixture overlay set: 0 type(s)"});
        logs.clear();
        // Three definitions with two ids: the logged number counts types after merging, and for A
        // the second definition wins.
        core::set_session_fixtures(list({def("A", "first"), def("B", "b"), def("A", "second")}));
        QCOMPARE(logs.lines(),
                 QStringList{"DEBUG core.fixture_catalog Session fixture overlay set: 2 type(s)"});
        QVERIFY(core::get_session_fixture(QStringLiteral("A")) == def("A", "second"));
        // Ids are compared exactly, so "a" does not find "A".
        QVERIFY(!core::get_session_fixture(QStringLiteral("a")));

        // Setting an overlay replaces the former one as a whole; it does not add to it, so A is
        // gone.
        core::set_session_fixtures(list({def("C", "c")}));
        QVERIFY(!core::get_session_fixture(QStringLiteral("A")));
        QVERIFY(core::get_session_fixture(QStringLiteral("C")));

        logs.clear();
        core::clear_session_fixtures();
        QCOMPARE(logs.lines(),
                 QStringList{"DEBUG core.fixture_catalog Session fixture overlay cleared."});
        QVERIFY(!core::get_session_fixture(QStringLiteral("C")));

        // An id only in the files is not in the overlay.
        builtin(QStringLiteral("f.json"), list({def("F", "file")}));
        user(QStringLiteral("g.json"), list({def("G", "file")}));
        // The build comes before the lookups to show that merging files into a catalogue does not
        // carry them into the overlay.
        QVERIFY(core::build_fixture_catalog().contains("F"));
        QVERIFY(!core::get_session_fixture(QStringLiteral("F")));
        QVERIFY(!core::get_session_fixture(QStringLiteral("G")));
    }

    // --- writing ------------------------------------------------------------

    void saveToLibrary() {
        core::set_session_fixtures(list({def("my spot", "v1")}));
        LogCapture logs(spotwarden::logging::Level::Info);
        const auto path = core::save_session_fixture_to_library(QStringLiteral("my spot"));
        const QString expected_path = userDir() + QStringLiteral("/my spot.json");
        QCOMPARE(path.value_or(QString()), expected_path);
        // Pins the format of a saved file: the "fixtures" wrapper around a single definition, two
        // blanks of indent for each level, and no line feed at the end.
        QCOMPARE(readFile(expected_path),
                 QByteArray("{\n  \"fixtures\": [\n    {\n      \"fixture_type_id\": \"my spot\",\n"
                            "      \"source\": \"v1\"\n    }\n  ]\n}"));
        QCOMPARE(logs.lines(),
                 QStringList{QStringLiteral("INFO core.fixture_catalog Imported session fixture "
                                            "'my spot' to library: ") +
                             expected_path});

        // Saving again replaces the file; the saved type is in the catalogue.
        core::set_session_fixtures(list({def("my spot", "v2")}));
        QCOMPARE(core::save_session_fixture_to_library(QStringLiteral("my spot")).value_or(""),
                 expected_path);
        QVERIFY(readFile(expected_path).contains("\"v2\""));
        // While the overlay still held v2 it would hide what the file says. After clearing it,
        // "v2" can only come from the saved file.
        core::clear_session_fixtures();
        QCOMPARE(source_of(core::build_fixture_catalog(), "my spot"), QStringLiteral("v2"));
    }

    /// Saving over a symbolic link writes the file it leads to and keeps
    /// the link; a file that is replaced keeps its permission bits.
    void saveWritesThroughLinksAndKeepsModes() {
        // One save each: where the text has to end up, through which link, and with which
        // permission bits.
        struct Case {
            const char* id;
            QString link_target; // empty: no link; relative from the user directory
            QString file;        // the file that receives the text
            mode_t mode;         // of that file before (0: it does not exist) and after
        };
        const QString elsewhere = root->path() + QStringLiteral("/elsewhere");
        // The relative target "../beside/r.json" is resolved from the user directory, which is the
        // "fixtures" directory inside the data directory. So "beside" has to lie in the data
        // directory next to it.
        const QString beside = env->dataDir() + QStringLiteral("/beside");
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(beside));
        QVERIFY(QDir().mkpath(userDir()));
        const QString user = userDir();
        // The order matters for "chain": it points to absolute.json, which is a link itself, and
        // shares a.json with the "absolute" case before it.
        const std::vector<Case> cases{
            {"private", {}, user + QStringLiteral("/private.json"), 0600},
            {"shared", {}, user + QStringLiteral("/shared.json"), 0664},
            {"new", {}, user + QStringLiteral("/new.json"), 0},
            {"absolute", elsewhere + QStringLiteral("/a.json"),
             elsewhere + QStringLiteral("/a.json"), 0600},
            {"relative", QStringLiteral("../beside/r.json"), beside + QStringLiteral("/r.json"),
             0640},
            // A link to a link to a file.
            {"chain", QStringLiteral("absolute.json"), elsewhere + QStringLiteral("/a.json"), 0600},
            // A link whose target does not exist yet: the target is created.
            {"dangling", elsewhere + QStringLiteral("/d.json"),
             elsewhere + QStringLiteral("/d.json"), 0},
        };
        JsonValue overlay = JsonValue::array();
        for (const Case& c : cases) {
            overlay.push_back(def(c.id, "saved"));
            // A file shared by two cases is created once, at the first of them. chmod() sets the
            // bits outright, because the mode given at creation would be narrowed by the umask.
            if (c.mode != 0 && !QFileInfo::exists(c.file)) {
                QVERIFY(writeFile(c.file, "old"));
                QCOMPARE(::chmod(QFile::encodeName(c.file).constData(), c.mode), 0);
            }
            if (!c.link_target.isEmpty()) {
                QVERIFY(QFile::link(c.link_target,
                                    user + QLatin1Char('/') + QLatin1String(c.id) + ".json"));
            }
        }
        core::set_session_fixtures(overlay);
        // A fixed umask makes the mode of new files predictable: 0666 without 022 is 0644. It also
        // shows that replaced files get their old bits back explicitly, since 0664 created under
        // this mask would come out as 0644.
        const mode_t mask = ::umask(022);
        for (const Case& c : cases) {
            const QString name = user + QLatin1Char('/') + QLatin1String(c.id) + ".json";
            // The returned path is the name in the user directory, also where the text went to the
            // target of a link.
            QCOMPARE(core::save_session_fixture_to_library(QLatin1String(c.id)).value_or(""), name);
            QVERIFY2(readFile(c.file).contains("\"saved\""), c.id);
            QCOMPARE(QFileInfo(name).isSymLink(), !c.link_target.isEmpty());
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(c.file).constData(), &st), 0);
            // 07777 removes the file type from st_mode and leaves the permission, set-id and
            // sticky bits.
            QVERIFY2((st.st_mode & 07777) == (c.mode != 0 ? c.mode : 0644), c.id);
        }
        ::umask(mask);
        // Nothing but the files named above: no temporary file is left.
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"a.json", "d.json"}));
        QCOMPARE(QDir(beside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"r.json"});
        QCOMPARE(userFiles(),
                 (QStringList{"absolute.json", "chain.json", "dangling.json", "new.json",
                              "private.json", "relative.json", "shared.json"}));
    }

    // Except for the last row the ids are refused because they cannot serve as a file name: they
    // contain a separator or a NUL, or are a name reserved for directories.
    void saveRefusals_data() {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("parent path") << QStringLiteral("../up");
        QTest::newRow("NUL") << QString(QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("x"));
        QTest::newRow("dot") << QStringLiteral(".");
        QTest::newRow("dot dot") << QStringLiteral("..");
        QTest::newRow("not in the overlay") << QStringLiteral("absent");
    }
    void saveRefusals() {
        QFETCH(QString, id);
        JsonValue d = def("x", "refused");
        // Assigned as a std::string so that the NUL inside the id survives. For "absent" the
        // overlay holds "other" instead, so that row fails at the lookup; the remaining ids are in
        // the overlay and get as far as the check of the name.
        d["fixture_type_id"] = id == QStringLiteral("absent") ? "other" : id.toStdString();
        core::set_session_fixtures(list({d}));
        LogCapture logs(spotwarden::logging::Level::Info);
        // A refusal is an empty result without exception or log line. Failures of the file system
        // are thrown instead, see saveFailureReachesTheCaller().
        QVERIFY(!core::save_session_fixture_to_library(id));
        QVERIFY(userFiles().isEmpty());
        // "../up" joined to the user directory would land here, one level above it.
        QVERIFY(!QFileInfo::exists(env->dataDir() + QStringLiteral("/up.json")));
        QVERIFY(logs.lines().isEmpty());
    }

    void saveFailureReachesTheCaller() {
        // With ".json" the name has 305 characters; file names on the usual Linux file systems end
        // at 255 bytes.
        const QString long_id(300, QLatin1Char('x')); // longer than a file name may be
        core::set_session_fixtures(
            list({def(long_id.toLatin1().constData(), "long"), def("taken", "dir in the way"),
                  def("loop", "link to itself"), def("to dir", "link to a directory"),
                  def("no dir", "link into a missing directory")}));
        // Sets up the obstacles: a directory under the name to be written, a link to itself, a
        // link that leads to that directory, and a link whose target lies in a directory that does
        // not exist.
        QVERIFY(QDir().mkpath(userDir() + QStringLiteral("/taken.json")));
        QVERIFY(QFile::link(QStringLiteral("loop.json"), userDir() + QStringLiteral("/loop.json")));
        QVERIFY(
            QFile::link(QStringLiteral("taken.json"), userDir() + QStringLiteral("/to dir.json")));
        QVERIFY(QFile::link(root->path() + QStringLiteral("/missing/x.json"),
                            userDir() + QStringLiteral("/no dir.json")));
        LogCapture logs(spotwarden::logging::Level::Info);
        // Each failure carries the system's own error, not one for all.
        const auto error_of = [](const QString& id) -> std::error_code {
            // Returns the code of the exception, or an empty code when nothing was thrown, so a
            // save that succeeds against expectation fails the comparison too.
            try {
                core::save_session_fixture_to_library(id);
            } catch (const std::filesystem::filesystem_error& e) {
                // The message is looked at as well as the code. If it speaks of an input/output
                // error, that error is returned in place of the code and the comparisons below
                // fail.
                if (QByteArray(e.what()).contains("Input/output error")) {
                    return std::make_error_code(std::errc::io_error);
                }
                return e.code();
            }
            return {};
        };
        // Two error_code objects are equal only if value and category agree. make_error_code()
        // gives the generic category, so the exceptions have to carry their codes in that category
        // too.
        QCOMPARE(error_of(long_id), std::make_error_code(std::errc::filename_too_long));
        QCOMPARE(error_of(QStringLiteral("taken")),
                 std::make_error_code(std::errc::is_a_directory));
        QCOMPARE(error_of(QStringLiteral("loop")),
                 std::make_error_code(std::errc::too_many_symbolic_link_levels));
        QCOMPARE(error_of(QStringLiteral("to dir")),
                 std::make_error_code(std::errc::is_a_directory));
        QCOMPARE(error_of(QStringLiteral("no dir")),
                 std::make_error_code(std::errc::no_such_file_or_directory));
        QVERIFY(QFileInfo(userDir() + QStringLiteral("/taken.json")).isDir());
        QVERIFY(logs.lines().isEmpty());
        // A failed save leaves the definition in the overlay, so the caller can try again.
        QVERIFY(core::get_session_fixture(long_id)); // the overlay is unchanged
        // The links are left as they were, and no temporary file is left.
        QCOMPARE(userFiles(),
                 (QStringList{"loop.json", "no dir.json", "taken.json", "to dir.json"}));
        // The directory in the way is still empty: no temporary file was put into it on the way to
        // the failure.
        QVERIFY(QDir(userDir() + QStringLiteral("/taken.json")).isEmpty());
    }

    // The name of a seeded file is the id with the blanks around it removed, as in "Padded
    // Id.json". If there is no id, if it is 0, or if it cannot be a file name, as with "../escape"
    // and "..", the name of the source file is used. An empty list and a broken file produce
    // nothing.
    void seeding() {
        builtin(QStringLiteral("one.json"), list({def("  Padded Id  ", "one")}));
        builtin(QStringLiteral("noid.json"), list({JsonValue{{"model", "no id"}}}));
        builtin(QStringLiteral("falsy.json"), JsonValue::parse(R"([{"fixture_type_id": 0}])"));
        builtin(QStringLiteral("slash.json"), list({def("../escape", "slash")}));
        builtin(QStringLiteral("dots.json"), list({def("..", "dots")}));
        builtin(QStringLiteral("empty.json"), JsonValue::array());
        QVERIFY(writeFile(builtinDir() + QStringLiteral("/broken.json"), "{"));

        LogCapture logs(spotwarden::logging::Level::Info);
        core::seed_builtin_fixtures();
        QCOMPARE(userFiles(), (QStringList{"Padded Id.json", "dots.json", "falsy.json", "noid.json",
                                           "slash.json"}));
        QVERIFY(!QFileInfo::exists(env->dataDir() + QStringLiteral("/escape.json")));
        // Seeding goes through the source files in scan order and logs the name of the target.
        // "Padded Id.json" comes fourth because its source is one.json, between noid.json and
        // slash.json.
        QCOMPARE(logs.matching(QStringLiteral("Seeded")),
                 (QStringList{"INFO core.fixture_catalog Seeded built-in fixture dots.json",
                              "INFO core.fixture_catalog Seeded built-in fixture falsy.json",
                              "INFO core.fixture_catalog Seeded built-in fixture noid.json",
                              "INFO core.fixture_catalog Seeded built-in fixture Padded Id.json",
                              "INFO core.fixture_catalog Seeded built-in fixture slash.json"}));
        // The padded id stays padded in the definition and in the catalogue.
        QVERIFY(
            readFile(userDir() + QStringLiteral("/Padded Id.json")).contains("\"  Padded Id  \""));

        // Seeding again writes nothing; a deleted seed comes back; an edited
        // file is never touched.
        const QByteArray edited("{\"fixtures\": [], \"mine\": true}");
        // The edited text no longer defines any fixture, yet it must stay: what counts is that an
        // entry of that name exists, not what is in it.
        QVERIFY(writeFile(userDir() + QStringLiteral("/noid.json"), edited));
        QVERIFY(QFile::remove(userDir() + QStringLiteral("/falsy.json")));
        logs.clear();
        core::seed_builtin_fixtures();
        // Exactly one line is expected, for the deleted file. The others exist and are passed
        // over.
        QCOMPARE(logs.matching(QStringLiteral("Seeded")),
                 QStringList{"INFO core.fixture_catalog Seeded built-in fixture falsy.json"});
        QCOMPARE(readFile(userDir() + QStringLiteral("/noid.json")), edited);
    }

    void seedingLeavesAnyEntryAlone() {
        builtin(QStringLiteral("link.json"), list({def("link", "builtin")}));
        QVERIFY(QDir().mkpath(userDir()));
        // The target of the link does not exist, so a test that follows links would report the
        // name as free. Seeding has to look at the entry itself.
        QVERIFY(QFile::link(root->path() + QStringLiteral("/nowhere"),
                            userDir() + QStringLiteral("/link.json")));
        core::seed_builtin_fixtures();
        QVERIFY(QFileInfo(userDir() + QStringLiteral("/link.json")).isSymLink());
        // Writing through the link would have created this file.
        QVERIFY(!QFileInfo::exists(root->path() + QStringLiteral("/nowhere")));
    }

    void seedingFailureIsLoggedAndSeedingGoesOn() {
        const QByteArray long_id(300, 'y');
        // The prefixes fix the order: a_long fails first, and fine.json is there afterwards only
        // if seeding went on.
        builtin(QStringLiteral("a_long.json"), list({def(long_id.constData(), "long")}));
        builtin(QStringLiteral("b_fine.json"), list({def("fine", "fine")}));
        LogCapture logs(spotwarden::logging::Level::Info);
        core::seed_builtin_fixtures();
        const QStringList failed = logs.matching(QStringLiteral("Failed to seed"));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed[0].startsWith(QStringLiteral("WARNING core.fixture_catalog Failed to seed "
                                                     "built-in fixture ") +
                                      userDir() + QLatin1Char('/') + QString::fromLatin1(long_id) +
                                      QStringLiteral(".json\n")),
                 qPrintable(failed[0]));
        // The cause is the system's own text for the error, given after the line feed that ends
        // the path.
        QVERIFY2(failed[0].contains(QStringLiteral("File name too long")), qPrintable(failed[0]));
        QCOMPARE(userFiles(), QStringList{"fine.json"});
    }

    void userDirectoryUnavailable() {
        // A plain file where the directory and its fallback belong.
        QVERIFY(writeFile(env->dataDir() + QStringLiteral("/fixtures"), "x"));
        QVERIFY(writeFile(env->tmp() + QStringLiteral("/Spotwarden/fixtures"), "x"));
        // The overlay has to hold S, because an id that is not there would end the save with an
        // empty result before any directory is needed.
        core::set_session_fixtures(list({def("S", "s")}));
        // Without a user directory there is nothing to fall back on, so the error is thrown to the
        // caller. A single file that cannot be read only leads to a warning.
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, core::build_fixture_catalog());
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, core::seed_builtin_fixtures());
        QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error,
                                 core::save_session_fixture_to_library(QStringLiteral("S")));
    }

    /// Both writers, byte for byte: nested members, non-ASCII and astral
    /// characters, escapes, integers and reals, empty array and object.
    void goldenFiles() {
        const QByteArray source = golden("golden_fixture_source.json");
        QVERIFY(!source.isEmpty());
        QVERIFY(writeFile(builtinDir() + QStringLiteral("/zz_source.json"), source));
        core::seed_builtin_fixtures();
        // The file is named after the id golden_spot, not after zz_source.json.
        const QByteArray seeded = readFile(userDir() + QStringLiteral("/golden_spot.json"));
        QCOMPARE(seeded, golden("golden_fixture_seeded.json"));
        for (const char c : seeded) {
            // Seeded files are pure ASCII, with other characters written as escapes. The cast is
            // needed because plain char may be signed: bytes from 0x80 up would then be negative
            // and pass the comparison.
            QVERIFY(static_cast<unsigned char>(c) < 0x80);
        }

        // Removes the seeded copy, so that the text compared below can only come from the save.
        // The two writers have separate expected files.
        QVERIFY(QFile::remove(userDir() + QStringLiteral("/golden_spot.json")));
        core::set_session_fixtures(
            JsonValue::parse(source.constBegin(), source.constEnd())["fixtures"]);
        const auto saved = core::save_session_fixture_to_library(QStringLiteral("golden_spot"));
        QVERIFY(saved);
        QCOMPARE(readFile(*saved), golden("golden_fixture_saved.json"));
    }

    void jsonTextEnsureAsciiSwitch() {
        const JsonValue v = JsonValue::array({std::string("\u00e9\u2014\U0001F3AD\x7f\x01")});
        core::JsonTextOptions ascii;
        QCOMPARE(QByteArray::fromStdString(core::json_text(v, ascii)),
                 QByteArray("[\"\\u00e9\\u2014\\ud83c\\udfad\\u007f\\u0001\"]"));
        core::JsonTextOptions utf8;
        utf8.ensure_ascii = false;
        // With the switch off, the non-ASCII characters and the byte 7F go out as they are. The
        // control character 01 stays an escape, since JSON does not allow it raw inside a string.
        QCOMPARE(QByteArray::fromStdString(core::json_text(v, utf8)),
                 QByteArray("[\"\u00e9\u2014\U0001F3AD\x7f\\u0001\"]"));
    }

    /// The strict reader takes at most `max_depth` arrays or objects open at
    /// once, empty or not, in both of its modes, and names the bound it
    /// refused and where.
    void strictReaderBoundsNesting_data() {
        QTest::addColumn<QByteArray>("open");
        QTest::addColumn<QByteArray>("inner");
        QTest::addColumn<QByteArray>("close");
        // Says how many containers the innermost part opens itself, so that nested() can count
        // them in.
        QTest::addColumn<int>("innerContainers");
        QTest::newRow("arrays") << QByteArray("[") << QByteArray("1") << QByteArray("]") << 0;
        QTest::newRow("objects") << QByteArray("{\"k\": ") << QByteArray("null") << QByteArray("}")
                                 << 0;
        QTest::newRow("empty arrays") << QByteArray("[") << QByteArray() << QByteArray("]") << 0;
        QTest::newRow("empty object inside objects")
            << QByteArray("{\"k\": ") << QByteArray("{}") << QByteArray("}") << 1;
        QTest::newRow("empty array inside objects")
            << QByteArray("{\"k\": ") << QByteArray("[]") << QByteArray("}") << 1;
        // The key contains brackets and an escaped quote. They are text and must not count as
        // levels, which a depth check on raw bytes would get wrong.
        QTest::newRow("brackets in keys")
            << QByteArray("{\"[\\\"{\": ") << QByteArray("0") << QByteArray("}") << 0;
    }
    void strictReaderBoundsNesting() {
        QFETCH(QByteArray, open);
        QFETCH(QByteArray, inner);
        QFETCH(QByteArray, close);
        QFETCH(int, innerContainers);
        constexpr int MAX = 8;
        // Builds a text with exactly this many containers open at the deepest point. For 8 levels
        // with {} as the inner part, that is 7 outer objects and the empty one.
        const auto nested = [&](int containers) {
            const int outer = containers - innerContainers;
            return open.repeated(outer) + inner + close.repeated(outer);
        };
        for (const bool keep : {false, true}) {
            std::string error;
            // Exactly MAX levels pass and one more is refused, which pins the bound from both
            // sides. The flag picks whether integers beyond 64 bits keep their digits.
            QVERIFY2(core::parse_strict_json(nested(MAX), MAX, &error, keep), error.c_str());
            QVERIFY(!core::parse_strict_json(nested(MAX + 1), MAX, &error, keep));
            // The place is that of the container one too deep.
            QCOMPARE(QString::fromStdString(error),
                     QStringLiteral("Nesting deeper than 8 levels at line 1, column %1")
                         .arg(open.size() * MAX + 1));
            // Far too deep is refused without exhausting the stack.
            QVERIFY(!core::parse_strict_json(nested(200000), MAX, nullptr, keep));
        }
    }

    /// One value and white space make the input; anything else after the
    /// value, a NUL byte included, makes it malformed, in both modes.
    void strictReaderTakesOneValueOnly_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        QTest::newRow("white space after") << QByteArray("{} \t\r\n") << true;
        // Rows with a NUL pass the length explicitly, because QByteArray would otherwise stop at
        // the first NUL and the test would miss what follows it.
        QTest::newRow("NUL then garbage") << QByteArray("{}\0garbage", 10) << false;
        QTest::newRow("NUL then a value") << QByteArray("{\"a\":1}\0{\"b\":2}", 15) << false;
        QTest::newRow("NUL alone after") << QByteArray("[1]\0", 4) << false;
        QTest::newRow("NUL before") << QByteArray("\0{}", 3) << false;
        QTest::newRow("NUL in a string") << QByteArray("[\"a\0b\"]", 7) << false;
        // Only the raw byte is refused; written as an escape, a NUL is an ordinary character of
        // the string.
        QTest::newRow("escaped NUL in a string") << QByteArray("[\"a\\u0000b\"]") << true;
        QTest::newRow("second value") << QByteArray("{} {}") << false;
    }
    void strictReaderTakesOneValueOnly() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        for (const bool keep : {false, true}) {
            std::string error;
            QCOMPARE(core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &error, keep)
                         .has_value(),
                     valid);
            // The error text is filled on failure and left empty on success.
            QCOMPARE(error.empty(), valid);
        }
    }

    /// Integers beyond 64 bits keep their digits, of any length, wherever they
    /// stand, and are written back unchanged; the rest of the value is read
    /// as without them.
    void strictReaderKeepsBigIntegersOfAnyLength() {
        // 400 digits are beyond the range of a double, which ends near 1.8e308, so not even a
        // rounded value could stand in for the number.
        const std::string huge(400, '7');
        // Covers both sides of the 64-bit limits: 18446744073709551616 and -9223372036854775809
        // are one step outside, c and d are the last values inside. The long digits in "b" are a
        // string and must stay one. The two zeros in "g" are 400 characters long like the big
        // integer beside them, but are floats.
        const std::string text = R"({"a": [)" + huge + ", -" + huge +
                                 R"(, 18446744073709551616, -9223372036854775809],
 "b": "123456789012345678901234567890", "c": 18446744073709551615,
 "d": -9223372036854775808, "e": 1.5e3, "f": )" +
                                 std::string(1000, '9') + ", \"g\": [0." + std::string(398, '0') +
                                 ", -0." + std::string(397, '0') + ", " + huge + "]}";
        std::string error;
        const auto value = core::parse_strict_json(QByteArray::fromStdString(text),
                                                   core::STRICT_JSON_MAX_DEPTH, &error, true);
        QVERIFY2(value, error.c_str());
        // Floats are read and written anew, so 1.5e3 becomes 1500.0 and the long zeros become 0.0
        // and -0.0. The sign of zero is kept.
        QCOMPARE(QByteArray::fromStdString(core::json_text(*value)),
                 QByteArray::fromStdString(
                     "{\"a\":[" + huge + ",-" + huge +
                     ",18446744073709551616,-9223372036854775809],\"b\":"
                     "\"123456789012345678901234567890\",\"c\":18446744073709551615,\"d\":"
                     "-9223372036854775808,\"e\":1500.0,\"f\":" +
                     std::string(1000, '9') + ",\"g\":[0.0,-0.0," + huge + "]}"));
        // Integers that fit into 64 bits have to remain real numbers of the library's types, not
        // something special made for big ones.
        QVERIFY((*value)["c"].is_number_unsigned());
        QVERIFY((*value)["d"].is_number_integer());
        // A malformed number stays malformed, and an error still names its
        // place in the text as written.
        const std::string leadingZero = "[0" + huge + "]";
        // JSON allows no leading zero, and the way big integers are kept must not let one through.
        QVERIFY(!core::parse_strict_json(QByteArray::fromStdString(leadingZero),
                                         core::STRICT_JSON_MAX_DEPTH, &error, true));
        const std::string afterBig = "[" + huge + ", x]";
        QVERIFY(!core::parse_strict_json(QByteArray::fromStdString(afterBig),
                                         core::STRICT_JSON_MAX_DEPTH, &error, true));
        // The bracket is column 1, the digits take 2 to 401, the comma 402, the blank 403, so x
        // stands at 404.
        QVERIFY2(error.find("column 404") != std::string::npos, error.c_str());
    }

    /// An object's members stand in the order in which their keys first
    /// appear, and a key that comes again gives its member the later value,
    /// in the earlier place, as with the library's own reader; finding the
    /// keys takes work in proportion to the bytes, in objects of any size.
    void strictReaderObjectMembers_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Writes members "k<from>" up to but not including "k<to>", all with one value. The text
        // ends in a comma, so something has to follow it in each row.
        const auto members = [](int from, int to, const char* value) {
            QByteArray out;
            for (int i = from; i < to; ++i) {
                out += "\"k" + QByteArray::number(i) + "\": " + value + ", ";
            }
            return out;
        };
        // The result is {"b": 3, "a": 2}: b takes the later value but keeps the first place.
        QTest::newRow("a few, a key again") << QByteArray(R"({"b": 1, "a": 2, "b": 3})");
        QTest::newRow("a few, a container replaced")
            << QByteArray(R"({"a": {"x": [1]}, "": 0, "a": [2, {"a": 1, "a": 2}], "": 1})");
        QTest::newRow("many, the first and last keys again")
            << "{" + members(0, 2000, "0") + R"("k0": "again", "k1999": {"k0": 1, "k0": 2}})";
        QTest::newRow("many, each key twice")
            << "{" + members(0, 3000, "1") + members(0, 3000, "2") + R"("end": 3})";
        // Approaches the same keys at several sizes: 7 members first, then k6 to k8 with one
        // repeat and two new keys, then k0 to k11 with nine repeats. Wherever in this range the
        // way of looking up keys changes, keys from before and after have to be found.
        QTest::newRow("many, around the change to a table")
            << "{" + members(0, 7, "1") + members(6, 9, "2") + members(0, 12, "3") + R"("end": 4})";
        QTest::newRow("many in many objects")
            << "[" + ("{" + members(0, 300, "[]") + R"("k7": null}, )").repeated(50) + "{}]";
        QTest::newRow("very many") << "{" + members(0, 40000, "true") + R"("end": 0})";
    }
    void strictReaderObjectMembers() {
        QFETCH(QByteArray, bytes);
        // The library's own reader supplies the expected value, since these rows contain nothing
        // on which the two readers should differ.
        const JsonValue expected = JsonValue::parse(bytes.toStdString());
        for (const bool keep : {false, true}) {
            // The counter runs on over calls, so the work of one parse is the difference between
            // two readings.
            const std::uint64_t before = core::strict_json_key_comparisons();
            std::string error;
            const auto value =
                core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &error, keep);
            const std::uint64_t compared = core::strict_json_key_comparisons() - before;
            QVERIFY2(value, error.c_str());
            QCOMPARE(QByteArray::fromStdString(core::json_text(*value)),
                     QByteArray::fromStdString(core::json_text(expected)));
            // Bounds the work instead of the time, which keeps the result independent of the
            // machine. Comparing each of 40000 keys with all before it would take about 800
            // million comparisons, while the text of that row has about 629000 bytes.
            QVERIFY2(compared <= std::uint64_t(bytes.size()),
                     QByteArray::number(qulonglong(compared)).constData());
        }
    }

    /// Malformed bytes give the same error in both modes wherever the plain
    /// mode can read the integers: a short line of valid UTF-8 that names
    /// first the line and column where the first fault lies in the bytes as
    /// written (lines counted by line feeds, columns in bytes), and quotes
    /// whole characters.
    void strictReaderErrorsAlikeInBothModes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("place");  // the first place the error names
        QTest::addColumn<QString>("part");   // a part of the error
        const QByteArray floatTop(308, '9'); // just below the float range
        const QByteArray beyond(400, '7');   // beyond it
        QTest::newRow("value where a separator belongs")
            << QByteArray("[0 123456789012345678901234567890]") << "line 1, column 4"
            << "unexpected number literal; expected ']'";
        // The bracket is column 1, the 23 digits take columns 2 to 24, the comma 25 and the blank
        // 26, which puts x at 27. The quote has to show the integer as written.
        QTest::newRow("invalid literal after a big integer")
            << QByteArray("[12345678901234567890123, x]") << "line 1, column 27"
            << "last read: '12345678901234567890123, x'";
        // Control characters are quoted as <U+....>, which keeps the message on one line. The tab
        // is column 1 of the third line, so the byte 01 is column 2.
        QTest::newRow("over lines, with a control character")
            << QByteArray("{\"a\":\n -123456789012345678901234567,\n\t\x01}") << "line 3, column 2"
            << "line 3, column 2: syntax error while parsing object key - invalid literal; last "
               "read: '-123456789012345678901234567,<U+000A><U+0009><U+0001>'";
        // Where the input ends too soon, the place is one past the last byte: 1 bracket and 30
        // digits give column 32.
        QTest::newRow("missing end")
            << QByteArray("[123456789012345678901234567890") << "line 1, column 32"
            << "unexpected end of input";
        QTest::newRow("string where a separator belongs")
            << QByteArray("{\"k\": 99999999999999999999999 \"x\"}") << "line 1, column 31"
            << "unexpected string literal";
        // The number breaks at the byte after the point: the digits end at column 31, the point is
        // 32 and the bracket 33.
        QTest::newRow("malformed big number")
            << QByteArray("[123456789012345678901234567890.]") << "line 1, column 33"
            << "last read: '123456789012345678901234567890.]'";
        QTest::newRow("float beyond the range")
            << QByteArray("[1e999, 123456789012345678901234]") << "line 1, column 2"
            << "number overflow at line 1, column 2: '1e999'";
        // 308 nines are still within the range of a double, so the plain mode can read the number
        // and reach the x behind it.
        QTest::newRow("largest integer as a float")
            << "[" + floatTop + " x]"
            << "line 1, column 311"
            << "last read: '" + QString::fromLatin1(floatTop) + " x'";
        QTest::newRow("integer beyond the float range where a separator belongs")
            << "[0 " + beyond + "]"
            << "line 1, column 4"
            << "unexpected number literal";
        QTest::newRow("error before an integer beyond the float range") << "[tru, " + beyond + "]"
                                                                        << "line 1, column 5"
                                                                        << "last read: '[tru,'";

        // A value that cannot stand where it is: its first byte, also when a
        // line end follows it.
        QTest::newRow("number before a line end") << QByteArray("[0 123\n]") << "line 1, column 4"
                                                  << "unexpected number literal";
        QTest::newRow("number before CR LF") << QByteArray("[0 123\r\n]") << "line 1, column 4"
                                             << "unexpected number literal";
        QTest::newRow("big integer before a line end")
            << QByteArray("[0 123456789012345678901234567890\n]") << "line 1, column 4"
            << "unexpected number literal";
        QTest::newRow("string before a line end")
            << QByteArray("{\"a\" \"b\"\n}") << "line 1, column 6"
            << "unexpected string literal";
        QTest::newRow("literal on a later line")
            << QByteArray("[1,\n 2 true]") << "line 2, column 4"
            << "unexpected true literal";
        QTest::newRow("separator at the start of a line")
            << QByteArray("[1,\n]") << "line 2, column 1"
            << "unexpected ']'";
        QTest::newRow("second value") << QByteArray("{}\n\n  {}") << "line 3, column 3"
                                      << "unexpected '{'; expected end of input";
        QTest::newRow("at the start") << QByteArray("]") << "line 1, column 1"
                                      << "unexpected ']'";

        // A token that cannot stand where it is and is malformed too: its
        // first byte, however far it goes on, named as a token of its kind.
        QTest::newRow("cut string where a separator belongs")
            << "[1\"" + QByteArray(",2").repeated(500000) << "line 1, column 3"
            << "syntax error while parsing array - unexpected string literal; expected ']'";
        // Three letters of "null" are enough to name the kind. The token may not stand here at
        // all, so the place is its start and not where the word breaks off.
        QTest::newRow("cut literal where a separator belongs")
            << QByteArray("{\"a\":1 nul}") << "line 1, column 8"
            << "syntax error while parsing object - unexpected null literal; expected '}'";
        QTest::newRow("cut literal before a separator")
            << QByteArray("[1 t, 2]") << "line 1, column 4"
            << "syntax error while parsing array - unexpected true literal; expected ']'";
        QTest::newRow("malformed number where a separator belongs")
            << QByteArray("[1 2.x]") << "line 1, column 4"
            << "unexpected number literal; expected ']'";
        // "true" takes columns 2 to 5 and ends there; the next letter starts a second token at
        // column 6.
        QTest::newRow("cut literal after a cut literal")
            << QByteArray("[truefals]") << "line 1, column 6"
            << "unexpected false literal; expected ']'";
        QTest::newRow("cut literal where a key belongs")
            << QByteArray("{tru: 1}") << "line 1, column 2"
            << "syntax error while parsing object key - unexpected true literal; expected string "
               "literal";
        QTest::newRow("malformed number where a colon belongs")
            << QByteArray("{\"a\" -x}") << "line 1, column 6"
            << "syntax error while parsing object separator - unexpected number literal; expected "
               "':'";
        QTest::newRow("cut second value")
            << QByteArray("{}\n \"x") << "line 2, column 2"
            << "syntax error while parsing value - unexpected string literal; expected end of "
               "input";
        QTest::newRow("cut string on a later line")
            << QByteArray("{\"a\": 1,\n \"b\": 2\n \"c\n}") << "line 3, column 2"
            << "unexpected string literal; expected '}'";
        QTest::newRow("malformed big integer where a separator belongs")
            << QByteArray("[0 123456789012345678901234567890.]") << "line 1, column 4"
            << "unexpected number literal; expected ']'";
        // Where a value of its kind may stand, a malformed token is named
        // where it breaks.
        QTest::newRow("cut literal where a value belongs")
            << QByteArray("[1, t, 2]") << "line 1, column 6"
            << "invalid literal; last read: '1, t,'";
        // A string is what belongs here, so the fault is the escape inside it: brace, quote, a,
        // backslash and then x at column 5.
        QTest::newRow("malformed string where a key belongs")
            << QByteArray("{\"a\\x\": 1}") << "line 1, column 5"
            << "invalid string: forbidden character after backslash";
        QTest::newRow("empty places in a list") << QByteArray("[1, 2,, 3]") << "line 1, column 7"
                                                << "unexpected ','";

        // A byte that makes a token malformed: that byte, a line end too.
        QTest::newRow("raw line feed in a string")
            << QByteArray("[\"ab\ncd\"]") << "line 1, column 5"
            << "last read: '\"ab<U+000A>'";
        QTest::newRow("line feed after a point") << QByteArray("123.\n") << "line 1, column 5"
                                                 << "last read: '123.<U+000A>'";
        QTest::newRow("carriage return after a point")
            << QByteArray("123.\r\n") << "line 1, column 5"
            << "last read: '123.<U+000D>'";
        // The third line holds ten bytes before its line feed, so the line feed is column 11. It
        // still belongs to the line it ends.
        QTest::newRow("cut literal at a line end, over lines")
            << QByteArray("{\n  \"a\": 1,\n  \"b\": tru\n}") << "line 3, column 11"
            << "last read: '\"b\": tru<U+000A>'";
        QTest::newRow("after CR LF line ends") << QByteArray("[1,\r\n 2 x]") << "line 2, column 4"
                                               << "last read: '2 x'";
        QTest::newRow("invalid literal at the start of a line")
            << QByteArray("[1,\nx]") << "line 2, column 1"
            << "invalid literal";

        // The end of the bytes, where they end too soon.
        QTest::newRow("end after a line end") << QByteArray("[1,\n") << "line 2, column 1"
                                              << "unexpected end of input";
        QTest::newRow("end inside a string") << QByteArray("[\"ab") << "line 1, column 5"
                                             << "last read: '\"ab'";
        // Empty input is malformed too, and the place is the first column although there is no
        // byte.
        QTest::newRow("nothing") << QByteArray() << "line 1, column 1"
                                 << "unexpected end of input";

        // Whole characters quoted; the place is that of the character's
        // first byte.
        QTest::newRow("two-byte character after a value")
            << QByteArray("[\"\xC3\xA9\", 1 \xC3\xA9]") << "line 1, column 10"
            << "last read: '1 \xC3\xA9'";
        QTest::newRow("three-byte character in a literal")
            << QByteArray("[tr\xE2\x82\xAC]") << "line 1, column 4"
            << "last read: '[tr\xE2\x82\xAC'";
        QTest::newRow("four-byte character as a value")
            << QByteArray("{\"k\": \xF0\x9F\x8E\xAD}") << "line 1, column 7"
            << "last read: '\"k\": \xF0\x9F\x8E\xAD'";
        QTest::newRow("character on a later line")
            << QByteArray("[\"\xC3\xA9\",\n\xC3\xA9]") << "line 2, column 1"
            << "last read: '\"\xC3\xA9\",<U+000A>\xC3\xA9'";

        // Beyond the float range: the number's place and its bytes.
        QTest::newRow("overflow") << QByteArray("1e999") << "line 1, column 1"
                                  << "number overflow at line 1, column 1: '1e999'";
        QTest::newRow("negative overflow over lines")
            << QByteArray("{\"a\":\n  [-1e999]}") << "line 2, column 4"
            << "number overflow at line 2, column 4: '-1e999'";

        // Checked before reading: the place of the byte, bytes that are not
        // UTF-8 as escapes.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << "line 1, column 1"
                                         << "byte-order mark";
        // U+FF7F starts with the same byte EF as the byte-order mark EF BB BF. Looking at that
        // byte alone would give the wrong error.
        QTest::newRow("character that starts like a byte-order mark")
            << QByteArray("\xEF\xBD\xBF{}") << "line 1, column 1"
            << "last read: '\xEF\xBD\xBF'";
        QTest::newRow("not UTF-8") << QByteArray("[\"caf\xE9\"]") << "line 1, column 6"
                                   << "Not valid UTF-8 at line 1, column 6: '<0xE9>'";
        // The first two bytes of a three-byte character, cut off by the quote. Both are shown, and
        // the place is that of the first.
        QTest::newRow("cut character over lines")
            << QByteArray("[1,\n\"\xE2\x82\"]") << "line 2, column 2"
            << "Not valid UTF-8 at line 2, column 2: '<0xE2><0x82>'";
        QTest::newRow("NUL over lines") << QByteArray("[1,\n 2\0]", 8) << "line 2, column 3"
                                        << "NUL byte";

        // The first fault in the bytes, whichever kind it is.
        QTest::newRow("missing separator before bytes that are not UTF-8")
            << QByteArray("[1 2, \"\xFF\"]") << "line 1, column 4"
            << "unexpected number literal";
        // The string may not stand at column 4, and that comes before the bad byte at column 5.
        // The bytes inside a misplaced token are not what is reported.
        QTest::newRow("misplaced string holding bytes that are not UTF-8")
            << QByteArray("[1 \"\xFF\"]") << "line 1, column 4"
            << "unexpected string literal";
        QTest::newRow("missing separator before a NUL byte")
            << QByteArray("[1 2\0]", 7) << "line 1, column 4"
            << "unexpected number literal";
        QTest::newRow("NUL byte before bytes that are not UTF-8")
            << QByteArray("[\0, \"\xFF\"]", 9) << "line 1, column 2"
            << "NUL byte";
        QTest::newRow("bytes that are not UTF-8 before a missing separator")
            << QByteArray("[\"\xFF\", 1 2]") << "line 1, column 3"
            << "Not valid UTF-8 at line 1, column 3: '<0xFF>'";
        QTest::newRow("too deep after bytes that are not UTF-8")
            << "[\"\xC3\", " + QByteArray(300, '[') << "line 1, column 3"
            << "Not valid UTF-8";
        // 256 brackets are within the default bound, so the first fault is the 257th.
        QTest::newRow("bytes that are not UTF-8 after too deep")
            << QByteArray(300, '[') + "\"\xC3\""
            << "line 1, column 257"
            << "Nesting deeper than 256 levels";
        QTest::newRow("overflow before bytes that are not UTF-8")
            << QByteArray("[1e999, \"\xC3\"]") << "line 1, column 2"
            << "number overflow";

        // However long the token at fault, a quote shows at most 512 bytes
        // of whole characters, those at the fault, and an ellipsis where it
        // was cut.
        const QByteArray euro("\xE2\x82\xAC"); // three bytes, over the bound's edge
        // The ellipsis comes on top of the 512 bytes, at the side where the quote was cut.
        const QString cut = QStringLiteral("\u2026");
        const QString euros = QString::fromUtf8(euro);
        // Bytes count as displayed: <U+0001> takes 8, and 168 euro signs take 504, which is
        // exactly 512. One more character of three bytes would not fit.
        QTest::newRow("string of a megabyte with a control character")
            << "[\"" + euro.repeated(350000) + "\x01\"]"
            << "line 1, column 1050003"
            << "last read: '" + cut + euros.repeated(168) + "<U+0001>'";
        // The opening quote mark would make 1 + 504 + 8 = 513 bytes, so it is dropped and the
        // ellipsis takes its place.
        QTest::newRow("quote one character over the bound")
            << "[\"" + euro.repeated(168) + "\x01\"]"
            << "line 1, column 507"
            << "last read: '" + cut + euros.repeated(168) + "<U+0001>'";
        // With 167 euro signs the sum is 1 + 501 + 8 = 510, so the string is quoted from its start
        // without an ellipsis.
        QTest::newRow("quote at the bound") << "[\"" + euro.repeated(167) + "\x01\"]"
                                            << "line 1, column 504"
                                            << "last read: '\"" + euros.repeated(167) + "<U+0001>'";
        const QByteArray literals = "[" + QByteArray("true,").repeated(200000) + "tru]";
        QTest::newRow("cut literal after a megabyte of literals")
            << literals << "line 1, column 1000005"
            << "last read: '" + cut + QString::fromLatin1(literals.right(512)) + "'";
        // However long the white space before a fault, the place in the
        // bytes as written, and a quote of them.
        const QString lineFeed = QStringLiteral("<U+000A>");
        // A line feed is displayed in 8 bytes. 63 of them and the x make 505; a 64th would make
        // 513.
        QTest::newRow("bad byte after a megabyte of line feeds")
            << "[" + QByteArray(1000000, '\n') + "x]"
            << "line 1000001, column 1"
            << "invalid literal; last read: '" + cut + lineFeed.repeated(63) + "x'";
        QTest::newRow("control character in a string after long white space")
            << "[\"" + euro.repeated(3) + "\"" + QByteArray(700, '\n') + "\x01"
            << "line 701, column 1"
            << "last read: '" + cut + lineFeed.repeated(63) + "<U+0001>'";
        QTest::newRow("line feed in a string after long white space")
            << "[\"a\"," + QByteArray(600, '\n') + "\"b\nc\"]"
            << "line 601, column 3"
            << "last read: '\"b<U+000A>'";
        QTest::newRow("misplaced string after a megabyte of tabs")
            << "[1" + QByteArray(1000000, '\t') + "\"ab"
            << "line 1, column 1000003"
            << "unexpected string literal; expected ']'";
        QTest::newRow("end after a megabyte of line ends")
            << "{\"a\":" + QByteArray("\r\n").repeated(500000) << "line 500001, column 1"
            << "unexpected end of input";
        // A number beyond the range is quoted from its start, so the cut is at the end: the 1 and
        // 511 zeros. The quotes of what was last read keep the end instead, where the fault is.
        QTest::newRow("number of a megabyte beyond the float range")
            << "[1" + QByteArray(1000000, '0') + ".5]"
            << "line 1, column 2"
            << "number overflow at line 1, column 2: '1" + QString(511, QLatin1Char('0')) + cut +
                   "'";
    }
    void strictReaderErrorsAlikeInBothModes() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, place);
        QFETCH(QString, part);
        std::string plain;
        std::string kept;
        QVERIFY(!core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &plain, false));
        QVERIFY(!core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &kept, true));
        // Whether big integers are kept must not show in the error, so both texts have to be equal
        // to the byte.
        QCOMPARE(QByteArray::fromStdString(kept), QByteArray::fromStdString(plain));
        // A short line, whatever the bytes.
        QVERIFY2(kept.size() <= 800, kept.c_str());
        QStringDecoder utf8(QStringDecoder::Utf8);
        // Naming QString as the type matters: the decoder converts only when its result is
        // assigned, and hasError() says nothing before that. An error here would mean that a quote
        // cut a character in two.
        const QString text = utf8(QByteArray::fromStdString(kept));
        QVERIFY2(!utf8.hasError(), kept.c_str());
        // match() finds the first place in the text. Some errors name more than one, and the first
        // has to be the fault.
        const auto named =
            QRegularExpression(QStringLiteral(" at (line \\d+, column \\d+)")).match(text);
        QVERIFY2(named.hasMatch(), kept.c_str());
        QCOMPARE(named.captured(1), place);
        QVERIFY2(text.contains(part), kept.c_str());
    }

    /// Where only the mode that keeps big integers can read them, its error
    /// still names the place and quotes the bytes as written.
    void strictReaderErrorsAfterIntegersBeyondFloats_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error"); // <A> and <B> stand for the integers
        // Both integers are too long for a double, and their different digits and lengths show
        // which of them a quote contains.
        const QByteArray a(400, '7');
        const QByteArray b(500, '3');
        const QString at = QStringLiteral("[json.exception.parse_error.101] parse error at ");
        QTest::newRow("invalid literal after one")
            << "[" + a + ", x]"
            << at + "line 1, column 404: syntax error while parsing value - invalid literal; "
                    "last read: '<A>, x'";
        QTest::newRow("negative, over lines")
            << "[-" + a + ",\n\x01]"
            << at + "line 2, column 1: syntax error while parsing value - invalid literal; "
                    "last read: '-<A>,<U+000A><U+0001>'";
        // The integers take columns 2 to 401 and 404 to 903, which puts x at 905. The quote of the
        // second one and the x is 502 bytes long, so it is shown uncut.
        QTest::newRow("the last of two is quoted")
            << "[" + a + ", " + b + " x]"
            << at + "line 1, column 905: syntax error while parsing array - invalid literal; "
                    "last read: '<B> x'; expected ']'";
        QTest::newRow("a quote that starts after it")
            << "[" + a + ", \"a\" x]"
            << at + "line 1, column 408: syntax error while parsing array - invalid literal; "
                    "last read: '\"a\" x'; expected ']'";
        QTest::newRow("end of the bytes")
            << "[" + a
            << at + "line 1, column 402: syntax error while parsing array - unexpected end of "
                    "input; expected ']'";
        // An integer ends before a sign, as it does before a blank.
        QTest::newRow("a number right after it")
            << "[" + a + "-1]"
            << at + "line 1, column 402: syntax error while parsing array - unexpected number "
                    "literal; expected ']'";
        QTest::newRow("a number after it and a blank")
            << "[" + a + " -1]"
            << at + "line 1, column 403: syntax error while parsing array - unexpected number "
                    "literal; expected ']'";
        // No JSON value starts with a plus sign, so this is an invalid literal. The minus sign in
        // the rows above starts a number, which is merely in the wrong place.
        QTest::newRow("a plus sign right after it")
            << "[" + a + "+1]"
            << at + "line 1, column 402: syntax error while parsing array - invalid literal; "
                    "last read: '<A>+'; expected ']'";
    }
    void strictReaderErrorsAfterIntegersBeyondFloats() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        std::string kept;
        QVERIFY(!core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &kept, true));
        // The replaced text consists of digits, so the second replacement cannot hit anything that
        // the first one put in.
        error.replace(QStringLiteral("<A>"), QString(400, QLatin1Char('7')))
            .replace(QStringLiteral("<B>"), QString(500, QLatin1Char('3')));
        QCOMPARE(QString::fromStdString(kept), error);
        // The plain mode stops at the integer, the first of them.
        std::string plain;
        QVERIFY(!core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &plain, false));
        // In each row the first integer follows the bracket, so its place is column 2, the minus
        // sign included. The pattern ends at the opening quote because the digits quoted differ
        // from row to row.
        QVERIFY2(plain.find("number overflow at line 1, column 2: '") != std::string::npos,
                 plain.c_str());
    }

    // --- labels -------------------------------------------------------------

    void fixtureLabel_data() {
        // The expected texts follow one rule: manufacturer, a dash between blanks, and model,
        // trimmed as a whole, or the id if nothing but the dash is left. "Acme" alone thus ends in
        // a dash, and the blanks around the names in "padded" remain next to it. Null counts as
        // empty, the number 7 as the text "7".
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << QStringLiteral("full") << QStringLiteral("Acme \u2014 Beam 1");
        QTest::newRow("absent") << QStringLiteral("absent") << QStringLiteral("absent");
        QTest::newRow("empty definition") << QStringLiteral("empty") << QStringLiteral("empty");
        QTest::newRow("both blank") << QStringLiteral("blank") << QStringLiteral("blank");
        QTest::newRow("both missing") << QStringLiteral("nameless") << QStringLiteral("nameless");
        QTest::newRow("manufacturer only")
            << QStringLiteral("manonly") << QStringLiteral("Acme \u2014");
        QTest::newRow("model only") << QStringLiteral("modelonly") << QStringLiteral("\u2014 Beam");
        QTest::newRow("trimmed as a whole")
            << QStringLiteral("padded") << QStringLiteral("Acme  \u2014  Beam");
        QTest::newRow("null manufacturer")
            << QStringLiteral("nullman") << QStringLiteral("\u2014 Wash");
        QTest::newRow("number manufacturer")
            << QStringLiteral("numeric") << QStringLiteral("7 \u2014 X");
        // The id is looked up as given. With the blank in front it is not in the catalogue, and it
        // comes back unchanged, the blank included.
        QTest::newRow("exact key") << QStringLiteral(" full") << QStringLiteral(" full");
    }
    void fixtureLabel() {
        QFETCH(QString, id);
        QFETCH(QString, expected);
        const JsonValue catalog = JsonValue::parse(R"({
            "full": {"manufacturer": "Acme", "model": "Beam 1"},
            "empty": {},
            "blank": {"manufacturer": "  ", "model": "", "fixture_type_id": "blank"},
            "nameless": {"fixture_type_id": "nameless"},
            "manonly": {"manufacturer": "Acme"},
            "modelonly": {"model": "Beam"},
            "padded": {"manufacturer": "  Acme ", "model": " Beam  "},
            "nullman": {"manufacturer": null, "model": "Wash"},
            "numeric": {"manufacturer": 7, "model": "X"}})");
        QCOMPARE(core::fixture_label(catalog, id), expected);
    }

    /// The definitions shipped beside the program load, label and seed.
    void shippedBuiltins() {
        // Undoes the temporary root from init(), so the real assets are read. The temporary user
        // home stays in force, so the seeding below does not touch a real library.
        core::set_program_root(QString());
        QCOMPARE(core::_builtin_fixtures_dir(),
                 core::program_root() + QStringLiteral("/assets/fixtures_builtin"));
        const QStringList files = core::_scan_fixture_dir(core::_builtin_fixtures_dir());
        QVERIFY(files.size() >= 2);
        LogCapture logs(spotwarden::logging::Level::Info);
        const JsonValue catalog = core::build_fixture_catalog();
        for (const QString& file : files) {
            const JsonValue defs = core::_read_fixture_file(file);
            QVERIFY(!defs.empty());
            for (const auto& d : defs) {
                const QString id =
                    QString::fromStdString(d.at("fixture_type_id").get<std::string>());
                QVERIFY(!d.at("manufacturer").get<std::string>().empty());
                QVERIFY(!d.at("model").get<std::string>().empty());
                QVERIFY(catalog.contains(id.toStdString()));
                // A label equal to the id would mean that the names are missing or blank.
                QVERIFY(core::fixture_label(catalog, id) != id);
            }
            // Ties the name of a shipped file to the id of its first definition, which is also the
            // name that seeding gives to a copy.
            QCOMPARE(QFileInfo(file).fileName(),
                     QString::fromStdString(defs.front().at("fixture_type_id").get<std::string>()) +
                         QStringLiteral(".json"));
        }
        QCOMPARE(core::fixture_label(catalog, QStringLiteral("generic_moving_head_16bit")),
                 QStringLiteral("Generic \u2014 Moving Head 16-bit"));
        core::seed_builtin_fixtures();
        // The user directory held no files before, so equal numbers mean that each shipped file
        // gave one copy and no two of them shared a name.
        QCOMPARE(userFiles().size(), files.size());
        QVERIFY(logs.matching(QStringLiteral("WARNING")).isEmpty());
    }
};

// The include below is needed because a class with Q_OBJECT that is defined in a .cpp file has to
// have its meta-object code compiled in the same unit. Qt Test finds the slots of the class
// through that code.
SW_TEST_GUILESS_MAIN(TestFixtureCatalog)
#include "test_fixture_catalog.moc"
