#pragma once
// Drawing of one video frame by the painted video items: the background
// around the picture, then the picture, copied pixel for pixel when the
// painter maps it 1:1 onto device pixels (no resampling, mirrored through
// the painter's transform); every other draw is smoothly scaled, mirrored
// by a mirrored copy of the pixels the draw reads and no others.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QSizeF>

class QPainter;

namespace spotwarden::video {

/// The colour of every area of a video view that the picture does not cover.
inline constexpr const char* VIDEO_BACKGROUND = "#090d14";

/// The rectangle a picture of `picture` size takes when fitted into `bounds`
/// with its aspect kept and centred; empty when either is empty. The home
/// video tile's fit: by the picture's aspect (width / height), first across
/// the whole width, then across the whole height when that is too tall.
QRectF fitted_rect(const QSizeF& picture, const QRectF& bounds);

/// The same fit reckoned as the painted video item does: the picture's sides
/// times the smaller of the two ratios of `bounds` to `picture`, centred;
/// empty when either is empty. It can differ from fitted_rect in the last
/// digit, which moves an edge that falls on a pixel centre by a whole pixel.
QRectF scaled_fit_rect(const QSizeF& picture, const QRectF& bounds);

/// Paints `bounds` in `background` and draws the part `src` of `frame` into
/// `dst` (item coordinates), smoothly scaled. `src` is in pixels of the
/// picture as shown, that is after mirroring left-right (`flip_h`) and
/// top-bottom (`flip_v`). The result equals filling `bounds`, then drawing
/// `src` of `frame.mirrored(flip_h, flip_v)` into `dst` with smooth pixmap
/// transformation; the painter's state is left as that would leave it (the
/// smooth pixmap hint on).
///
/// When `dst` is exactly as large in device pixels as `src` is in frame
/// pixels, the frame is copied without filtering onto the device pixels
/// where the painter puts such an unscaled draw (its position rounded half
/// away from zero), and for an opaque frame only the background outside it
/// is filled. Returns true when it was drawn so.
///
/// A mirrored draw that is scaled copies only the source's whole pixels
/// within the frame (a crop costs its own share of the frame), mirrored; a
/// source with a coordinate that is not finite draws no picture.
bool paint_frame(QPainter* painter, const QRectF& bounds, const QColor& background,
                 const QImage& frame, const QRectF& src, const QRectF& dst, bool flip_h,
                 bool flip_v);

} // namespace spotwarden::video
