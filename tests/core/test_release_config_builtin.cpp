// The release configuration of a build that sets the built-in website and
// downloads addresses (this test is compiled with release_config.cpp and its
// own built-in values, see CMakeLists.txt): load_release_config() itself
// applies the override rule, with one warning per overridden address,
// downloads first.
#include "core/app_paths.h"
#include "core/release_config.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QTest>

using spotwarden::core::ReleaseConfig;
using spotwarden::testing::TempUserHome;

namespace {

// The values given to release_config.cpp in CMakeLists.txt.
const QString kWeb = QStringLiteral("https://www.spotwarden.test");
// Has to match the build setting letter for letter, since builtInValuesAreTheBuildSettings()
// compares the two as text.
const QString kDl = QStringLiteral("https://downloads.spotwarden.test");

// The expected line says "on-disk" for values from the environment too, so one helper serves both
// kinds of row.
QString warning(const char* key) {
    return QStringLiteral(
               "WARNING core.release_config Ignoring on-disk %1; using embedded build value.")
        .arg(key);
}

} // namespace

// The rows have no column for expected addresses: whatever the file or a variable says, the
// built-in ones must come out, and only the warnings differ.
class TestReleaseConfigBuiltin : public QObject {
    Q_OBJECT

    std::unique_ptr<TempUserHome> env;
    // Rebuilt for each row, so warnings of one row cannot show up in the next.
    std::unique_ptr<spotwarden::testing::LogCapture> capture;

private Q_SLOTS:
    void init() {
        env = std::make_unique<TempUserHome>();
        // Unset because a value left in the developer's shell would count as given and add a
        // warning to the quiet rows.
        for (const char* v : {"SPOTWARDEN_WEBSITE_URL", "SPOTWARDEN_DOWNLOADS_URL",
                              "SPOTWARDEN_UPDATE_MANIFEST_URL", "SPOTWARDEN_SUPPORT_URL",
                              "SPOTWARDEN_AUTOMATIC_UPDATE_CHECKS"}) {
            env->setEnv(v, std::nullopt);
        }
        capture = std::make_unique<spotwarden::testing::LogCapture>();
    }
    void cleanup() {
        // Ended before the home is removed, in the reverse order of init().
        capture.reset();
        env.reset();
    }

    void builtInValuesAreTheBuildSettings() {
        // With empty addresses the override rule would have nothing to enforce, and the rows below
        // would no longer test it.
        QVERIFY(!kWeb.isEmpty() && !kDl.isEmpty());
        QCOMPARE(spotwarden::core::embedded_website_url(), kWeb);
        QCOMPARE(spotwarden::core::embedded_downloads_url(), kDl);
    }

    void overrideRule_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("vars"); // NAME=value
        QTest::addColumn<QStringList>("warnings");
        const QStringList none;
        QTest::newRow("nothing given: built-ins, quiet") << QByteArray() << none << none;
        // The blanks around the website address are trimmed before the comparison, so this is no
        // difference and no warning follows.
        QTest::newRow("equal values, also after trimming: quiet")
            << QByteArray("{\"website_url\": \" https://www.spotwarden.test \","
                          " \"downloads_url\": \"https://downloads.spotwarden.test\"}")
            << none << none;
        QTest::newRow("website differs")
            << QByteArray("{\"website_url\": \"https://elsewhere.test\"}") << none
            << QStringList{warning("website_url")};
        // The file names the website first, yet the downloads warning is expected first.
        QTest::newRow("both differ: downloads first")
            << QByteArray(
                   "{\"website_url\": \"https://a.test\", \"downloads_url\": \"https://b.test\"}")
            << none << QStringList{warning("downloads_url"), warning("website_url")};
        QTest::newRow("environment differs: warned as on-disk")
            << QByteArray() << QStringList{"SPOTWARDEN_DOWNLOADS_URL=https://env.test"}
            << QStringList{warning("downloads_url")};
        // An empty variable gives nothing that could be overridden, so the built-in website
        // address stays without a warning.
        QTest::newRow("empty variable: quiet")
            << QByteArray() << QStringList{"SPOTWARDEN_WEBSITE_URL="} << none;
    }
    void overrideRule() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, vars);
        QFETCH(QStringList, warnings);
        // Rows with an empty column run without a file, not with an empty one.
        if (!file.isEmpty()) {
            QVERIFY(spotwarden::testing::writeFile(spotwarden::app_paths::get_release_config_path(),
                                                   file));
        }
        for (const QString& v : vars) {
            // Cuts at the first '=', so "SPOTWARDEN_WEBSITE_URL=" sets that variable to empty
            // text.
            const auto eq = v.indexOf('=');
            env->setEnv(v.left(eq).toLatin1().constData(), v.mid(eq + 1).toUtf8());
        }
        // Called without addresses, unlike in the precedence table of the other test, so this also
        // covers the way the build settings reach the loader.
        const ReleaseConfig c = spotwarden::core::load_release_config();
        QCOMPARE(c.website_url(), kWeb);
        QCOMPARE(c.downloads_url(), kDl);
        // Order and number both matter: a warning given twice fails as well.
        QCOMPARE(capture->lines(), warnings);
    }
};

SW_TEST_GUILESS_MAIN(TestReleaseConfigBuiltin)
#include "test_release_config_builtin.moc"
