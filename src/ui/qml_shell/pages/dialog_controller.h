#pragma once
// DialogController: what a hosted QML document receives as
// "dialogController". Its two slots close the dialog with an accept or a
// reject result.

#include <QObject>
#include <QPointer>

namespace spotwarden::ui {

/// The operations a dialog may offer its controller. Each optional operation
/// returns false when the dialog does not offer it (and then does nothing);
/// close() is always offered.
class DialogInterface {
public:
    virtual ~DialogInterface() = default;
    virtual bool dialog_prepare_direct_close() { return false; }
    virtual bool dialog_accept() { return false; }
    virtual bool dialog_reject() { return false; }
    virtual void dialog_close() = 0;
};

class DialogController : public QObject {
    Q_OBJECT

public:
    /// `dialog` is the object acted on: a QObject implementing DialogInterface,
    /// or any QObject whose invokable methods prepare_direct_close, accept,
    /// reject and close are used where present. Without `parent` the
    /// controller becomes a Qt child of the dialog.
    explicit DialogController(QObject* dialog, QObject* parent = nullptr);

    QObject* dialog() const { return _dialog.data(); }

public Q_SLOTS:
    void acceptDialog();
    void rejectDialog();

private:
    enum class Result { Accept, Reject };
    void finish(Result result);

    QPointer<QObject> _dialog;
};

} // namespace spotwarden::ui
