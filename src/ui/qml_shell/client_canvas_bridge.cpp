/*
 * Connects a remote session to a QML canvas: server states become tracker records, pointer and
 * wheel input becomes session messages, and decoded video frames go to a registered surface. Every
 * session signal passes `_accept` first, which refuses signals of a connection whose end was
 * already handled. Drags, wheel steps and free moves change the local record first and are sent
 * afterwards, so the canvas does not wait for the server. `_visible_trackers` holds at most the
 * selected record and is rebuilt from `_trackers` after a change, before `trackersChanged` is
 * emitted. The video relay starts on authentication, and its frames count only while their
 * receiver is the one in `_video_receiver`.
 */
#include "ui/qml_shell/client_canvas_bridge.h"

#include "client_app/session.h"
#include "client_app/video_receiver.h"
#include "core/log_config.h"
#include "core/logger.h"
#include "remote/protocol.h"

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtMath>

#include <algorithm>
#include <limits>

namespace spotwarden::ui {

namespace model = client_canvas_model;
using client_app::RemoteClientSession;
using client_app::UdpVideoReceiver;

namespace {

// The logger is looked up on the first call only; later calls reuse the stored reference.
logging::Logger& log() {
    static logging::Logger& logger = logging::get_logger("ui.qml_shell.client_canvas_bridge");
    return logger;
}

// A sum overflows only when both numbers have the same sign, so the sign of `b` tells which end
// was passed: the largest value plus 5 stays the largest value instead of wrapping to a negative
// one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

} // namespace

// Without a session no signal is connected and the bridge stays idle; the methods that send check
// `_session` themselves.
ClientCanvasBridge::ClientCanvasBridge(RemoteClientSession* session, QObject* parent)
    : QObject(parent), _session(session),
      _status_text(QStringLiteral("Waiting for remote canvas...")) {
    if (!session) {
        return;
    }
    connect(session, &RemoteClientSession::authenticated_changed, this,
            &ClientCanvasBridge::_on_authenticated_changed);
    connect(session, &RemoteClientSession::connected_changed, this,
            &ClientCanvasBridge::_on_connected_changed);
    connect(session, &RemoteClientSession::server_state_received, this,
            &ClientCanvasBridge::_on_server_state);
    connect(session, &RemoteClientSession::trackers_received, this,
            &ClientCanvasBridge::_on_trackers_received);
    connect(session, &RemoteClientSession::error, this, &ClientCanvasBridge::_on_session_error);
}

ClientCanvasBridge::~ClientCanvasBridge() = default;

// The source is asked again for each merged state, so a replacement affects lock ownership from
// the next state on.
void ClientCanvasBridge::set_operator_name_source(OperatorNameSource source) {
    _operator_name_source = std::move(source);
}

// ---- properties -----------------------------------------------------------

QStringList ClientCanvasBridge::trackerOptions() const {
    // Labels keep the order of `_trackers`, so a position in this list is the index that
    // `selectTrackerIndex` expects.
    QStringList options;
    options.reserve(static_cast<qsizetype>(_trackers.size()));
    for (const TrackerRecord& record : _trackers) {
        options << record.label;
    }
    return options;
}

// The index is the distance of the found record from the start of `_trackers`, which holds only as
// long as `find_tracker` returns a pointer into that same container. No match gives -1.
int ClientCanvasBridge::selectedTrackerIndex() const {
    const TrackerRecord* record = model::find_tracker(_trackers, _selected_tracker_name);
    return record ? static_cast<int>(record - _trackers.data()) : -1;
}

// Computed on each call rather than stored, so code that changes the login, `_remote_enabled` or
// the selection has to emit `trackersInteractiveChanged` itself.
bool ClientCanvasBridge::trackersInteractive() const {
    return _session && _session->is_authenticated() && _remote_enabled &&
           !_selected_tracker_name.isEmpty();
}

double ClientCanvasBridge::_clamp(double value) {
    return model::clamp_unit(value);
}

double ClientCanvasBridge::_clamp(const core::JsonValue& value) {
    return model::clamp_unit(value);
}

// ---- setters and selection -------------------------------------------------

void ClientCanvasBridge::_set_status(const QString& value) {
    if (value == _status_text) {
        return;
    }
    _status_text = value;
    Q_EMIT statusChanged();
}

// The status emits nothing when its text is unchanged, but `trackerMessage` is emitted each time,
// so a second click on the same locked tracker is reported again. The next video frame also sets
// the status back to "Connected.", so a listener that must not miss the text needs the signal.
void ClientCanvasBridge::_tell_tracker_message(const QString& text) {
    _set_status(text);
    Q_EMIT trackerMessage(text);
}

// `trackersInteractive` depends on this flag, hence the second signal.
void ClientCanvasBridge::_set_remote_enabled(bool value) {
    if (value == _remote_enabled) {
        return;
    }
    _remote_enabled = value;
    Q_EMIT remoteEnabledChanged();
    Q_EMIT trackersInteractiveChanged();
}

// Called for every frame, yet only the first frame after a stop emits the signal.
void ClientCanvasBridge::_set_has_frame(bool value) {
    if (value == _has_frame) {
        return;
    }
    _has_frame = value;
    Q_EMIT hasFrameChanged();
}

// Changes the selection locally and ends the drag, hover and free move tied to the old tracker. It
// sends nothing: callers that want the server to know call `select_tracker` themselves. An
// unchanged name returns without any signal.
void ClientCanvasBridge::_set_selected_tracker(const QString& name) {
    const QString selected = name.trimmed();
    if (selected == _selected_tracker_name) {
        return;
    }
    // The new name is stored before the clean-up because `_exit_free_move` rebuilds the visible
    // list and emits `trackersChanged`; listeners must already find the new selection then.
    const QString previous = std::exchange(_selected_tracker_name, selected);
    if (_drag_tracker == previous) {
        _drag_tracker.clear();
    }
    if (_active_tracker == previous) {
        _active_tracker.clear();
    }
    if (_free_move_tracker == previous) {
        _exit_free_move();
    }
    _refresh_visible_trackers();
    Q_EMIT selectedTrackerNameChanged();
    Q_EMIT selectedTrackerIndexChanged();
    Q_EMIT trackersInteractiveChanged();
    Q_EMIT trackersChanged();
}

// The pointer leads into `_trackers` and must not be kept across a merge or a clear.
TrackerRecord* ClientCanvasBridge::_tracker_by_name(const QString& name) {
    return model::find_tracker(_trackers, name);
}

void ClientCanvasBridge::_refresh_visible_trackers() {
    _visible_trackers.clear();
    if (const TrackerRecord* record = _tracker_by_name(_selected_tracker_name)) {
        _visible_trackers.append(record->to_variant());
    }
}

void ClientCanvasBridge::selectTrackerIndex(int index) {
    // An index outside the list, or an entry with a blank name, means "no selection": with 3
    // trackers, -1 and 3 both clear the selection and send the empty name.
    if (index < 0 || index >= static_cast<int>(_trackers.size()) ||
        _trackers[static_cast<std::size_t>(index)].name.trimmed().isEmpty()) {
        _set_selected_tracker(QString());
        if (_session) {
            _session->select_tracker(QString());
        }
        return;
    }
    const TrackerRecord& record = _trackers[static_cast<std::size_t>(index)];
    const QString name = record.name.trimmed();
    // A lock held by the operator does not stop the selection. For a foreign lock the refusal is
    // local: the earlier selection stays and nothing is sent.
    if (!record.lock_owner.isEmpty() && !record.locked_by_me) {
        _tell_tracker_message(QStringLiteral("Tracker locked by ") + record.lock_owner +
                              QLatin1Char('.'));
        return;
    }
    _set_selected_tracker(name);
    if (_session) {
        _session->select_tracker(name);
    }
}

// ---- pointer interaction ----------------------------------------------------

void ClientCanvasBridge::setViewportSize(double width, double height) {
    // Comparisons that keep 1.0 for NaN as well.
    _viewport_width = width > 1.0 ? width : 1.0;
    _viewport_height = height > 1.0 ? height : 1.0;
}

// Stored as given, without checking that the tracker exists. `resetActiveTrackerRise` falls back
// to this name when neither a free move nor a drag is active.
void ClientCanvasBridge::setTrackerHover(const QString& name) {
    _active_tracker = name;
}

// Only the selected tracker can be hit, and only while visible. The test uses the size last given
// to `setViewportSize`, so the view has to report a resize before it asks.
QString ClientCanvasBridge::hitTrackerAt(double nx, double ny) {
    const TrackerRecord* record = _tracker_by_name(_selected_tracker_name);
    if (!record || !record->visible) {
        return QString();
    }
    const bool hit = model::within_hit_radius(record->nx, record->ny, _clamp(nx), _clamp(ny),
                                              _viewport_width, _viewport_height);
    return hit ? _selected_tracker_name : QString();
}

void ClientCanvasBridge::startTrackerDrag(const QString& name) {
    if (name != _selected_tracker_name || !trackersInteractive()) {
        return;
    }
    _drag_tracker = _selected_tracker_name;
    _active_tracker = _selected_tracker_name;
    // Wheel input collected before the drag is discarded, and clearing the name makes the next
    // `adjustTrackerRise` start afresh as well.
    _wheel = {};
    _drag_wheel_tracker.clear();
}

void ClientCanvasBridge::updateTrackerDrag(const QString& name, double nx, double ny) {
    // Moves count only after `startTrackerDrag` for the same name. A change of selection clears
    // `_drag_tracker`, so pointer moves still arriving for the old tracker end here.
    if (_drag_tracker.isEmpty() || name != _drag_tracker) {
        return;
    }
    nx = _clamp(nx);
    ny = _clamp(ny);
    _apply_tracker_pos(_drag_tracker, nx, ny);
    if (_session) {
        _session->send_tracker_move(nx, ny);
    }
}

void ClientCanvasBridge::endTrackerDrag() {
    _drag_tracker.clear();
}

// `name` may refer to `_drag_tracker` or `_free_move_tracker` itself, which a listener of
// `trackersChanged` could clear, so do not read it after the signal.
void ClientCanvasBridge::_apply_tracker_pos(const QString& name, double nx, double ny) {
    TrackerRecord* record = _tracker_by_name(name);
    if (!record) {
        return;
    }
    record->nx = nx;
    record->ny = ny;
    // A drag can move the tracker while free move is active; without this copy the next
    // `tickFreeMove` would send the position from before the drag.
    if (name == _free_move_tracker) {
        _free_move_pos = {nx, ny};
    }
    _refresh_visible_trackers();
    Q_EMIT trackersChanged();
}

void ClientCanvasBridge::adjustTrackerRise(const QString& name, double angle_delta_y,
                                           double pixel_delta_y) {
    if (name != _selected_tracker_name || !trackersInteractive()) {
        return;
    }
    // The wheel state belongs to one tracker. Turning to another resets it, so input collected for
    // the first cannot count for the second.
    if (name != _drag_wheel_tracker) {
        _wheel = {};
        _drag_wheel_tracker = name;
    }
    // Input that is not finite, or too large to count, is dropped whole.
    const auto delta =
        model::take_wheel_rise(_wheel, angle_delta_y, pixel_delta_y, _rise_sensitivity);
    if (!delta || *delta == 0) {
        return;
    }
    TrackerRecord* record = _tracker_by_name(name);
    if (!record) {
        return;
    }
    // The record keeps the total while the message carries only the step: at rise 10 a step of 2
    // stores 12 and sends 2.
    record->rise = saturating_add(record->rise, *delta);
    _refresh_visible_trackers();
    Q_EMIT trackersChanged();
    if (_session) {
        _session->send_tracker_rise(*delta);
    }
}

void ClientCanvasBridge::resetTrackerRise(const QString& name) {
    if (name != _selected_tracker_name) {
        return;
    }
    _reset_tracker_rise(name);
}

void ClientCanvasBridge::resetActiveTrackerRise() {
    // The first name that is not empty wins, in the order free move, drag, hover, selection. The
    // search ends there even if that tracker's rise is already 0 and nothing changes.
    for (const QString* target :
         {&_free_move_tracker, &_drag_tracker, &_active_tracker, &_selected_tracker_name}) {
        if (!target->isEmpty()) {
            _reset_tracker_rise(*target);
            return;
        }
    }
}

// The message knows only relative steps, so a reset sends the negative of the current rise; the
// old value has to be read before the record is set to 0. A rise of 0 sends nothing.
void ClientCanvasBridge::_reset_tracker_rise(const QString& name) {
    TrackerRecord* record = _tracker_by_name(name);
    if (!record || record->rise == 0) {
        return;
    }
    const std::int64_t current = record->rise;
    record->rise = 0;
    _refresh_visible_trackers();
    Q_EMIT trackersChanged();
    if (_session) {
        // A rise beyond the message's range is taken back as far as it goes.
        _session->send_tracker_rise(static_cast<int>(std::clamp<std::int64_t>(
            -std::max(current, -std::numeric_limits<std::int64_t>::max()),
            std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
    }
}

void ClientCanvasBridge::toggleFreeMove(const QString& name) {
    if (name != _selected_tracker_name || !trackersInteractive()) {
        return;
    }
    // While free move is active the same call ends it, so the mode never covers two trackers.
    if (!_free_move_tracker.isEmpty()) {
        _exit_free_move();
        return;
    }
    TrackerRecord* record = _tracker_by_name(name);
    if (!record) {
        return;
    }
    _free_move_tracker = name;
    // Starting from the record's own position means that a tick before the first pointer move
    // repeats the current place instead of making the tracker jump.
    _free_move_pos = {record->nx, record->ny};
    record->free_move = true;
    _refresh_visible_trackers();
    Q_EMIT trackersChanged();
    Q_EMIT freeMoveActiveChanged();
}

// Unlike `toggleFreeMove`, this checks neither the selection nor `trackersInteractive`, so the
// mode can be left in any state. The reason is ignored.
void ClientCanvasBridge::exitFreeMove(const QString& _reason) {
    Q_UNUSED(_reason);
    _exit_free_move();
}

// Does nothing when the mode is off, so callers may use it after `_set_selected_tracker`, which
// may have ended the mode already, without a second round of signals.
void ClientCanvasBridge::_exit_free_move() {
    if (_free_move_tracker.isEmpty()) {
        return;
    }
    // After a rename or removal no record has the old name any more; the mode must end all the
    // same.
    if (TrackerRecord* record = _tracker_by_name(_free_move_tracker)) {
        record->free_move = false;
    }
    _free_move_tracker.clear();
    _refresh_visible_trackers();
    Q_EMIT trackersChanged();
    Q_EMIT freeMoveActiveChanged();
}

// Only stores and shows the position. Sending is left to `tickFreeMove`, so the number of messages
// does not grow with the number of pointer events.
void ClientCanvasBridge::updateFreeMovePosition(double nx, double ny) {
    if (_free_move_tracker.isEmpty()) {
        return;
    }
    nx = _clamp(nx);
    ny = _clamp(ny);
    // Set here too because `_apply_tracker_pos` returns before storing it when the record is
    // missing.
    _free_move_pos = {nx, ny};
    _apply_tracker_pos(_free_move_tracker, nx, ny);
}

// Sends the last position on each call, even if it has not changed, so the caller's rhythm sets
// the message rate. `trackersInteractive` has already ruled out a null session.
void ClientCanvasBridge::tickFreeMove() {
    if (_free_move_tracker.isEmpty() || !trackersInteractive()) {
        return;
    }
    _session->send_tracker_move(_free_move_pos.first, _free_move_pos.second);
}

// ---- session events ---------------------------------------------------------

bool ClientCanvasBridge::_session_connected() const {
    return _session && _session->is_connected();
}

QString ClientCanvasBridge::_operator_name() const {
    try {
        if (_operator_name_source) {
            return _operator_name_source().trimmed();
        }
        // The parent (the connection bridge) offers the login form's name; a
        // parent without that property gives the empty text.
        const QObject* owner = parent();
        return owner ? owner->property("operatorName").toString().trimmed() : QString();
    } catch (...) {
        return QString(); // unreadable: no lock counts as the operator's own
    }
}

// Decides whether a signal counts, by the session's generation number. `_generation` is the
// connection being followed, 0 for none; `_ended_generation` is the one whose end was handled.
// Example: after the end of generation 3, signals are refused while the session still reports 3
// and pass once it reports 4. A connect signal always passes and removes the mark.
bool ClientCanvasBridge::_accept(bool starts_connection) {
    if (!_session) {
        return false;
    }
    const quint64 current = _session->generation();
    // The session has moved to another connection before the followed one's end was handled here,
    // so that end is caught up on before the new signal takes effect.
    if (_generation != 0 && _generation != current) {
        _leave_ended_connection();
    }
    if (starts_connection) {
        _generation = current;
        _ended_generation.reset();
        return true;
    }
    return !(_ended_generation && *_ended_generation == current);
}

void ClientCanvasBridge::_leave_ended_connection() {
    // Cleared first, so that a signal emitted below which leads back into `_accept` does not start
    // this clean-up again.
    _generation = 0;
    _set_remote_enabled(true);
    // A newer connection may be logging in already: then the canvas waits
    // for it, rather than reporting the old one's end.
    _set_status(_session_connected() ? QStringLiteral("Waiting for remote canvas...")
                                     : QStringLiteral("Disconnected."));
    _forget_trackers();
    Q_EMIT trackersChanged();
    Q_EMIT trackerOptionsChanged();
    Q_EMIT trackersInteractiveChanged();
    // The subscription belonged to the ended connection: nothing to cancel.
    _stop_video_relay(false);
}

// The list is emptied before the selection, so listeners of the selection signals already see an
// empty canvas. With no selection and no free move this emits nothing, which is why callers emit
// the list signals themselves.
void ClientCanvasBridge::_forget_trackers() {
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    _active_tracker.clear();
    _drag_tracker.clear();
    _drag_wheel_tracker.clear();
    _exit_free_move();
}

void ClientCanvasBridge::_on_connected_changed(bool connected) {
    // `_accept` is needed for a connect as well, since it records the generation and removes the
    // ended mark. Everything visible waits for the authentication signal.
    if (!_accept(connected) || connected) {
        return;
    }
    // This connection's end: later signals of it are dropped.
    _generation = 0;
    _ended_generation = _session->generation();
    _set_remote_enabled(true);
    _set_status(QStringLiteral("Disconnected."));
    _forget_trackers();
    Q_EMIT trackersChanged();
    Q_EMIT trackerOptionsChanged();
    _stop_video_relay();
}

void ClientCanvasBridge::_on_authenticated_changed(bool authenticated) {
    if (!_accept()) {
        return;
    }
    if (authenticated) {
        // Set before the relay starts, because a failed bind replaces this text and must have the
        // last word.
        _set_status(QStringLiteral("Connected. Waiting for remote canvas stream..."));
        _start_video_relay();
        Q_EMIT trackersInteractiveChanged();
        return;
    }
    // Losing the login clears the selection but keeps the tracker records; only a disconnect
    // forgets those.
    _set_selected_tracker(QString());
    _exit_free_move();
    Q_EMIT trackersInteractiveChanged();
    _stop_video_relay();
}

void ClientCanvasBridge::_on_server_state(const QVariantMap& msg) {
    if (!_accept()) {
        return;
    }
    // A state that cannot be read abandons its merge; the next one is merged
    // afresh. Nothing may leave a slot.
    try {
        _merge_server_state(msg);
    } catch (const model::ServerStateError& e) {
        // A server's fault, not ours: an ordinary warning, its values cut.
        log().log_limited(logging::Level::Warning, "unreadable server state",
                          "Server state not merged: %s", e.what());
    } catch (...) {
        log_config::log_unhandled_exception();
    }
}

void ClientCanvasBridge::_merge_server_state(const QVariantMap& msg) {
    // A state without "remote_enabled" counts as enabled.
    const auto enabled = msg.constFind(QStringLiteral("remote_enabled"));
    _set_remote_enabled(enabled == msg.cend() || core::truth_value(*enabled));

    // The old name, index and count must be taken before `_trackers` is replaced:
    // `follow_selection` compares them with the new list to tell a rename from a removal.
    const QString previous_selection = _selected_tracker_name;
    const int previous_index = selectedTrackerIndex();
    const int previous_count = static_cast<int>(_trackers.size());
    const QString operator_name = _operator_name();
    // The session has already bounded the message (the number of trackers
    // and the length of every text).
    _trackers = model::build_tracker_records(msg, _trackers, _free_move_tracker, operator_name);
    _refresh_visible_trackers();

    const model::SelectionOutcome outcome =
        model::follow_selection(previous_selection, previous_index, previous_count, _trackers);
    // `outcome.name` is the new tracker name after a rename but the lock's owner for
    // `LockedByOther`. A rename or removal also sends the new selection to the server; a foreign
    // lock clears it only locally.
    switch (outcome.change) {
    case model::SelectionChange::Renamed:
        _set_selected_tracker(outcome.name);
        if (_session_connected()) {
            _session->select_tracker(outcome.name);
        }
        _tell_tracker_message(QStringLiteral("Tracker renamed to '") + outcome.name +
                              QStringLiteral("'."));
        break;
    case model::SelectionChange::Removed:
        _set_selected_tracker(QString());
        if (_session_connected()) {
            _session->select_tracker(QString());
        }
        _tell_tracker_message(QStringLiteral("Tracker '") + previous_selection +
                              QStringLiteral("' is no longer available."));
        break;
    case model::SelectionChange::LockedByOther:
        _set_selected_tracker(QString());
        _exit_free_move();
        _tell_tracker_message(QStringLiteral("Tracker locked by ") + outcome.name +
                              QLatin1Char('.'));
        break;
    case model::SelectionChange::Kept:
        break;
    }
    Q_EMIT trackersChanged();
    Q_EMIT trackerOptionsChanged();
    // `_set_selected_tracker` reports the index only when the name changes, but the order may
    // change too: if A, B becomes B, A, a selected B moves from 1 to 0 under the same name.
    Q_EMIT selectedTrackerIndexChanged();
    Q_EMIT trackersInteractiveChanged();
}

void ClientCanvasBridge::_on_trackers_received(const QStringList& trackers) {
    // Only an empty list has an effect, and only while records exist. Names alone do not make
    // records; those come from the server states.
    if (!_accept() || !trackers.isEmpty() || _trackers.empty()) {
        return;
    }
    _trackers.clear();
    _refresh_visible_trackers();
    _set_selected_tracker(QString());
    Q_EMIT trackersChanged();
    Q_EMIT trackerOptionsChanged();
    Q_EMIT selectedTrackerIndexChanged();
    Q_EMIT trackersInteractiveChanged();
}

void ClientCanvasBridge::_on_session_error(const QString& msg, const QString& code) {
    if (!_accept()) {
        return;
    }
    const bool locked = code == QLatin1String(remote::protocol::ErrorCode::TRACKER_LOCKED);
    const bool unknown = code == QLatin1String(remote::protocol::ErrorCode::UNKNOWN_TRACKER);
    // Only these two codes concern the selection. `selectTrackerIndex` selects locally before the
    // server answers, so a refusal has to take that back here.
    if (!locked && !unknown) {
        return;
    }
    _set_selected_tracker(QString());
    _exit_free_move();
    const QString text = messageText(msg);
    if (locked && !text.isEmpty()) {
        _tell_tracker_message(text);
    }
    if (unknown) {
        _tell_tracker_message(QStringLiteral("Selected tracker is no longer available."));
    }
}

// ---- video relay ------------------------------------------------------------

void ClientCanvasBridge::registerVideoSurface(const QVariant& item) {
    // A variant that holds no object gives null, which has the same effect as unregistering.
    _video_surface = item.value<QObject*>();
    _watch_video_surface();
    if (!_video_surface || _last_video_frame.isNull()) {
        return;
    }
    // The kept frame is handed over at once, so a surface created in mid-stream does not stay
    // blank until the next one arrives.
    _call_video_surface("pushFrame", &_last_video_frame);
}

// Watching a null surface drops the old connections and gives a running receiver an empty display
// size again.
void ClientCanvasBridge::unregisterVideoSurface() {
    _video_surface = nullptr;
    _watch_video_surface();
}

QSize ClientCanvasBridge::_video_display_size() const {
    // Only a Qt Quick item has a size to fit the picture into; without one
    // the frames are decoded at full size.
    const auto* item = qobject_cast<const QQuickItem*>(_video_surface.data());
    if (!item) {
        return {};
    }
    // Item sizes are in logical pixels, so they are scaled to device pixels and rounded up: a
    // width of 640.5 at ratio 1.5 is 960.75 and gives 961.
    const qreal dpr = item->window() ? item->window()->effectiveDevicePixelRatio() : 1.0;
    return QSize(qCeil(item->width() * dpr), qCeil(item->height() * dpr));
}

void ClientCanvasBridge::_watch_video_surface() {
    // This method runs again on each window change, so the old connections must go first;
    // otherwise one resize would trigger several updates.
    for (const QMetaObject::Connection& c : _video_surface_watch) {
        disconnect(c);
    }
    _video_surface_watch.clear();
    if (auto* item = qobject_cast<QQuickItem*>(_video_surface.data())) {
        const auto changed = [this] { _update_video_display_size(); };
        _video_surface_watch.push_back(connect(item, &QQuickItem::widthChanged, this, changed));
        _video_surface_watch.push_back(connect(item, &QQuickItem::heightChanged, this, changed));
        // A new window (or screen) may have another pixel ratio.
        _video_surface_watch.push_back(
            connect(item, &QQuickItem::windowChanged, this, [this] { _watch_video_surface(); }));
        // The screen signal comes from the window, not from the item, so it has to be connected
        // anew for whichever window holds the item now.
        if (QQuickWindow* window = item->window()) {
            _video_surface_watch.push_back(connect(window, &QWindow::screenChanged, this, changed));
        }
    }
    _update_video_display_size();
}

void ClientCanvasBridge::_update_video_display_size() {
    // With no receiver the size is not stored; `_start_video_relay` asks for it when it creates
    // one.
    if (_video_receiver) {
        _video_receiver->set_display_size(_video_display_size());
    }
}

void ClientCanvasBridge::_call_video_surface(const char* slot, const QImage* frame) {
    // The surface belongs to QML, which may destroy it at any time: the
    // guarded pointer is then null and the surface counts as unregistered.
    QObject* surface = _video_surface.data();
    if (!surface) {
        _video_surface = nullptr;
        return;
    }
    // The direct connection runs the slot before this returns, so frames and `clearFrame` reach
    // the surface in call order. The slot is found by name at run time, so the compiler does not
    // notice when it is renamed in the surface.
    if (frame) {
        QMetaObject::invokeMethod(surface, slot, Qt::DirectConnection, Q_ARG(QImage, *frame));
    } else {
        QMetaObject::invokeMethod(surface, slot, Qt::DirectConnection);
    }
}

void ClientCanvasBridge::_start_video_relay() {
    if (!_session || !_session->is_authenticated()) {
        return;
    }
    // A repeated login signal keeps the running relay and its subscription.
    if (_video_receiver && _video_receiver->is_running()) {
        return;
    }
    auto* receiver = new UdpVideoReceiver(this);
    receiver->set_display_size(_video_display_size());
    // The newest decoded frame waits in the receiver; when this thread gets
    // to it, it takes whatever is newest then, so a busy interface thread
    // skips frames instead of queueing them. Frames are taken only from the
    // receiver of the running relay: one announced before its relay stopped
    // must not bring back the picture (or "Connected.") after the connection
    // has gone. Status texts are logged whatever receiver sent them.
    const QPointer<UdpVideoReceiver> source(receiver);
    connect(
        receiver, &UdpVideoReceiver::frame_waiting, this,
        [this, source] {
            if (source && source.data() == _video_receiver.data()) {
                const QImage frame = source->take_frame();
                if (!frame.isNull()) {
                    _on_video_frame_available(frame);
                }
            }
        },
        Qt::QueuedConnection);
    connect(receiver, &UdpVideoReceiver::status_changed, this,
            &ClientCanvasBridge::_on_video_status, Qt::QueuedConnection);
    // The server sends to the address the client subscribed from: the
    // receiver takes the connection's address family.
    const int port = receiver->start(
        _session->uses_ipv6() ? QStringLiteral("::") : QStringLiteral("0.0.0.0"), 0);
    // The receiver was asked for port 0, so the returned number is the one the server must be
    // told. Zero or less means there is no relay, and `_video_receiver` is left unset.
    if (port <= 0) {
        receiver->deleteLater();
        _set_status(QStringLiteral("Video relay bind failed."));
        return;
    }
    _video_receiver = receiver;
    _session->set_video_subscribe(port, true);
}

void ClientCanvasBridge::_stop_video_relay(bool cancel_subscription) {
    _set_has_frame(false);
    UdpVideoReceiver* receiver = _video_receiver.data();
    // Cleared before the receiver is stopped, so frames it has already announced no longer match
    // in the queued handler and are ignored.
    _video_receiver = nullptr;
    if (!receiver) {
        return;
    }
    // The port is read and the cancellation sent while the receiver still runs, hence before
    // `stop`.
    if (cancel_subscription && _session_connected()) {
        const int port = receiver->local_port();
        if (port > 0) {
            _session->set_video_subscribe(port, false);
        }
    }
    receiver->stop();
    receiver->deleteLater();
    if (_video_surface) {
        _call_video_surface("clearFrame");
    } else {
        _video_surface = nullptr;
    }
}

// May be called repeatedly: a second call finds no receiver and returns early.
void ClientCanvasBridge::shutdown() {
    _stop_video_relay();
}

void ClientCanvasBridge::_on_video_frame_available(const QImage& frame) {
    if (frame.isNull()) {
        return;
    }
    // Kept for a surface that registers later.
    _last_video_frame = frame;
    _set_has_frame(true);
    _set_status(QStringLiteral("Connected."));
    _call_video_surface("pushFrame", &frame);
}

// Receiver statuses go only to the log, not to the canvas status; blank ones are dropped.
void ClientCanvasBridge::_on_video_status(const QString& msg) {
    const QString text = msg.trimmed();
    if (!text.isEmpty()) {
        // A stream of refused pictures repeats its status: limited.
        log().log_limited(logging::Level::Info, "video status", "Client canvas video: %s", text);
    }
}

} // namespace spotwarden::ui
