// `cmake --install` into a temporary prefix gives the layout the program
// looks for (bin/ as the program root with assets/ beside the program, the
// widget theme's icons in resources/icons one level up; the macOS bundle uses
// the same rules with Contents/MacOS as the program root), and the installed
// client, started from there in a throw-away home and working directory, finds
// its QML documents, fonts and window icon without the source or build tree.
// The same holds for a copy of the installed tree in the shape of the macOS
// bundle, whose program root is Contents/MacOS (the bundle itself is built on
// a Mac only).

#include "core/program_root.h"
#include "remote/protocol.h"
#include "support/port_wait.h"
#include "support/program_tree.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "support/wait_until.h"
#include "ui/theme/theme.h"
#include "ui/ui.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace spotwarden;
using spotwarden::testing::readFile;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::wait_until;

namespace {

constexpr int INSTALL_MS = 60000;
constexpr int START_MS = 20000;

// Inside the install prefix: a copy of the installed tree shaped like the
// application bundle (a name with a space, as the bundle's).
const QString BUNDLE_CONTENTS = QStringLiteral("Spotwarden Client.app/Contents");

} // namespace

class TestInstallLayout : public QObject {
    Q_OBJECT

    QTemporaryDir _prefix_dir;
    QString _prefix; // canonical

    QString built(const QString& rel) const {
        return QStringLiteral(SW_BUILD_DIR) + QLatin1Char('/') + rel;
    }
    QString installed(const QString& rel) const { return _prefix + QLatin1Char('/') + rel; }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_prefix_dir.isValid());
        _prefix = QFileInfo(_prefix_dir.path()).canonicalFilePath();
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(SW_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(SW_BUILD_DIR),
                       QStringLiteral("--prefix"), _prefix});
        QVERIFY(install.waitForFinished(INSTALL_MS));
        const QByteArray output = install.readAll();
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 output.constData());

        const QString contents = installed(BUNDLE_CONTENTS);
        QVERIFY(testing::copy_tree(installed(QStringLiteral("bin")),
                                   contents + QStringLiteral("/MacOS")));
        // (A missing resources/ is reported by the layout checks below.)
        if (QFileInfo::exists(installed(QStringLiteral("resources")))) {
            QVERIFY(testing::copy_tree(installed(QStringLiteral("resources")),
                                       contents + QStringLiteral("/resources")));
        }
        QVERIFY(QFile::setPermissions(contents + QStringLiteral("/MacOS/spotwarden-client"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    /// The program roots to start from, relative to the prefix, with the
    /// icon directory that belongs to each.
    void program_roots() {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("icons");
        QTest::newRow("installed prefix")
            << QStringLiteral("bin") << QStringLiteral("resources/icons");
        QTest::newRow("bundle shape") << BUNDLE_CONTENTS + QStringLiteral("/MacOS")
                                      << BUNDLE_CONTENTS + QStringLiteral("/resources/icons");
    }

    // The installed client binds the fixed discovery port, which another
    // socket may hold for a moment.
    void init() {
        spotwarden::testing::wait_for_udp_port(spotwarden::remote::protocol::DISCOVERY_PORT);
    }
    void cleanup() {
        core::set_program_root(QString());
        qApp->setStyleSheet(QString());
    }

    void layout_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("present");
        for (const char* p : {"bin/spotwarden-client", "bin/assets/spotwarden_icon.png",
                              "bin/assets/qml/spotwarden/qmldir",
                              "bin/assets/qml/spotwarden/pages/ClientWindow.qml",
                              "bin/assets/qml/spotwarden/pages/UpdateCenterWindow.qml",
                              "bin/assets/qml/spotwarden/shell/SWAppShell.qml",
                              "bin/assets/qml/fonts/Inter/InterVariable.ttf",
                              "bin/assets/qml/fonts/Inter/InterVariable-Italic.ttf",
                              "bin/assets/qml/fonts/JetBrainsMono/JetBrainsMonoVariable.ttf",
                              "resources/icons/chevron-down.svg", "resources/icons/check.svg"}) {
            QTest::newRow(p) << QString::fromLatin1(p) << true;
        }
        // An assets directory one level up would win for the window icon;
        // the icons belong above the program root, not beside it.
        for (const char* p : {"assets", "bin/resources", "bin/assets/resources"}) {
            QTest::newRow(p) << QString::fromLatin1(p) << false;
        }
    }
    void layout() {
        QFETCH(QString, path);
        QFETCH(bool, present);
        QCOMPARE(QFileInfo::exists(installed(path)), present);
        if (path == QLatin1String("bin/spotwarden-client")) {
            QVERIFY(QFileInfo(installed(path)).isExecutable());
        }
    }

    void every_built_asset_is_installed() {
        // Whatever the build puts beside the program (built-in fixtures
        // included) is installed beside the installed program, unchanged.
        const QDir assets(built(QStringLiteral("bin/assets")));
        QDirIterator it(assets.path(), QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString rel = assets.relativeFilePath(it.next());
            const QString copy = installed(QStringLiteral("bin/assets/") + rel);
            QVERIFY2(QFileInfo::exists(copy), qPrintable(rel));
            QCOMPARE(readFile(copy), readFile(it.filePath()));
            ++files;
        }
        QVERIFY(files >= 8);
    }

    void installed_client_finds_its_files_data() { program_roots(); }
    void installed_client_finds_its_files() {
        QFETCH(QString, root);
        TempUserHome home;
        QVERIFY(home.isValid());
        QTemporaryDir cwd; // an empty working directory
        QVERIFY(cwd.isValid());
        const QString log_dir = home.dataDir() + QStringLiteral("/logs");
        const auto log_text = [&] {
            QString text;
            const QStringList files =
                QDir(log_dir).entryList({QStringLiteral("spotwarden-*.log")}, QDir::Files);
            for (const QString& f : files) {
                text += QString::fromUtf8(readFile(log_dir + QLatin1Char('/') + f));
            }
            return text;
        };

        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("SW_TEST_BIN_DIR"));
        env.remove(QStringLiteral("SW_SOURCE_DIR"));
        client.setProcessEnvironment(env);
        client.setWorkingDirectory(cwd.path());
        client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        client.start(installed(root + QStringLiteral("/spotwarden-client")),
                     {QStringLiteral("-v")});
        QVERIFY(client.waitForStarted(START_MS));
        const bool loaded = wait_until(
            [&] {
                return client.state() != QProcess::Running ||
                       log_text().contains(
                           QStringLiteral("QmlAppEngine: root loaded from ClientWindow.qml"));
            },
            START_MS);
        const QString log = log_text();
        if (client.state() != QProcess::Running || !loaded) {
            client.kill();
            client.waitForFinished();
            QFAIL(qPrintable(QStringLiteral("The installed client did not load its window:\n") +
                             log));
        }

        // The main window, fonts and icon, all from the installed tree.
        const QString assets = installed(root + QStringLiteral("/assets"));
        for (const QString& line :
             {QStringLiteral("Window icon loaded from ") + assets +
                  QStringLiteral("/spotwarden_icon.png"),
              QStringLiteral("Font loaded: InterVariable.ttf -> "),
              QStringLiteral("Font loaded: InterVariable-Italic.ttf -> "),
              QStringLiteral("Font loaded: JetBrainsMonoVariable.ttf -> "),
              QStringLiteral("QML import path added: ") + assets + QStringLiteral("/qml\n")}) {
            QVERIFY2(log.contains(line), qPrintable(line + QStringLiteral("\nnot in:\n") + log));
        }
        for (const QString& bad : {QStringLiteral("Font missing"), QStringLiteral("ERROR"),
                                   QStringLiteral("CRITICAL")}) {
            QVERIFY2(!log.contains(bad), qPrintable(log));
        }

        // A termination signal quits it normally.
        ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
        QVERIFY(client.waitForFinished(START_MS));
        QCOMPARE(client.exitStatus(), QProcess::NormalExit);
        QCOMPARE(client.exitCode(), 0);
    }

    void installed_theme_draws_its_icons_data() { program_roots(); }
    void installed_theme_draws_its_icons() {
        QFETCH(QString, root);
        QFETCH(QString, icons);
        // The widget theme of a program in the installed program root finds
        // the installed icons one level up and draws the check mark.
        core::set_program_root(installed(root));
        QCOMPARE(ui::theme::icons_dir(), installed(icons));
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        ui::apply_dark_theme(*app);
        QCheckBox box(QStringLiteral("Follow"));
        box.setChecked(true);
        box.resize(box.sizeHint());
        const QImage image = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QStyleOptionButton opt;
        opt.initFrom(&box);
        const QRect indicator =
            box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, &box);
        int mark = 0;
        for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
            for (int x = indicator.left(); x <= indicator.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                mark += (qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200) ? 1 : 0;
            }
        }
        QVERIFY2(mark >= 8, "no check mark drawn from the installed icons");
    }
};

SW_TEST_MAIN(TestInstallLayout)
#include "test_install_layout.moc"
