#pragma once
// HomeVideoTile: the QML item that shows the live picture of one zone on the
// canvas page: the painted video item (fitted, centred, optionally mirrored)
// with only the cropped part of the fitted frame shown, and where the picture
// lies for what the page lays over it. The canvas bridge feeds it through
// the slots pushFrame and clearFrame, which it calls by name.

#include "video/quick/frame_paint.h"
#include "video/quick/preview_item.h"

#include <QRectF>
#include <QSize>
#include <QtQml/qqmlregistration.h>

namespace spotwarden::ui {

class HomeVideoTile : public spotwarden::video::VideoPreviewItem {
    Q_OBJECT
    Q_PROPERTY(QRectF sourceCrop READ sourceCrop WRITE setSourceCrop NOTIFY _sourceCropChanged)
    Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureRectChanged)
    QML_ELEMENT

public:
    /// The colour of every area the picture does not cover.
    static constexpr const char* BACKGROUND = video::VIDEO_BACKGROUND;

    explicit HomeVideoTile(QQuickItem* parent = nullptr);

    /// Fractions of the shown picture (x, width of its width; y, height of its
    /// height); stored as given, neither normalised nor clamped.
    QRectF sourceCrop() const { return _source_crop; }
    void setSourceCrop(const QRectF& crop);

    void paint(QPainter* painter) override;

    /// Where the whole picture lies in the item when painted, in item
    /// coordinates: fitted and centred by the frame's aspect. Without a frame
    /// it keeps the aspect of the last frame shown (16:9 before the first), so
    /// that what is laid over the picture does not jump when the video stops.
    QRectF pictureRect() const { return _picture_rect; }
    /// The rectangle a picture of `picture` size takes when fitted into
    /// `bounds` with its aspect kept and centred; empty when either is empty.
    static QRectF fitted_rect(const QSizeF& picture, const QRectF& bounds) {
        return video::fitted_rect(picture, bounds);
    }

Q_SIGNALS:
    void _sourceCropChanged();
    void pictureRectChanged();

protected:
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;
    void frame_pushed() override;

private:
    void _update_picture_rect();

    QRectF _source_crop{0.0, 0.0, 1.0, 1.0};
    QSize _picture_size{16, 9}; ///< size of the last frame shown
    QRectF _picture_rect;
};

} // namespace spotwarden::ui
