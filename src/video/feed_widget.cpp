/*
 * Paints a video preview or status text, and keeps an optional overlay and addon widget in place
 * above it. Frames come from a timer that polls the attached receiver or, in remote mode, from
 * pushes. Both ways keep the raw frame, derive a flipped and cropped display frame from it and
 * request a repaint. Painting fits that frame into the content rectangle, using a cached scaled
 * copy outside remote mode. New flips or source crops are applied to the raw frame again, so they
 * do not add up. After a paint or resize, the overlay is told where the picture lies.
 */
#include "video/feed_widget.h"

#include "core/logger.h"

#include <QCloseEvent>
#include <QHideEvent>
#include <QMetaMethod>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

namespace spotwarden::video {

namespace {

auto& logger() {
    return logging::get_logger("video.feed_widget");
}

const QString NO_FEED = QStringLiteral("No video feed configured.");
const QString CONNECTING = QStringLiteral("Connecting...");
const QColor BACKGROUND(0x09, 0x0d, 0x14);
const QColor TEXT_COLOUR(0xdb, 0xe2, 0xea);
const QColor BORDER_COLOUR(0x24, 0x32, 0x46);
// 1000 / 33 gives about 30 polls a second.
constexpr int POLL_INTERVAL_MS = 33;
constexpr int MINIMUM_HEIGHT = 220;
constexpr int TEXT_LEFT = 14;
constexpr int TEXT_FIRST_BASELINE = 24;
constexpr int TEXT_LINE_STEP = 22;
constexpr int ADDON_MIN_W = 120;
constexpr int ADDON_MIN_H = 90;
constexpr int ADDON_MARGIN = 12;

/// Truncates toward zero into a pixel count. Fractions are not validated, so
/// a huge or non-finite product is limited to a range that later sums cannot
/// overflow.
int to_pixels(double value) {
    // std::clamp passes a NaN through, and converting it to int is undefined, so it is caught
    // first.
    if (std::isnan(value)) {
        return 0;
    }
    constexpr double LIMIT = 1 << 28;
    return static_cast<int>(std::clamp(value, -LIMIT, LIMIT));
}

// Fractions that are all zero, negative or NaN mean no crop. One positive fraction is enough to
// bring all four into the calculation.
bool any_positive(const VideoFeedPreviewWidget::Crop& crop) {
    return std::any_of(crop.begin(), crop.end(), [](double f) { return f > 0.0; });
}

/// The text form of a configuration value: a text unchanged, an integer in
/// plain decimal, anything else in the shared loose text form.
QString text_form(const core::JsonValue& value) {
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    if (value.is_number_integer()) {
        return QString::fromStdString(value.dump());
    }
    return core::text_of(value);
}

// Returns a reference into `obj`, or to a shared null value when there is no such key, so the
// result must not outlive `obj`.
const core::JsonValue& member(const core::JsonValue& obj, const char* key) {
    static const core::JsonValue missing;
    if (!obj.is_object()) {
        return missing;
    }
    const auto it = obj.find(key);
    return it == obj.end() ? missing : *it;
}

bool truth_of(const core::JsonValue& obj, const char* key) {
    return core::truth_value(member(obj, key));
}

/// The text of a key for the status lines: its text form, or `fallback`
/// when the key is missing, trimmed.
QString key_text(const core::JsonValue& obj, const char* key, const QString& fallback = {}) {
    // The key is tested first because [] on a const object requires it to exist. A key present
    // with null goes to text_form and does not get the fallback.
    if (!obj.is_object() || !obj.contains(key)) {
        return fallback.trimmed();
    }
    return text_form(obj[key]).trimmed();
}

/// "enabled" counts as true when it is missing.
bool enabled_of(const core::JsonValue& obj) {
    return obj.is_object() && obj.contains("enabled") ? core::truth_value(obj["enabled"]) : true;
}

QString on_off(bool value) {
    return value ? QStringLiteral("on") : QStringLiteral("off");
}

/// The painting content rectangle: the frame rectangle less one pixel at
/// each side, or the frame rectangle itself when that leaves nothing.
QRect painting_content(const QRect& frame_rect) {
    const QRect inner = frame_rect.adjusted(1, 1, -1, -1);
    return inner.width() <= 0 || inner.height() <= 0 ? frame_rect : inner;
}

// Gives the part of the content rectangle that stays visible; the picture is cut there, not
// rescaled. With content at x = 2 and 400 wide, left 0.25 and right 0.125 give x = 102 and a width
// of 0.625 * 400 = 250. Fractions that add up to 1 or more still leave one pixel.
QRect display_clip(const QRect& content, const VideoFeedPreviewWidget::Crop& crop) {
    if (!any_positive(crop)) {
        return content;
    }
    const auto [left, top, right, bottom] = crop;
    const int cw = content.width();
    const int ch = content.height();
    return QRect(content.x() + to_pixels(cw * left), content.y() + to_pixels(ch * top),
                 std::max(1, to_pixels((1.0 - left - right) * cw)),
                 std::max(1, to_pixels((1.0 - top - bottom) * ch)));
}

} // namespace

// The configuration starts as an empty object, which _status_lines reports as no feed. The timer
// is created stopped and runs only once a receiver is attached.
VideoFeedPreviewWidget::VideoFeedPreviewWidget(QWidget* parent)
    : QWidget(parent), _cfg(std::make_unique<core::JsonValue>(core::JsonValue::object())) {
    setMinimumHeight(MINIMUM_HEIGHT);
    _status = NO_FEED;
    _frame_poll_timer = new QTimer(this);
    _frame_poll_timer->setInterval(POLL_INTERVAL_MS);
    connect(_frame_poll_timer, &QTimer::timeout, this, &VideoFeedPreviewWidget::_poll_frame);
}

bool VideoFeedPreviewWidget::is_polling() const {
    return _frame_poll_timer->isActive();
}

void VideoFeedPreviewWidget::_start_polling_if_attached() {
    if (_receiver && !_frame_poll_timer->isActive()) {
        _frame_poll_timer->start();
    }
}

// ---------------------------------------------------------------------------
// Frame sources

void VideoFeedPreviewWidget::attach_receiver(VideoReceiver* receiver) {
    // Detaching first also resets _last_seq. A new receiver counts from 1 again, and its frames
    // would be taken for old ones until they passed the former number.
    detach_receiver();
    _receiver = receiver;
    if (receiver) {
        // The queued connection runs the slot in this widget's thread even when the source emits
        // from its own, so _status needs no lock.
        _status_connection = connect(receiver, &VideoReceiver::status_changed, this,
                                     &VideoFeedPreviewWidget::_on_status, Qt::QueuedConnection);
        _status = CONNECTING;
        _start_polling_if_attached();
    } else {
        _status = NO_FEED;
        _frame_poll_timer->stop();
    }
    update();
}

// Forgets the receiver and its frames but neither stops nor deletes it.
void VideoFeedPreviewWidget::detach_receiver() {
    // The connection may already be gone with its source: nothing to report.
    disconnect(_status_connection);
    _status_connection = {};
    _receiver = nullptr;
    _last_seq = 0;
    _last_frame.reset();
    // The scaled copy is not cleared here; _ensure_scaled_frame drops it on the next paint when it
    // finds this image null.
    _display_frame = QImage();
    _frame_poll_timer->stop();
    update();
}

void VideoFeedPreviewWidget::shutdown(bool /*wait_for_stop*/) {
    detach_receiver();
}

void VideoFeedPreviewWidget::set_paint_suspended(bool active) {
    if (active) {
        _frame_poll_timer->stop();
        // Frees the scaled copy while nothing is painted. The display frame stays, so the first
        // paint after resuming can build the copy again.
        _scaled_frame = QImage();
    } else {
        _start_polling_if_attached();
    }
    _paint_suspended = active;
    update();
}

void VideoFeedPreviewWidget::set_remote_mode(bool enabled, const QString& status) {
    _remote_mode = enabled;
    _remote_status = status;
    update();
}

void VideoFeedPreviewWidget::push_remote_frame(const QImage& frame) {
    if (!_remote_mode) {
        return;
    }
    // A null frame clears the picture, after which painting falls back to the remote status text.
    if (frame.isNull()) {
        _last_frame.reset();
        _display_frame = QImage();
        _scaled_frame = QImage();
        _scale_dirty = true;
        update();
        return;
    }
    _last_frame = frame;
    _rebuild_display_frame();
    update();
}

// QImage shares its pixels until one side writes, so the copy is cheap and the caller cannot alter
// the widget's frame through it.
QImage VideoFeedPreviewWidget::display_frame_copy() const {
    return _display_frame;
}

void VideoFeedPreviewWidget::_poll_frame() {
    // The timer may still run in remote mode. Leaving here keeps a local frame from replacing a
    // pushed one, and since _last_seq stays, frames published meanwhile still count as new
    // afterwards.
    if (_remote_mode || !_receiver) {
        return;
    }
    try {
        // Only the latest frame is fetched: with _last_seq at 5 and the source at 8, frame 8 is
        // taken and 6 and 7 are skipped.
        auto [seq, image] = _receiver->peek_frame(_last_seq);
        if (!image) {
            return;
        }
        _last_seq = seq;
        _last_frame = std::move(*image);
        _rebuild_display_frame();
        update();
    } catch (const std::exception& e) {
        logger().error("Polling the video source failed: %s", e.what());
    }
}

void VideoFeedPreviewWidget::_on_status(const QString& msg) {
    // An empty status has a meaning of its own: _status_lines then shows the configured source
    // instead.
    _status = msg.isNull() ? QString(QLatin1String("")) : msg;
    update();
}

// ---------------------------------------------------------------------------
// Display frame

void VideoFeedPreviewWidget::_rebuild_display_frame() {
    if (!_last_frame || _last_frame->isNull()) {
        _display_frame = QImage();
        _scaled_frame = QImage();
        _scale_dirty = true;
        return;
    }
    // Flips come before the crop, so the crop fractions refer to the picture as the viewer sees
    // it: left is cut from the left edge after mirroring.
    const auto [flip_h, flip_v] = _flip_flags();
    QImage frame = (flip_h || flip_v) ? _last_frame->mirrored(flip_h, flip_v) : *_last_frame;

    if (any_positive(_crop)) {
        const auto [left, top, right, bottom] = _crop;
        const int sw = frame.width();
        const int sh = frame.height();
        // A width of 1920 with left 0.25 and right 0.125 gives x0 = 480 and x1 = 1920 - 240 =
        // 1680, which leaves 1200 pixels.
        const int x0 = to_pixels(sw * left);
        const int y0 = to_pixels(sh * top);
        const int x1 = sw - to_pixels(sw * right);
        const int y1 = sh - to_pixels(sh * bottom);
        // Keep the frame whole unless more than one pixel is left each way.
        if (x1 > x0 + 1 && y1 > y0 + 1) {
            frame = frame.copy(x0, y0, x1 - x0, y1 - y0);
        }
    }
    _display_frame = std::move(frame);
    // The new picture may have the same size as the old one, so the size test in
    // _ensure_scaled_frame would not notice the change without this flag.
    _scale_dirty = true;
}

void VideoFeedPreviewWidget::_ensure_scaled_frame(const QRect& rect) {
    if (_display_frame.isNull()) {
        _scaled_frame = QImage();
        return;
    }
    // Smooth scaling is costly, so repaints with the same picture and size reuse the copy.
    if (!_scale_dirty && !_scaled_frame.isNull() && _scaled_for_size == rect.size()) {
        return;
    }
    _scaled_frame =
        _display_frame.scaled(rect.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Stores the size asked for, not the size of the result. An 800x400 picture in a 400x300
    // rectangle becomes 400x200, which would never equal the rectangle and would force scaling on
    // each paint.
    _scaled_for_size = rect.size();
    _scale_dirty = false;
}

// ---------------------------------------------------------------------------
// Configuration

void VideoFeedPreviewWidget::set_config(const core::JsonValue& cfg) {
    // Must be read before _cfg is replaced, since _flip_flags looks at the current configuration.
    const auto previous_flips = _flip_flags();
    if (cfg.is_object()) {
        *_cfg = cfg;
    } else {
        // Null is accepted quietly as "no configuration"; other values that are not objects are
        // logged before they are replaced by an empty one.
        if (!cfg.is_null()) {
            logger().warning("Video feed configuration is not an object: %r", cfg);
        }
        *_cfg = core::JsonValue::object();
    }
    const auto flips = _flip_flags();

    const QString proto = _active_proto();
    // The optional tells "nothing logged yet" from "logged as none", so the first configuration is
    // logged even without a protocol.
    if (!_last_logged_proto || *_last_logged_proto != proto) {
        logger().info("Video feed protocol changed: %s",
                      proto.isEmpty() ? QStringLiteral("none") : proto);
        _last_logged_proto = proto;
    }
    // The flips are the only settings here that alter the display frame. Other changes show up in
    // the status lines, which the repaint refreshes.
    if (_last_frame && flips != previous_flips) {
        _rebuild_display_frame();
    }
    update();
}

QString VideoFeedPreviewWidget::_active_proto() const {
    // The test comes first because [] on this non-const object would insert a missing key, and
    // _status_lines relies on an untouched configuration being empty.
    if (!_cfg->contains("protocol")) {
        return QString();
    }
    return text_form((*_cfg)["protocol"]).toLower();
}

std::pair<bool, bool> VideoFeedPreviewWidget::_flip_flags() const {
    return {truth_of(*_cfg, "flip_horizontal"), truth_of(*_cfg, "flip_vertical")};
}

void VideoFeedPreviewWidget::set_source_crop(double left, double top, double right, double bottom) {
    const Crop crop{left, top, right, bottom};
    if (crop == _crop) {
        return;
    }
    _crop = crop;
    // Without a frame the crop is only stored; the next frame picks it up when it is rebuilt.
    if (_last_frame) {
        _rebuild_display_frame();
        update();
    }
}

void VideoFeedPreviewWidget::set_display_crop(double left, double top, double right,
                                              double bottom) {
    const Crop crop{left, top, right, bottom};
    if (crop == _display_crop) {
        return;
    }
    // This crop is applied as a clip while painting, so a repaint is enough and the frame is not
    // rebuilt.
    _display_crop = crop;
    update();
}

void VideoFeedPreviewWidget::set_rotation(double degrees) {
    // Floored modulo: -90 gives 270. A non-finite angle has no place in the
    // circle and counts as 0.
    double r = std::isfinite(degrees) ? std::fmod(degrees, 360.0) : 0.0;
    // fmod keeps the sign of its argument: -450 leaves -90, which becomes 270 here.
    if (r < 0.0) {
        r += 360.0;
    }
    if (r >= 360.0) { // a tiny negative angle rounds up to 360
        r = 0.0;
    }
    _rotation_deg = r;
}

// ---------------------------------------------------------------------------
// Events

void VideoFeedPreviewWidget::closeEvent(QCloseEvent* event) {
    // After closing, the widget has no receiver, so showing it again brings no local video until
    // attach_receiver is called.
    detach_receiver();
    QWidget::closeEvent(event);
}

void VideoFeedPreviewWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    update();
    _start_polling_if_attached();
}

void VideoFeedPreviewWidget::hideEvent(QHideEvent* event) {
    // The receiver stays attached and the last frame is kept; showEvent starts the polling again.
    _frame_poll_timer->stop();
    QWidget::hideEvent(event);
}

void VideoFeedPreviewWidget::resizeEvent(QResizeEvent* event) {
    _layout_attached_widgets();
    _scale_dirty = true;
    QWidget::resizeEvent(event);
    // The overlay already has its new geometry at this point. The rectangle still rests on the
    // picture as last painted, and the next paint sends the updated one.
    _push_content_rect();
}

// ---------------------------------------------------------------------------
// Painting

void VideoFeedPreviewWidget::paintEvent(QPaintEvent* /*event*/) {
    if (_paint_suspended) {
        return;
    }
    {
        QPainter painter(this); // ended when it goes out of scope, on every path
        painter.setRenderHint(QPainter::Antialiasing);
        const QRect frame_rect = rect().adjusted(1, 1, -1, -1);
        const QRect content = painting_content(frame_rect);
        painter.fillRect(frame_rect, BACKGROUND);

        // Remote frames are drawn straight from the display frame and scaled by the painter,
        // without the cached copy.
        if (_remote_mode && !_display_frame.isNull()) {
            const int sw = _display_frame.width();
            const int sh = _display_frame.height();
            const int cw = content.width();
            const int ch = content.height();
            // The smaller ratio fits the whole picture: 800x400 into 400x300 gives min(0.5, 0.75)
            // = 0.5, so it is drawn at 400x200 with (300 - 200) / 2 = 50 pixels free above it.
            const double scale =
                std::min(double(cw) / std::max(1, sw), double(ch) / std::max(1, sh));
            const int dw = to_pixels(sw * scale);
            const int dh = to_pixels(sh * scale);
            const QRect target(content.left() + std::max(0, (cw - dw) / 2),
                               content.top() + std::max(0, (ch - dh) / 2), dw, dh);
            // Kept for content_rect, which cannot use the scaled copy in remote mode.
            _remote_content_rect = target;
            painter.save();
            // The clip is measured on the content rectangle, not on the picture, so its fractions
            // include any free bars beside it.
            painter.setClipRect(display_clip(content, _display_crop));
            painter.drawImage(target, _display_frame);
            painter.restore();
        } else {
            // Called before the test because it also clears a copy whose display frame is gone; a
            // null result then leads to the status text.
            _ensure_scaled_frame(content);
            if (!_scaled_frame.isNull()) {
                const int w = _scaled_frame.width();
                const int h = _scaled_frame.height();
                const QRect target(content.left() + std::max(0, (content.width() - w) / 2),
                                   content.top() + std::max(0, (content.height() - h) / 2), w, h);
                painter.save();
                painter.setClipRect(display_clip(content, _display_crop));
                painter.drawImage(target, _scaled_frame);
                painter.restore();
            } else {
                painter.setPen(QPen(TEXT_COLOUR, 1));
                // drawText takes the baseline, so the first line sits 24 pixels below the frame's
                // top and the second at 46.
                int y = frame_rect.top() + TEXT_FIRST_BASELINE;
                for (const QString& line : _status_lines()) {
                    painter.drawText(frame_rect.left() + TEXT_LEFT, y, line);
                    y += TEXT_LINE_STEP;
                }
            }
        }
        // Drawn last, after restore has removed the clip, so the border is complete and lies on
        // top of the picture.
        painter.setPen(QPen(BORDER_COLOUR, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(frame_rect);
    }
    // Runs once the painter has ended, because the overlay's method is called directly, and once
    // this paint has settled the picture's rectangle.
    _push_content_rect();
}

QRect VideoFeedPreviewWidget::content_rect() const {
    // Two pixels on each side match the painting code, which takes off one for the frame rectangle
    // and one more for the content.
    const QRect r = rect().adjusted(2, 2, -2, -2);
    if (r.width() <= 0 || r.height() <= 0) {
        return rect();
    }
    if (_remote_mode && _remote_content_rect) {
        return *_remote_content_rect;
    }
    if (_scaled_frame.isNull()) {
        return r;
    }
    const int fw = _scaled_frame.width();
    const int fh = _scaled_frame.height();
    // QRect::center is the integer midpoint of left and right (= left + width
    // - 1), so this can sit one pixel left of / above where paint puts it.
    return QRect(r.center().x() - fw / 2, r.center().y() - fh / 2, fw, fh);
}

void VideoFeedPreviewWidget::_push_content_rect() {
    if (!_overlay) {
        return;
    }
    const QMetaObject* mo = _overlay->metaObject();
    // An overlay need not have this method. Testing first avoids the warning that Qt would print
    // for each failed call.
    if (mo->indexOfMethod("set_content_rect(QRect)") < 0) {
        return;
    }
    QMetaObject::invokeMethod(_overlay, "set_content_rect", Qt::DirectConnection,
                              Q_ARG(QRect, content_rect()));
}

QStringList VideoFeedPreviewWidget::_status_lines() const {
    if (_remote_mode) {
        return {_remote_status.isEmpty() ? QStringLiteral("Waiting for remote video stream...")
                                         : _remote_status};
    }
    if (_cfg->empty()) {
        return {NO_FEED};
    }

    const QString proto = _active_proto();
    const core::JsonValue none = core::JsonValue::object();
    const std::string key = proto.toStdString();
    // Binds to the configuration's own member or to the empty local, without a copy. The truth
    // test also keeps [] from inserting a missing key. A member that is not an object is harmless,
    // as the helpers treat it as having no keys.
    const core::JsonValue& settings =
        (!key.empty() && truth_of(*_cfg, key.c_str())) ? (*_cfg)[key] : none;
    const QString flip_line =
        QStringLiteral("Flip H: ") + on_off(truth_of(*_cfg, "flip_horizontal")) +
        QStringLiteral(" | Flip V: ") + on_off(truth_of(*_cfg, "flip_vertical"));
    const QString& status = _status;

    // The protocol branches share an order: first the hint about a missing choice, then a source
    // that is not enabled, then the reported status, and last the configured values. A branch
    // leaves out the tests it has no use for.
    if (proto == QLatin1String("ndi")) {
        const QString source = key_text(settings, "source_name");
        const QString stream = key_text(settings, "stream_name");
        QString bandwidth = key_text(settings, "bandwidth", QStringLiteral("high")).toLower();
        // The fallback above covers only a missing key; a blank value is replaced here.
        if (bandwidth.isEmpty()) {
            bandwidth = QStringLiteral("high");
        }
        if (source.isEmpty() || stream.isEmpty()) {
            return {QStringLiteral("Select NDI source and stream.")};
        }
        // _status holds a text from construction and from attaching onwards, so the configured
        // values appear only after the source reports an empty status.
        if (!status.isEmpty()) {
            return {status};
        }
        return {QStringLiteral("NDI Source: ") + source,
                QStringLiteral("Stream: ") + stream + QStringLiteral(" | Bandwidth: ") + bandwidth,
                flip_line};
    }
    if (proto == QLatin1String("rtsp")) {
        const QString url = key_text(settings, "url");
        if (url.isEmpty()) {
            return {QStringLiteral("Enter RTSP URL.")};
        }
        if (!enabled_of(settings)) {
            return {QStringLiteral("RTSP configured."),
                    QStringLiteral("Click Connect to start preview.")};
        }
        if (!status.isEmpty()) {
            return {status};
        }
        return {QStringLiteral("RTSP: ") + url, flip_line};
    }
    if (proto == QLatin1String("srt")) {
        // The truth test sends 0, null and an empty text to the default as well, which the
        // fallback of key_text would not do.
        const QString port =
            truth_of(settings, "port") ? key_text(settings, "port") : QStringLiteral("9000");
        const QString mode = key_text(settings, "mode", QStringLiteral("caller"));
        const QString host = key_text(settings, "host");
        if (!enabled_of(settings)) {
            return {QStringLiteral("SRT configured."),
                    QStringLiteral("Click Connect to start preview.")};
        }
        if (!status.isEmpty()) {
            return {status};
        }
        // A listener waits on its local interfaces, so the configured host is left out and only
        // the port matters.
        const QString address = mode == QLatin1String("listener")
                                    ? QStringLiteral("0.0.0.0:") + port
                                    : host + QLatin1Char(':') + port;
        return {QStringLiteral("SRT (") + mode + QStringLiteral("): ") + address, flip_line};
    }
    if (proto == QLatin1String("camera")) {
        const QString name = key_text(settings, "name");
        // The second test catches a text made of blanks, which key_text trims to nothing.
        const auto chosen = [&](const char* k) {
            return truth_of(settings, k) && !key_text(settings, k).isEmpty();
        };
        if (!chosen("device_id") && !chosen("name")) {
            return {QStringLiteral("Select local video device.")};
        }
        if (!status.isEmpty()) {
            return {status};
        }
        return {QStringLiteral("Device: ") +
                    (name.isEmpty() ? QStringLiteral("Local video input") : name),
                flip_line};
    }
    return {QStringLiteral("Protocol: ") + (proto.isEmpty() ? QStringLiteral("none") : proto),
            QStringLiteral("Not implemented yet.")};
}

// ---------------------------------------------------------------------------
// Attached widgets

void VideoFeedPreviewWidget::set_overlay(QWidget* overlay) {
    _overlay = overlay;
    // A null overlay only makes the widget forget the former one, which remains its child.
    if (overlay) {
        overlay->setParent(this);
    }
    _layout_attached_widgets();
}

void VideoFeedPreviewWidget::set_addon_widget(QWidget* addon) {
    _addon_widget = addon;
    if (addon) {
        addon->setParent(this);
        // setParent hides a widget, so the addon has to be shown again. The overlay gets no such
        // call and its visibility is left to the caller.
        addon->show();
    }
    _layout_attached_widgets();
}

void VideoFeedPreviewWidget::_layout_attached_widgets() {
    if (_overlay) {
        _overlay->setGeometry(rect());
        _overlay->raise();
    }
    // Raised after the overlay, so the addon stays on top of it.
    if (_addon_widget) {
        const QSize hint = _addon_widget->sizeHint();
        const int w =
            std::max(ADDON_MIN_W, hint.width() > 0 ? hint.width() : _addon_widget->width());
        const int h =
            std::max(ADDON_MIN_H, hint.height() > 0 ? hint.height() : _addon_widget->height());
        // Places the addon in the lower right corner: a 640 wide widget and a 200 wide addon give
        // 640 - 200 - 12 = 428. In a widget 100 wide the sum is negative, and the margin of 12
        // keeps the addon's left edge visible.
        const int x = std::max(ADDON_MARGIN, width() - w - ADDON_MARGIN);
        const int y = std::max(ADDON_MARGIN, height() - h - ADDON_MARGIN);
        _addon_widget->setGeometry(x, y, w, h);
        _addon_widget->raise();
    }
}

// Defined here, where core::JsonValue is complete, as the unique_ptr needs the full type to delete
// it.
VideoFeedPreviewWidget::~VideoFeedPreviewWidget() = default;

} // namespace spotwarden::video
