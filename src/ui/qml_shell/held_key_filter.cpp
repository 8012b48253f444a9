/*
 * Judges key events at the application level, so that a key held down acts only on the window and
 * focus object that took its press. eventFilter hands key events of windows to _key_event, which
 * first settles a held-back release and then calls _press or _release. _holds records the keys
 * that are down, _pending the one release whose meaning is still open, and _ended the time of each
 * scan code's last ended hold. Events made here go out through _send, which lets them pass the
 * filter unjudged.
 */
#include "ui/qml_shell/held_key_filter.h"

#include "core/logger.h"
#include "core/platform.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputDevice>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QWindow>

#include <exception>
#include <utility>

namespace spotwarden::ui {

namespace {

logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.held_key_filter");
    return logger;
}

/// Marks a key known by its native scan code; the others are known by key.
constexpr quint64 SCAN_CODE_KEY = quint64(1) << 32;

// Bit 32 keeps the two kinds of id apart: scan code 38 gives 0x100000026, while a key 0x41 without
// a scan code stays 0x41. The scan code is preferred because key() can differ between press and
// release when a modifier changes in between.
quint64 key_id(const QKeyEvent* event) {
    if (event->nativeScanCode() != 0) {
        return SCAN_CODE_KEY | event->nativeScanCode();
    }
    return quint32(event->key());
}

/// The X server's answer where the application runs on X11.
HeldKeyFilter::KeyDownQuery system_key_down_query() {
#if QT_CONFIG(xcb)
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    if (x11 != nullptr && x11->connection() != nullptr) {
        void* connection = x11->connection();
        return [connection](quint32 scan_code) {
            return platform::x11_key_down(connection, scan_code);
        };
    }
#endif
    // An empty query means that the state of a key cannot be asked for; _release then decides by
    // the platform alone.
    return {};
}

} // namespace

HeldKeyFilter::HeldKeyFilter(QObject* parent) : HeldKeyFilter(system_key_down_query(), parent) {}

// On the platforms named here a release without an answer from the query may be half of an
// unmarked repeat, so it is held back; elsewhere it is believed at once.
HeldKeyFilter::HeldKeyFilter(KeyDownQuery key_down, QObject* parent)
    : QObject(parent), _key_down(std::move(key_down)),
      _unmarked_pairs(QGuiApplication::platformName() == QLatin1String("xcb") ||
                      QGuiApplication::platformName() == QLatin1String("offscreen") ||
                      QGuiApplication::platformName() == QLatin1String("minimal")) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &HeldKeyFilter::_on_timer);
}

HeldKeyFilter::~HeldKeyFilter() = default;

void HeldKeyFilter::install() {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        app->installEventFilter(this);
    }
}

bool HeldKeyFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event == _passing) {
        return false;
    }
    const QEvent::Type type = event->type();
    const bool key =
        type == QEvent::KeyPress || type == QEvent::KeyRelease || type == QEvent::ShortcutOverride;
    // Any other input keeps its place after an undecided release.
    const bool flush = !key && _pending && !_pending->still_down && event->isInputEvent();
    // A window passes a key event on to its focus object, where an application filter meets it
    // again; judging at windows only keeps one event from being judged twice.
    if ((!key && !flush) || !watched->isWindowType()) {
        return false;
    }
    // An exception must not travel through Qt's event dispatch. After one the event goes on
    // unjudged.
    try {
        if (flush) {
            _deliver_release();
            return false;
        }
        return _key_event(static_cast<QWindow*>(watched), static_cast<QKeyEvent*>(event));
    } catch (const std::exception& e) {
        log().error("Key event not judged: %s", e.what());
    } catch (...) {
        log().error("Key event not judged: unknown error");
    }
    return false;
}

bool HeldKeyFilter::_key_event(QWindow* window, QKeyEvent* event) {
    const quint64 id = key_id(event);
    if (_pending) {
        // A release at time 5000 followed by a press of the same key and window at 5000 is one
        // repeat, and the release is dropped. A press at 5080 is a new one, so the release is
        // delivered ahead of it.
        const bool pair = _pending->id == id && event->type() != QEvent::KeyRelease &&
                          event->timestamp() == _pending->timestamp && _pending->window == window;
        if (pair) {
            // The held-back release and this press are one repeat.
            const auto it = _holds.find(id);
            // The time is kept in the hold because a ShortcutOverride and its KeyPress arrive
            // separately: the first settles the pending release, and the second must still be
            // recognised as a repeat.
            if (it != _holds.end()) {
                it->pair = _pending->timestamp;
            }
            _pending.reset();
            _timer.stop();
        } else {
            _deliver_release();
        }
    }
    return event->type() == QEvent::KeyRelease ? _release(window, event, id)
                                               : _press(window, event, id);
}

