/*
 * Runs a scriptable TCP server on a thread of its own and records the lines that clients send. One
 * loop polls a wake pipe, the listener and the open connections, and does the accepting and
 * reading. Received bytes are cut into lines, recorded, shown to the listeners and answered by the
 * reply registered for the message's type. Script settings and records are shared under a mutex,
 * while actions on connections go through run(), which has the loop carry them out as the caller
 * waits. stop() joins the thread before it closes the sockets.
 */
#include "support/tracking_server_peer.h"

#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace spotwarden::testing {

namespace protocol = remote::protocol;

namespace {

// One accepted client. The entry stays in the list after its socket closes, so its id and address
// can still be looked up; `buffer` holds the start of a line whose newline has not come yet.
struct Connection {
    int id = 0;
    core::Socket sock;
    QByteArray buffer;
    sockaddr_in peer{};
};

// Work handed to the server thread. `done` is set after `run` has been carried out, or without
// running it when the server stops first.
struct Command {
    std::function<void()> run;
    std::promise<void> done;
};

// Gives an empty string for a message whose type is missing or not a string.
QString type_of(const JsonValue& message) {
    const auto it = message.find("type");
    if (it == message.end() || !it->is_string()) {
        return {};
    }
    return QString::fromStdString(it->get<std::string>());
}

} // namespace

// Owned jointly by the peer object and the server thread. `connections` has no lock: other threads
// reach it through run(), or directly once stop() has joined the thread.
struct TrackingServerPeer::State {
    core::Socket listener;
    int wake_read = -1;
    int wake_write = -1;
    std::thread thread;
    int receive_buffer = 0;

    // Server thread only.
    std::vector<std::unique_ptr<Connection>> connections;

    mutable std::mutex mutex; // guards everything below
    std::deque<std::shared_ptr<Command>> commands;
    bool stopping = false;
    bool reading = true;
    bool accepting = true;
    std::vector<ReceivedLine> received;
    std::map<QString, Reply> replies;
    QList<QByteArray> greeting;
    std::vector<Listener> listeners;
    int connection_count = 0;
    bool latest_open = false;
    bool latest_peer_closed = false;
    std::optional<sockaddr_in> latest_peer;

    // The pipe's ends are still -1 when the peer's constructor threw before making them.
    ~State() {
        if (wake_read >= 0) {
            ::close(wake_read);
        }
        if (wake_write >= 0) {
            ::close(wake_write);
        }
    }

