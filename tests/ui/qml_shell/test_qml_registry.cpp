// The QML set-up: font loading and the two families, the shared typography
// object, the import path and the one-time item type registration.

#include "core/program_root.h"
#include "support/log_capture.h"
#include "support/test_main.h"
#include "ui/qml_shell/qml_paths.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/video_tile.h"
#include "video/quick/preview_item.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace spotwarden;
using spotwarden::testing::LogCapture;
using spotwarden::ui::TypographyBridge;
namespace registry = spotwarden::ui::registry;
namespace qml_paths = spotwarden::ui::qml_paths;

namespace {

/// Where the build put the Debian fonts under the program's names.
QString built_fonts_dir() {
    // Read from the environment and not from the program root, because FontRoot needs this source
    // directory whatever root is set at the time.
    return qEnvironmentVariable("SW_TEST_BIN_DIR") + QStringLiteral("/assets/qml/fonts");
}

QString font_rel_path(int i) {
    return QLatin1String(registry::FONT_FILES[i].directory) + QLatin1Char('/') +
           QLatin1String(registry::FONT_FILES[i].file);
}

/// A program root whose fonts directory holds, per font file, "real" (the
/// Debian font), "garbage" (a text file) or "missing".
class FontRoot {
public:
    // Position i in the list stands for entry i of FONT_FILES, so the list must not be longer than
    // that table. A "missing" font still gets its directory, just no file in it.
    explicit FontRoot(const QStringList& kinds) {
        // Spelled out by hand, since qml_paths still answers for the previous root until the
        // constructor's last line.
        const QString fonts = _dir.path() + QStringLiteral("/assets/qml/fonts");
        for (int i = 0; i < kinds.size(); ++i) {
            const QString target = fonts + QLatin1Char('/') + font_rel_path(i);
            QDir().mkpath(QFileInfo(target).absolutePath());
            if (kinds[i] == QLatin1String("real")) {
                QFile::copy(built_fonts_dir() + QLatin1Char('/') + font_rel_path(i), target);
            } else if (kinds[i] == QLatin1String("garbage")) {
                QFile f(target);
                f.open(QIODevice::WriteOnly);
                f.write("this is not a font\n");
            }
        }
        // Switched only after the files are in place, so the new root is complete once it takes
        // effect.
        core::set_program_root(_dir.path());
    }
    // An empty root restores the default, the executable's directory. This body runs before the
    // member _dir is destroyed, so the program root is reset before the temporary directory is
    // removed.
    ~FontRoot() { core::set_program_root({}); }
    // Goes through qml_paths, so it gives the path in the form that the loader logs.
    QString font_path(int i) const {
        return qml_paths::fonts_dir() + QLatin1Char('/') + font_rel_path(i);
    }

private:
    QTemporaryDir _dir;
};

} // namespace

class TestQmlRegistry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    // Must stay the first test: type registration lasts for the whole process, and this test
    // begins by checking that nothing is registered yet.
    void two_engines_share_one_registration();
    void family_rule_data();
    void family_rule();
    void font_loading_data();
    void font_loading();
    void bridge_reads_families_live();
    void program_root_is_the_executables_canonical_directory();
};

void TestQmlRegistry::initTestCase() {
    // A failure here stops the whole run with a plain message, where the font tests would
    // otherwise fail one after another with less obvious differences.
    QVERIFY2(QFileInfo::exists(built_fonts_dir() + QStringLiteral("/Inter/InterVariable.ttf")),
             "the build copies the fonts to bin/assets/qml/fonts");
}

