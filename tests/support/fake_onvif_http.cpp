// The simulated camera's HTTP side: connections, request framing, delayed,
// held, reset and chunked answers.

#include "fake_onvif_server.h"

#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace spotwarden::testing {

using namespace fake_onvif;

namespace {

// Runs the camera's listening sockets and takes each connection from accept to close on the
// server's thread. Arriving bytes gather in the connection's buffer, process cuts complete
// requests out of it, handle turns each into an Answer, and carry_out writes, delays, holds,
// resets or streams it. The busy flag stops process from reading on while an answer is pending or
// the connection is ending. Aborting or writing can drop a connection at once, so entries are
// looked up again after such calls, and timers hold a QPointer to their socket. Settings and
// counters shared with other threads are read and written under short holds of the mutex.
QHostAddress loopback(bool ipv6) {
    return QHostAddress(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
}

/// Each header line with blanks after ", " and "; " folded onto lines of
/// their own (a value without them is moved to a line of its own).
QByteArray folded(const QByteArray& name, const QByteArray& value) {
    QByteArray out = value;
    out.replace(", ", ",\r\n  ").replace("; ", ";\r\n\t");
    // `text/xml; charset=utf-8` breaks after the semicolon and goes on behind a tab. A plain `5`
    // has no such place, so the name ends its line with the colon and ` 5` follows on the next.
    return name + (out == value ? ":\r\n " : ": ") + out + "\r\n";
}

} // namespace

void FakeOnvifCameraServer::start() {
    bool v6 = false;
    {
        QMutexLocker lock(&mutex);
        v6 = ipv6;
    }
    tcp = new QTcpServer(this);
    // Port 0 lets the system choose a free port, which serverPort then reports.
    if (tcp->listen(loopback(v6), 0)) {
        QMutexLocker lock(&mutex);
        port = tcp->serverPort();
    } else {
        qWarning("fake ONVIF camera: cannot listen: %s", qPrintable(tcp->errorString()));
    }
    QObject::connect(tcp, &QTcpServer::newConnection, this, [this] { on_new_connection(tcp); });
}

void FakeOnvifCameraServer::start_service_port() {
    if (service_tcp) {
        return;
    }
    bool v6 = false;
    {
        QMutexLocker lock(&mutex);
        v6 = ipv6;
    }
    service_tcp = new QTcpServer(this);
    if (!service_tcp->listen(loopback(v6), 0)) {
        qWarning("fake ONVIF camera: cannot listen: %s", qPrintable(service_tcp->errorString()));
        return;
    }
    QObject::connect(service_tcp, &QTcpServer::newConnection, this,
                     [this] { on_new_connection(service_tcp); });
    // Published once the server listens: from here on, handle splits the services between the two
    // ports.
    QMutexLocker lock(&mutex);
    service_port = service_tcp->serverPort();
}

void FakeOnvifCameraServer::shutdown() {
    // The list holds QPointers, so a timer that is already deleted reads as null, and deleting
    // null does nothing.
    for (const auto& t : std::as_const(timers)) {
        delete t.data();
    }
    timers.clear();
    // A timer that ended itself waits for its deferred deletion: it goes now,
    // on this thread, before the server leaves it.
    qDeleteAll(findChildren<QTimer*>(Qt::FindDirectChildrenOnly));
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        // Must come before abort, which emits disconnected: drop would otherwise remove the entry
        // from the hash while this loop walks it.
        it.key()->disconnect(this);
        it.key()->abort();
        delete it.key();
    }
    connections.clear();
    // The servers go after the sockets. A pending connection is a child of its QTcpServer, so
    // deleting the server first would delete the sockets that the loop above still uses.
    delete tcp;
    tcp = nullptr;
    delete service_tcp;
    service_tcp = nullptr;
    QMutexLocker lock(&mutex);
    // drop was cut off above and did not count these connections down, so the count is set here.
    open_connections = 0;
}

