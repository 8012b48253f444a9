/*
 * Passes frames, status texts and events from a producing thread to its consumers, with a mutex
 * around the latest frame and its number so that publishing and polling may overlap.
 */
#include "video/base.h"

#include <QMutexLocker>
#include <QVariantMap>

namespace spotwarden::video {

VideoReceiver::VideoReceiver(QObject* parent) : QThread(parent) {}

void VideoReceiver::set_config(const core::JsonValue&) {
    throw NotImplementedError();
}

void VideoReceiver::stop(bool) {
    throw NotImplementedError();
}

VideoReceiver::Peek VideoReceiver::peek_frame(qint64 last_seq) const {
    QMutexLocker lock(&_frame_lock);
    const qint64 seq = _cached_seq;
    // The first published frame gets number 1, so a consumer starts with 0 and passes back the
    // number it last received.
    if (seq > last_seq) {
        return {seq, _cached_frame};
    }
    return {seq, std::nullopt};
}

void VideoReceiver::_publish_frame(const QImage& img) {
    qint64 seq = 0;
    {
        QMutexLocker lock(&_frame_lock);
        seq = ++_cached_seq;
        _cached_frame = img;
    }
    // Emitted after the lock is released, so a directly connected slot can call peek_frame without
    // a deadlock.
    Q_EMIT frame_ready(seq, img);
}

void VideoReceiver::_set_status(const QString& msg) {
    const QString text = msg.isNull() ? QString(QLatin1String("")) : msg;
    if (text == _last_status) {
        return;
    }
    _last_status = text;
    Q_EMIT status_changed(text);
}

void VideoReceiver::_emit_runtime_event(const QVariant& event) {
    if (event.metaType() != QMetaType::fromType<QVariantMap>()) {
        return;
    }
    // A copy of its own: later changes to the source's map stay there.
    QVariantMap copy = event.toMap();
    copy.detach();
    Q_EMIT runtime_event(QVariant(copy));
}

} // namespace spotwarden::video
