#pragma once
// The process-wide logging facility: named loggers in a dotted hierarchy with
// inherited thresholds, records passed up to the sinks attached to the root
// logger, and printf-style messages. core/log_config sets it up at start.

#include <QByteArray>
#include <QString>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spotwarden::logging {

enum class Level : int {
    NotSet = 0,
    Debug = 10,
    Info = 20,
    Warning = 30,
    Error = 40,
    Critical = 50
};

/// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for NotSet).
const char* level_name(Level level);

struct Record {
    Level level = Level::Info;
    std::string name;    ///< logger name ("root" for the root logger)
    std::string message; ///< message with its arguments filled in
    std::string trace;   ///< error trace written after the line, or empty
    std::chrono::system_clock::time_point time;
};

/// A destination of records. `format` is a %(field)s line format with the
/// fields asctime, levelname, name and message; `datefmt` a strftime format.
class Sink {
public:
    Sink(std::string format, std::string datefmt, Level threshold);
    virtual ~Sink();
    Level threshold() const;
    void set_threshold(Level level);
    /// The formatted record: the line, then the trace (if any), ending in "\n".
    std::string format(const Record& record) const;
    /// Called with the facility's emit lock held: one record at a time.
    virtual void write(const std::string& text) = 0;

private:
    std::string _format;
    std::string _datefmt;
    std::atomic<int> _threshold;
};

/// Writes to standard error.
class ConsoleSink : public Sink {
public:
    using Sink::Sink;
    void write(const std::string& text) override;
};

/// Appends to a file (created when missing), flushed after every record.
class FileSink : public Sink {
public:
    /// Throws std::system_error when the file cannot be opened.
    FileSink(const QString& path, std::string format, std::string datefmt, Level threshold);
    ~FileSink() override;
    void write(const std::string& text) override;

private:
    int _fd = -1;
};

/// One argument of a printf-style message.
struct LogArg {
    enum class Kind { Int, UInt, Float, Text } kind = Kind::Text;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::string text; ///< the text form (%s)
    std::string repr; ///< the printable representation (%r)
};

LogArg make_log_arg(const QString& v);
LogArg make_log_arg(const QByteArray& v);
LogArg make_log_arg(const std::string& v);
LogArg make_log_arg(std::string_view v);
LogArg make_log_arg(const char* v);
LogArg make_log_arg(bool v);
LogArg make_log_arg(double v);
LogArg make_log_arg(const nlohmann::ordered_json& v);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogArg make_log_arg(T v) {
    LogArg a;
    if constexpr (std::is_signed_v<T>) {
        a.kind = LogArg::Kind::Int;
        a.i = static_cast<std::int64_t>(v);
        a.text = std::to_string(a.i);
    } else {
        a.kind = LogArg::Kind::UInt;
        a.u = static_cast<std::uint64_t>(v);
        a.text = std::to_string(a.u);
    }
    a.repr = a.text;
    return a;
}
template <typename T>
requires std::is_floating_point_v<T> LogArg make_log_arg(T v) {
    return make_log_arg(static_cast<double>(v));
}

/// Fills a printf-style format (%s, %r, %d, %i, %f, %g, %x, %%, with flags,
/// width and precision). A mismatch never fails: missing arguments leave the
/// conversion as it stands.
std::string format_message(std::string_view fmt, const std::vector<LogArg>& args);

class Logger {
public:
    explicit Logger(std::string name);
    const std::string& name() const { return _name; }

    /// The logger's own threshold (NotSet: inherit from the parent).
    void set_level(Level level);
    Level level() const;
    /// The first threshold set on this logger or an ancestor (root included).
    Level effective_level() const;
    bool is_enabled_for(Level level) const;

    template <typename... A>
    void debug(std::string_view fmt, const A&... a) {
        log(Level::Debug, fmt, a...);
    }
    template <typename... A>
    void info(std::string_view fmt, const A&... a) {
        log(Level::Info, fmt, a...);
    }
    template <typename... A>
    void warning(std::string_view fmt, const A&... a) {
        log(Level::Warning, fmt, a...);
    }
    template <typename... A>
    void error(std::string_view fmt, const A&... a) {
        log(Level::Error, fmt, a...);
    }
    template <typename... A>
    void critical(std::string_view fmt, const A&... a) {
        log(Level::Critical, fmt, a...);
    }
    template <typename... A>
    void log(Level level, std::string_view fmt, const A&... a) {
        if (!is_enabled_for(level)) {
            return;
        }
        if constexpr (sizeof...(A) == 0) {
            // Without arguments the message is used as it stands, "%" included.
            emit_record(level, std::string(fmt), {});
        } else {
            emit_record(level, format_message(fmt, {make_log_arg(a)...}), {});
        }
    }
    /// A record that carries an error: `trace` is written after the line.
    template <typename... A>
    void log_with_trace(Level level, std::string trace, std::string_view fmt, const A&... a) {
        if (!is_enabled_for(level)) {
            return;
        }
        if constexpr (sizeof...(A) == 0) {
            emit_record(level, std::string(fmt), std::move(trace));
        } else {
            emit_record(level, format_message(fmt, {make_log_arg(a)...}), std::move(trace));
        }
    }

    void emit_record(Level level, std::string message, std::string trace);

private:
    friend class Registry;
    std::string _name;
    std::atomic<int> _level{0};
    Logger* _parent = nullptr;
};

/// The logger of that dotted name ("" or "root": the root logger). Loggers
/// live for the whole process; the reference stays valid.
Logger& get_logger(std::string_view name = {});

/// Sinks attached to the root logger.
void add_sink(std::shared_ptr<Sink> sink);
void clear_sinks();
std::vector<std::shared_ptr<Sink>> sinks();

} // namespace spotwarden::logging
