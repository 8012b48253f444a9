// The window icon's assets directory: one level above the executable's
// directory first, then beside it.

#include "main_assets.h"
#include "support/test_main.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using spotwarden::main_assets::find_assets_dir;

// Every case builds its own temporary tree in which "bin" stands for the executable's directory,
// asks find_assets_dir about it and compares the full path returned. The trees vanish with their
// QTemporaryDir, so no case sees another's directories.
class TestAssetsDir : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void search_order_data() {
        QTest::addColumn<bool>("above");
        QTest::addColumn<bool>("beside");
        QTest::addColumn<QString>("expected"); // relative to the temporary root
        QTest::newRow("only beside") << false << true << "bin/assets";
        QTest::newRow("both: the higher wins") << true << true << "assets";
        QTest::newRow("only above") << true << false << "assets";
        QTest::newRow("neither: the higher, not created") << false << false << "assets";
    }
    void search_order() {
        QFETCH(bool, above);
        QFETCH(bool, beside);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString bin = root.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin));
        if (above) {
            QVERIFY(QDir().mkpath(root.path() + QStringLiteral("/assets")));
        }
        if (beside) {
            QVERIFY(QDir().mkpath(bin + QStringLiteral("/assets")));
        }
        QCOMPARE(find_assets_dir(bin), root.path() + QLatin1Char('/') + expected);
        // The lookup only answers, it does not create: in the "neither" row `above` is false, so
        // the path just returned must still not exist.
        QCOMPARE(QFileInfo::exists(root.path() + QStringLiteral("/assets")), above);
    }

    void a_plain_file_named_assets_does_not_count() {
        QTemporaryDir root;
        const QString bin = root.path() + QStringLiteral("/bin");
        QVERIFY(QDir().mkpath(bin + QStringLiteral("/assets")));
        // A regular file now holds the name at the higher level, while a real directory waits
        // beside the executable. A lookup that merely tested for existence would return the file's
        // path instead of bin/assets.
        QFile file(root.path() + QStringLiteral("/assets"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(find_assets_dir(bin), bin + QStringLiteral("/assets"));
    }
};

SW_TEST_GUILESS_MAIN(TestAssetsDir)
#include "test_assets_dir.moc"
