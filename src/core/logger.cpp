/*
 * Turns log calls into lines on the sinks. get_logger finds or makes a Logger in the Registry's
 * tree of dotted names, and a logger without a level of its own takes its nearest ancestor's.
 * emit_record stamps a record and, under one process-wide mutex, hands it to each sink whose
 * threshold it meets. Limited lines must first pass RateLimiter: admit counts lines per kind and
 * time window, then charge takes the line's bytes from a budget shared by all loggers. Refused
 * lines are counted and come out later as one "Suppressed N similar lines" report, set off by a
 * later line.
 */
#include "core/logger.h"

#include "core/loose.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace spotwarden::logging {

namespace {

// Never destroyed: background threads may still log while the process exits.
std::mutex& emit_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Read and changed only with emit_mutex held. emit_record keeps that mutex while a sink formats
// and writes, so lines of two threads do not mix; for the same reason a sink must not log from its
// own write or destructor.
std::vector<std::shared_ptr<Sink>>& sink_list() {
    static auto* list = new std::vector<std::shared_ptr<Sink>>;
    return *list;
}

// write may take only part of the text, so the loop goes on from where it stopped, and a call
// interrupted by a signal is repeated. On any other error the rest of the text is dropped without
// a word: there is nowhere left to report a failing log.
void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string quoted_text(const std::string& s) {
    return core::printable_form(nlohmann::ordered_json(s)).toStdString();
}

} // namespace

// Owns the named loggers and links each to its parent. Entries are not removed and each Logger
// sits on the heap, so a reference handed out stays valid for the life of the process and may be
// kept, as the rate limiter does for its kinds.
class Registry {
public:
    static Registry& instance() {
        static Registry* r = new Registry(); // never destroyed: threads may log at exit
        return *r;
    }

    Logger& get(std::string_view name) {
        // Answered without the lock: _root is set once in the constructor and does not change
        // afterwards.
        if (name.empty() || name == "root") {
            return *_root;
        }
        std::lock_guard lock(_mutex);
        return get_locked(std::string(name));
    }

private:
    // Until someone sets another level on the root, loggers with no level along their chain let
    // through only warnings and worse.
    Registry() : _root(new Logger("root")) { _root->_level = static_cast<int>(Level::Warning); }

    // Needs _mutex held. The recursion comes back here and not to get(), which would lock the same
    // mutex a second time.
    Logger& get_locked(const std::string& name) {
        auto it = _loggers.find(name);
        if (it != _loggers.end()) {
            return *it->second;
        }
        auto logger = std::make_unique<Logger>(name);
        const auto dot = name.rfind('.');
        // Missing ancestors are made on the way up: asking for "spotwarden.crash" first makes
        // "spotwarden", whose parent is the root because its name has no dot.
        logger->_parent = dot == std::string::npos ? _root : &get_locked(name.substr(0, dot));
        Logger& ref = *logger;
        _loggers.emplace(name, std::move(logger));
        return ref;
    }

    std::mutex _mutex;
    Logger* _root;
    std::map<std::string, std::unique_ptr<Logger>> _loggers;
};

const char* level_name(Level level) {
    switch (level) {
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warning:
        return "WARNING";
    case Level::Error:
        return "ERROR";
    case Level::Critical:
        return "CRITICAL";
    case Level::NotSet:
        break;
    }
    return "NOTSET";
}

Sink::Sink(std::string format, std::string datefmt, Level threshold)
    : _format(std::move(format)), _datefmt(std::move(datefmt)), _threshold(threshold) {}

Sink::~Sink() = default;

Level Sink::threshold() const {
    return _threshold;
}

