#pragma once
// Points the QML shell at the test documents in fixture_root/ while in scope.

#include "core/program_root.h"
#include "ui/qml_shell/qml_paths.h"

#include <QString>

namespace spotwarden::testing {

inline QString fixture_root() {
    return qEnvironmentVariable("SW_SOURCE_DIR") +
           QStringLiteral("/tests/ui/qml_shell/fixture_root");
}

class FixtureRoot {
public:
    explicit FixtureRoot(const QString& root = fixture_root()) { core::set_program_root(root); }
    ~FixtureRoot() { core::set_program_root({}); }
    FixtureRoot(const FixtureRoot&) = delete;
    FixtureRoot& operator=(const FixtureRoot&) = delete;
};

} // namespace spotwarden::testing
