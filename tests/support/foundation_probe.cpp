/*
 * Finds the helper program through the environment and waits for its output in short steps.
 */
#include "support/foundation_probe.h"

#include <QElapsedTimer>

namespace spotwarden::testing {

QString foundation_probe_path() {
    return qEnvironmentVariable("SW_TEST_BIN_DIR") + "/sw_foundation_probe";
}

QByteArray read_probe_line(QProcess& probe) {
    QElapsedTimer t;
    t.start();
    // A line already buffered is returned even after the probe has exited.
    while (!probe.canReadLine() && probe.state() != QProcess::NotRunning && t.elapsed() < 60000) {
        probe.waitForReadyRead(100);
    }
    return probe.readLine().trimmed();
}

} // namespace spotwarden::testing