void FakeOnvifCameraServer::close_busy() {
    // A copy of the keys, because abort leads to drop, which changes the hash during the loop.
    const auto sockets = connections.keys();
    for (QTcpSocket* socket : sockets) {
        if (connections.value(socket).busy) {
            socket->abort();
        }
    }
}

void FakeOnvifCameraServer::on_new_connection(QTcpServer* server) {
    // One newConnection signal can stand for several waiting clients, so the queue is emptied.
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        Connection c;
        c.local_port = server->serverPort();
        {
            QMutexLocker lock(&mutex);
            c.id = ++connection_count;
            ++open_connections;
        }
        connections.insert(socket, c);
        QObject::connect(socket, &QTcpSocket::readyRead, this,
                         [this, socket] { on_ready_read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        // The idle time runs from the accept, so a client that connects and sends nothing is
        // closed too.
        arm_idle(socket);
    }
}

void FakeOnvifCameraServer::arm_idle(QTcpSocket* socket) {
    auto it = connections.find(socket);
    if (it == connections.end() || it->closing) {
        return;
    }
    int ms = 0;
    {
        QMutexLocker lock(&mutex);
        ms = idle_close_ms;
    }
    if (ms <= 0) {
        return;
    }
    // One timer serves the connection for its whole life; later calls just start it again with the
    // current idle_close_ms.
    if (!it->idle) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timers.append(timer);
        QPointer<QTcpSocket> guard(socket);
        QObject::connect(timer, &QTimer::timeout, this, [this, guard] {
            if (!guard) {
                return;
            }
            if (guard->bytesToWrite() > 0) {
                arm_idle(guard.data()); // still sending its last answer
                return;
            }
            auto c = connections.find(guard.data());
            // Looked up again at the time-out: a connection with a pending answer or part of a
            // request in its buffer is not idle and stays open.
            if (c != connections.end() && !c->busy && c->buffer.isEmpty()) {
                close_idle(guard.data());
            }
        });
        it->idle = timer;
    }
    it->idle->start(ms);
}

void FakeOnvifCameraServer::close_idle(QTcpSocket* socket) {
    auto it = connections.find(socket);
    if (it == connections.end() || it->closing) {
        return;
    }
    // Set before the end is sent: a second close_idle or an arm_idle now returns early, and
    // on_ready_read answers new bytes with a reset.
    it->closing = true;
    if (it->idle) {
        it->idle->stop();
    }
    const int fd = static_cast<int>(socket->socketDescriptor());
    // Qt's own buffer is emptied into the kernel before the sending side is shut. The raw shutdown
    // is used because the descriptor must stay open for the state to be polled; closing through Qt
    // would give it up.
    socket->flush();
    ::shutdown(fd, SHUT_WR);
    // The end is taken once the client's side acknowledged it: this side
    // leaves FIN-WAIT-1. Until then a client could not yet see it.
    auto* poll = new QTimer(this);
    timers.append(poll);
    QPointer<QTcpSocket> guard(socket);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, this, [this, poll, guard, fd, tries] {
        tcp_info info{};
        socklen_t size = sizeof info;
        const bool gone = !guard || !connections.contains(guard.data());
        // `gone` is tested first so that getsockopt is skipped once the socket has left the table:
        // its descriptor number may by then belong to another connection.
        const bool taken = gone || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
                           info.tcpi_state != TCP_FIN_WAIT1;
        // 2500 tries at 2 ms each give up after about 5 seconds, so a client that does not
        // acknowledge cannot keep the poll running. The close is counted in that case as well.
        if (!taken && ++*tries < 2500) {
            return;
        }
        timers.removeAll(poll);
        poll->stop();
        poll->deleteLater();
        {
            QMutexLocker lock(&mutex);
            ++idle_closes;
        }
        if (!gone) {
            guard->abort();
        }
    });
    poll->start(2);
}

