#pragma once
// Waiting for a window to draw: a few frames drawn after a change have each
// delivered what the frame brings with it (among others, the pointer's hover
// over whatever lies under it now). For the tests that drive QML windows
// (they link Qt Quick; the support library does not).

#include "support/wait_until.h"

#include <QObject>
#include <QQuickWindow>

#include <atomic>
#include <memory>

namespace spotwarden::testing {

/// Waits until `window` has drawn `count` more frames, asking for each one;
/// false when they do not come within `timeout_ms`. A threaded render loop
/// reports its frames on its own thread, where a report under way may still
/// come in after the count is left: the count is shared, not on this stack.
inline bool frames_pass(QQuickWindow* window, int count, int timeout_ms = 5000) {
    const auto frames = std::make_shared<std::atomic<int>>(0);
    const QMetaObject::Connection counting =
        QObject::connect(window, &QQuickWindow::frameSwapped, [frames] { ++*frames; });
    const bool drawn = wait_until(
        [&] {
            window->update();
            return *frames >= count;
        },
        timeout_ms);
    QObject::disconnect(counting);
    return drawn;
}

} // namespace spotwarden::testing
