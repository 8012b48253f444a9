/*
 * Plays a small tracking server in one process: it answers control clients over TCP, moves its
 * trackers along smooth paths and sends a drawn or recorded JPEG stream over UDP. The constructor
 * opens the control port and loads the frame files, and start() adds discovery adverts and two
 * timers. Control lines arrive on the peer's thread and change the trackers and clients, while
 * step() and send_frame() read the same data from timer slots, so one mutex guards both
 * collections. Methods ending in _locked expect the caller to hold it. Network sends happen after
 * it is released.
 */
#include "support/demo_tracking_server.h"

#include "core/clamp.h"
#include "core/loose.h"
#include "support/message_fields.h"
#include "support/video_sender.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QFont>
#include <QHostAddress>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

namespace spotwarden::testing {

namespace protocol = remote::protocol;

namespace {

// Bounds both a single rise step and the accumulated rise, in either direction.
constexpr std::int64_t RISE_LIMIT = 65535;
constexpr int VIDEO_PAYLOAD_BYTES = 1200;
constexpr int JPEG_QUALITY = 75;

QByteArray error_line(const QString& message, const char* code) {
    return TrackingServerPeer::error_line(message, QString::fromLatin1(code));
}

// Picked by index modulo the array's length, so a fifth tracker gets the first colour again.
const QColor TRACKER_COLORS[] = {QColor(34, 211, 238), QColor(251, 191, 36), QColor(232, 121, 249),
                                 QColor(52, 211, 153)};

} // namespace

// Throws if a frame file cannot be read or is too large, so a constructed server has its recorded
// frames in memory and needs no disk access while streaming.
DemoTrackingServer::DemoTrackingServer(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
    TrackingServerPeer::Options peer_options;
    peer_options.port = _options.port;
    peer_options.address = _options.address;
    peer_options.port_wait = _options.port_wait;
    _peer = std::make_unique<TrackingServerPeer>(peer_options);

    // The trackers are in place before the listener is added, because from then on a message may
    // be handled on the peer's thread. That is also why no lock is taken here.
    const int count = static_cast<int>(_options.trackers.size());
    for (int i = 0; i < count; ++i) {
        _trackers.push_back(_new_tracker_locked(_options.trackers.at(i), i, count));
    }

    _peer->add_listener([this](const TrackingServerPeer::ReceivedLine& line,
                               const std::optional<JsonValue>& message) {
        // A line that did not parse as a message is dropped without a reply.
        if (message) {
            _on_message(line.connection, *message);
        }
    });

    _state_timer.setInterval(_options.state_interval_ms);
    connect(&_state_timer, &QTimer::timeout, this, &DemoTrackingServer::step);
    // A frame goes out in at most 65535 chunks.
    constexpr qint64 MAX_FRAME_BYTES = qint64(VIDEO_PAYLOAD_BYTES) * 65535;
    for (const QString& path : _options.frame_files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read frame file " + path.toStdString() + ": " +
                                     file.errorString().toStdString());
        }
        // With 1200 bytes per chunk the limit is 78,642,000 bytes. The size is checked before
        // reading so that a huge file is refused rather than loaded, and the read below is bounded
        // by the same number.
        if (file.size() > MAX_FRAME_BYTES) {
            throw std::runtime_error("frame file " + path.toStdString() + " is larger than " +
                                     std::to_string(MAX_FRAME_BYTES) + " bytes");
        }
        _recorded_frames.push_back(file.read(MAX_FRAME_BYTES));
    }
    // Qt's default coarse timer may be off by about 5% of the interval, which would make the
    // picture's pace uneven.
    _frame_timer.setTimerType(Qt::PreciseTimer);
    _frame_timer.setInterval(_options.frame_interval_ms);
    connect(&_frame_timer, &QTimer::timeout, this, &DemoTrackingServer::send_frame);
}

DemoTrackingServer::~DemoTrackingServer() {
    stop();
}

