/*
 * Connects every wanted signal of an object to a slot number that exists only in qt_metacall, so
 * no real slot is needed for each signature. watch() stores the label and method at an index and
 * connects the signal to that index; an emission comes back through qt_metacall, which looks the
 * entry up and appends a record. A mutex guards both lists, since direct connections run on
 * whichever thread emits.
 */
#include "support/signal_recorder.h"

namespace spotwarden::testing {

void SignalRecorder::watch(QObject* object, const QString& label, const QStringList& only) {
    const QMetaObject* mo = object->metaObject();
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.methodType() != QMetaMethod::Signal) {
            continue;
        }
        const QString name = QString::fromLatin1(m.name());
        if (name == QLatin1String("destroyed") || name == QLatin1String("objectNameChanged")) {
            continue;
        }
        if (!only.isEmpty() && !only.contains(name)) {
            continue;
        }
        int slot = 0;
        {
            // The entry is stored before the connection is made, so an emission always finds it.
            std::lock_guard lock(_mutex);
            slot = static_cast<int>(_watched.size());
            _watched.push_back({label, m});
        }
        // A direct connection to a virtual slot number: qt_metacall receives it.
        QMetaObject::connect(object, i, this, QObject::staticMetaObject.methodCount() + slot,
                             Qt::DirectConnection);
    }
}

int SignalRecorder::qt_metacall(QMetaObject::Call call, int id, void** args) {
    // QObject takes its own method count off the id, which leaves the index in _watched: the third
    // signal watched is connected as methodCount() + 2 and arrives here as 2.
    id = QObject::qt_metacall(call, id, args);
    if (id < 0 || call != QMetaObject::InvokeMetaMethod) {
        return id;
    }
    std::lock_guard lock(_mutex);
    if (id < static_cast<int>(_watched.size())) {
        const Watched& w = _watched[static_cast<size_t>(id)];
        RecordedSignal r;
        r.label = w.label;
        r.name = QString::fromLatin1(w.method.name());
        for (int p = 0; p < w.method.parameterCount(); ++p) {
            // args[0] is the place for a return value, so parameter p is at p + 1.
            r.args << QVariant(w.method.parameterMetaType(p), args[p + 1]);
        }
        _records.push_back(std::move(r));
    }
    return -1;
}

QStringList SignalRecorder::names() const {
    std::lock_guard lock(_mutex);
    QStringList out;
    for (const auto& r : _records) {
        out << r.text();
    }
    return out;
}

std::vector<RecordedSignal> SignalRecorder::records() const {
    std::lock_guard lock(_mutex);
    return _records;
}

int SignalRecorder::count() const {
    std::lock_guard lock(_mutex);
    return static_cast<int>(_records.size());
}

void SignalRecorder::clear() {
    std::lock_guard lock(_mutex);
    _records.clear();
}

} // namespace spotwarden::testing