bool HeldKeyFilter::_press(QWindow* window, QKeyEvent* event, quint64 id) {
    const bool marked = event->isAutoRepeat();
    const bool shortcut_override = event->type() == QEvent::ShortcutOverride;
    auto it = _holds.find(id);
    bool repeat = it != _holds.end() && (marked || (it->pair && *it->pair == event->timestamp()));
    // Covers a press that comes too late: its release at 5000 was already delivered, then the
    // press at 5000 turns up. The leftover hold makes this press and later repeats be dropped,
    // until a release ends it.
    if (!repeat && (id & SCAN_CODE_KEY) != 0) {
        const auto ended = _ended.constFind(id);
        if (ended != _ended.constEnd() && *ended == event->timestamp()) {
            // The release of this repeat was delivered as the key's last.
            Hold leftover;
            leftover.pair = event->timestamp();
            leftover.leftover = true;
            it = _holds.insert(id, leftover);
            _ended.remove(id);
            repeat = true;
        }
    }
    if (!repeat) {
        if (marked) {
            // A repeat of a press that no window of ours took.
            event->accept();
            return true;
        }
        // A ShortcutOverride and the KeyPress after it both get here; the second replaces the
        // hold, so the focus object recorded is the one at the time of the press.
        Hold hold;
        hold.window = window;
        hold.focus = window->focusObject();
        _holds.insert(id, hold);
        _ended.remove(id);
        return false;
    }

    Hold& hold = *it;
    const bool same_target =
        !hold.leftover && hold.window == window && hold.focus == window->focusObject();
    if (shortcut_override) {
        if (same_target && marked) {
            return false; // marked already: shortcuts judge it themselves
        }
        // Taken here, so that no shortcut fires; the press follows.
        event->accept();
        return true;
    }
    // The focus or window changed while the key was down, for example because the press opened a
    // dialog; the repeat must not act on the new target.
    if (!same_target) {
        ++hold.dropped;
        return true;
    }
    ++hold.repeats;
    if (marked) {
        return false;
    }
    // An unmarked repeat is replaced by a copy with the auto-repeat flag set, so that receivers
    // can tell it from a first press.
    QKeyEvent again(QEvent::KeyPress, event->key(), event->modifiers(), event->nativeScanCode(),
                    event->nativeVirtualKey(), event->nativeModifiers(), event->text(), true,
                    quint16(event->count()), event->device());
    again.setTimestamp(event->timestamp());
    _send(window, &again);
    // The sender looks at the original event, so the receiver's verdict on the copy is carried
    // over.
    event->setAccepted(again.isAccepted());
    return true;
}

bool HeldKeyFilter::_release(QWindow* window, QKeyEvent* event, quint64 id) {
    const auto it = _holds.find(id);
    if (event->isAutoRepeat()) {
        return true; // the first half of a marked repeat: the key is still down
    }
    if (it == _holds.end()) {
        return false; // no press of ours to judge it by
    }
    if (it->leftover) {
        _end_hold(id, event->timestamp()); // a press of its time is left over too
        return true;
    }
    // Three outcomes: false means the key is up, true that it is down, and empty that nobody could
    // say.
    std::optional<bool> down;
    if (event->nativeScanCode() != 0 && _key_down) {
        down = _key_down(event->nativeScanCode());
    }
    // Without a scan code, with the key known to be up, or with no answer on a platform that marks
    // its repeats, the release is final and passes through.
    if (event->nativeScanCode() == 0 || down == false || (!down && !_unmarked_pairs)) {
        _end_hold(id, event->timestamp());
        return false;
    }
    // The event does not outlive this call, so what is needed to rebuild it later is copied.
    Release release;
    release.id = id;
    release.window = window;
    release.key = event->key();
    release.modifiers = event->modifiers();
    release.scan_code = event->nativeScanCode();
    release.virtual_key = event->nativeVirtualKey();
    release.native_modifiers = event->nativeModifiers();
    release.text = event->text();
    release.count = quint16(event->count());
    release.device = event->device();
    release.timestamp = event->timestamp();
    // An answer of false has returned above, so any value left here is true.
    release.still_down = down.has_value();
    _pending = std::move(release);
    _timer.start(_pending->still_down ? HELD_RELEASE_RECHECK_MS : UNDECIDED_RELEASE_MS);
    return true;
}

void HeldKeyFilter::_deliver_release() {
    if (!_pending) {
        return;
    }
    // Taken out before sending: the receiver may run an event loop that re-enters the filter,
    // which must not find and deliver the same release again.
    const Release release = std::move(*_pending);
    _pending.reset();
    _timer.stop();
    // Ended even if the window is gone, so that the next press of the key counts as new.
    _end_hold(release.id, release.timestamp);
    if (release.window == nullptr) {
        return;
    }
    QKeyEvent event(
        QEvent::KeyRelease, release.key, release.modifiers, release.scan_code, release.virtual_key,
        release.native_modifiers, release.text, false, release.count,
        release.device != nullptr ? release.device.data() : QInputDevice::primaryKeyboard());
    event.setTimestamp(release.timestamp);
    _send(release.window, &event);
}

void HeldKeyFilter::_end_hold(quint64 id, ulong timestamp) {
    const auto it = _holds.constFind(id);
    if (it != _holds.constEnd()) {
        if (it->repeats > 0 || it->dropped > 0) {
            log().debug("Key held down: %d repeat(s) passed on, %d dropped", it->repeats,
                        it->dropped);
        }
        _holds.erase(it);
    }
    if ((id & SCAN_CODE_KEY) != 0) {
        // Remembered for _press, which compares it with the time of a late press.
        _ended.insert(id, timestamp);
    }
}

void HeldKeyFilter::_on_timer() {
    if (!_pending) {
        return;
    }
    // Only a clear yes keeps waiting; an empty answer counts as up, so a release cannot stay held
    // back for want of one.
    if (_pending->still_down && _key_down && _key_down(_pending->scan_code) == true) {
        // Down still, and no event of the key yet (the keys may have gone to
        // another program's window): ask again later.
        _timer.start(HELD_RELEASE_RECHECK_MS);
        return;
    }
    _deliver_release();
}

void HeldKeyFilter::_send(QWindow* window, QKeyEvent* event) {
    // sendEvent runs the receivers before it returns, and one of them may cause another _send. The
    // guard puts the outer event back afterwards, also when an exception leaves the call.
    QEvent* const before = std::exchange(_passing, event);
    const auto restore = qScopeGuard([this, before] { _passing = before; });
    QCoreApplication::sendEvent(window, event);
}

} // namespace spotwarden::ui