// Clients can already connect before this call. It adds the adverts, the periodic state lines with
// the trackers' motion, and the video. A discovery port of 0 or less means no adverts.
void DemoTrackingServer::start() {
    if (_options.discovery_port > 0) {
        const bool loopback = QHostAddress(_options.address).isLoopback();
        const remote::ServerAdvert advert(_options.address, _options.name, _peer->port());
        _broadcaster = std::make_unique<remote::LanDiscoveryBroadcaster>(
            advert, _options.advert_interval_s, _options.address,
            loopback ? std::optional<QString>(_options.address) : std::nullopt,
            _options.discovery_port);
        _broadcaster->start();
    }
    _state_timer.start();
    _frame_timer.start();
}

// The timers stop first, so no further state or frame is produced for a peer that is closing. The
// peer object itself is kept, and the broadcaster is dropped, so a second call finds nothing to
// stop there.
void DemoTrackingServer::stop() {
    _state_timer.stop();
    _frame_timer.stop();
    if (_broadcaster) {
        _broadcaster->stop();
        _broadcaster.reset();
    }
    if (_peer) {
        _peer->stop();
    }
}

// Returns a copy, so the caller can take its time with it, as render_frame() does while painting,
// without holding up the control thread. It takes the mutex itself and must not be called with it
// held.
std::vector<DemoTrackingServer::Tracker> DemoTrackingServer::trackers() const {
    std::lock_guard lock(_mutex);
    return _trackers;
}

DemoTrackingServer::Tracker DemoTrackingServer::_new_tracker_locked(const QString& name, int index,
                                                                    int count) const {
    Tracker t;
    t.name = name;
    // Spreads the trackers evenly and keeps them off the edges: three of them start at 0.25, 0.5
    // and 0.75 of the width.
    t.nx = (index + 1.0) / (count + 1.0);
    t.ny = 0.5;
    t.color = TRACKER_COLORS[index % std::size(TRACKER_COLORS)];
    return t;
}

// Trackers whose names stay keep their position, colour and lock; the others are dropped together
// with their locks. Going from A, B to A, B, C leaves A at 1/3 and B at 2/3 and puts C at 3/4.
// Clients are not told here but by the next step().
void DemoTrackingServer::set_trackers(const QStringList& names) {
    std::lock_guard lock(_mutex);
    std::vector<Tracker> next;
    const int count = static_cast<int>(names.size());
    for (int i = 0; i < count; ++i) {
        // This points into the current list, so the new list is built beside it and moved in after
        // the loop.
        const Tracker* kept = _tracker_locked(names.at(i));
        next.push_back(kept != nullptr ? *kept : _new_tracker_locked(names.at(i), i, count));
    }
    _trackers = std::move(next);
    // Runs after the swap, since the lookup has to search the new list. A client whose tracker has
    // gone must select again before it can move anything.
    for (auto& [id, client] : _clients) {
        if (_tracker_locked(client.selected) == nullptr) {
            client.selected.clear();
        }
    }
}

void DemoTrackingServer::hold(const QString& name, const QString& owner) {
    std::lock_guard lock(_mutex);
    if (Tracker* t = _tracker_locked(name)) {
        // -1 is no connection's number, so a client asking for the tracker is refused, and a
        // client that leaves does not free it. The hold also overrides a client's own lock, whose
        // next move is then refused. An empty owner frees the tracker.
        t->lock_connection = owner.isEmpty() ? 0 : -1;
        t->lock_owner = owner;
    }
}

// The verb ends at the first space and the rest is split at the first equals sign, so "hold Spot
// 1=Ann" gives the name "Spot 1" and the owner "Ann". A name may contain spaces and an owner may
// contain equals signs. `ok` may be null.
QString DemoTrackingServer::run_command(const QString& line, bool* ok) {
    const QString text = line.trimmed();
    const qsizetype space = text.indexOf(QLatin1Char(' '));
    const QString verb = space < 0 ? text : text.left(space);
    const QString rest = space < 0 ? QString() : text.mid(space + 1).trimmed();
    const qsizetype eq = rest.indexOf(QLatin1Char('='));
    // An equals sign at position 0 would mean a hold without a tracker name, which counts as an
    // unknown command. "trackers" alone is valid and empties the list.
    const bool known =
        verb == QLatin1String("trackers") || (verb == QLatin1String("hold") && eq > 0);
    if (ok != nullptr) {
        *ok = known;
    }
    if (!known) {
        return QStringLiteral("Unknown command (trackers <name>,<name>,... | "
                              "hold <tracker>=<owner>): %1")
            .arg(text);
    }
    if (verb == QLatin1String("trackers")) {
        QStringList names;
        for (const QString& name : rest.split(QLatin1Char(','))) {
            if (!name.trimmed().isEmpty()) {
                names << name.trimmed();
            }
        }
        set_trackers(names);
        return QStringLiteral("Serving %1 trackers").arg(names.size());
    }
    const QString name = rest.left(eq).trimmed();
    const QString owner = rest.mid(eq + 1).trimmed();
    {
        // The lock covers just this lookup, made for the error text, because hold() takes the
        // mutex itself.
        std::lock_guard lock(_mutex);
        if (_tracker_locked(name) == nullptr) {
            if (ok != nullptr) {
                *ok = false;
            }
            return QStringLiteral("No tracker named %1").arg(name);
        }
    }
    hold(name, owner);
    return owner.isEmpty() ? QStringLiteral("%1 freed").arg(name)
                           : QStringLiteral("%1 held by %2").arg(name, owner);
}