void TestQmlRegistry::two_engines_share_one_registration() {
    // Nothing in this process has configured an engine yet.
    QCOMPARE(qmlTypeId("Spotwarden", 1, 0, "HomeVideoTile"), -1);
    LogCapture log;
    const QString import_path = qml_paths::assets_qml();

    QQmlEngine first;
    registry::configure_engine(&first);
    // qmlTypeId gives -1 for an unknown type, so an id of 0 or more proves the registration.
    const int tile_id = qmlTypeId("Spotwarden", 1, 0, "HomeVideoTile");
    const int preview_id = qmlTypeId("Spotwarden", 1, 0, "VideoPreviewItem");
    QVERIFY(tile_id >= 0);
    QVERIFY(preview_id >= 0);
    QQmlEngine second;
    registry::configure_engine(&second);
    // Unchanged ids show that configuring a second engine did not register the types anew.
    QCOMPARE(qmlTypeId("Spotwarden", 1, 0, "HomeVideoTile"), tile_id);
    QCOMPARE(qmlTypeId("Spotwarden", 1, 0, "VideoPreviewItem"), preview_id);

    const QString line =
        QStringLiteral("DEBUG ui.qml_shell.registry QML import path added: ") + import_path;
    // The import path, unlike the types, belongs to one engine, so its line appears once per
    // engine.
    QCOMPARE(log.matching("DEBUG ui.qml_shell.registry"), QStringList({line, line}));

    for (QQmlEngine* engine : {&first, &second}) {
        QVERIFY(engine->importPathList().contains(import_path));
        QQmlComponent component(engine);
        // Creating the types from QML in both engines shows that the one registration serves both.
        // Setting flipH also shows that the property can be written from QML.
        component.setData("import QtQuick 2.15\nimport Spotwarden 1.0\n"
                          "Item { property var tile: HomeVideoTile { flipH: true }\n"
                          "       property var preview: VideoPreviewItem {} }",
                          QUrl());
        // The caller owns what create() returns. The unique_ptr is declared after the component,
        // so the object is deleted before it.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto* tile = qobject_cast<ui::HomeVideoTile*>(root->property("tile").value<QObject*>());
        QVERIFY(tile);
        QVERIFY(tile->flipH());
        QVERIFY(
            qobject_cast<video::VideoPreviewItem*>(root->property("preview").value<QObject*>()));
    }
}

void TestQmlRegistry::family_rule_data() {
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("mono");
    // Two ways to count as mono: "mono" anywhere in the name in upper or lower case, or
    // "JetBrains" in exactly this spelling. "jetbrains sans" meets neither.
    QTest::newRow("Foo Mono") << "Foo Mono" << true;
    QTest::newRow("FooMONO") << "FooMONO" << true;
    QTest::newRow("JetBrains Mono NL") << "JetBrains Mono NL" << true;
    QTest::newRow("JetBrains alone") << "JetBrains Sans" << true;
    QTest::newRow("jetbrains sans: wrong case, no mono") << "jetbrains sans" << false;
    QTest::newRow("Inter") << "Inter" << false;
    // The rule looks only at the text of the name, so "Monotype" matches although the word does
    // not mean fixed width.
    QTest::newRow("Monotype Corsiva") << "Monotype Corsiva" << true;
}

void TestQmlRegistry::family_rule() {
    QFETCH(QString, family);
    QFETCH(bool, mono);
    QCOMPARE(registry::is_mono_family(family), mono);
}

void TestQmlRegistry::font_loading_data() {
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("ui");
    QTest::addColumn<QString>("mono");
    // "W<i>missing"/"W<i>failed": a warning for font i; "D<i>": its debug line.
    QTest::addColumn<QStringList>("lines");
    // Without a usable file the families keep their defaults, "Inter Variable" and "JetBrains
    // Mono".
    QTest::newRow("no font files")
        << QStringList{"missing", "missing", "missing"} << "Inter Variable"
        << "JetBrains Mono" << QStringList{"W0missing", "W1missing", "W2missing"};
    // The files exist, so the warning speaks of a failed load and not of a missing file; the
    // families fall back in the same way.
    QTest::newRow("files that are no fonts")
        << QStringList{"garbage", "garbage", "garbage"} << "Inter Variable"
        << "JetBrains Mono" << QStringList{"W0failed", "W1failed", "W2failed"};
    // The UI family becomes "Inter" once a file has loaded, so the default name must not be taken
    // for the loaded one. For the mono font both names are the same.
    QTest::newRow("the Debian fonts") << QStringList{"real", "real", "real"} << "Inter"
                                      << "JetBrains Mono" << QStringList{"D0", "D1", "D2"};
    // The files are handled independently: a missing first file does not stop the second, which
    // alone is enough to set the UI family to "Inter".
    QTest::newRow("only the italic and a broken mono")
        << QStringList{"missing", "real", "garbage"} << "Inter"
        << "JetBrains Mono" << QStringList{"W0missing", "D1", "W2failed"};
}