int FakeOnvifCameraServer::close_all_idle() {
    int n = 0;
    const auto sockets = connections.keys();
    for (QTcpSocket* socket : sockets) {
        const Connection& c = connections[socket];
        if (!c.busy && !c.closing && c.buffer.isEmpty() && socket->bytesToWrite() == 0) {
            close_idle(socket);
            ++n;
        }
    }
    // The number of closes begun. idle_closes rises later, as each poll timer sees its end taken.
    return n;
}

void FakeOnvifCameraServer::drop(QTcpSocket* socket) {
    if (const auto it = connections.constFind(socket); it != connections.cend() && it->idle) {
        timers.removeAll(it->idle);
        it->idle->deleteLater();
    }
    // The count goes down just when an entry was really removed, so a repeated drop of one socket
    // cannot lower it twice.
    if (connections.remove(socket) > 0) {
        QMutexLocker lock(&mutex);
        --open_connections;
    }
    socket->disconnect(this);
    // Deferred because drop runs inside the socket's own disconnected signal. Until the deletion a
    // QPointer to the socket is still set, which is why the timers also ask whether `connections`
    // contains it.
    socket->deleteLater();
}

void FakeOnvifCameraServer::on_ready_read(QTcpSocket* socket) {
    auto it = connections.find(socket);
    if (it == connections.end()) {
        return;
    }
    if (it->closing) {
        // Sent after the camera's end: a closed socket answers with a reset.
        reset_socket(socket);
        return;
    }
    if (it->idle) {
        it->idle->stop();
    }
    int late_ms = 0;
    {
        QMutexLocker lock(&mutex);
        late_ms = close_late_ms;
    }
    // Applies between requests on a connection that has been answered before; a first request has
    // no running `answered` clock and is not closed this way.
    if (late_ms > 0 && !it->busy && it->buffer.isEmpty() && it->answered.isValid() &&
        it->answered.elapsed() >= late_ms) {
        // The idle time-out fires as the request arrives: it goes unread.
        {
            QMutexLocker lock(&mutex);
            ++late_closes;
        }
        it->busy = true;
        socket->readAll();
        socket->disconnectFromHost();
        return;
    }
    it->buffer += socket->readAll();
    // While busy, process returns without checking sizes, so the buffer is bounded here at 65536 +
    // 1048576 = 1114112 bytes.
    if (it->busy && it->buffer.size() > MAX_HEADER_BYTES + MAX_BODY_BYTES) {
        // A client that keeps sending while its request is held.
        socket->abort();
        return;
    }
    process(socket);
}

QByteArray FakeOnvifCameraServer::reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // Statuses without a case, such as 204, get this filler; clients go by the number.
    default:
        return "Status";
    }
}

void FakeOnvifCameraServer::write_answer(QTcpSocket* socket, const Answer& a, bool close_after) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason_phrase(a.status) + "\r\n";
    head += "Server: fake-onvif-camera\r\n";
    bool fold = false;
    {
        QMutexLocker lock(&mutex);
        fold = fold_headers;
    }
    const auto header = [&](const QByteArray& name, const QByteArray& value) {
        head += fold ? folded(name, value) : name + ": " + value + "\r\n";
    };
    if (!a.content_type.isEmpty()) {
        header("Content-Type", a.content_type);
    }
    if (a.status != 204) { // a 204 has no body and names no length
        header("Content-Length", QByteArray::number(a.body.size()));
    }
    for (const auto& h : a.headers) {
        header(h.first, h.second);
    }
    if (fold) {
        head += "X-Camera-Note: answers\r\n\tfolded\r\n  over lines\r\n";
    }
    head += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    socket->write(head);
    socket->write(a.body);
    if (close_after) {
        // Qt sends what is still queued before it closes, so the answer is not cut off.
        socket->disconnectFromHost();
    }
}

