#pragma once
// The video package's top level: the widget video preview
// (VideoFeedPreviewWidget) and the PTZ camera controller (PtzController).

#include "video/feed_widget.h"
#include "video/ptz/ptz_controller.h"
