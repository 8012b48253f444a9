#pragma once
// The environment of a start as root for another user.
//
// Started through sudo with the invoking user's environment kept ("sudo -E",
// or "env_keep += HOME" in the sudoers file), the program runs as root while
// HOME and the XDG variables still name that user's folders. Qt and the
// libraries below it (the QML disk cache, Qt's shader cache and settings,
// fontconfig, Mesa) open what they keep per user there by name, as root, so
// a link the user placed would lead root's reads and writes anywhere.
//
// settle_sudo_environment gives such a process the per-user environment of a
// real root login before the application object exists:
// - HOME becomes root's home from the user database (unset when root has no
//   entry there);
// - the variables naming a per-user folder or a library's per-user cache or
//   configuration (XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
//   XDG_STATE_HOME, QML_DISK_CACHE_PATH, MESA_SHADER_CACHE_DIR,
//   MESA_GLSL_CACHE_DIR, __GL_SHADER_DISK_CACHE_PATH, FONTCONFIG_FILE,
//   FONTCONFIG_PATH, FONTCONFIG_SYSROOT) are removed, so each takes its
//   default below root's home;
// - XDG_DATA_DIRS and XDG_CONFIG_DIRS lose their entries below the user's
//   home (the one in the user database and the HOME the process was given)
//   and their relative ones; the system's entries stay;
// - what reaches the user's display stays as it is: DISPLAY,
//   WAYLAND_DISPLAY, XDG_RUNTIME_DIR, XAUTHORITY. Where XAUTHORITY is unset
//   while DISPLAY is set, the X libraries found the display's cookie as
//   $HOME/.Xauthority: XAUTHORITY is set to that file of the HOME given, so
//   the window still shows where the user started the program.
// The program's own files are not concerned: they follow the sudo rule of
// core/app_paths, which this applies unchanged (effective user id 0 and
// SUDO_USER naming another user who has a home). Without that rule, as for a
// real root login, nothing changes.

#include <QString>
#include <QStringList>

#include <optional>

namespace spotwarden::core {

/// What settle_sudo_environment did.
struct SudoEnvironment {
    /// The invoking user, as SUDO_USER names them (trimmed).
    QString user;
    /// HOME as now set: root's home; empty when it was unset.
    QString home;
    /// The variables set, removed or shortened, in the order handled.
    QStringList changed;
    /// The display cookie's file, when XAUTHORITY was set here.
    QString xauthority;
};

/// Settles the environment as above when the sudo rule applies; no value
/// (and nothing changed) otherwise. Call before any thread or application
/// object exists: it changes the process environment.
std::optional<SudoEnvironment> settle_sudo_environment();

/// Logs what was changed, one line at INFO on "core.sudo_environment";
/// nothing when nothing was. Names and paths only.
void log_sudo_environment(const SudoEnvironment& settled);

} // namespace spotwarden::core
