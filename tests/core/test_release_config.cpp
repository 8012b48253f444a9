/*
 * Checks how a release configuration is put together from environment variables, a JSON file and
 * built-in addresses, and which warnings that leaves in the log. Tests with a table of rows write
 * the file and set the variables first and load last, because the loader finds both in its
 * surroundings instead of taking them as arguments. The precedence table hands in its own built-in
 * addresses, so its results do not depend on the build, while the last test compares against the
 * build's settings. A temporary home, unset variables and a log capture are set up anew for each
 * row.
 */
#include "core/app_paths.h"

#include "core/logger.h"
#include "core/release_config.h"
#include "release_config_build.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QTest>

#include <mutex>
#include <nlohmann/json.hpp>

namespace logging = spotwarden::logging;
using spotwarden::core::JsonValue;
using spotwarden::core::ReleaseConfig;
using spotwarden::testing::TempUserHome;

namespace {

// init() unsets these before each row. A variable that the loader reads but that is not listed
// here could leak in from the developer's shell and change the results.
const char* const kVars[] = {"SPOTWARDEN_WEBSITE_URL", "SPOTWARDEN_DOWNLOADS_URL",
                             "SPOTWARDEN_UPDATE_MANIFEST_URL", "SPOTWARDEN_SUPPORT_URL",
                             "SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS"};

const QString kWeb = QStringLiteral("https://web.example");
const QString kDl = QStringLiteral("https://dl.example");

/// JSON written with single quotes for readability.
QByteArray json(const char* text) {
    // Replaces every single quote, so a value written this way cannot contain an apostrophe.
    return QByteArray(text).replace('\'', '"');
}

// The complete captured line: level, logger name and message. The key is the JSON name, even where
// the value came from an environment variable.
QString warning(const char* key) {
    return QStringLiteral(
               "WARNING core.release_config Ignoring on-disk %1; using embedded build value.")
        .arg(key);
}

} // namespace

// Qt Test runs the private slots as tests and takes the rows of x() from x_data(). init() and
// cleanup() run around each row, so rows share no file, variable or log line.
class TestReleaseConfig : public QObject {
    Q_OBJECT

private:
    // Held by pointer so that init() can build a new one for each row and cleanup() can choose the
    // order in which the two are destroyed.
    std::unique_ptr<TempUserHome> env;
    std::unique_ptr<spotwarden::testing::LogCapture> capture;

private Q_SLOTS:
    void init() {
        env = std::make_unique<TempUserHome>();
        for (const char* v : kVars) {
            // No value at all is different from an empty one: a variable set to empty text still
            // wins over the file.
            env->setEnv(v, std::nullopt);
        }
        // Made last, because precedence() compares the whole list of captured lines and setting up
        // the home must not add to it.
        capture = std::make_unique<spotwarden::testing::LogCapture>();
    }
    void cleanup() {
        // The reverse of init(): the capture ends while the temporary home still exists.
        capture.reset();
        env.reset();
    }

    void value() {
        const ReleaseConfig d;
        QVERIFY(d.website_url().isEmpty() && d.downloads_url().isEmpty());
        // With nothing given, checks are switched on but there is no manifest address, so updates
        // still count as not configured.
        QVERIFY(d.automatic_update_checks());
        QVERIFY(!d.updates_configured());
        const ReleaseConfig c("w", "d", "m", "s", false);
        // Depends on the third argument, the manifest address: "m" is enough, whatever the flag
        // for automatic checks says.
        QVERIFY(c.updates_configured());
        QVERIFY(c == ReleaseConfig("w", "d", "m", "s", false));
        // Differs in the flag alone, so the comparison has to include it and not just the four
        // addresses.
        QVERIFY(!(c == ReleaseConfig("w", "d", "m", "s", true)));
        QVERIFY(ReleaseConfig("", "", " ", "").updates_configured()); // no trimming here
    }

