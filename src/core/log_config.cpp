#include "core/log_config.h"

#include "core/app_paths.h"
#include "core/atomic_file.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/user_files.h"
#include "core/utc_time.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace spotwarden::log_config {

namespace fs = std::filesystem;
using logging::Level;

namespace {

struct State {
    std::mutex mutex;
    bool configured = false;
    QString log_dir;
    std::optional<QString> log_file;
    /// The directory the marker was last written into, kept open: the
    /// marker is removed from there even when the name of the log
    /// directory leads elsewhere by then (a link swapped in for it).
    core::OpenDirectory marker_dir;
    bool qt_handler_installed = false;
    QtMessageHandler previous_qt_handler = nullptr;
};

State& state() {
    static auto* s = new State; // never destroyed: the crash handler may run at exit
    return *s;
}

/// The largest marker read: three short lines; more is no marker of ours.
constexpr qint64 MAX_MARKER_BYTES = qint64(64) * 1024;

/// Whether a directory stands at `path`: no marker of ours, and nothing to
/// write over or remove.
bool directory_at(const QString& path) {
    struct stat st {};
    return ::lstat(platform::native_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString marker_path(const QString& log_dir) {
    return platform::join_path(log_dir, QString::fromLatin1(SESSION_MARKER));
}

std::string local_stamp(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::function<std::chrono::system_clock::time_point()>& marker_clock() {
    static std::function<std::chrono::system_clock::time_point()> clock;
    return clock;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void configure_module_levels() {
    for (const char* name : {"PIL", "urllib3", "comtypes", "asyncio"}) {
        logging::get_logger(name).set_level(Level::Warning);
    }
}

thread_local bool t_in_qt_handler = false;

/// The kind under which a Qt message is limited: its type and the start of
/// its text with each number masked, so that "Corrupt JPEG data: 12 extraneous
/// bytes" and "... 40 extraneous bytes" count as one kind.
std::string qt_message_kind(QtMsgType type, const QString& msg) {
    std::string kind = "qt ";
    kind += type == QtDebugMsg ? "debug" : type == QtInfoMsg ? "info" : "warning";
    kind += ": ";
    int letters = 0;
    bool in_number = false;
    for (const QChar c : msg) {
        if (letters >= 24) {
            break;
        }
        if (c.isDigit()) {
            if (!in_number) {
                kind += '#';
                ++letters;
            }
            in_number = true;
            continue;
        }
        in_number = false;
        kind += QString(c).toStdString();
        ++letters;
    }
    return kind;
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (t_in_qt_handler) {
        return; // a message raised while logging a message: drop it
    }
    t_in_qt_handler = true;
    Level level = Level::Info;
    switch (type) {
    case QtDebugMsg:
        level = Level::Debug;
        break;
    case QtInfoMsg:
        level = Level::Info;
        break;
    case QtWarningMsg:
        level = Level::Warning;
        break;
    case QtCriticalMsg:
        level = Level::Error;
        break;
    case QtFatalMsg:
        level = Level::Critical;
        break;
    }
    const char* category = context.category;
    const bool named =
        category != nullptr && *category != '\0' && std::string_view(category) != "default";
    logging::Logger& logger = logging::get_logger(named ? category : "qt");
    if (type == QtFatalMsg) {
        logger.log(level, msg.toStdString());
    } else {
        // Qt warns once per broken picture, and a peer decides how many of
        // those arrive: its messages are limited like the network paths' own.
        logger.log_limited(level, qt_message_kind(type, msg), msg.toStdString());
    }
    t_in_qt_handler = false;
}

[[noreturn]] void terminate_handler() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) {
        std::_Exit(1); // terminate again while handling the first one
    }
    const std::exception_ptr error = std::current_exception();
    log_unhandled_exception(error);
    // What the platform's own handler would print, without its abort.
    const std::string text = "Unhandled exception: " + describe_exception(error) + "\n";
    const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
    (void)ignored;
    std::fflush(nullptr);
    std::_Exit(1);
}

} // namespace

QString setup_logging(bool verbose) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.configured) {
        return s.log_dir;
    }
    const QString logs = QString::fromLatin1(LOG_DIR_NAME);
    const QString primary = platform::join_path(app_paths::get_user_data_dir(), logs);
    s.log_dir = primary;

