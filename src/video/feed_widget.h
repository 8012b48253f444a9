#pragma once
// A widget that shows a live video picture: frames are polled from an
// attached frame source every 33 ms, or pushed by the owner in remote mode.
// Each frame is mirrored per the feed configuration and cut by the source
// crop; painting letterboxes it, clips it by the display crop, and shows
// status lines describing the feed while there is no frame.

#include "core/loose.h"
#include "video/base.h"

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <utility>

class QTimer;

namespace spotwarden::video {

class VideoFeedPreviewWidget : public QWidget {
    Q_OBJECT

public:
    /// Fractions cut off at each side: left, top, right, bottom.
    using Crop = std::array<double, 4>;

    explicit VideoFeedPreviewWidget(QWidget* parent = nullptr);
    ~VideoFeedPreviewWidget() override;

    // --- frame sources ---------------------------------------------------
    /// Attaches `receiver` (not owned, neither started nor configured here),
    /// replacing any previous one; null detaches.
    void attach_receiver(VideoReceiver* receiver);
    /// Disconnects the source without stopping it and drops the frame.
    void detach_receiver();
    /// Detaches the source; the widget never stops or waits for a source.
    void shutdown(bool wait_for_stop = true);
    /// While suspended nothing is painted and polling stops.
    void set_paint_suspended(bool active);
    void set_remote_mode(bool enabled, const QString& status = QString());
    /// In remote mode shows `frame` (shared, not copied); a null image clears
    /// the picture. Outside remote mode the frame is dropped.
    void push_remote_frame(const QImage& frame = QImage());
    /// The frame as displayed (after mirroring and source crop); null when
    /// there is none.
    QImage display_frame_copy() const;

    // --- configuration ---------------------------------------------------
    /// The feed configuration (a JSON object; null or anything else counts
    /// as empty).
    void set_config(const core::JsonValue& cfg);
    void set_source_crop(double left = 0.0, double top = 0.0, double right = 0.0,
                         double bottom = 0.0);
    void set_display_crop(double left = 0.0, double top = 0.0, double right = 0.0,
                          double bottom = 0.0);
    /// Stores the rotation in degrees, reduced into [0, 360).
    void set_rotation(double degrees);

    // --- attached widgets --------------------------------------------------
    /// An overlay covering the whole widget; told the content rectangle
    /// through a `set_content_rect(QRect)` slot or invokable when it has one.
    void set_overlay(QWidget* overlay);
    /// A floating widget kept in the bottom-right corner.
    void set_addon_widget(QWidget* addon);
    /// Where the frame is drawn, for overlays.
    QRect content_rect() const;

    // --- read-only state ---------------------------------------------------
    VideoReceiver* receiver() const { return _receiver; }
    bool is_polling() const;
    bool is_remote_mode() const { return _remote_mode; }
    bool is_paint_suspended() const { return _paint_suspended; }
    QString status() const { return _status; }
    qint64 last_seq() const { return _last_seq; }
    const core::JsonValue& config() const { return *_cfg; }
    Crop source_crop() const { return _crop; }
    Crop display_crop() const { return _display_crop; }
    double rotation() const { return _rotation_deg; }
    /// The lines shown while there is no frame.
    QStringList status_lines() const { return _status_lines(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QString _active_proto() const;
    std::pair<bool, bool> _flip_flags() const;
    void _rebuild_display_frame();
    void _poll_frame();
    void _ensure_scaled_frame(const QRect& rect);
    void _on_status(const QString& msg);
    void _push_content_rect();
    QStringList _status_lines() const;
    void _layout_attached_widgets();
    void _start_polling_if_attached();

    // Behind a pointer so that this header needs only the JSON forward declarations.
    std::unique_ptr<core::JsonValue> _cfg;
    bool _remote_mode = false;
    QString _remote_status;
    std::optional<QImage> _last_frame;
    QImage _display_frame;
    QImage _scaled_frame;
    QSize _scaled_for_size;
    bool _scale_dirty = true;
    std::optional<QRect> _remote_content_rect;
    QString _status;
    bool _paint_suspended = false;
    QPointer<VideoReceiver> _receiver;
    QMetaObject::Connection _status_connection;
    qint64 _last_seq = 0;
    Crop _crop{0.0, 0.0, 0.0, 0.0};
    Crop _display_crop{0.0, 0.0, 0.0, 0.0};
    double _rotation_deg = 0.0;
    QTimer* _frame_poll_timer = nullptr;
    QPointer<QWidget> _overlay;
    QPointer<QWidget> _addon_widget;
    std::optional<QString> _last_logged_proto;
};

} // namespace spotwarden::video
