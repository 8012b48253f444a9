#pragma once
// Collects log records in memory while it lives: attached to the root logger
// (which it opens down to `threshold`) in place of the configured sinks, and
// detached again on destruction; it also starts the log rate limiter afresh.
// Each record is one entry "LEVEL logger.name message", followed by "\n" and
// its trace when it has one.

#include "core/logger.h"

#include <QStringList>

#include <memory>
#include <mutex>

namespace spotwarden::testing {

class LogCapture {
public:
    explicit LogCapture(logging::Level threshold = logging::Level::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    /// The lines that contain `text`.
    QStringList matching(const QString& text) const { return lines().filter(text); }
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> _sink;
    logging::Level _saved_root_level;
};

} // namespace spotwarden::testing
