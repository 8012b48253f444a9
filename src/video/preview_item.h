#pragma once
// A QML item that shows the last video frame pushed into it: the frame is
// fitted into the item with its aspect ratio kept, centred, optionally
// mirrored, over a dark background.

#include <QImage>
#include <QQuickPaintedItem>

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

    void paint(QPainter* painter) override;

signals:
    void _flipChanged();

public slots:
    void _on_window_changed(QQuickWindow* window = nullptr);
    /// Shows `image` (an implicitly shared copy is kept); a null image, or
    /// none at all, clears the picture.
    void pushFrame(const QImage& image = QImage());
    void clearFrame();

private:
    void _set_flip(bool& flag, bool value);

    QImage _frame;
    bool _flip_h = false;
    bool _flip_v = false;
};

} // namespace spotwarden::video