    // Makes a poll() under way return. Only an interrupted write is tried again: when the pipe is
    // full the write fails at once, but the bytes already in it wake the loop just as well.
    void wake() {
        const char byte = 1;
        while (::write(wake_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }

    /// Runs `fn` on the server thread and waits for it.
    void run(std::function<void()> fn) {
        // Queuing from the server thread itself would wait for a loop that is busy with this very
        // call.
        if (std::this_thread::get_id() == thread.get_id()) {
            fn(); // called from a reply or listener
            return;
        }
        auto cmd = std::make_shared<Command>();
        cmd->run = std::move(fn);
        std::future<void> done = cmd->done.get_future();
        {
            std::lock_guard lock(mutex);
            // After a stop `fn` is not run at all, so callers set their result to a failure or an
            // empty value beforehand. The check and the push share one lock, so no command can
            // slip in behind the loop's last sweep.
            if (stopping) {
                return;
            }
            commands.push_back(cmd);
        }
        wake();
        done.wait(); // the loop carries out or releases every command
    }

    // The connection accepted last, or null once it has closed; an older one that is still open
    // does not take its place.
    Connection* latest() {
        if (connections.empty() || !connections.back()->sock.is_open()) {
            return nullptr;
        }
        return connections.back().get();
    }

    bool send(Connection* c, const QByteArray& bytes) {
        if (c == nullptr || !c->sock.is_open()) {
            return false;
        }
        return c->sock.send_all(bytes.constData(), static_cast<std::size_t>(bytes.size())).ok();
    }

    void closed(Connection* c) {
        c->sock.close();
        std::lock_guard lock(mutex);
        // Closing an older connection must not make the latest one look closed.
        if (!connections.empty() && connections.back().get() == c) {
            latest_open = false;
        }
    }

    // Handles one line on the server thread: store it, call the listeners, then send the reply. A
    // line that does not decode is stored and shown to the listeners with an empty message, but
    // gets no reply.
    void record(Connection* c, QByteArray bytes) {
        ReceivedLine line{c->id, std::move(bytes)};
        const std::optional<JsonValue> message = protocol::decode_line(line.bytes);
        Reply reply;
        std::vector<Listener> ls;
        {
            // The reply and the listeners are copied out and called after the lock is released.
            // They may call the peer's own methods, which take this same mutex, and it cannot be
            // locked twice by one thread.
            std::lock_guard lock(mutex);
            received.push_back(line);
            if (message) {
                const auto it = replies.find(type_of(*message));
                if (it != replies.end()) {
                    reply = it->second;
                }
            }
            ls = listeners;
        }
        for (const auto& l : ls) {
            l(line, message);
        }
        if (reply && message) {
            for (const QByteArray& out : reply(*message)) {
                send(c, out);
            }
        }
    }

    // Does one receive for each readiness that poll() reports, so a client that sends a lot cannot
    // keep the loop from its commands and other connections.
    void read_from(Connection* c) {
        char buf[65536];
        const core::IoResult r = c->sock.receive(buf, sizeof buf);
        if (r.ok() && r.bytes > 0) {
            c->buffer.append(buf, static_cast<qsizetype>(r.bytes));
            qsizetype nl;
            // Each line keeps its newline. With "ab\ncd" in the buffer, nl is 2, the three bytes
            // "ab\n" are recorded and "cd" waits for more. If a reply closes the connection
            // midway, the lines already buffered are still recorded, and send() refuses their
            // answers.
            while ((nl = c->buffer.indexOf('\n')) >= 0) {
                QByteArray one = c->buffer.left(nl + 1);
                c->buffer.remove(0, nl + 1);
                record(c, std::move(one));
            }
            return;
        }
        if (!r.ok() && r.timed_out()) {
            return;
        }
        // End of stream or a failure: the client is gone.
        if (!c->buffer.isEmpty()) {
            // An unfinished last line is recorded as it is, without a newline, so a test can see
            // what was cut off.
            record(c, std::exchange(c->buffer, {}));
        }
        {
            std::lock_guard lock(mutex);
            // Set only here, where the client's side ended, and not by close_connection() or
            // reset_connection(). It is set before closed() clears latest_open, so a test that
            // sees the connection gone for this reason also sees why.
            if (!connections.empty() && connections.back().get() == c) {
                latest_peer_closed = true;
            }
        }
        closed(c);
    }

    void accept_one() {
        std::error_code ec;
        sockaddr_in peer{};
        core::Socket s = listener.accept(ec, &peer);
        if (ec) {
            return;
        }
        try {
            // A socket that refuses these options is served all the same. The timeout matters
            // because sends happen on the server thread, where a client that stops reading could
            // hold up every other connection and command.
            if (receive_buffer > 0) {
                s.set_option(SOL_SOCKET, SO_RCVBUF, receive_buffer);
            }
            s.set_send_timeout(2.0);
        } catch (const std::system_error&) {
        }
        auto c = std::make_unique<Connection>();
        c->sock = std::move(s);
        c->peer = peer;
        QList<QByteArray> greet;
        {
            std::lock_guard lock(mutex);
            // Ids start at 1, which leaves 0 free to mean every connection in received_lines().
            // The new count is visible before the connection is in the list, but a send_raw() that
            // follows it still finds the connection, since commands run on this thread after
            // accept_one() has returned.
            c->id = ++connection_count;
            latest_open = true;
            latest_peer_closed = false;
            latest_peer = peer;
            greet = greeting;
        }
        connections.push_back(std::move(c));
        // The greeting goes out before anything is read from the client, so it comes ahead of all
        // replies.
        for (const QByteArray& g : greet) {
            send(connections.back().get(), g);
        }
    }

    void loop() {
        while (true) {
            bool reading_now;
            bool accepting_now;
            {
                std::lock_guard lock(mutex);
                if (stopping) {
                    break;
                }
                // One pass works with a single copy of both settings, because the layout of `fds`
                // depends on them and is used again after the poll.
                reading_now = reading;
                accepting_now = accepting;
            }
            std::vector<pollfd> fds;
            fds.push_back({wake_read, POLLIN, 0});
            if (accepting_now) {
                fds.push_back({listener.fd(), POLLIN, 0});
            }
            std::vector<Connection*> polled;
            // With reading off, the connections are left out of the poll. Their bytes stay in the
            // kernel's buffers, which lets a test fill them up, and a close by the client goes
            // unnoticed meanwhile.
            if (reading_now) {
                for (auto& c : connections) {
                    if (c->sock.is_open()) {
                        fds.push_back({c->sock.fd(), POLLIN, 0});
                        // Plain pointers stay valid through the pass: accept_one() may make the
                        // vector move its elements, but each Connection lives on the heap and is
                        // not erased.
                        polled.push_back(c.get());
                    }
                }
            }
            // After a failure, such as an interrupting signal, revents holds nothing to go by, so
            // the pass starts again.
            if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), 1000) < 0) {
                continue;
            }
            if (fds[0].revents != 0) {
                char drain[64];
                // The read end does not block, so this ends when the pipe is empty. It must come
                // before the commands are taken: the other way round, the byte of a command queued
                // in between would be swallowed and that command would wait for the next event or
                // the poll's timeout.
                while (::read(wake_read, drain, sizeof drain) > 0) {
                }
            }
            std::deque<std::shared_ptr<Command>> todo;
            {
                std::lock_guard lock(mutex);
                todo.swap(commands);
            }
            // Run without the lock, since commands such as those that close a connection take it
            // themselves.
            for (auto& cmd : todo) {
                cmd->run();
                cmd->done.set_value();
            }
            // Walks `fds` in the order it was filled. When accepting with two connections, 0 is
            // the pipe, 1 the listener and 2 and 3 the connections, so `next` becomes 2 and
            // polled[1] belongs to fds[3]. When not accepting, the connections start at 1.
            std::size_t next = 1;
            if (accepting_now) {
                if (fds[next].revents != 0) {
                    accept_one();
                }
                ++next;
            }
            for (std::size_t i = 0; i < polled.size(); ++i) {
                // A command or an earlier line's reply in this same pass may have closed the
                // socket since it was polled.
                if (fds[next + i].revents != 0 && polled[i]->sock.is_open()) {
                    read_from(polled[i]);
                }
            }
        }
        // Unblock anyone still waiting for a command.
        std::deque<std::shared_ptr<Command>> todo;
        {
            std::lock_guard lock(mutex);
            todo.swap(commands);
        }
        // These are released without being run; their callers see the result they started with.
        for (auto& cmd : todo) {
            cmd->done.set_value();
        }
    }
};

