#pragma once
// One application-wide judge of held keys, so that a key held down presses a
// button once on every window of the program.
//
// An X server sends a held key as pairs of release and press with the same
// time stamp; Qt's X11 backend marks the press as a repeat only when it is
// already queued when the release is handled, which a busy machine often
// misses. Controls then see plain releases and presses: a button clicks on
// each, a field that took the keys from a button accepts or fills with
// blanks. This filter sees every key event addressed to a window, once, and:
//
// - takes a release and a press of the same key with the same time stamp
//   as one repeat: the release is not delivered, the press is delivered
//   marked as a repeat;
// - never delivers a release marked as a repeat (buttons click on them);
// - drops every repeat, marked or not, once the window or its focus object
//   is no longer the one that took the key's first press, so a key's
//   repeats never reach the control that got the keys from that press; a
//   shortcut never fires on a repeat so judged either.
//
// A release is judged as it arrives where the X server answers whether the
// key is still down, and on platforms that mark every repeat themselves;
// elsewhere it is held back until the next event of the key, any other
// input event or a short time decides it. Only keys with a
// native scan code are paired: events made by the program or by tests
// without one are judged by their repeat mark alone.
//
// Everything here runs on the main thread.

#include <QEvent>
#include <QHash>
#include <QInputDevice>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class QKeyEvent;
class QWindow;

namespace spotwarden::ui {

class HeldKeyFilter : public QObject {
    Q_OBJECT

public:
    /// Whether the key of that native scan code is down now; no value when
    /// the system cannot tell.
    using KeyDownQuery = std::function<std::optional<bool>(quint32 native_scan_code)>;

    /// How long a release with no answer from the system waits for the
    /// press that would make it a repeat.
    static constexpr int UNDECIDED_RELEASE_MS = 50;
    /// How often a release of a key the system says is still down is asked
    /// about again while no event of the key comes.
    static constexpr int HELD_RELEASE_RECHECK_MS = 100;

    /// Asks the X server where the application runs on X11; elsewhere no
    /// release gets an answer.
    explicit HeldKeyFilter(QObject* parent = nullptr);
    /// With a stand-in for the system's answer (tests).
    HeldKeyFilter(KeyDownQuery key_down, QObject* parent = nullptr);
    ~HeldKeyFilter() override;

    /// Installs the filter on the application object.
    void install();

    /// True while a release is held back, undecided.
    bool holds_release() const { return _pending.has_value(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Hold {
        QPointer<QWindow> window;  ///< took the first press
        QPointer<QObject> focus;   ///< the window's focus object then
        std::optional<ulong> pair; ///< a press of this time stamp is a repeat
        bool leftover = false;     ///< the hold ended: drop its repeats and release
        int repeats = 0;
        int dropped = 0;
    };
    struct Release {
        quint64 id = 0;
        QPointer<QWindow> window;
        int key = 0;
        Qt::KeyboardModifiers modifiers;
        quint32 scan_code = 0;
        quint32 virtual_key = 0;
        quint32 native_modifiers = 0;
        QString text;
        quint16 count = 1;
        QPointer<const QInputDevice> device;
        ulong timestamp = 0;
        bool still_down = false; ///< the system said so: wait for the key's next event
    };

    bool _key_event(QWindow* window, QKeyEvent* event);
    bool _press(QWindow* window, QKeyEvent* event, quint64 id);
    bool _release(QWindow* window, QKeyEvent* event, quint64 id);
    /// Delivers the held-back release as a real one; the hold ends.
    void _deliver_release();
    void _end_hold(quint64 id, ulong timestamp);
    void _on_timer();
    void _send(QWindow* window, QKeyEvent* event);

    KeyDownQuery _key_down;
    /// Whether the platform may send a repeat as an unmarked release and
    /// press (X11; and the test platforms). Elsewhere (macOS, Wayland,
    /// Windows) repeats come marked and a release is never held back.
    bool _unmarked_pairs = false;
    QHash<quint64, Hold> _holds;
    /// The time stamp of each key's last delivered release: a press of the
    /// same time stamp after it is the late half of a repeat.
    QHash<quint64, ulong> _ended;
    std::optional<Release> _pending;
    QTimer _timer;
    QEvent* _passing = nullptr; ///< an event of our own on its way
};

} // namespace spotwarden::ui
