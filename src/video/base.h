#pragma once
// The abstract frame source: a thread that produces video frames and hands
// each one to this base, which keeps only the latest frame with a sequence
// number. Consumers poll it with peek_frame or listen to frame_ready.

#include "core/loose.h"
#include "core/not_implemented.h"

#include <QImage>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QVariant>

#include <optional>
#include <utility>

namespace spotwarden::video {

/// Raised by the base versions of the abstract operations.
using core::NotImplementedError;

class VideoReceiver : public QThread {
    Q_OBJECT

public:
    /// A sequence number and, only when it is newer than the one asked
    /// about, the frame (which may itself be a null image if one was
    /// published).
    using Peek = std::pair<qint64, std::optional<QImage>>;

    explicit VideoReceiver(QObject* parent = nullptr);

    /// Applies the source's configuration; the keys belong to the source.
    virtual void set_config(const core::JsonValue& cfg) = 0;
    /// Stops producing frames; `wait` asks to wait for the thread to end.
    virtual void stop(bool wait = false) = 0;

    /// The current sequence number, with the latest frame only when that
    /// number is greater than `last_seq`. The frame is shared, not copied.
    /// Safe from any thread; never consumes the frame.
    Peek peek_frame(qint64 last_seq) const;

Q_SIGNALS:
    void frame_ready(qint64 seq, const QImage& frame);
    void status_changed(const QString& status);
    void runtime_event(const QVariant& event);

protected:
    /// For the source's thread: store `img` as the latest frame under the
    /// next sequence number, then emit frame_ready outside the lock.
    void _publish_frame(const QImage& img);
    /// For the source's thread: emit status_changed when the text changed.
    void _set_status(const QString& msg = QString());
    /// Emits runtime_event with a copy of `event` when it is a map; anything
    /// else is dropped.
    void _emit_runtime_event(const QVariant& event);

private:
    mutable QMutex _frame_lock;
    std::optional<QImage> _cached_frame;
    qint64 _cached_seq = 0;
    QString _last_status;
};

} // namespace spotwarden::video