TrackingServerPeer::TrackingServerPeer() : TrackingServerPeer(Options{}) {}

// The socket listens before the constructor returns, so port() is known and a client can connect
// at once, even if the thread has not reached its first poll. Throws std::system_error for an
// address that is not numeric.
TrackingServerPeer::TrackingServerPeer(Options options) : _state(std::make_shared<State>()) {
    State& s = *_state;
    s.receive_buffer = options.receive_buffer_bytes;
    // IPv4 or IPv6 ("::1"), whichever the address is.
    const auto address = core::numeric_address(options.address.toStdString(), options.port);
    if (!address) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "not an IP address: " + options.address.toStdString());
    }
    s.listener = core::Socket::open(address->family(), SOCK_STREAM);
    s.listener.set_option(SOL_SOCKET, SO_REUSEADDR, 1);
    // With port 0 the system picks a free port, so there is nothing to wait for. A fixed port may
    // still be held by someone else, hence the bind through bind_waiting.
    if (options.port == 0) {
        s.listener.bind(*address);
    } else {
        const QString what =
            QStringLiteral("TCP %1 port %2").arg(options.address).arg(options.port);
        bind_waiting(what, options.port_wait, [&] { s.listener.bind(*address); });
    }
    s.listener.listen(16);
    int fds[2];
    if (::pipe(fds) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    s.wake_read = fds[0];
    s.wake_write = fds[1];
    ::fcntl(s.wake_read, F_SETFL, O_NONBLOCK);
    ::fcntl(s.wake_write, F_SETFL, O_NONBLOCK);
    // Started last, when everything the loop uses is in place. The thread holds its own share of
    // the state.
    s.thread = std::thread([state = _state] { state->loop(); });
}

