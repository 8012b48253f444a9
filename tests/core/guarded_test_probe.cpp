// A test program whose functions throw, run by test_guarded_main: each
// exception must fail its own function, and the functions after it still run.

#include "support/test_main.h"

#include <QTest>

#include <stdexcept>

class GuardedTestProbe : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void throwsStdException() { throw std::runtime_error("boom"); }
    void throwsOtherType_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("throwing row") << true;
        QTest::newRow("quiet row") << false;
    }
    void throwsOtherType() {
        QFETCH(bool, throws);
        if (throws) {
            throw 3;
        }
    }
    void runsAfterwards() { QVERIFY(true); }
};

SW_TEST_GUILESS_MAIN(GuardedTestProbe)
#include "guarded_test_probe.moc"