// Exact, case-sensitive match; the first one wins. The pointer is valid while the mutex is held
// and the list is left unchanged. An unknown name gives null, which callers use as their test for
// a stale selection.
DemoTrackingServer::Tracker* DemoTrackingServer::_tracker_locked(const QString& name) {
    for (Tracker& t : _trackers) {
        if (t.name == name) {
            return &t;
        }
    }
    return nullptr;
}

void DemoTrackingServer::_release_locks_locked(int connection) {
    for (Tracker& t : _trackers) {
        if (t.lock_connection == connection) {
            // Number and owner are cleared together: the number decides who may move the tracker,
            // the owner's name decides whether the state line reports it as locked.
            t.lock_connection = 0;
            t.lock_owner.clear();
        }
    }
}

QByteArray DemoTrackingServer::_state_line_locked() const {
    JsonValue names = JsonValue::array();
    JsonValue positions = JsonValue::object();
    JsonValue colors = JsonValue::object();
    JsonValue rises = JsonValue::object();
    JsonValue locks = JsonValue::object();
    for (const Tracker& t : _trackers) {
        const std::string name = t.name.toStdString();
        names.push_back(name);
        positions[name] = JsonValue::array({t.nx, t.ny});
        colors[name] = JsonValue::array({t.color.red(), t.color.green(), t.color.blue()});
        rises[name] = t.rise;
        // A free tracker has no entry in `locks` at all, whereas the other maps have one for each
        // tracker name.
        if (!t.lock_owner.isEmpty()) {
            locks[name] = t.lock_owner.toStdString();
        }
    }
    return TrackingServerPeer::line(protocol::make_server_state_message(
        names, positions, colors, rises, locks, JsonValue::array(), true));
}

