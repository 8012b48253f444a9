#pragma once
// The item types of the QML module "Spotwarden" 1.0 that are defined outside
// this layer: the video display's painted preview item. HomeVideoTile
// declares itself (QML_ELEMENT).

#include "video/quick/preview_item.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace spotwarden::ui {

struct VideoPreviewItemForeign {
    Q_GADGET
    QML_FOREIGN(spotwarden::video::VideoPreviewItem)
    QML_NAMED_ELEMENT(VideoPreviewItem)
};

} // namespace spotwarden::ui
