#pragma once
// Records the emissions of every signal of one or more objects in one ordered
// list, so that tests can compare the exact order of emission across objects.

#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <mutex>
#include <vector>

namespace spotwarden::testing {

struct RecordedSignal {
    QString label;     ///< the label given to `watch`
    QString name;      ///< the signal's name
    QVariantList args; ///< its arguments
    QString text() const { return label.isEmpty() ? name : label + QLatin1Char('.') + name; }
};

class SignalRecorder : public QObject {
public:
    SignalRecorder() = default;

    /// Records every signal of `object` (its own and inherited, except
    /// destroyed/objectNameChanged) under `label`. `only` restricts the list to
    /// these signal names.
    void watch(QObject* object, const QString& label = {}, const QStringList& only = {});

    /// "label.signal" per emission, in order.
    QStringList names() const;
    std::vector<RecordedSignal> records() const;
    int count() const;
    void clear();

    int qt_metacall(QMetaObject::Call call, int id, void** args) override;

private:
    struct Watched {
        QString label;
        QMetaMethod method;
    };
    mutable std::mutex _mutex;
    std::vector<Watched> _watched;
    std::vector<RecordedSignal> _records;
};

} // namespace spotwarden::testing