// Runs on the control server's thread: every reply goes out from here on the
// connection that asked.
void DemoTrackingServer::_on_message(int connection, const JsonValue& message) {
    const QString type = text_field(message, "type").trimmed().toLower();
    // Replies are gathered while the mutex is held and sent after it is released, so a slow
    // connection does not block the timers. Their order here is the order on the wire.
    QList<QByteArray> out;
    QString logged_in_as;
    bool logged_in = false;
    {
        std::lock_guard lock(_mutex);
        // Creates the entry, not yet logged in, on a connection's first message. A connection that
        // has sent nothing is therefore unknown to step() and gets no state lines.
        Client& client = _clients[connection];

        if (type == QLatin1String(protocol::MessageType::HELLO)) {
            const auto pv = message.find("protocol_version");
            const std::optional<std::int64_t> version =
                pv == message.end() ? std::nullopt : core::to_int(*pv);
            const QString app_version = text_field(message, "app_version");
            const auto password = message.find("password");
            // The checks run from protocol to application version to password, and the first
            // failure is the single reply. A missing or non-integer protocol version is an empty
            // optional, which differs from the supported number and so fails here. An empty
            // application version is let through.
            if (version != protocol::PROTOCOL_VERSION) {
                out << error_line(QStringLiteral("Protocol version %1 is not supported")
                                      .arg(protocol::PROTOCOL_VERSION),
                                  protocol::ErrorCode::PROTOCOL_MISMATCH);
            } else if (!app_version.isEmpty() &&
                       !protocol::app_versions_compatible(app_version, protocol::APP_VERSION)) {
                out << error_line(
                    protocol::version_mismatch_message(protocol::APP_VERSION, app_version),
                    protocol::ErrorCode::VERSION_MISMATCH);
            } else if (!_options.password.isEmpty() && password == message.end()) {
                out << error_line(QStringLiteral("This server needs a password"),
                                  protocol::ErrorCode::AUTH_REQUIRED);
            } else if (!_options.password.isEmpty() &&
                       core::text_of(*password) != _options.password) {
                out << error_line(QStringLiteral("Wrong password"),
                                  protocol::ErrorCode::AUTH_FAILED);
            } else {
                client.authenticated = true;
                client.operator_name = text_field(message, "operator_name").trimmed();
                // Remembered for send_frame(): video goes to the host the control connection came
                // from, with only the port chosen by the client.
                client.address = _peer->peer_address(connection);
                out << TrackingServerPeer::ack_line(QStringLiteral("hello"));
                out << _state_line_locked();
                logged_in = true;
                logged_in_as = client.operator_name;
            }
        } else if (!client.authenticated) {
            // Asking for the tracker list before logging in is ignored in silence, while any other
            // type gets an error. Once logged in, a type not handled below gets no reply.
            if (type != QLatin1String(protocol::MessageType::LIST_TRACKERS)) {
                out << error_line(QStringLiteral("Log in first"),
                                  protocol::ErrorCode::AUTH_REQUIRED);
            }
        } else if (type == QLatin1String(protocol::MessageType::LIST_TRACKERS)) {
            QStringList names;
            for (const Tracker& t : _trackers) {
                names << t.name;
            }
            out << TrackingServerPeer::tracker_list_line(names);
        } else if (type == QLatin1String(protocol::MessageType::SELECT_TRACKER)) {
            const QString name = text_field(message, "tracker").trimmed();
            Tracker* t = _tracker_locked(name);
            // An empty name means deselect. Nothing is sent back; the freed lock shows in the next
            // periodic state line.
            if (name.isEmpty()) {
                _release_locks_locked(connection);
                client.selected.clear();
            } else if (t == nullptr) {
                out << error_line(QStringLiteral("Unknown tracker: %1").arg(name),
                                  protocol::ErrorCode::UNKNOWN_TRACKER);
            } else if (t->lock_connection != 0 && t->lock_connection != connection) {
                out << error_line(QStringLiteral("%1 is held by %2").arg(t->name, t->lock_owner),
                                  protocol::ErrorCode::TRACKER_LOCKED);
            } else {
                // Releasing first keeps each connection to one tracker: selecting B while holding
                // A frees A. It comes after the refusals above, so a failed selection leaves the
                // earlier lock as it was. Selecting one's own tracker again simply renews it.
                _release_locks_locked(connection);
                t->lock_connection = connection;
                t->lock_owner = client.operator_name.isEmpty()
                                    ? QStringLiteral("Operator %1").arg(connection)
                                    : client.operator_name;
                client.selected = t->name;
                // Confirms the selection to the asker at once; the other clients see the lock in
                // the next step().
                out << _state_line_locked();
            }
        } else if (type == QLatin1String(protocol::MessageType::TRACKER_MOVE) ||
                   type == QLatin1String(protocol::MessageType::TRACKER_RISE)) {
            Tracker* t = _tracker_locked(client.selected);
            // The selection alone is not enough, because hold() can take or free the tracker while
            // the client still has it selected.
            if (t == nullptr || t->lock_connection != connection) {
                out << error_line(QStringLiteral("No tracker selected"),
                                  protocol::ErrorCode::UNKNOWN_TRACKER);
            } else if (type == QLatin1String(protocol::MessageType::TRACKER_MOVE)) {
                const auto nx = message.find("nx");
                const auto ny = message.find("ny");
                const std::optional<double> x =
                    nx == message.end() ? std::nullopt : core::to_float(*nx);
                const std::optional<double> y =
                    ny == message.end() ? std::nullopt : core::to_float(*ny);
                // Both coordinates must be readable, otherwise the tracker stays where it is and
                // no error is sent.
                if (x && y) {
                    t->nx = core::clamp_unit(*x);
                    t->ny = core::clamp_unit(*y);
                }
            } else {
                const auto delta = message.find("delta");
                const std::optional<std::int64_t> d =
                    delta == message.end() ? std::nullopt : core::to_int(*delta);
                if (d) {
                    // The step is clamped before the addition so that a huge delta cannot overflow
                    // the sum, and the sum is clamped again. With a rise of 65000, a delta of
                    // 1000000 becomes 65535, the sum 130535, and the result 65535.
                    t->rise = std::clamp<std::int64_t>(
                        t->rise + std::clamp<std::int64_t>(*d, -RISE_LIMIT, RISE_LIMIT),
                        -RISE_LIMIT, RISE_LIMIT);
                }
            }
        } else if (type == QLatin1String(protocol::MessageType::VIDEO_SUBSCRIBE)) {
            const auto port = message.find("udp_port");
            const auto enabled = message.find("enabled");
            const std::int64_t p = port == message.end() ? 0 : core::to_int(*port).value_or(0);
            // A missing or out-of-range port, such as 0 or 70000, switches video off even when
            // enabled is true. Each such message replaces the earlier subscription, and none is
            // answered.
            client.video =
                enabled != message.end() && core::truth_value(*enabled) && p > 0 && p < 65536;
            client.udp_port = client.video ? static_cast<int>(p) : 0;
        }
    }
    for (const QByteArray& line : out) {
        _peer->send_to(connection, line);
    }
    if (logged_in) {
        // This runs on the control thread, so the signal is queued to the object's own thread. The
        // login replies have been handed to the peer by then.
        QMetaObject::invokeMethod(
            this,
            [this, connection, logged_in_as] {
                Q_EMIT operator_logged_in(connection, logged_in_as);
            },
            Qt::QueuedConnection);
    }
}

