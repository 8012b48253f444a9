#pragma once
// ClientCanvasBridge: the object the canvas page binds to as
// "clientCanvasBridge". It follows the client's one RemoteClientSession,
// keeps the trackers of the last server state as records, holds the
// operator's selection and the pointer interaction (hover, drag, wheel rise,
// free move), and relays the live picture from a UdpVideoReceiver into a
// registered QML video surface (any item with the slots pushFrame(QImage)
// and clearFrame()).

#include "ui/qml_shell/client_canvas_model.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace spotwarden::client_app {
class RemoteClientSession;
class UdpVideoReceiver;
} // namespace spotwarden::client_app

namespace spotwarden::ui {

class ClientCanvasBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool remoteEnabled READ remoteEnabled NOTIFY remoteEnabledChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged)
    Q_PROPERTY(QVariantList trackers READ trackers NOTIFY trackersChanged)
    Q_PROPERTY(QStringList trackerOptions READ trackerOptions NOTIFY trackerOptionsChanged)
    Q_PROPERTY(
        int selectedTrackerIndex READ selectedTrackerIndex NOTIFY selectedTrackerIndexChanged)
    Q_PROPERTY(
        QString selectedTrackerName READ selectedTrackerName NOTIFY selectedTrackerNameChanged)
    Q_PROPERTY(bool trackersInteractive READ trackersInteractive NOTIFY trackersInteractiveChanged)
    Q_PROPERTY(bool freeMoveActive READ freeMoveActive NOTIFY freeMoveActiveChanged)

public:
    /// Follows `session` (not owned; the connection bridge, usually the Qt
    /// parent, owns it).
    explicit ClientCanvasBridge(client_app::RemoteClientSession* session,
                                QObject* parent = nullptr);

    /// The operator's name, read once per server state and trimmed, tells
    /// the operator's own tracker locks. It is the Qt parent's (the
    /// connection bridge's) `operatorName` property, or what `source` gives
    /// when one is set; without either no lock is the operator's own.
    using OperatorNameSource = std::function<QString()>;
    void set_operator_name_source(OperatorNameSource source);
    /// The operator name as the next server state will read it (trimmed).
    QString operator_name() const { return _operator_name(); }
    ~ClientCanvasBridge() override;

    bool remoteEnabled() const { return _remote_enabled; }
    QString statusText() const { return _status_text; }
    bool hasFrame() const { return _has_frame; }
    /// Empty, or a copy of the selected tracker's record.
    QVariantList trackers() const { return _visible_trackers; }
    /// The label of every tracker, in the server's order.
    QStringList trackerOptions() const;
    /// Position of the selected tracker in trackerOptions, -1 for none.
    int selectedTrackerIndex() const;
    QString selectedTrackerName() const { return _selected_tracker_name; }
    /// Logged in, remote control enabled and a tracker selected.
    bool trackersInteractive() const;
    bool freeMoveActive() const { return !_free_move_tracker.isEmpty(); }

    /// A server's message as the page and the window's header show it:
    /// without what shows nothing around it, empty when it has no visible
    /// character (the rule that the server's refusals are taken by, too).
    Q_INVOKABLE QString messageText(const QString& msg) const {
        return client_canvas_model::message_text(msg);
    }

    /// Cancels the video subscription (while connected), stops the receiver
    /// and clears the video surface. Called once when the application quits.
    void shutdown();

    /// Limits a normalised coordinate to 0..1; NaN gives 1.0, a value that is
    /// not a number gives 0.0.
    static double _clamp(double value);
    static double _clamp(const core::JsonValue& value);

Q_SIGNALS:
    void remoteEnabledChanged();
    void statusChanged();
    void hasFrameChanged();
    void trackersChanged();
    void trackerOptionsChanged();
    void selectedTrackerIndexChanged();
    void selectedTrackerNameChanged();
    void trackersInteractiveChanged();
    void freeMoveActiveChanged();
    /// Every message about a tracker that the status line takes (a refused
    /// choice, a tracker renamed, gone or taken by another operator, the
    /// server's refusal), each time it comes: also when the status already
    /// read the same, so that statusChanged stays silent. After
    /// statusChanged, when that is emitted.
    void trackerMessage(const QString& text);

