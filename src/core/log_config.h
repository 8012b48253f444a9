#pragma once
// Process-wide logging set-up: a console sink on standard error and one log
// file per start in the per-user "logs" directory (fallback:
// temp/Spotwarden/logs), clean-up to the 20 newest log files, the session
// marker, the handler of unhandled errors, and Qt's own messages forwarded
// into the logger.
//
// File lines:    "%(asctime)s %(levelname)-8s [%(name)s] %(message)s"
// Console lines: "%(levelname)-8s %(name)s: %(message)s"

#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace spotwarden::log_config {

inline constexpr const char* LOG_DIR_NAME = "logs";
inline constexpr const char* LOG_FILE_FMT = "spotwarden-%Y%m%d-%H%M%S.log";
inline constexpr int MAX_KEPT_SESSIONS = 20;
inline constexpr const char* SESSION_MARKER = ".session_active";
inline constexpr const char* FMT_FILE = "%(asctime)s %(levelname)-8s [%(name)s] %(message)s";
inline constexpr const char* FMT_CONSOLE = "%(levelname)-8s %(name)s: %(message)s";
inline constexpr const char* DATEFMT = "%Y-%m-%d %H:%M:%S";

/// Sets up logging once and returns the log directory in use. Later calls
/// change nothing and return the same directory. Without `verbose` the
/// console shows WARNING and worse and the file INFO and worse; with it both
/// show DEBUG. Throws only what get_user_data_dir() throws.
QString setup_logging(bool verbose = false);

/// The log directory; throws std::logic_error
/// "setup_logging() has not been called yet" before set-up began.
QString get_log_dir();

/// This start's log file, or no value before set-up or when none could be
/// opened.
std::optional<QString> get_log_file();

/// Writes log_dir/.session_active ("pid=", "started=" UTC time and, when
/// there is a log file, "logfile="), whole or not at all. A failed write is
/// not reported and leaves no marker, not even one an earlier run left.
void write_session_marker();
/// The clock the marker's "started=" time is read from (the system clock
/// unless a test sets another); an empty function restores the system clock.
void set_marker_clock(std::function<std::chrono::system_clock::time_point()> clock);
/// Deletes the marker: the one this run wrote, from the directory it was
/// written into, even when the log directory's name leads elsewhere by now
/// (a link put in its place); without one, the marker at the name. A missing
/// marker is fine, any other failure is thrown as
/// std::filesystem::filesystem_error.
void remove_session_marker();
/// True when a marker (left by an earlier run) is in the log directory.
bool session_crashed();
/// The log file named by a left-over marker, when that file still exists.
std::optional<QString> get_crashed_session_log();

/// Installs the handler of unhandled errors: an exception escaping main() or
/// a thread body, or any other call of std::terminate, is logged at CRITICAL
/// "Unhandled exception" on "spotwarden.crash" (type and what() attached),
/// printed to standard error, and the process ends with exit status 1.
void install_excepthook();

/// For code at a thread-body, slot or callback boundary that catches an
/// exception it cannot handle: logs it exactly as the unhandled-error handler
/// does (CRITICAL "Unhandled exception" on "spotwarden.crash" with the
/// error's type and message attached) and returns; the caller goes on.
///
///     try { work(); } catch (...) { log_config::log_unhandled_exception(); }
void log_unhandled_exception(std::exception_ptr error = std::current_exception());

/// Runs `body` and logs, as above, any exception that escapes it; never
/// throws. For thread bodies, slots and lambdas connected to signals:
///
///     std::thread([state] { log_config::run_guarded([&] { reader_loop(state); }); });
template <typename F>
void run_guarded(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {
        log_unhandled_exception(std::current_exception());
    }
}

/// The trace text attached to such a record: "<type>: <message>" of the
/// error, or a note that no error was active.
std::string describe_exception(const std::exception_ptr& error);

/// Deletes the oldest "spotwarden-*.log" entries of `log_dir` until
/// MAX_KEPT_SESSIONS remain; stops at the first deletion that fails.
void _cleanup_old_sessions(const QString& log_dir);

/// Forgets the set-up (sinks detached, state cleared) so that a test can set
/// logging up again. Not for program code.
void reset_for_testing();

} // namespace spotwarden::log_config
