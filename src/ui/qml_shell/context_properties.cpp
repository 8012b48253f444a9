/*
 * Puts named values on a QML context, sending object pointers down a separate path that first
 * fixes their ownership in C++.
 */
#include "ui/qml_shell/context_properties.h"

#include <QQmlContext>
#include <QQmlEngine>

namespace spotwarden::ui {

void keep_cpp_ownership(QObject* object) {
    if (object != nullptr) {
        QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    }
}

void set_context_property(QQmlContext* context, const QString& name, const QVariant& value) {
    // The flag is set for pointers to QObject subclasses too, so a variant holding a derived type
    // is also caught and converted to its base.
    if (value.metaType().flags().testFlag(QMetaType::PointerToQObject)) {
        QObject* object = value.value<QObject*>();
        keep_cpp_ownership(object);
        context->setContextProperty(name, object);
        return;
    }
    context->setContextProperty(name, value);
}

void set_context_properties(QQmlContext* context, const ContextProperties& properties) {
    for (const auto& property : properties) {
        set_context_property(context, property.name, property.value);
    }
}

} // namespace spotwarden::ui