public Q_SLOTS:
    /// `item`: a QML item with pushFrame(QImage) and clearFrame(), or null to
    /// unregister. The last frame received is pushed into it at once.
    void registerVideoSurface(const QVariant& item);
    void unregisterVideoSurface();
    void setViewportSize(double width, double height);
    void selectTrackerIndex(int index);
    void setTrackerHover(const QString& name);
    /// The selected tracker's name when (nx, ny) lies within 20 px of it.
    QString hitTrackerAt(double nx, double ny);
    void startTrackerDrag(const QString& name);
    void updateTrackerDrag(const QString& name, double nx, double ny);
    void endTrackerDrag();
    void adjustTrackerRise(const QString& name, double angle_delta_y, double pixel_delta_y = 0.0);
    void resetTrackerRise(const QString& name);
    void resetActiveTrackerRise();
    void toggleFreeMove(const QString& name);
    void exitFreeMove(const QString& _reason = QString());
    void tickFreeMove();
    void updateFreeMovePosition(double nx, double ny);

private Q_SLOTS:
    void _on_video_frame_available(const QImage& frame);

private:
    void _set_status(const QString& value);
    /// Sets the status to a message about a tracker and announces it.
    void _tell_tracker_message(const QString& text);
    void _set_remote_enabled(bool value);
    void _set_has_frame(bool value);
    void _set_selected_tracker(const QString& name);
    TrackerRecord* _tracker_by_name(const QString& name);
    void _apply_tracker_pos(const QString& name, double nx, double ny);
    void _reset_tracker_rise(const QString& name);
    /// Forgets the ended connection's trackers, selection, drags and free move.
    void _forget_trackers();
    void _exit_free_move();
    void _refresh_visible_trackers();

    void _on_connected_changed(bool connected);
    void _on_authenticated_changed(bool authenticated);
    void _on_server_state(const QVariantMap& msg);
    void _merge_server_state(const QVariantMap& msg);
    void _on_trackers_received(const QStringList& trackers);
    void _on_session_error(const QString& msg, const QString& code);
    /// Whether a session signal is to be handled. When a newer connection
    /// attempt has begun since the connection whose state the bridge holds
    /// was made, that state goes first (its end never arrives: the session
    /// drops it). A signal that arrives after the bridge handled the end of
    /// the session's latest connection is a leftover of it and is dropped;
    /// a new connection (`starts_connection`) is always handled.
    bool _accept(bool starts_connection = false);
    /// Drops the trackers, selection, pointer state and relay of the
    /// connection the bridge followed, which has ended without its end
    /// reaching the bridge; tells the server nothing.
    void _leave_ended_connection();

    void _start_video_relay();
    /// Stops the relay; with `cancel_subscription` (and while connected) the
    /// server is told first.
    void _stop_video_relay(bool cancel_subscription = true);
    void _on_video_status(const QString& msg);
    /// Calls a slot of the registered surface; a destroyed surface is forgotten.
    void _call_video_surface(const char* slot, const QImage* frame = nullptr);
    /// The surface's size in device pixels (empty unless it is a Qt Quick
    /// item): the receiver decodes frames no larger than needed for it.
    QSize _video_display_size() const;
    /// Follows the registered surface's size and window.
    void _watch_video_surface();
    void _update_video_display_size();

    /// The operator name from the source, else from the parent's
    /// `operatorName`; trimmed, empty without either.
    QString _operator_name() const;
    bool _session_connected() const;

    QPointer<client_app::RemoteClientSession> _session;
    OperatorNameSource _operator_name_source;
    /// The session's generation() when the connection whose state the bridge
    /// holds was made; 0: none.
    quint64 _generation = 0;
    /// The session's generation() when the bridge handled a connection's end.
    std::optional<quint64> _ended_generation;
    bool _remote_enabled = true;
    QString _status_text;
    bool _has_frame = false;
    std::vector<TrackerRecord> _trackers;
    QVariantList _visible_trackers;
    QString _selected_tracker_name;
    QString _active_tracker;
    QString _drag_tracker;
    QString _drag_wheel_tracker;
    client_canvas_model::WheelRemainders _wheel; ///< angle and pixel remainders
    QString _free_move_tracker;
    std::pair<double, double> _free_move_pos{0.5, 0.5};
    int _rise_sensitivity = 200;
    double _viewport_width = 1.0;
    double _viewport_height = 1.0;
    QPointer<client_app::UdpVideoReceiver> _video_receiver;
    QPointer<QObject> _video_surface;
    QImage _last_video_frame;
    std::vector<QMetaObject::Connection> _video_surface_watch;
};

} // namespace spotwarden::ui