    logging::Logger& root = logging::get_logger();
    logging::clear_sinks();
    root.set_level(Level::Debug);
    const Level file_level = verbose ? Level::Debug : Level::Info;
    const QString file_name = QString::fromStdString(local_stamp(LOG_FILE_FMT));

    logging::add_sink(std::make_shared<logging::ConsoleSink>(
        FMT_CONSOLE, DATEFMT, verbose ? Level::Debug : Level::Warning));

    s.log_file.reset();
    const QString fallback = platform::join_path(
        platform::join_path(platform::temp_dir(), QString::fromLatin1(app_paths::APP_NAME)), logs);
    for (const QString& dir : {primary, fallback}) {
        try {
            core::make_user_dirs(dir);
            const QString path = platform::join_path(dir, file_name);
            logging::add_sink(std::make_shared<logging::FileSink>(core::open_for_append(path),
                                                                  FMT_FILE, DATEFMT, file_level));
            s.log_dir = dir;
            s.log_file = path;
            break;
        } catch (const std::system_error&) {
            // Try the next directory.
        }
    }
    if (!s.log_file) {
        root.warning("Could not open a log file; logging to console only.");
    }
    // Why a per-user directory or file was not used (running as root for
    // another user), now that the log can take it.
    core::log_user_file_warnings();
    configure_module_levels();
    if (!s.qt_handler_installed) {
        s.previous_qt_handler = qInstallMessageHandler(qt_message_handler);
        s.qt_handler_installed = true;
    }
    _cleanup_old_sessions(s.log_dir);
    s.configured = true;
    return s.log_dir;
}

QString get_log_dir() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.log_dir.isEmpty()) {
        throw std::logic_error("setup_logging() has not been called yet");
    }
    return s.log_dir;
}

std::optional<QString> get_log_file() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.log_file;
}

void _cleanup_old_sessions(const QString& log_dir) {
    struct Entry {
        struct timespec time;
        std::string name;
    };
    core::OpenDirectory dir;
    try {
        dir = core::open_directory(log_dir, false);
    } catch (const fs::filesystem_error&) {
        return; // missing or unreadable: nothing to clean
    }
    static constexpr std::string_view prefix = "spotwarden-";
    static constexpr std::string_view suffix = ".log";
    std::vector<Entry> entries;
    for (std::string& name : core::entry_names(dir)) {
        if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix)) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dir.fd(), name.c_str(), &st, 0) != 0) {
            continue; // vanished meanwhile or a broken link: skip it
        }
#ifdef __APPLE__
        entries.push_back({st.st_mtimespec, std::move(name)});
#else
        entries.push_back({st.st_mtim, std::move(name)});
#endif
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec
                                              : a.time.tv_nsec < b.time.tv_nsec;
    });
    const size_t keep = static_cast<size_t>(MAX_KEPT_SESSIONS);
    for (size_t i = 0; entries.size() - i > keep; ++i) {
        if (::unlinkat(dir.fd(), entries[i].name.c_str(), 0) != 0 && errno != ENOENT) {
            return; // e.g. a directory named like a log file: stop here
        }
    }
}

void set_marker_clock(std::function<std::chrono::system_clock::time_point()> clock) {
    marker_clock() = std::move(clock);
}

