#pragma once
// HomeVideoTile: the QML item that shows the live picture of one zone on the
// canvas page. It holds at most one frame and paints it fitted into the item,
// optionally mirrored, with only the cropped part of the fitted frame shown.
// The canvas bridge feeds it through the slots pushFrame and clearFrame,
// which it calls by name.

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSize>
#include <QtQml/qqmlregistration.h>

namespace spotwarden::ui {

class HomeVideoTile : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged)
    Q_PROPERTY(QRectF sourceCrop READ sourceCrop WRITE setSourceCrop NOTIFY _sourceCropChanged)
    Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureRectChanged)
    QML_ELEMENT

public:
    /// The colour of every area the picture does not cover.
    static constexpr const char* BACKGROUND = "#090d14";

    explicit HomeVideoTile(QQuickItem* parent = nullptr);

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);
    /// Fractions of the shown picture (x, width of its width; y, height of its
    /// height); stored as given, neither normalised nor clamped.
    QRectF sourceCrop() const { return _source_crop; }
    void setSourceCrop(const QRectF& crop);

    /// The frame held (a null image when there is none).
    QImage frame() const { return _frame; }

    void paint(QPainter* painter) override;

    /// Where the whole picture lies in the item when painted, in item
    /// coordinates: fitted and centred by the frame's aspect. Without a frame
    /// it keeps the aspect of the last frame shown (16:9 before the first), so
    /// that what is laid over the picture does not jump when the video stops.
    QRectF pictureRect() const { return _picture_rect; }
    /// The rectangle a picture of `picture` size takes when fitted into
    /// `bounds` with its aspect kept and centred; empty when either is empty.
    static QRectF fitted_rect(const QSizeF& picture, const QRectF& bounds);

public slots:
    /// Holds a shared copy of `image` (no pixel copy); a null image clears.
    void pushFrame(const QImage& image = QImage());
    void clearFrame();

signals:
    void _flipChanged();
    void _sourceCropChanged();
    void pictureRectChanged();

protected:
    void geometryChange(const QRectF& new_geometry, const QRectF& old_geometry) override;

private:
    QImage _frame; ///< null stands for "no frame"
    bool _flip_h = false;
    bool _flip_v = false;
    QRectF _source_crop{0.0, 0.0, 1.0, 1.0};

    void _update_picture_rect();
    QSize _picture_size{16, 9}; ///< size of the last frame shown
    QRectF _picture_rect;
};

} // namespace spotwarden::ui
