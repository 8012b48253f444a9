/*
 * Runs a real client session and canvas bridge against the scripted server, so tests can follow
 * messages both ways. Counters fed by the session's signals tell deliver() and login() when a
 * message has been handled, while sync() covers the other direction by waiting for a marker to
 * reach the server. The recorder keeps the bridge's signals, which signals_() and messages() split
 * between them.
 */
#include "canvas_harness.h"

#include "support/wait_until.h"

namespace spotwarden::testing {

using core::JsonValue;

namespace {

/// Marks the "video_subscribe" messages that sync() sends through the session.
constexpr const char* SYNC_ZONE_PREFIX = "harness-sync-";

bool is_sync_message(const JsonValue& message) {
    const auto zone = message.find("zone_id");
    // The type check comes first because get() throws on a value that is not a string; rfind from
    // position 0 matches only at the start.
    return zone != message.end() && zone->is_string() &&
           zone->get<std::string>().rfind(SYNC_ZONE_PREFIX, 0) == 0;
}

} // namespace

CanvasHarness::CanvasHarness(const QString& operator_name) {
    server.accept_logins();
    owner.setProperty("operatorName", operator_name);
    bridge = new ui::ClientCanvasBridge(&session, &owner);
    // Connected after the bridge: when one of these queued calls runs, the
    // bridge has handled the same message.
    connect(&session, &client_app::RemoteClientSession::server_state_received, this,
            [this] { ++_states; });
    connect(&session, &client_app::RemoteClientSession::trackers_received, this,
            [this] { ++_lists; });
    connect(&session, &client_app::RemoteClientSession::error, this, [this] { ++_errors; });
    recorder.watch(bridge);
}

CanvasHarness::~CanvasHarness() {
    // The bridge holds a pointer to the session, so it is shut down and deleted here, while the
    // session member still exists.
    bridge->shutdown();
    session.disconnect();
    delete bridge;
}

bool CanvasHarness::login() {
    if (session.is_authenticated()) {
        return true;
    }
    // Both counts are taken before connecting, so that messages left from an earlier login cannot
    // satisfy the wait below.
    const auto subscribed = sent("video_subscribe").size();
    const int lists = _lists;
    if (!session.connect_to_server(QStringLiteral("127.0.0.1"), server.port(), 2.0,
                                   QStringLiteral("secret"),
                                   owner.property("operatorName").toString())) {
        return false;
    }
    return wait_until([&] {
        // The server's answer to "list_trackers" is handled as well.
        return session.is_authenticated() && sent("video_subscribe").size() > subscribed &&
               _lists > lists;
    });
}

bool CanvasHarness::deliver(const JsonValue& msg) {
    const std::string type = msg.value("type", std::string());
    // Any type other than these two is counted as an error, so a message that raises none of the
    // three signals runs into the timeout.
    int& handled = type == "server_state" ? _states : type == "tracker_list" ? _lists : _errors;
    const int before = handled;
    return server.send_line(msg) && wait_until([&] { return handled > before; });
}

bool CanvasHarness::state(const JsonValue& members) {
    JsonValue msg = {{"type", "server_state"}};
    // Keys in members win over those already set, including "type".
    msg.update(members);
    return deliver(msg);
}

bool CanvasHarness::sync() {
    // The running number makes each marker unique, so an earlier sync() cannot end this wait.
    // Lines sent before the marker on the same connection are recorded ahead of it.
    const std::string zone = SYNC_ZONE_PREFIX + std::to_string(++_syncs);
    session.set_video_subscribe(0, false, QString::fromStdString(zone));
    return wait_until([&] {
        for (const JsonValue& m : server.received_messages()) {
            if (m.value("zone_id", std::string()) == zone) {
                return true;
            }
        }
        return false;
    });
}

QList<JsonValue> CanvasHarness::sent(const char* type) const {
    QList<JsonValue> out;
    for (const JsonValue& m : server.received_messages()) {
        // Leaves out the markers, so calling sync() does not change what a test counts.
        if (m.value("type", std::string()) == type && !is_sync_message(m)) {
            out << m;
        }
    }
    return out;
}

namespace {
const QString TRACKER_MESSAGE = QStringLiteral("trackerMessage");
}

QStringList CanvasHarness::signals_() const {
    QStringList names;
    for (const RecordedSignal& r : recorder.records()) {
        if (r.name != TRACKER_MESSAGE) {
            names << r.name;
        }
    }
    return names;
}

QStringList CanvasHarness::messages() const {
    QStringList texts;
    for (const RecordedSignal& r : recorder.records()) {
        if (r.name == TRACKER_MESSAGE) {
            // value(0) gives an empty text when the signal carried no argument.
            texts << r.args.value(0).toString();
        }
    }
    return texts;
}

} // namespace spotwarden::testing