void FakeOnvifCameraServer::reset_socket(QTcpSocket* socket) {
    const qintptr fd = socket->socketDescriptor();
    if (fd >= 0) {
        // Lingering switched on with a time of zero makes the close discard unsent data and send a
        // reset instead of a normal end.
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    socket->abort();
}

void FakeOnvifCameraServer::process(QTcpSocket* socket) {
    while (true) {
        // Looked up on every pass, since carry_out may have dropped the connection or made it
        // busy.
        auto it = connections.find(socket);
        if (it == connections.end() || it->busy) {
            return;
        }
        Connection& c = *it;
        const qsizetype head_end = c.buffer.indexOf("\r\n\r\n");
        if (head_end < 0) {
            if (c.buffer.size() > MAX_HEADER_BYTES) {
                refuse(c, socket, 413, "request header too large");
            }
            return;
        }
        const QList<QByteArray> lines = c.buffer.left(head_end).split('\n');
        const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
        QHash<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                // Names are stored in lower case, as handle and the checks below look them up. A
                // repeated header replaces the earlier one.
                headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
        }
        if (request_line.size() != 3 || !request_line[2].startsWith("HTTP/1.")) {
            refuse(c, socket, 400, "bad request line");
            return;
        }
        if (headers.value("transfer-encoding").toLower().contains("chunked")) {
            refuse(c, socket, 411, "chunked bodies are not accepted");
            return;
        }
        bool length_ok = true;
        // A missing Content-Length means an empty body. The bounds checked next keep `total`
        // small: the limit is tested before the sum is made.
        const qint64 length = headers.contains("content-length")
                                  ? headers.value("content-length").toLongLong(&length_ok)
                                  : 0;
        if (!length_ok || length < 0) {
            refuse(c, socket, 400, "bad Content-Length");
            return;
        }
        if (length > MAX_BODY_BYTES) {
            refuse(c, socket, 413, "request body too large");
            return;
        }
        // A header end at 120 and a length of 30 give 120 + 4 + 30 = 154 bytes. With fewer in the
        // buffer nothing is removed, and the head is parsed again when more arrives.
        const qsizetype total = head_end + 4 + length;
        if (c.buffer.size() < total) {
            return;
        }
        const QByteArray body = c.buffer.mid(head_end + 4, length);
        // Taken out before the request is handled, so a request sent right behind it stands at the
        // start of the buffer for the next pass.
        c.buffer.remove(0, total);
        const bool close_after =
            headers.value("connection").toLower() == "close" || request_line[2] == "HTTP/1.0";
        const Answer a = handle(c.id, c.local_port, request_line[0],
                                QString::fromLatin1(request_line[1]), headers, body);
        carry_out(socket, a, close_after);
    }
}

void FakeOnvifCameraServer::carry_out(QTcpSocket* socket, const Answer& a, bool close_after) {
    auto it = connections.find(socket);
    if (it == connections.end()) {
        return;
    }
    if (a.never) {
        it->busy = true;
        return;
    }
    // Tested before the other forms, so a delayed reset, close or chunked answer first waits and
    // then comes back here with its delay at 0.
    if (a.delay_ms > 0) {
        it->busy = true;
        carry_out_later(socket, a, close_after);
        return;
    }
    if (a.reset) {
        it->busy = true;
        reset_socket(socket);
        return;
    }
    if (a.close_unanswered) {
        it->busy = true;
        socket->disconnectFromHost();
        return;
    }
    if (a.chunked) {
        it->busy = true;
        stream_chunked(socket, a);
        return;
    }
    if (close_after) {
        // Keeps process from answering further buffered requests after the last answer.
        it->busy = true;
    }
    // Done before the write, after which `it` may no longer be valid.
    it->answered.start();
    write_answer(socket, a, close_after); // may drop the connection at once
    if (!close_after) {
        arm_idle(socket);
    }
}