TrackingServerPeer::~TrackingServerPeer() {
    stop();
}

std::uint16_t TrackingServerPeer::port() const {
    return _state->listener.local_port();
}

// Can be called again, as the destructor does after an explicit stop: the thread is then no longer
// joinable. It must not be called from a reply or listener, because those run on the thread that
// is joined here.
void TrackingServerPeer::stop() {
    stop_advertising();
    State& s = *_state;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    if (s.thread.joinable()) {
        s.wake();
        s.thread.join();
    }
    // The loop has ended, so this thread may now touch the connections directly.
    for (auto& c : s.connections) {
        c->sock.close();
    }
    s.listener.close();
    std::lock_guard lock(s.mutex);
    s.latest_open = false;
}

// ---------------------------------------------------------------- lines

QByteArray TrackingServerPeer::line(const JsonValue& message) {
    return protocol::encode_line(message);
}

QByteArray TrackingServerPeer::ack_line(const QString& message) {
    JsonValue m = JsonValue::object();
    m["type"] = protocol::MessageType::ACK;
    m["message"] = message.toStdString();
    return line(m);
}

QByteArray TrackingServerPeer::hello_line(const QString& app_version, int protocol_version,
                                          const QString& role) {
    JsonValue m = JsonValue::object();
    m["type"] = protocol::MessageType::HELLO;
    m["role"] = role.toStdString();
    m["protocol_version"] = protocol_version;
    m["app_version"] = app_version.toStdString();
    return line(m);
}

QByteArray TrackingServerPeer::error_line(const QString& message, const QString& code) {
    JsonValue m = JsonValue::object();
    m["type"] = protocol::MessageType::ERROR;
    m["message"] = message.toStdString();
    m["code"] = code.toStdString();
    return line(m);
}

QByteArray TrackingServerPeer::tracker_list_line(const QStringList& trackers) {
    JsonValue m = JsonValue::object();
    m["type"] = protocol::MessageType::TRACKER_LIST;
    // Created even when there are no trackers, so that the message carries an empty list rather
    // than no field.
    m["trackers"] = JsonValue::array();
    for (const QString& t : trackers) {
        m["trackers"].push_back(t.toStdString());
    }
    return line(m);
}

QByteArray TrackingServerPeer::server_state_line(const QStringList& trackers,
                                                 const JsonValue& positions,
                                                 const JsonValue& colors, const JsonValue& rises,
                                                 const JsonValue& locks, bool remote_enabled) {
    JsonValue names = JsonValue::array();
    for (const QString& t : trackers) {
        names.push_back(t.toStdString());
    }
    return line(protocol::make_server_state_message(names, positions, colors, rises, locks,
                                                    JsonValue::array(), remote_enabled));
}

// Ends in a newline like any proper line, so the framing is right and only the JSON is broken.
QByteArray TrackingServerPeer::malformed_line() {
    return QByteArrayLiteral("{\"type\": \"ack\", this is not JSON\n");
}

// ---------------------------------------------------------------- script

