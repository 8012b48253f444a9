#pragma once
// A small concrete frame source for tests: its thread body is a function set
// by the test, and the protected publishing operations are opened up.

#include "video/base.h"

#include <functional>
#include <nlohmann/json.hpp>

namespace spotwarden::testing {

class TestFrameSource : public video::VideoReceiver {
public:
    using VideoReceiver::VideoReceiver;
    ~TestFrameSource() override {
        requestInterruption();
        wait(5000);
    }

    void set_config(const core::JsonValue& cfg) override { config = cfg; }
    void stop(bool wait_for_end = false) override {
        requestInterruption();
        if (wait_for_end) {
            wait(5000);
        }
    }

    void publish(const QImage& img) { _publish_frame(img); }
    void set_status(const QString& msg = QString()) { _set_status(msg); }
    void emit_event(const QVariant& event) { _emit_runtime_event(event); }
    void base_set_config() { VideoReceiver::set_config(core::JsonValue::object()); }
    void base_stop() { VideoReceiver::stop(); }
    int status_receivers() const { return receivers(SIGNAL(status_changed(QString))); }

    /// Runs on the source's thread; by default it idles until interrupted.
    std::function<void(TestFrameSource&)> body;
    core::JsonValue config;

protected:
    void run() override {
        if (body) {
            body(*this);
            return;
        }
        while (!isInterruptionRequested()) {
            msleep(2);
        }
    }
};

} // namespace spotwarden::testing