void DemoTrackingServer::step() {
    // Connections are numbered in the order accepted: one accepted after the
    // list was taken (and perhaps logged in already) is newer than `known`.
    const int known = _peer->connection_count();
    // Must be read after the count. The other way round, a client accepted between the two reads
    // would be within the count but absent from the list, and would be erased below although it is
    // connected.
    const QList<int> open = _peer->open_connections();
    QByteArray state;
    QList<int> targets;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _clients.begin(); it != _clients.end();) {
            // Erasing a closed connection frees its trackers for others and also ends its video,
            // since send_frame() takes its targets from this map.
            if (it->first <= known && !open.contains(it->first)) {
                _release_locks_locked(it->first);
                it = _clients.erase(it);
            } else {
                ++it;
            }
        }
        // Advances by the nominal interval, not by measured time, so a late timer slows the motion
        // instead of making it jump.
        _phase += _options.state_interval_ms / 1000.0;
        if (_options.wander) {
            for (std::size_t i = 0; i < _trackers.size(); ++i) {
                Tracker& t = _trackers[i];
                // A held tracker is left to its operator. Once freed it goes straight to its place
                // on the path, as the position depends on the phase and not on where it was.
                if (t.lock_connection != 0) {
                    continue;
                }
                // Each index has its own speed and offset, so the trackers do not move in step.
                // The first takes about 27 s for one swing across. The paths span 0.18 to 0.82 of
                // the width and 0.24 to 0.76 of the height.
                const double k = 0.23 + 0.07 * static_cast<double>(i);
                t.nx = core::clamp_unit(0.5 +
                                        0.32 * std::sin(_phase * k + 1.7 * static_cast<double>(i)));
                t.ny = core::clamp_unit(
                    0.5 + 0.26 * std::sin(_phase * k * 1.6 + 0.9 * static_cast<double>(i)));
            }
        }
        state = _state_line_locked();
        for (const auto& [id, client] : _clients) {
            if (client.authenticated) {
                targets << id;
            }
        }
    }
    for (int id : targets) {
        _peer->send_to(id, state);
    }
    // Without this the peer's record of received lines would keep growing during a long run.
    if (!_options.keep_received) {
        _peer->clear_received();
    }
}

