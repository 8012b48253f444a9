#pragma once
// Ordered root-context properties: a list of (name, value) entries set on a
// QML context in list order, so that a later entry replaces an earlier one of
// the same name. Objects handed to QML this way stay owned by the program.

#include <QObject>
#include <QString>
#include <QVariant>

#include <type_traits>
#include <vector>

class QQmlContext;

namespace spotwarden::ui {

struct ContextProperty {
    QString name;
    QVariant value;

    ContextProperty(QString property_name, QVariant property_value)
        : name(std::move(property_name)), value(std::move(property_value)) {}
    template <typename T>
        requires std::is_base_of_v<QObject, T>
    ContextProperty(QString property_name, T* object)
        : name(std::move(property_name)),
          value(QVariant::fromValue(static_cast<QObject*>(object))) {}
};

using ContextProperties = std::vector<ContextProperty>;

/// Keeps `object` in the program's ownership: the QML garbage collector never
/// deletes it.
void keep_cpp_ownership(QObject* object);

/// Sets one property on `context`; a QObject value is kept in C++ ownership.
void set_context_property(QQmlContext* context, const QString& name, const QVariant& value);

/// Sets every entry on `context`, in order.
void set_context_properties(QQmlContext* context, const ContextProperties& properties);

} // namespace spotwarden::ui
