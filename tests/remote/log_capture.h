#pragma once
// Captures log records (at debug level and above) for the lifetime of the
// object: one text per record, "LEVEL name: message".

#include "core/logger.h"

#include <QStringList>

#include <memory>
#include <mutex>

namespace spotwarden::testing {

class LogCapture {
public:
    LogCapture() : _sink(std::make_shared<Sink>()) {
        logging::get_logger().set_level(logging::Level::Debug);
        logging::add_sink(_sink);
    }
    ~LogCapture() {
        logging::clear_sinks();
        logging::get_logger().set_level(logging::Level::Warning);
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
        Sink() : logging::Sink("%(levelname)s %(name)s: %(message)s", "", logging::Level::Debug) {}
        void write(const std::string& text) override {
            std::lock_guard lock(mutex);
            lines << QString::fromStdString(text).trimmed();
        }
        mutable std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Sink> _sink;
};

} // namespace spotwarden::testing
