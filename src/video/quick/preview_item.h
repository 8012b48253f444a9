#pragma once
// A QML item that shows the last video frame pushed into it: the frame is
// scaled by the smaller of the item's ratios to it (aspect kept), centred,
// optionally mirrored, over a dark background. Items that show more (the
// home video tile's crop, fitted by the frame's aspect) derive from it.

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>

class QPainter;
class QQuickWindow;

namespace spotwarden::video {

class VideoPreviewItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(bool flipH READ flipH WRITE setFlipH NOTIFY _flipChanged)
    Q_PROPERTY(bool flipV READ flipV WRITE setFlipV NOTIFY _flipChanged)

public:
    explicit VideoPreviewItem(QQuickItem* parent = nullptr);
    ~VideoPreviewItem() override;

    bool flipH() const { return _flip_h; }
    void setFlipH(bool value);
    bool flipV() const { return _flip_v; }
    void setFlipV(bool value);

    /// The frame held (a null image when there is none).
    QImage frame() const { return _frame; }

    void paint(QPainter* painter) override;

Q_SIGNALS:
    void _flipChanged();

public Q_SLOTS:
    void _on_window_changed(QQuickWindow* window = nullptr);
    /// Shows `image` (an implicitly shared copy is kept); a null image, or
    /// none at all, clears the picture.
    void pushFrame(const QImage& image = QImage());
    void clearFrame();

protected:
    /// Where the whole frame goes in the item: the frame's size and the
    /// item's rectangle in, the fitted rectangle (empty: nothing fits) out.
    using Fit = QRectF (*)(const QSizeF& picture, const QRectF& bounds);

    /// Paints the background and the part `crop` of the frame (fractions of
    /// the shown, mirrored picture: x and width of its width, y and height
    /// of its height), in its place inside the whole frame placed by `fit`.
    /// Nothing but the background when there is no frame or the crop is
    /// empty.
    void paint_crop(QPainter* painter, const QRectF& crop, Fit fit);
    /// Called after a frame (not a null one) was taken by pushFrame.
    virtual void frame_pushed() {}

private:
    void _set_flip(bool& flag, bool value);

    QImage _frame;
    bool _flip_h = false;
    bool _flip_v = false;
};

} // namespace spotwarden::video
