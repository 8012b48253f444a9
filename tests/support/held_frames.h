#pragma once
// What a display holds of a video stream: the frame waiting and the one
// shown. Decoded frames put in it keep their buffers as the display would.

#include <QImage>

#include <utility>

namespace spotwarden::testing {

struct HeldFrames {
    QImage waiting;
    QImage shown;
    void put(QImage frame) {
        if (!frame.isNull()) {
            shown = std::exchange(waiting, std::move(frame));
        }
    }
};

} // namespace spotwarden::testing