// Paints the scene from the frame number, the current trackers and the clock. It takes the mutex
// through trackers(), so the caller must not hold it.
QImage DemoTrackingServer::render_frame(std::uint32_t frame_id) const {
    const QSize size = _options.frame_size;
    QImage image(size, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, size.height());
    sky.setColorAt(0.0, QColor(18, 26, 46));
    sky.setColorAt(1.0, QColor(40, 28, 52));
    p.fillRect(image.rect(), sky);

    // A stage floor with a moving light bar, so the picture visibly moves.
    const int floor_y = size.height() * 2 / 3;
    p.fillRect(0, floor_y, size.width(), size.height() - floor_y, QColor(52, 44, 40));
    const double t = frame_id / 15.0;
    // The bar's centre swings between 0.1 and 0.9 of the width and returns after about 118 frames.
    const int bar_x = static_cast<int>((0.5 + 0.4 * std::sin(t * 0.8)) * size.width());
    p.fillRect(bar_x - size.width() / 40, 0, size.width() / 20, floor_y, QColor(70, 90, 140));
    p.setPen(QPen(QColor(90, 100, 130), 1));
    for (int x = 0; x <= size.width(); x += size.width() / 12) {
        // Doubles each line's distance from the centre on its way down, which makes the floor look
        // like it recedes. At a width of 1200, the line starting at x = 300 ends at x = 0.
        p.drawLine(x, floor_y, size.width() / 2 + (x - size.width() / 2) * 2, size.height());
    }

    // A pool of light under each tracker.
    for (const Tracker& tr : trackers()) {
        const QPointF c(tr.nx * size.width(), tr.ny * size.height());
        const double r = size.height() * 0.12;
        QRadialGradient g(c, r);
        QColor inner = tr.color;
        inner.setAlpha(200);
        QColor outer = tr.color;
        outer.setAlpha(0);
        g.setColorAt(0.0, inner);
        g.setColorAt(1.0, outer);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(c, r, r);
    }

    // A tally light in the top right corner: on while the picture is live.
    p.setPen(Qt::NoPen);
    p.setBrush(TALLY_COLOR);
    p.drawRect(QRectF(size.width() * 0.94, size.height() * 0.02, size.width() * 0.05,
                      size.height() * 0.07));

    QFont font;
    // A height of 720 gives 30 pixels; small frames stop at 12 so that the text stays readable.
    font.setPixelSize(std::max(12, size.height() / 24));
    p.setFont(font);
    p.setPen(QColor(230, 235, 245));
    p.drawText(QRect(16, 12, size.width() - 32, size.height() / 10), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("%1  ·  frame %2  ·  %3")
                   .arg(_options.name)
                   .arg(frame_id)
                   .arg(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"))));
    // The painter has to let go of the image before it is returned, as it would otherwise still be
    // active while the image is handed over.
    p.end();
    return image;
}

void DemoTrackingServer::send_frame() {
    std::vector<std::pair<QHostAddress, quint16>> targets;
    {
        std::lock_guard lock(_mutex);
        for (const auto& [id, client] : _clients) {
            if (client.authenticated && client.video && client.address) {
                // The socket address is in network byte order, while QHostAddress takes the number
                // in host order.
                targets.emplace_back(QHostAddress(ntohl(client.address->sin_addr.s_addr)),
                                     static_cast<quint16>(client.udp_port));
            }
        }
    }
    // With nobody watching, nothing is rendered or encoded and the frame number stands still, so
    // numbering continues without a gap when a viewer arrives.
    if (targets.empty()) {
        return;
    }
    const std::uint32_t id = ++_frame_id;
    QByteArray jpeg;
    if (!_recorded_frames.empty()) {
        // Numbers start at 1, hence the subtraction: with three files, frames 1, 2 and 3 use
        // entries 0, 1 and 2, and frame 4 starts over.
        jpeg = _recorded_frames[(id - 1) % _recorded_frames.size()];
    } else {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        render_frame(id).save(&buffer, "JPG", JPEG_QUALITY);
    }
    // Encoded and cut once, then the same datagrams go to each target.
    const Datagrams datagrams = VideoSender::cut(id, jpeg, VIDEO_PAYLOAD_BYTES);
    for (const auto& [address, port] : targets) {
        for (const QByteArray& d : datagrams) {
            _video_socket.writeDatagram(d, address, port);
        }
    }
}

} // namespace spotwarden::testing
