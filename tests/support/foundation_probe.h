#pragma once
// The helper program of the foundation tests (tests/core/foundation_probe.cpp),
// run in a process of its own, and reading what it says.

#include <QByteArray>
#include <QProcess>
#include <QString>

namespace spotwarden::testing {

/// Path of the built sw_foundation_probe (from SW_TEST_BIN_DIR).
QString foundation_probe_path();

/// The next line the running probe prints, without its line end; the empty
/// array when the probe ends first or says nothing for a minute (a bound
/// against a broken probe, never reached by a working one, however loaded
/// the machine).
QByteArray read_probe_line(QProcess& probe);

} // namespace spotwarden::testing
