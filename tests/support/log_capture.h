#pragma once
// Captures log records (at `threshold` and above, debug by default) for the
// lifetime of the object: one text per record, "LEVEL name: message",
// followed by the record's trace lines when it carries one. The root
// threshold and the other sinks are restored afterwards.

#include "core/logger.h"

#include <QStringList>

#include <memory>
#include <mutex>

namespace spotwarden::testing {

class LogCapture {
public:
    explicit LogCapture(logging::Level threshold = logging::Level::Debug)
        : _sink(std::make_shared<Sink>(threshold)), _root_level(logging::get_logger().level()) {
        logging::get_logger().set_level(threshold);
        logging::add_sink(_sink);
    }
    ~LogCapture() {
        const auto all = logging::sinks();
        logging::clear_sinks();
        for (const auto& s : all) {
            if (s != _sink) {
                logging::add_sink(s);
            }
        }
        logging::get_logger().set_level(_root_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        std::lock_guard lock(_sink->mutex);
        return _sink->lines;
    }
    /// The lines that contain `text`.
    QStringList matching(const QString& text) const { return lines().filter(text); }
    void clear() {
        std::lock_guard lock(_sink->mutex);
        _sink->lines.clear();
    }

private:
    struct Sink : logging::Sink {
        explicit Sink(logging::Level threshold)
            : logging::Sink("%(levelname)s %(name)s: %(message)s", "", threshold) {}
        void write(const std::string& text) override {
            std::lock_guard lock(mutex);
            lines << QString::fromStdString(text).trimmed();
        }
        mutable std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Sink> _sink;
    logging::Level _root_level;
};

} // namespace spotwarden::testing