// Expands fields of the form %(name)s, with an optional minus and width before the s.
// "%(levelname)-8s" turns INFO into "INFO" and four spaces, while CRITICAL fills the eight places
// exactly. A width only pads and never cuts, and an unknown field name gives an empty value,
// padded just the same.
std::string Sink::format(const Record& record) const {
    std::string out;
    size_t i = 0;
    while (i < _format.size()) {
        if (_format[i] == '%' && i + 1 < _format.size() && _format[i + 1] == '(') {
            const auto close = _format.find(')', i + 2);
            if (close != std::string::npos) {
                const std::string field = _format.substr(i + 2, close - i - 2);
                size_t j = close + 1;
                bool left = false;
                if (j < _format.size() && _format[j] == '-') {
                    left = true;
                    ++j;
                }
                size_t width = 0;
                while (j < _format.size() && _format[j] >= '0' && _format[j] <= '9') {
                    width = width * 10 + static_cast<size_t>(_format[j] - '0');
                    ++j;
                }
                if (j < _format.size() && _format[j] == 's') {
                    std::string value;
                    if (field == "asctime") {
                        const std::time_t t = std::chrono::system_clock::to_time_t(record.time);
                        std::tm tm{};
                        localtime_r(&t, &tm);
                        char buf[128];
                        const size_t n = std::strftime(buf, sizeof buf, _datefmt.c_str(), &tm);
                        value.assign(buf, n);
                    } else if (field == "levelname") {
                        value = level_name(record.level);
                    } else if (field == "name") {
                        value = record.name;
                    } else if (field == "message") {
                        value = record.message;
                    }
                    if (value.size() < width) {
                        const std::string pad(width - value.size(), ' ');
                        value = left ? value + pad : pad + value;
                    }
                    out += value;
                    i = j + 1;
                    continue;
                }
            }
        }
        // Reached for plain characters and for a '%' that starts no complete field; only that one
        // character is copied, so a malformed field appears in the line as it was written.
        out += _format[i];
        ++i;
    }
    if (!record.trace.empty()) {
        out += '\n';
        out += record.trace;
        // One line end at the close of the trace is taken off, as the next step adds its own;
        // otherwise a blank line would follow the record.
        if (out.back() == '\n') {
            out.pop_back();
        }
    }
    out += '\n';
    return out;
}

void ConsoleSink::write(const std::string& text) {
    write_all(STDERR_FILENO, text);
}

// Takes over the descriptor: the destructor closes it, so the caller must not.
FileSink::FileSink(int fd, std::string format, std::string datefmt, Level threshold)
    : Sink(std::move(format), std::move(datefmt), threshold), _fd(fd) {}

FileSink::~FileSink() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

void FileSink::write(const std::string& text) {
    write_all(_fd, text);
}

LogArg make_log_arg(const std::string& v) {
    LogArg a;
    a.text = v;
    a.printable = quoted_text(v);
    return a;
}
LogArg make_log_arg(const QString& v) {
    return make_log_arg(v.toStdString());
}
LogArg make_log_arg(const QByteArray& v) {
    return make_log_arg(v.toStdString());
}
LogArg make_log_arg(std::string_view v) {
    return make_log_arg(std::string(v));
}
LogArg make_log_arg(const char* v) {
    return make_log_arg(std::string(v ? v : ""));
}
// Counts as an integer for the number conversions: true gives "True" under %s and 1 under %d.
LogArg make_log_arg(bool v) {
    LogArg a;
    a.kind = LogArg::Kind::Int;
    a.i = v ? 1 : 0;
    a.text = a.printable = v ? "True" : "False";
    return a;
}
LogArg make_log_arg(double v) {
    LogArg a;
    a.kind = LogArg::Kind::Float;
    a.d = v;
    a.text = a.printable = core::float_text(v);
    return a;
}
LogArg make_log_arg(const nlohmann::ordered_json& v) {
    LogArg a;
    if (v.is_number_float()) {
        return make_log_arg(v.get<double>());
    }
    // nlohmann's is_number_integer also holds for unsigned numbers, so these are ruled out here
    // and read as uint64 below; values above the int64 range would not survive the signed path.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        a.kind = LogArg::Kind::Int;
        a.i = v.get<std::int64_t>();
    } else if (v.is_number_unsigned()) {
        a.kind = LogArg::Kind::UInt;
        a.u = v.get<std::uint64_t>();
    }
    a.printable = core::printable_form(v).toStdString();
    // Only a string differs between the two forms: %s writes its bare characters, %r the printable
    // form.
    a.text = v.is_string() ? v.get<std::string>() : a.printable;
    return a;
}