    // For each address a set variable beats the file. Website and downloads then go through a
    // second step: a non-empty built-in address replaces the result, with a warning if that result
    // was non-empty and different. Manifest and support addresses have no built-in value, so they
    // keep the result of the first step.
    void precedence_data() {
        QTest::addColumn<QByteArray>("file");      // empty: no file
        QTest::addColumn<QStringList>("vars");     // NAME=value
        QTest::addColumn<bool>("builtIn");         // built-in addresses set
        QTest::addColumn<QStringList>("expected"); // website, downloads, manifest, support
        QTest::addColumn<bool>("checks");
        QTest::addColumn<QStringList>("warnings");

        const QStringList none;
        QTest::newRow("nothing, built-ins")
            << QByteArray() << none << true << QStringList{kWeb, kDl, "", ""} << true << none;
        QTest::newRow("nothing, no built-ins")
            << QByteArray() << none << false << QStringList{"", "", "", ""} << true << none;
        // The doubled backslash leaves an escape for the JSON parser, which turns it into a real
        // tab, so trimming is checked for tabs as well as blanks. The unknown key is passed over
        // without a warning.
        QTest::newRow("file values trimmed")
            << json("{'website_url': ' https://w ', 'downloads_url': 'https://d', "
                    "'update_manifest_url': '  https://m/manifest.json\\t', 'support_url': "
                    "'https://s', 'other': 1}")
            << none << false
            << QStringList{"https://w", "https://d", "https://m/manifest.json", "https://s"} << true
            << none;
        QTest::newRow("set but empty variable wins")
            << json("{'update_manifest_url': 'https://m'}")
            << QStringList{"SPOTWARDEN_UPDATE_MANIFEST_URL="} << false
            << QStringList{"", "", "", ""} << true << none;
        // "  x " becomes "x" and is kept, so the loader does not insist on text that looks like an
        // address.
        QTest::newRow("variable trimmed, wins over file")
            << json("{'support_url': 'https://file'}")
            << QStringList{"SPOTWARDEN_SUPPORT_URL= https://env ",
                           "SPOTWARDEN_UPDATE_MANIFEST_URL=  x "}
            << false << QStringList{"", "", "x", "https://env"} << true << none;
        // These must not turn into text such as "False" or "0", which would make an address look
        // configured.
        QTest::newRow("falsy file values give empty text")
            << json("{'website_url': false, 'downloads_url': 0, 'update_manifest_url': [], "
                    "'support_url': null}")
            << none << false << QStringList{"", "", "", ""} << true << none;
        // The number 5 becomes "5" and true becomes "True" with a capital T.
        QTest::newRow("non-text values in text form")
            << json("{'website_url': 5, 'support_url': true}") << none << false
            << QStringList{"5", "", "", "True"} << true << none;
        // Only the key that was given is reported; the missing downloads address is no conflict.
        QTest::newRow("website differs: built-in, one warning")
            << json("{'website_url': 'https://other'}") << none << true
            << QStringList{kWeb, kDl, "", ""} << true << QStringList{warning("website_url")};
        QTest::newRow("equal after trimming: no warning")
            << json("{'website_url': '  https://web.example '}") << none << true
            << QStringList{kWeb, kDl, "", ""} << true << none;
        // The comparison is exact, even for the host part, where case has no meaning.
        QTest::newRow("case differs: warning")
            << json("{'website_url': 'https://WEB.example'}") << none << true
            << QStringList{kWeb, kDl, "", ""} << true << QStringList{warning("website_url")};
        // The warnings come in a fixed order, not in that of the file, which names the website
        // first. The lists are compared in order, so swapping the two checks in the loader would
        // fail here.
        QTest::newRow("both differ: downloads first")
            << json("{'website_url': 'https://a', 'downloads_url': 'https://b'}") << none << true
            << QStringList{kWeb, kDl, "", ""} << true
            << QStringList{warning("downloads_url"), warning("website_url")};
        QTest::newRow("environment override also warns as on-disk")
            << QByteArray() << QStringList{"SPOTWARDEN_DOWNLOADS_URL=https://env"} << true
            << QStringList{kWeb, kDl, "", ""} << true << QStringList{warning("downloads_url")};
        // Empty text is nothing to override, so the built-in address is used quietly.
        QTest::newRow("empty variable over built-in: no warning")
            << QByteArray() << QStringList{"SPOTWARDEN_DOWNLOADS_URL="} << true
            << QStringList{kWeb, kDl, "", ""} << true << none;
        // The object inside the array is not searched, so its manifest address is lost, while the
        // variable still supplies "s" and the built-in addresses still apply.
        QTest::newRow("top-level array: as no file")
            << json("[{'update_manifest_url': 'https://m'}]")
            << QStringList{"SPOTWARDEN_SUPPORT_URL=s"} << true << QStringList{kWeb, kDl, "", "s"}
            << true << none;
        // The closing brace is missing, so even the complete pair before it is dropped, and no
        // line is logged.
        QTest::newRow("malformed file: defaults")
            << json("{'update_manifest_url': 'https://m'") << none << false
            << QStringList{"", "", "", ""} << true << none;
    }
    void precedence() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, vars);
        QFETCH(bool, builtIn);
        QFETCH(QStringList, expected);
        QFETCH(bool, checks);
        QFETCH(QStringList, warnings);
        // An empty column stands for a missing file, so an existing file of zero length is not
        // covered by this table.
        if (!file.isEmpty()) {
            QVERIFY(spotwarden::testing::writeFile(spotwarden::app_paths::get_release_config_path(),
                                                   file));
        }
        for (const QString& v : vars) {
            // Splits at the first '=' only, so a value may contain more of them. "NAME=" gives an
            // empty value, which still sets the variable.
            const auto eq = v.indexOf('=');
            env->setEnv(v.left(eq).toLatin1().constData(), v.mid(eq + 1).toUtf8());
        }
        // An empty string means that the build has no built-in address.
        const ReleaseConfig c = spotwarden::core::load_release_config_with(
            builtIn ? kWeb : QString(), builtIn ? kDl : QString());
        QCOMPARE(c.website_url(), expected[0]);
        QCOMPARE(c.downloads_url(), expected[1]);
        QCOMPARE(c.update_manifest_url(), expected[2]);
        QCOMPARE(c.support_url(), expected[3]);
        QCOMPARE(c.updates_configured(), !expected[2].isEmpty());
        QCOMPARE(c.automatic_update_checks(), checks);
        // Compares the whole list, so an extra line fails the row as much as a missing one.
        QCOMPARE(capture->lines(), warnings);
    }

    // A variable switches checks off when it is empty or, after trimming and in any case, one of
    // 0, false, no and off; the other texts tried leave them on. In the file, text follows the
    // same words, while false and the integer 0 switch checks off too.
    void automaticChecks_data() {
        QTest::addColumn<QVariant>("variable");    // invalid: unset
        QTest::addColumn<QByteArray>("fileValue"); // JSON, empty: key missing
        QTest::addColumn<bool>("expected");
        const QVariant unset;
        QTest::newRow("var empty") << QVariant("") << QByteArray("true") << false;
        // The file says the opposite of the expected result in the rows with a variable, so they
        // pass only if the variable decides.
        for (const char* off : {"0", "false", " FaLsE ", "No", "\toff\n"}) {
            QTest::addRow("var %s", off) << QVariant(off) << QByteArray("true") << false;
        }
        for (const char* on : {"1", "yes", "TRUE", "anything"}) {
            QTest::addRow("var %s", on) << QVariant(on) << QByteArray("false") << true;
        }
        QTest::newRow("file false") << unset << QByteArray("false") << false;
        QTest::newRow("file 0") << unset << QByteArray("0") << false;
        QTest::newRow("file no") << unset << QByteArray("\" no \"") << false;
        QTest::newRow("file OFF") << unset << QByteArray("\"OFF\"") << false;
        QTest::newRow("file empty text") << unset << QByteArray("\"\"") << false;
        QTest::newRow("file true") << unset << QByteArray("true") << true;
        QTest::newRow("file 1") << unset << QByteArray("1") << true;
        // Only the integer zero counts as off; a zero written as a fraction leaves checks on.
        QTest::newRow("file 0.0") << unset << QByteArray("0.0") << true;
        QTest::newRow("file yes") << unset << QByteArray("\"yes\"") << true;
        QTest::newRow("file null") << unset << QByteArray("null") << true;
        QTest::newRow("file array") << unset << QByteArray("[]") << true;
        QTest::newRow("key missing") << unset << QByteArray() << true;
    }
    void automaticChecks() {
        QFETCH(QVariant, variable);
        QFETCH(QByteArray, fileValue);
        QFETCH(bool, expected);
        // The column is pasted in as raw JSON, which is why the text rows bring their own quotes.
        if (!fileValue.isEmpty()) {
            QVERIFY(
                spotwarden::testing::writeFile(spotwarden::app_paths::get_release_config_path(),
                                               "{\"automatic_update_checks\": " + fileValue + "}"));
        }
        // QVariant("") is valid, so "var empty" sets an empty variable, while the file rows leave
        // it unset.
        if (variable.isValid()) {
            env->setEnv("SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS", variable.toString().toUtf8());
        }
        QCOMPARE(spotwarden::core::load_release_config().automatic_update_checks(), expected);
    }

    // The default is used for a missing value and for null. A real false beats a default of true,
    // and an object counts as true even against a default of false.
    void boolValueDefault() {
        using spotwarden::core::_bool_value;
        QCOMPARE(_bool_value(std::nullopt, false), false);
        QCOMPARE(_bool_value(JsonValue(nullptr), false), false);
        QCOMPARE(_bool_value(JsonValue(nullptr), true), true);
        QCOMPARE(_bool_value(JsonValue(false), true), false);
        QCOMPARE(_bool_value(JsonValue::object(), false), true);
    }

    // The built-in addresses are the build settings SW_BUILTIN_WEBSITE_URL and
    // SW_BUILTIN_DOWNLOADS_URL (empty unless a release build sets them), and
    // load_release_config() applies them. The override rule with non-empty
    // values: test_release_config_builtin.
    void builtInValuesComeFromTheBuild() {
        const QString web = QStringLiteral(SW_EXPECTED_BUILTIN_WEBSITE_URL);
        const QString dl = QStringLiteral(SW_EXPECTED_BUILTIN_DOWNLOADS_URL);
        QCOMPARE(spotwarden::core::embedded_website_url(), web);
        QCOMPARE(spotwarden::core::embedded_downloads_url(), dl);
        QVERIFY(spotwarden::testing::writeFile(spotwarden::app_paths::get_release_config_path(),
                                               json("{'website_url': 'https://w', "
                                                    "'downloads_url': 'https://d'}")));
        const ReleaseConfig c = spotwarden::core::load_release_config();
        // The file names different addresses on purpose, so either outcome can be told apart: a
        // non-empty build setting wins, and an empty one lets the file through. The test therefore
        // holds in both kinds of build.
        QCOMPARE(c.website_url(), web.isEmpty() ? QStringLiteral("https://w") : web);
        QCOMPARE(c.downloads_url(), dl.isEmpty() ? QStringLiteral("https://d") : dl);
    }
};

// The .moc include below is needed because the class with Q_OBJECT is defined in this source file
// and not in a header.
SW_TEST_GUILESS_MAIN(TestReleaseConfig)
#include "test_release_config.moc"