void TrackingServerPeer::reply_to(const QString& type, const QList<QByteArray>& lines) {
    reply_to(type, [lines](const JsonValue&) { return lines; });
}

// Holds one reply for each type: a later call replaces the earlier one and counts for lines
// handled from then on. The function runs on the server thread.
void TrackingServerPeer::reply_to(const QString& type, Reply reply) {
    std::lock_guard lock(_state->mutex);
    _state->replies[type] = std::move(reply);
}

void TrackingServerPeer::clear_replies(const QString& type) {
    std::lock_guard lock(_state->mutex);
    if (type.isEmpty()) {
        _state->replies.clear();
    } else {
        _state->replies.erase(type);
    }
}

// Counts for connections accepted from now on; those already open get nothing.
void TrackingServerPeer::greet_with(const QList<QByteArray>& lines) {
    std::lock_guard lock(_state->mutex);
    _state->greeting = lines;
}

void TrackingServerPeer::accept_logins(const QStringList& trackers) {
    reply_to(QString::fromLatin1(protocol::MessageType::HELLO), QList<QByteArray>{ack_line()});
    // The tracker list is encoded now, so a different list later needs another call.
    reply_to(QString::fromLatin1(protocol::MessageType::LIST_TRACKERS),
             QList<QByteArray>{tracker_list_line(trackers)});
}

void TrackingServerPeer::add_listener(Listener listener) {
    std::lock_guard lock(_state->mutex);
    _state->listeners.push_back(std::move(listener));
}

// ---------------------------------------------------------------- actions

bool TrackingServerPeer::send_raw(const QByteArray& bytes) {
    bool ok = false;
    State& s = *_state;
    // The lambda may refer to locals because run() does not return before it has been carried out
    // or dropped. The bytes go out as given, with no newline added, so a test can send part of a
    // line.
    s.run([&] { ok = s.send(s.latest(), bytes); });
    return ok;
}

bool TrackingServerPeer::send_to(int connection, const QByteArray& bytes) {
    bool ok = false;
    State& s = *_state;
    s.run([&] {
        for (auto& c : s.connections) {
            if (c->id == connection) {
                ok = s.send(c.get(), bytes);
            }
        }
    });
    return ok;
}

QList<int> TrackingServerPeer::open_connections() const {
    QList<int> ids;
    State& s = *_state;
    s.run([&] {
        for (auto& c : s.connections) {
            if (c->sock.is_open()) {
                ids << c->id;
            }
        }
    });
    return ids;
}

void TrackingServerPeer::close_connection() {
    State& s = *_state;
    s.run([&] {
        if (Connection* c = s.latest()) {
            // Shuts both directions down before closing, so the client sees an ordinary end of the
            // stream.
            c->sock.shutdown(SHUT_RDWR);
            s.closed(c);
        }
    });
}

void TrackingServerPeer::reset_connection() {
    State& s = *_state;
    s.run([&] {
        if (Connection* c = s.latest()) {
            try {
                // Lingering for zero seconds makes the close drop unsent data and send a reset
                // instead of the normal ending, so the client gets a connection error.
                c->sock.set_linger(true, 0);
            } catch (const std::system_error&) {
            }
            s.closed(c);
        }
    });
}

void TrackingServerPeer::set_reading(bool reading) {
    {
        std::lock_guard lock(_state->mutex);
        _state->reading = reading;
    }
    _state->run([] {}); // the loop takes the new setting before this returns
}

void TrackingServerPeer::set_accepting(bool accepting) {
    {
        std::lock_guard lock(_state->mutex);
        _state->accepting = accepting;
    }
    _state->run([] {});
}

// ---------------------------------------------------------------- observation

std::vector<TrackingServerPeer::ReceivedLine> TrackingServerPeer::received() const {
    std::lock_guard lock(_state->mutex);
    return _state->received;
}

QList<QByteArray> TrackingServerPeer::received_lines(int connection) const {
    QList<QByteArray> out;
    for (const auto& l : received()) {
        if (connection == 0 || l.connection == connection) {
            out << l.bytes;
        }
    }
    return out;
}