// printf-style formatting that checks each conversion against the argument's kind before snprintf
// sees it, so a mismatch cannot make snprintf read a wrong type. Arguments are taken in order, and
// surplus ones are ignored.
std::string format_message(std::string_view fmt, const std::vector<LogArg>& args) {
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < fmt.size()) {
        const char c = fmt[i];
        if (c != '%' || i + 1 >= fmt.size()) {
            out += c;
            ++i;
            continue;
        }
        if (fmt[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        // %[flags][width][.precision]conv
        size_t j = i + 1;
        while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) {
            ++j;
        }
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
            ++j;
        }
        if (j < fmt.size() && fmt[j] == '.') {
            ++j;
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') {
                ++j;
            }
        }
        // The format ended inside a conversion, or the arguments ran out: the text stays as
        // written, so "%d of %d" with the single argument 3 gives "3 of %d".
        if (j >= fmt.size() || next >= args.size()) {
            out.append(fmt.substr(i, j - i + (j < fmt.size() ? 1 : 0)));
            i = j + 1;
            continue;
        }
        const char conv = fmt[j];
        const std::string spec(fmt.substr(i, j - i)); // "%-8" etc., without the letter
        const LogArg& a = args[next];
        char buf[512];
        switch (conv) {
        case 's':
        case 'r': {
            const std::string& t = conv == 's' ? a.text : a.printable;
            if (spec.size() == 1) {
                out += t;
            } else {
                // width/precision on a text: let snprintf pad the text
                std::vector<char> big(t.size() + 256);
                // The buffer leaves 255 characters beyond the text's own size for padding;
                // snprintf cuts off what a larger width would add.
                std::snprintf(big.data(), big.size(), (spec + "s").c_str(), t.c_str());
                out += big.data();
            }
            ++next;
            break;
        }
        case 'd':
        case 'i':
        case 'x':
        case 'X': {
            long long v = 0;
            if (a.kind == LogArg::Kind::Int) {
                v = a.i;
            } else if (a.kind == LogArg::Kind::UInt) {
                v = static_cast<long long>(a.u);
            } else if (a.kind == LogArg::Kind::Float) {
                // A float loses its fraction by way of int_from_double; where that yields no
                // value, 0 is written.
                v = core::int_from_double(a.d).value_or(0);
            } else {
                // A text under a number conversion is written as it is, without the width, and
                // still uses up its argument.
                out += a.text;
                ++next;
                break;
            }
            // The value is a long long, so the length "ll" goes in before the letter: "%-8d"
            // becomes "%-8lld".
            std::snprintf(buf, sizeof buf, (spec + "ll" + (conv == 'i' ? 'd' : conv)).c_str(), v);
            out += buf;
            ++next;
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            double v = a.d;
            if (a.kind == LogArg::Kind::Int) {
                v = static_cast<double>(a.i);
            } else if (a.kind == LogArg::Kind::UInt) {
                v = static_cast<double>(a.u);
            } else if (a.kind == LogArg::Kind::Text) {
                out += a.text;
                ++next;
                break;
            }
            std::snprintf(buf, sizeof buf, (spec + conv).c_str(), v);
            out += buf;
            ++next;
            break;
        }
        default:
            // An unsupported letter is copied and takes no argument. Length modifiers end here
            // too: in "%ld" the 'l' is taken for the letter, "%l" is copied and the 'd' follows as
            // plain text.
            out.append(fmt.substr(i, j - i + 1));
            break;
        }
        i = j + 1;
    }
    return out;
}

Logger::Logger(std::string name) : _name(std::move(name)) {}

void Logger::set_level(Level level) {
    _level = static_cast<int>(level);
}

Level Logger::level() const {
    return static_cast<Level>(_level.load());
}

// The value 0 means no level set here, so the search goes on to the parent. With PIL set to
// Warning, "PIL.x" inherits Warning even while the root stands at Debug.
Level Logger::effective_level() const {
    for (const Logger* l = this; l != nullptr; l = l->_parent) {
        const int v = l->_level.load();
        if (v != 0) {
            return static_cast<Level>(v);
        }
    }
    return Level::NotSet;
}

bool Logger::is_enabled_for(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(effective_level());
}

namespace {

/// Writes the reports of the limiter whose windows have passed.
void write_due_reports() {
    RateLimiter& limiter = log_rate_limiter();
    if (!limiter.has_pending()) {
        return;
    }
    for (auto& report : limiter.take_due_reports()) {
        if (report.logger->is_enabled_for(report.level)) {
            report.logger->emit_record(report.level, std::move(report.message), {});
        }
    }
}

} // namespace

RateLimiter::RateLimiter(Limits limits, std::function<Clock::time_point()> clock) {
    configure(limits, std::move(clock));
}

void RateLimiter::configure(Limits limits, std::function<Clock::time_point()> clock) {
    std::lock_guard lock(_mutex);
    _limits = limits;
    _clock = std::move(clock);
    _kinds.clear();
    _budget = 0.0;
    // Makes the next refill start with a full budget instead of measuring from _budget_time, which
    // may come from another clock.
    _budget_started = false;
    _suppressed_total = 0;
    _pending = 0;
}

// Called here with _mutex held, so a clock passed to configure must not call the limiter's locking
// methods.
RateLimiter::Clock::time_point RateLimiter::now() const {
    return _clock ? _clock() : Clock::now();
}

