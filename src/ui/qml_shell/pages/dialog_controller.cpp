/*
 * Turns an accept or reject call from a document into calls on the dialog: first the direct-close
 * preparation, then the chosen operation, and a plain close only when that operation is not
 * offered. A dialog implementing DialogInterface is driven through its virtual methods, another
 * QObject through invokable methods found by name. The dialog is held weakly, so a call after its
 * deletion does nothing.
 */
#include "ui/qml_shell/pages/dialog_controller.h"

#include <QMetaObject>

namespace spotwarden::ui {

namespace {

/// Calls the invokable method `name` (no arguments) when `object` has one.
bool invoke_if_offered(QObject* object, const char* name) {
    const QMetaObject* meta = object->metaObject();
    const QByteArray signature = QByteArray(name) + "()";
    // The lookup needs the full signature: "accept" is searched as "accept()", so an overload that
    // takes parameters does not match.
    if (meta->indexOfMethod(signature.constData()) < 0) {
        return false;
    }
    QMetaObject::invokeMethod(object, name, Qt::DirectConnection);
    return true;
}

} // namespace

DialogController::DialogController(QObject* dialog, QObject* parent)
    : QObject(parent != nullptr ? parent : dialog), _dialog(dialog) {}

void DialogController::acceptDialog() {
    finish(Result::Accept);
}

void DialogController::rejectDialog() {
    finish(Result::Reject);
}

void DialogController::finish(Result result) {
    QObject* dialog = _dialog.data();
    if (dialog == nullptr) {
        return;
    }
    if (auto* target = dynamic_cast<DialogInterface*>(dialog)) {
        target->dialog_prepare_direct_close();
        const bool done =
            result == Result::Accept ? target->dialog_accept() : target->dialog_reject();
        if (!done) {
            target->dialog_close();
        }
        return;
    }
    invoke_if_offered(dialog, "prepare_direct_close");
    if (!invoke_if_offered(dialog, result == Result::Accept ? "accept" : "reject")) {
        invoke_if_offered(dialog, "close");
    }
}

} // namespace spotwarden::ui
