/*
 * Adds a sink of its own to the logging and takes it out again on destruction, when the changed
 * levels go back as well. The sink stores each record as one entry under its mutex. lines() and
 * clear() take the same mutex, so a test can read while other threads still log.
 */
#pragma once
// Captures log records while in scope, as "LEVEL name: message" lines, with
// the given loggers opened to debug level.

#include "core/logger.h"

#include <QString>
#include <QStringList>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace spotwarden::testing {

class LogCapture {
public:
    explicit LogCapture(std::initializer_list<const char*> debug_loggers = {}) {
        _sink = std::make_shared<Sink>();
        logging::add_sink(_sink);
        for (const char* name : debug_loggers) {
            auto& logger = logging::get_logger(name);
            _levels.emplace_back(&logger, logger.level());
            logger.set_level(logging::Level::Debug);
        }
    }
    ~LogCapture() {
        for (auto& [logger, level] : _levels) {
            logger->set_level(level);
        }
        // The sink list is emptied and refilled with the other sinks in their old order, so those
        // present before the capture stay in use.
        const auto all = logging::sinks();
        logging::clear_sinks();
        for (const auto& sink : all) {
            if (sink != _sink) {
                logging::add_sink(sink);
            }
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The list is copied while the lock is held; lines_from() then filters that copy without
    // holding up a thread that logs.
    QStringList lines() const {
        std::lock_guard lock(_sink->mutex);
        return _sink->lines;
    }
    /// The lines that start with `prefix` (e.g. "WARNING ui.qml_shell.registry").
    QStringList lines_from(const QString& prefix) const {
        QStringList out;
        for (const QString& line : lines()) {
            if (line.startsWith(prefix)) {
                out << line;
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(_sink->mutex);
        _sink->lines.clear();
    }

private:
    struct Sink : logging::Sink {
        Sink()
            : logging::Sink("%(levelname)s %(name)s: %(message)s", "%H:%M:%S",
                            logging::Level::Debug) {}
        void write(const std::string& text) override {
            std::lock_guard lock(mutex);
            QString line = QString::fromStdString(text);
            // One newline at the end is cut off; a record of several lines stays a single entry.
            if (line.endsWith(QLatin1Char('\n'))) {
                line.chop(1);
            }
            lines << line;
        }
        mutable std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Sink> _sink;
    std::vector<std::pair<logging::Logger*, logging::Level>> _levels;
};

} // namespace spotwarden::testing