RateLimiter::Kind& RateLimiter::kind_locked(Logger& logger, std::string_view kind,
                                            Clock::time_point now) {
    std::string key = logger.name();
    // The separator keeps pairs apart: without it, logger "ab" with kind "c" and logger "a" with
    // kind "bc" would share one count.
    key += '\x1f';
    key += kind;
    auto it = _kinds.find(key);
    if (it != _kinds.end()) {
        return it->second;
    }
    if (_kinds.size() >= _limits.max_kinds) {
        // Forget kinds that have nothing to report and whose window passed.
        for (auto i = _kinds.begin(); i != _kinds.end();) {
            const bool idle =
                i->second.suppressed == 0 && now - i->second.window_start >= _limits.window;
            i = idle ? _kinds.erase(i) : std::next(i);
        }
    }
    // Still full after the clean-up: new kinds of this logger share one "(other)" entry. That
    // entry is added beyond max_kinds, so the map can exceed the limit by one entry per logger.
    if (_kinds.size() >= _limits.max_kinds) {
        key = logger.name() + "\x1f(other)";
        kind = "(other)";
        it = _kinds.find(key);
        if (it != _kinds.end()) {
            return it->second;
        }
    }
    Kind fresh;
    fresh.logger = &logger;
    fresh.label = std::string(kind);
    fresh.window_start = now;
    return _kinds.emplace(std::move(key), std::move(fresh)).first->second;
}

void RateLimiter::count_locked(Kind& k) {
    // _pending counts kinds that owe a report, not lines, so only a kind's first suppressed line
    // raises it; report_locked lowers it once.
    if (k.suppressed++ == 0) {
        ++_pending;
    }
    ++_suppressed_total;
}

// Call only with k.suppressed above zero, or _pending goes out of step. The caller restarts the
// window.
RateLimiter::Report RateLimiter::report_locked(Kind& k) {
    Report report;
    report.logger = k.logger;
    report.level = k.level;
    report.message =
        "Suppressed " + std::to_string(k.suppressed) + " similar lines (" + k.label + ")";
    // A report is always written, but it takes its share of the budget (which
    // may go below zero for a while), so that reports and lines together keep
    // to the rate.
    refill_locked(now());
    // With 10 bytes left, a 30-byte report from logger "net" costs 30 + 3 + 32 = 65 and leaves
    // -55. The floor is one second's worth of bytes, so however many reports come at once, the
    // debt is refilled within a second.
    _budget = std::max(
        -static_cast<double>(_limits.bytes_per_second),
        _budget - static_cast<double>(report.message.size() + k.logger->name().size() + 32));
    k.suppressed = 0;
    --_pending;
    return report;
}

// The window is fixed, not sliding: it runs from its first line. With 3 lines per window, the
// first three calls return true and the rest are counted; the first call after the window has
// passed yields the report, starts a new window and is its first line.
bool RateLimiter::admit(Logger& logger, Level level, std::string_view kind) {
    std::optional<Report> report;
    bool allowed = false;
    {
        std::lock_guard lock(_mutex);
        const Clock::time_point t = now();
        Kind& k = kind_locked(logger, kind, t);
        // Set before a report is made, so the report carries the level of the newest line of its
        // kind.
        k.level = level;
        if (t - k.window_start >= _limits.window) {
            if (k.suppressed > 0) {
                report = report_locked(k);
            }
            k.window_start = t;
            k.written = 0;
        }
        allowed = k.written < _limits.lines_per_window;
        if (allowed) {
            ++k.written;
        } else {
            count_locked(k);
        }
    }
    // Written only after the lock is released, because emit_record asks the limiter for due
    // reports and would lock _mutex again.
    if (report && report->logger->is_enabled_for(report->level)) {
        report->logger->emit_record(report->level, std::move(report->message), {});
    }
    return allowed;
}

// The budget grows by bytes_per_second for each second passed and holds one second's worth at
// most. At 1000 bytes per second, 200 left becomes 700 after half a second and 1000 after two. A
// clock that steps back adds nothing.
void RateLimiter::refill_locked(Clock::time_point t) {
    const double capacity = static_cast<double>(_limits.bytes_per_second);
    if (!_budget_started) {
        _budget_started = true;
        _budget = capacity;
    } else {
        const double elapsed = std::chrono::duration<double>(t - _budget_time).count();
        _budget = std::min(capacity, _budget + std::max(0.0, elapsed) * capacity);
    }
    _budget_time = t;
}

