#include "support/log_capture.h"

namespace spotwarden::testing {

class LogCapture::Sink : public logging::Sink {
public:
    explicit Sink(logging::Level threshold)
        : logging::Sink("%(levelname)s %(name)s %(message)s", "", threshold) {}
    void write(const std::string& text) override {
        std::lock_guard lock(mutex);
        QString line = QString::fromStdString(text);
        line.chop(1); // the final "\n"
        lines << line;
    }
    mutable std::mutex mutex;
    QStringList lines;
};

LogCapture::LogCapture(logging::Level threshold)
    : _sink(std::make_shared<Sink>(threshold)), _saved_root_level(logging::get_logger().level()) {
    logging::clear_sinks();
    logging::get_logger().set_level(threshold);
    // Each capture starts with the rate limiter of a fresh process, so that
    // lines limited in an earlier test do not go missing in this one.
    logging::log_rate_limiter().configure({});
    logging::add_sink(_sink);
}

LogCapture::~LogCapture() {
    logging::clear_sinks();
    logging::get_logger().set_level(_saved_root_level);
}

QStringList LogCapture::lines() const {
    std::lock_guard lock(_sink->mutex);
    return _sink->lines;
}

void LogCapture::clear() {
    std::lock_guard lock(_sink->mutex);
    _sink->lines.clear();
}

} // namespace spotwarden::testing
