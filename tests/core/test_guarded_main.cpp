// The shared test main: an exception escaping a test function is that
// function's failure, and the program goes on with the rest.

#include "support/test_main.h"

#include <QProcess>
#include <QTest>

class TestGuardedMain : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs the probe as a separate process, so its two failures stay out of this program's own
    // result and can be checked from its output.
    void exceptionFailsOnlyItsFunction() {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(qEnvironmentVariable("SW_TEST_BIN_DIR") + "/sw_guarded_test_probe", {});
        QVERIFY(probe.waitForFinished(30'000));
        const QString out = QString::fromUtf8(probe.readAll());
        // The exit code has meaning only after a normal exit, so a crash is ruled out first.
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        // Qt Test returns the number of failed functions or rows, here throwsStdException and the
        // throwing row. The four passes are initTestCase, the quiet row, runsAfterwards and
        // cleanupTestCase.
        QVERIFY2(probe.exitCode() == 2, qPrintable(out));
        for (const char* line : {
                 "FAIL!  : GuardedTestProbe::throwsStdException() Unexpected exception: boom",
                 "FAIL!  : GuardedTestProbe::throwsOtherType(throwing row) Unexpected exception "
                 "of an unknown type",
                 "PASS   : GuardedTestProbe::throwsOtherType(quiet row)",
                 "PASS   : GuardedTestProbe::runsAfterwards()",
                 "PASS   : GuardedTestProbe::cleanupTestCase()",
                 "Totals: 4 passed, 2 failed",
             }) {
            QVERIFY2(out.contains(QLatin1String(line)), qPrintable(out));
        }
    }
};

SW_TEST_GUILESS_MAIN(TestGuardedMain)
#include "test_guarded_main.moc"