// Lines that do not decode are left out, so an index here need not match one in received_lines().
std::vector<JsonValue> TrackingServerPeer::received_messages(int connection) const {
    std::vector<JsonValue> out;
    for (const QByteArray& l : received_lines(connection)) {
        if (auto m = protocol::decode_line(l)) {
            out.push_back(std::move(*m));
        }
    }
    return out;
}

QStringList TrackingServerPeer::received_types(int connection) const {
    QStringList out;
    for (const JsonValue& m : received_messages(connection)) {
        out << type_of(m);
    }
    return out;
}

std::optional<JsonValue> TrackingServerPeer::last_message(const QString& type) const {
    const auto all = received_messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (type_of(*it) == type) {
            return *it;
        }
    }
    return std::nullopt;
}

void TrackingServerPeer::clear_received() {
    std::lock_guard lock(_state->mutex);
    _state->received.clear();
}

// Counts every connection accepted so far, closed ones too; clear_received() does not reset it.
int TrackingServerPeer::connection_count() const {
    std::lock_guard lock(_state->mutex);
    return _state->connection_count;
}

bool TrackingServerPeer::is_connected() const {
    std::lock_guard lock(_state->mutex);
    return _state->latest_open;
}

bool TrackingServerPeer::peer_closed() const {
    std::lock_guard lock(_state->mutex);
    return _state->latest_peer_closed;
}

std::optional<sockaddr_in> TrackingServerPeer::peer_address() const {
    std::lock_guard lock(_state->mutex);
    return _state->latest_peer;
}

std::optional<sockaddr_in> TrackingServerPeer::peer_address(int connection) const {
    std::optional<sockaddr_in> out;
    State& s = *_state;
    // Goes through the server thread because the list belongs to it. This also finds connections
    // that have closed, but after stop() it gives nothing, while the overload without an id still
    // returns the latest address.
    s.run([&] {
        for (auto& c : s.connections) {
            if (c->id == connection) {
                out = c->peer;
            }
        }
    });
    return out;
}

bool TrackingServerPeer::wait_for_connections(int count, int timeout_ms) const {
    // qWaitFor keeps handling events while it waits, so a client living on the test's own thread
    // can go on working. The same holds for the waits below.
    return QTest::qWaitFor([&] { return connection_count() >= count; }, timeout_ms);
}

bool TrackingServerPeer::wait_for_lines(int count, int timeout_ms) const {
    return QTest::qWaitFor([&] { return static_cast<int>(received().size()) >= count; },
                           timeout_ms);
}

bool TrackingServerPeer::wait_for_type(const QString& type, int timeout_ms) const {
    return QTest::qWaitFor([&] { return received_types().contains(type); }, timeout_ms);
}

bool TrackingServerPeer::wait_for_peer_close(int timeout_ms) const {
    return QTest::qWaitFor([&] { return peer_closed(); }, timeout_ms);
}

// ---------------------------------------------------------------- discovery

void TrackingServerPeer::advertise(std::optional<remote::ServerAdvert> advert, int discovery_port,
                                   double interval_s) {
    // A second call replaces the running broadcaster, so at most one is active.
    stop_advertising();
    // The default advert names port(), the port really bound, so it is right even when the system
    // chose it.
    const remote::ServerAdvert a = advert.value_or(
        remote::ServerAdvert(QStringLiteral("127.0.0.1"),
                             QString::fromUtf8(protocol::DEFAULT_REMOTE_INSTANCE_NAME), port()));
    // Adverts go to 127.0.0.1 only, never to a broadcast address.
    _broadcaster = std::make_unique<remote::LanDiscoveryBroadcaster>(
        a, interval_s, QString(), QStringLiteral("127.0.0.1"), discovery_port);
    _broadcaster->start();
}

void TrackingServerPeer::stop_advertising() {
    if (_broadcaster) {
        _broadcaster->stop();
        _broadcaster.reset();
    }
}

} // namespace spotwarden::testing