void TestQmlRegistry::font_loading() {
    QFETCH(QStringList, kinds);
    QFETCH(QString, ui);
    QFETCH(QString, mono);
    QFETCH(QStringList, lines);
    // The families are shared by the whole process, so each row has to drop those of the row
    // before. Doing it before the spy exists keeps a signal from the reset out of the count.
    registry::reset_families();
    FontRoot root(kinds);
    LogCapture log;
    QSignalSpy changed(registry::typography_bridge(), &TypographyBridge::familyChanged);

    registry::setup();

    // One signal for the whole set-up, not one per font, and it also comes in the rows where no
    // font loads and the names stay at their defaults.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(registry::family_ui(), ui);
    QCOMPARE(registry::family_mono(), mono);
    QStringList expected;
    for (const QString& code : lines) {
        // Decodes the short form: "W1failed" gives index 1, a warning and the text "load failed";
        // "D2" gives index 2 and a debug line.
        const int i = code.mid(1, 1).toInt();
        if (code.startsWith('W')) {
            expected << QStringLiteral("WARNING ui.qml_shell.registry Font %1: %2")
                            .arg(code.endsWith("missing") ? "missing" : "load failed",
                                 root.font_path(i));
        } else {
            // Entry 2 is the mono font; the other two belong to the UI family.
            const bool is_mono = i == 2;
            expected << QStringLiteral("DEBUG ui.qml_shell.registry Font loaded: %1 -> %2")
                            .arg(QLatin1String(registry::FONT_FILES[i].file), is_mono ? mono : ui);
        }
    }
    // "Font " with its blank picks the lines about font files and leaves out the registry's other
    // messages, such as the import path.
    QStringList font_lines;
    for (const QString& line : log.lines()) {
        if (line.contains(QLatin1String("ui.qml_shell.registry Font "))) {
            font_lines << line;
        }
    }
    QCOMPARE(font_lines, expected);
}

void TestQmlRegistry::bridge_reads_families_live() {
    registry::reset_families();
    TypographyBridge* bridge = registry::typography_bridge();
    QCOMPARE(registry::typography_bridge(), bridge);
    QCOMPARE(bridge->property("familyUI").toString(), QStringLiteral("Inter Variable"));
    QCOMPARE(bridge->property("familyMono").toString(), QStringLiteral("JetBrains Mono"));
    // Without a parent, no other QObject can delete the shared object along with itself.
    QVERIFY(bridge->parent() == nullptr);

    // A QML binding on the families follows familyChanged.
    QQmlEngine engine;
    registry::configure_engine(&engine);
    engine.rootContext()->setContextProperty("uiTypography", bridge);
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\nQtObject { property string ui: uiTypography.familyUI\n"
                      "  property string mono: uiTypography.familyMono }",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    QCOMPARE(root->property("ui").toString(), QStringLiteral("Inter Variable"));

    // The fonts arrive only after the document exists, so the new family can reach it through the
    // change signal alone.
    FontRoot fonts({"real", "real", "real"});
    registry::setup();
    QCOMPARE(registry::typography_bridge(), bridge);
    // The binding has followed without an event loop, because the signal calls it directly. The
    // mono name is the same before and after, so this line is the one that shows the update.
    QCOMPARE(root->property("ui").toString(), QStringLiteral("Inter"));
    QCOMPARE(root->property("mono").toString(), QStringLiteral("JetBrains Mono"));
}

void TestQmlRegistry::program_root_is_the_executables_canonical_directory() {
    core::set_program_root({});
    const QString root = core::program_root();
    // The root is canonical, with symbolic links resolved, so the expected path must be made
    // canonical too.
    QCOMPARE(root, QFileInfo(qEnvironmentVariable("SW_TEST_BIN_DIR")).canonicalFilePath());
    QCOMPARE(qml_paths::assets_qml(), root + QStringLiteral("/assets/qml"));
    QCOMPARE(qml_paths::fonts_dir(), root + QStringLiteral("/assets/qml/fonts"));
    QCOMPARE(qml_paths::pages_dir(), root + QStringLiteral("/assets/qml/spotwarden/pages"));
    QCOMPARE(qml_paths::shell_qml(),
             root + QStringLiteral("/assets/qml/spotwarden/shell/SWAppShell.qml"));
    // The real assets beside the test program serve as well.
    registry::reset_families();
    // Earlier tests may have left loaded families behind; after the reset, "Inter" can only come
    // from the files found under the default root.
    registry::setup();
    QCOMPARE(registry::family_mono(), QStringLiteral("JetBrains Mono"));
    QCOMPARE(registry::family_ui(), QStringLiteral("Inter"));

    // Another working directory changes nothing.
    QTemporaryDir elsewhere;
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(elsewhere.path());
    QCOMPARE(core::program_root(), root);
    // Back to the old directory before the temporary one is removed at the end of the function.
    QDir::setCurrent(cwd);
}

SW_TEST_MAIN(TestQmlRegistry)
#include "test_qml_registry.moc"
