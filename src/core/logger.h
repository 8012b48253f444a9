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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    /// The formatted record: the line, then the trace (if any), ending in "\n".
    std::string format(const Record& record) const;
    /// Called with the facility's emit lock held: one record at a time.
    virtual void write(const std::string& text) = 0;

private:
    std::string _format;
    std::string _datefmt;
    const Level _threshold;
};

/// Writes to standard error.
class ConsoleSink : public Sink {
public:
    using Sink::Sink;
    void write(const std::string& text) override;
};

/// Appends to a file, flushed after every record.
class FileSink : public Sink {
public:
    /// Writes to `fd`, a file open for appending (see core/user_files),
    /// which the sink closes when it goes.
    FileSink(int fd, std::string format, std::string datefmt, Level threshold);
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
    std::string text;      ///< the text form (%s)
    std::string printable; ///< the printable representation (%r)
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
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
LogArg make_log_arg(T v) {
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
    a.printable = a.text;
    return a;
}
template <typename T>
    requires std::is_floating_point_v<T>
LogArg make_log_arg(T v) {
    return make_log_arg(static_cast<double>(v));
}

/// Fills a printf-style format (%s, %r, %d, %i, %f, %g, %x, %%, with flags,
/// width and precision). A mismatch never fails: missing arguments leave the
/// conversion as it stands.
std::string format_message(std::string_view fmt, const std::vector<LogArg>& args);

class Logger;

/// The bounds of a RateLimiter.
struct RateLimits {
    int lines_per_window = 10;
    std::chrono::milliseconds window{1000};
    std::size_t bytes_per_second = 64 * 1024;
    /// A limited line's message is cut to this many bytes.
    std::size_t max_message_bytes = 2048;
    /// Kinds remembered at once; further kinds of a logger share one.
    std::size_t max_kinds = 64;
};

/// Bounds how fast repeated lines can reach the log. Lines are grouped by a
/// kind (the logger's name and a short fixed label, never text from outside):
/// of each kind, the first `lines_per_window` lines of a window are written
/// and the rest counted; all limited lines together may write at most
/// `bytes_per_second` (a budget that refills continuously and holds at most
/// one second's worth). Lines counted instead of written are reported in one
/// line per kind, "Suppressed N similar lines (kind)", once their window has
/// passed: before the next line of that kind, or with the next record of any
/// logger. So a flood from the network cannot make the log grow faster than
/// a fixed rate.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = RateLimits;
    /// A due report: the logger, the level and the text of its line.
    struct Report {
        Logger* logger = nullptr;
        Level level = Level::Info;
        std::string message;
    };

    RateLimiter() : RateLimiter(Limits{}) {}
    explicit RateLimiter(Limits limits, std::function<Clock::time_point()> clock = {});
    void configure(Limits limits, std::function<Clock::time_point()> clock = {});
    const Limits& limits() const { return _limits; }

    /// Whether a line of `kind` may be written now, by the per-kind window;
    /// a refused line is counted. The line is not yet charged to the budget.
    bool admit(Logger& logger, Level level, std::string_view kind);
    /// Charges an admitted line of `bytes` bytes to the budget; false (and
    /// counted) when the budget has no room for it.
    bool charge(const Logger& logger, std::string_view kind, std::size_t bytes);
    /// The reports of every kind whose window has passed with lines counted;
    /// their counts start again from zero.
    std::vector<Report> take_due_reports();
    /// True when counted lines wait for their report (cheap, lock-free).
    bool has_pending() const { return _pending.load(std::memory_order_relaxed) > 0; }
    /// Lines refused since construction (or the last configure).
    std::uint64_t suppressed_total() const;

private:
    struct Kind {
        Logger* logger = nullptr;
        Level level = Level::Info;
        std::string label;
        Clock::time_point window_start{};
        int written = 0;
        std::uint64_t suppressed = 0;
    };
    Kind& kind_locked(Logger& logger, std::string_view kind, Clock::time_point now);
    void count_locked(Kind& k);
    Report report_locked(Kind& k);
    void refill_locked(Clock::time_point t);
    Clock::time_point now() const;

    mutable std::mutex _mutex;
    Limits _limits;
    std::function<Clock::time_point()> _clock;
    std::map<std::string, Kind, std::less<>> _kinds;
    double _budget = 0.0;
    Clock::time_point _budget_time{};
    bool _budget_started = false;
    std::uint64_t _suppressed_total = 0;
    std::atomic<int> _pending{0};
};

/// The process-wide limiter used by Logger::log_limited.
RateLimiter& log_rate_limiter();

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

    /// A line of a kind that may repeat at the peer's will (a bad datagram,
    /// a malformed line, Qt's warning about a broken picture): written only as
    /// log_rate_limiter() allows, its message cut to the limiter's length.
    /// `kind` is a short fixed label.
    template <typename... A>
    void log_limited(Level level, std::string_view kind, std::string_view fmt, const A&... a) {
        if (!is_enabled_for(level) || !log_rate_limiter().admit(*this, level, kind)) {
            return;
        }
        if constexpr (sizeof...(A) == 0) {
            emit_limited(level, kind, std::string(fmt), {});
        } else {
            emit_limited(level, kind, format_message(fmt, {make_log_arg(a)...}), {});
        }
    }
    /// The same for a record that carries an error trace (cut like the message).
    template <typename... A>
    void log_limited_with_trace(Level level, std::string_view kind, std::string trace,
                                std::string_view fmt, const A&... a) {
        if (!is_enabled_for(level) || !log_rate_limiter().admit(*this, level, kind)) {
            return;
        }
        if constexpr (sizeof...(A) == 0) {
            emit_limited(level, kind, std::string(fmt), std::move(trace));
        } else {
            emit_limited(level, kind, format_message(fmt, {make_log_arg(a)...}), std::move(trace));
        }
    }

    void emit_record(Level level, std::string message, std::string trace);

private:
    void emit_limited(Level level, std::string_view kind, std::string message, std::string trace);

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