void FakeOnvifCameraServer::carry_out_later(QTcpSocket* socket, const Answer& a, bool close_after) {
    QPointer<QTcpSocket> guard(socket);
    Answer now = a;
    // Without this, carry_out would start another delay each time the timer fires.
    now.delay_ms = 0;
    // A timer owned here (not a free single-shot), so that shutdown can end
    // it on this thread.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timers.append(timer);
    QObject::connect(timer, &QTimer::timeout, this, [this, timer, guard, now, close_after] {
        timers.removeAll(timer);
        timer->deleteLater();
        if (!guard || !connections.contains(guard.data())) {
            return;
        }
        // Cleared so that process can go on afterwards; carry_out sets it again if the answer
        // holds or ends the connection.
        connections[guard.data()].busy = false;
        carry_out(guard.data(), now, close_after);
        if (guard && connections.contains(guard.data())) {
            // Requests that arrived during the delay are still in the buffer, and no new readyRead
            // need come for them.
            process(guard.data());
        }
    });
    timer->start(a.delay_ms);
}

void FakeOnvifCameraServer::stream_chunked(QTcpSocket* socket, const Answer& a) {
    // Filler after the envelope: white space, which XML allows there.
    static const QByteArray filler(64 * 1024, ' ');
    constexpr qint64 QUEUE_BYTES = 256 * 1024; // what may wait in the socket
    // One declared chunk holds everything: its data goes out unframed.
    const bool one_chunk = !a.chunk_size_line.isEmpty();
    const auto chunk = [one_chunk](const QByteArray& data) {
        // 64 bytes of data are framed as `40`, the size in hexadecimal, then the data, each
        // followed by a line end.
        return one_chunk ? data : QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
    };
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason_phrase(a.status) + "\r\n";
    head += "Server: fake-onvif-camera\r\n";
    head += "Content-Type: " + a.content_type + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (one_chunk) {
        head += a.chunk_size_line + "\r\n";
    }
    socket->write(head + chunk(a.body));
    // Shared, because `send` is copied into the timer's or the socket's handler and the copies
    // must count down the same number.
    auto remaining = std::make_shared<qint64>(a.padding);
    const auto send = [socket, remaining, chunk, one_chunk](qint64 most) {
        // Padding of 100000 goes out as 65536 and then 34464 bytes, after which the end follows. A
        // negative padding is not counted down and so has no end.
        const qint64 n = *remaining < 0 ? most : std::min(*remaining, most);
        socket->write(chunk(filler.left(n)));
        if (*remaining > 0) {
            *remaining -= n;
            if (*remaining == 0) {
                if (!one_chunk) {
                    socket->write("0\r\n\r\n");
                }
                socket->disconnectFromHost();
            }
        }
    };
    if (a.chunk_interval_ms > 0) {
        // A trickle: a little filler now and then, until the client hangs up.
        auto* timer = new QTimer(this);
        timers.append(timer);
        QPointer<QTcpSocket> guard(socket);
        QObject::connect(timer, &QTimer::timeout, this, [this, timer, guard, remaining, send] {
            if (!guard || !connections.contains(guard.data()) || *remaining == 0) {
                timers.removeAll(timer);
                timer->stop();
                timer->deleteLater();
                return;
            }
            send(64);
        });
        timer->start(a.chunk_interval_ms);
        return;
    }
    const auto feed = [socket, remaining, send] {
        // The limit is checked before each write, so the queue can pass 256 KiB by at most one
        // filler block and its framing.
        while (*remaining != 0 && socket->bytesToWrite() < QUEUE_BYTES) {
            send(filler.size());
        }
    };
    // Fed as the socket drains, so the camera itself holds little; ends when
    // the client hangs up (the connection's signals are dropped with it).
    QObject::connect(socket, &QTcpSocket::bytesWritten, this, feed);
    feed();
}

// The request does not reach handle, so it is not recorded. Clearing the buffer and setting busy
// keep the rest of the unreadable input from being parsed.
void FakeOnvifCameraServer::refuse(Connection& c, QTcpSocket* socket, int status,
                                   const QByteArray& text) {
    c.buffer.clear();
    c.busy = true;
    write_answer(socket, plain(status, text), true); // `c` may be gone after this
}

} // namespace spotwarden::testing