// Comes after admit and may still refuse the line it let through. A line of more bytes than
// bytes_per_second is refused at any time, as the budget never holds more.
bool RateLimiter::charge(const Logger& logger, std::string_view kind, std::size_t bytes) {
    std::lock_guard lock(_mutex);
    refill_locked(now());
    if (_budget >= static_cast<double>(bytes)) {
        _budget -= static_cast<double>(bytes);
        return true;
    }
    std::string key = logger.name();
    key += '\x1f';
    key += kind;
    auto it = _kinds.find(key);
    if (it == _kinds.end()) {
        // admit may have booked the line under the shared entry. If neither entry exists, only the
        // total grows and no report will mention the line.
        it = _kinds.find(logger.name() + "\x1f(other)");
    }
    if (it != _kinds.end()) {
        // Gives back the place admit counted, as the line is not written after all. Another thread
        // may have restarted the window in between and set the count to 0, hence the lower bound.
        it->second.written = std::max(0, it->second.written - 1);
        count_locked(it->second);
    } else {
        ++_suppressed_total;
    }
    return false;
}

// Hands the reports back instead of writing them, since writing would need _mutex again. Kinds
// whose window is still running keep their counts for a later call.
std::vector<RateLimiter::Report> RateLimiter::take_due_reports() {
    std::vector<Report> reports;
    std::lock_guard lock(_mutex);
    if (_pending <= 0) {
        return reports;
    }
    const Clock::time_point t = now();
    for (auto& [key, k] : _kinds) {
        if (k.suppressed > 0 && t - k.window_start >= _limits.window) {
            reports.push_back(report_locked(k));
            k.window_start = t;
            k.written = 0;
        }
    }
    return reports;
}

std::uint64_t RateLimiter::suppressed_total() const {
    std::lock_guard lock(_mutex);
    return _suppressed_total;
}

RateLimiter& log_rate_limiter() {
    static auto* limiter = new RateLimiter(); // never destroyed: threads may log at exit
    return *limiter;
}

void Logger::emit_limited(Level level, std::string_view kind, std::string message,
                          std::string trace) {
    RateLimiter& limiter = log_rate_limiter();
    const std::size_t max_bytes = limiter.limits().max_message_bytes;
    // Both texts are cut before charge is asked, so that the budget pays for what is written and
    // not for the full length.
    if (message.size() > max_bytes) {
        message = core::log_text(message, max_bytes);
    }
    if (trace.size() > max_bytes) {
        trace = core::log_text(trace, max_bytes);
    }
    // The budget counts the line as the file writes it, near enough: the
    // message and the time, level and name around it.
    if (!limiter.charge(*this, kind, message.size() + trace.size() + _name.size() + 32)) {
        return;
    }
    emit_record(level, std::move(message), std::move(trace));
}

// Does not check the logger's own level; callers do that beforehand.
void Logger::emit_record(Level level, std::string message, std::string trace) {
    // Has to run before emit_mutex is locked, as it comes back into emit_record for each report.
    // Due reports therefore stand ahead of this record.
    write_due_reports();
    Record record;
    record.level = level;
    record.name = _name;
    record.message = std::move(message);
    record.trace = std::move(trace);
    // Taken before waiting for the lock, so lines of two threads may appear slightly out of time
    // order.
    record.time = std::chrono::system_clock::now();
    std::lock_guard lock(emit_mutex());
    auto& list = sink_list();
    if (list.empty()) {
        // Nothing set up yet: warnings and worse still reach standard error.
        if (static_cast<int>(level) >= static_cast<int>(Level::Warning)) {
            std::string text = record.message;
            if (!record.trace.empty()) {
                text += '\n';
                text += record.trace;
            }
            if (text.empty() || text.back() != '\n') {
                text += '\n';
            }
            write_all(STDERR_FILENO, text);
        }
        return;
    }
    for (const auto& sink : list) {
        if (static_cast<int>(level) >= static_cast<int>(sink->threshold())) {
            sink->write(sink->format(record));
        }
    }
}

Logger& get_logger(std::string_view name) {
    return Registry::instance().get(name);
}

void add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(emit_mutex());
    sink_list().push_back(std::move(sink));
}

void clear_sinks() {
    std::lock_guard lock(emit_mutex());
    // A sink is destroyed, and a FileSink's descriptor closed, only when no one else holds it; a
    // list obtained from sinks() keeps it open.
    sink_list().clear();
}

std::vector<std::shared_ptr<Sink>> sinks() {
    std::lock_guard lock(emit_mutex());
    return sink_list();
}

} // namespace spotwarden::logging
