#pragma once
// A canvas bridge on a real session, logged in to the test tracking server on
// 127.0.0.1: the server's messages reach the bridge exactly as in the client
// (reader thread, queued signals), and what the bridge sends is read back at
// the server.

#include "client_app/session.h"
#include "core/loose.h"
#include "support/signal_recorder.h"
#include "support/tracking_server_peer.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace spotwarden::testing {

class CanvasHarness : public QObject {
public:
    /// `operator_name` is the owner's property "operatorName"; the owner is
    /// the bridge's Qt parent, as the connection bridge is in the client.
    explicit CanvasHarness(const QString& operator_name = QStringLiteral("Bob"));
    ~CanvasHarness() override;

    /// Connects and waits for the log-in and the bridge's video subscription.
    bool login();
    /// The server sends `msg`; returns once the bridge has handled it.
    bool deliver(const core::JsonValue& msg);
    /// A "server_state" with these members; returns once merged (or refused).
    bool state(const core::JsonValue& members);
    /// Waits until everything the client sent so far has reached the server.
    bool sync();
    /// Every message of that type the server received from the client, in order.
    QList<core::JsonValue> sent(const char* type) const;
    /// The recorded change signals of the bridge, by name, in order; the
    /// tracker messages are in messages().
    QStringList signals_() const;
    /// The text of every trackerMessage the bridge emitted, in order.
    QStringList messages() const;
    /// A fresh start for signals_() and messages().
    void clear_signals() { recorder.clear(); }

    TrackingServerPeer server;
    client_app::RemoteClientSession session;
    QObject owner;
    ui::ClientCanvasBridge* bridge = nullptr;
    SignalRecorder recorder;

private:
    int _states = 0; ///< "server_state" messages the bridge has handled
    int _lists = 0;  ///< "tracker_list" messages
    int _errors = 0; ///< "error" messages
    int _syncs = 0;
};

} // namespace spotwarden::testing
