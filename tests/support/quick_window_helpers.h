#pragma once
// Helpers for the tests that drive QML windows (they link Qt Quick; the
// support library does not): waiting for a window to draw, since a few
// frames drawn after a change have each delivered what a frame brings with
// it (among others, the pointer's hover over whatever lies under it now),
// and the row of a list view under a point of the window.

#include "support/wait_until.h"

#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QQuickItem>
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

/// The row of the list view `list` under the window's point `at`; -1 when
/// there is none.
inline int row_at(QQuickItem* list, QPoint at) {
    const QPointF in_list = list->mapFromScene(QPointF(at));
    int row = -1;
    QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row),
                              Q_ARG(qreal, in_list.x() + list->property("contentX").toDouble()),
                              Q_ARG(qreal, in_list.y() + list->property("contentY").toDouble()));
    return row;
}

} // namespace spotwarden::testing