void write_session_marker() {
    QString dir;
    std::optional<QString> file;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        dir = s.log_dir;
        file = s.log_file;
    }
    if (dir.isEmpty()) {
        return;
    }
    std::string text = "pid=" + std::to_string(platform::process_id()) + "\n";
    const auto started = marker_clock() ? marker_clock()() : std::chrono::system_clock::now();
    text += "started=" + core::utc_iso_text(started).toStdString() + "\n";
    if (file) {
        const QString name = file->mid(file->lastIndexOf(QLatin1Char('/')) + 1);
        text += "logfile=" + name.toStdString() + "\n";
    }
    // Written whole under another name, then renamed: the marker is never
    // seen half-written (by a reader at the same moment, or after a crash).
    const QString path = marker_path(dir);
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.marker_dir = core::OpenDirectory();
    }
    try {
        core::write_file_atomically(path, text, "session marker");
        core::OpenDirectory written = core::open_directory(dir, false);
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.marker_dir = std::move(written);
    } catch (const std::system_error&) {
        if (directory_at(path)) {
            // Someone made a folder of that name: said once, and left alone.
            core::note_about_user_file("Not writing to " + platform::native_path(path) +
                                       ", which is no plain file");
            return;
        }
        // A marker that could not be written is none: neither an empty one
        // nor the one an earlier, crashed run left may speak for this run.
        try {
            core::remove_user_file(path, "session marker");
        } catch (const std::system_error&) {
            // Nothing more to do: the marker's directory is gone or refused.
        }
    }
}

void remove_session_marker() {
    QString dir;
    QString written;
    int error = 0;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        dir = s.log_dir;
        if (!dir.isEmpty() && s.marker_dir.fd() >= 0) {
            written = dir;
            if (::unlinkat(s.marker_dir.fd(), SESSION_MARKER, 0) != 0 && errno != ENOENT) {
                error = errno;
            }
            dir.clear(); // done
        }
    }
    if (error != 0 && !directory_at(marker_path(written))) {
        throw fs::filesystem_error("cannot remove the session marker",
                                   fs::path(platform::native_path(marker_path(written))),
                                   std::error_code(error, std::generic_category()));
    }
    if (!dir.isEmpty() && !directory_at(marker_path(dir))) {
        // No marker of this run: the one at the name, if any, goes; a
        // folder there is none (the start said so).
        core::remove_user_file(marker_path(dir), "session marker");
    }
}

bool session_crashed() {
    QString dir;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        dir = s.log_dir;
    }
    return !dir.isEmpty() && QFile::exists(marker_path(dir));
}

std::optional<QString> get_crashed_session_log() {
    QString dir;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        dir = s.log_dir;
    }
    if (dir.isEmpty()) {
        return std::nullopt;
    }
    QByteArray bytes;
    try {
        bytes = core::read_plain_file(marker_path(dir), MAX_MARKER_BYTES);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    static const QRegularExpression line_break(QStringLiteral("\r\n|\r|\n"));
    for (const QString& line : text.split(line_break)) {
        if (line.startsWith(QLatin1String("logfile="))) {
            const QString name = line.mid(8).trimmed();
            const QString path = platform::join_path(dir, name);
            if (!name.isEmpty() && QFile::exists(path)) {
                return path;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string describe_exception(const std::exception_ptr& error) {
    if (!error) {
        return "std::terminate called without an active exception";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name()) + ": " + e.what();
    } catch (const char* text) {
        return std::string("const char*: ") + (text ? text : "");
    } catch (const std::string& text) {
        return "std::string: " + text;
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : std::string("unknown exception");
    }
}

void log_unhandled_exception(std::exception_ptr error) {
    logging::get_logger("spotwarden.crash")
        .log_with_trace(Level::Critical, describe_exception(error), "Unhandled exception");
}

void install_excepthook() {
    std::set_terminate(terminate_handler);
}

void reset_for_testing() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    logging::clear_sinks();
    if (s.qt_handler_installed) {
        qInstallMessageHandler(s.previous_qt_handler);
        s.qt_handler_installed = false;
        s.previous_qt_handler = nullptr;
    }
    s.configured = false;
    core::forget_user_file_warnings();
    s.log_dir.clear();
    s.log_file.reset();
    s.marker_dir = core::OpenDirectory();
}

} // namespace spotwarden::log_config
