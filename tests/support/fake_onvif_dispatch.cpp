// One request to the simulated camera: recorded, then answered by a script
// or by its service once its credentials are judged.

#include "fake_onvif_server.h"

#include <QMutexLocker>

namespace spotwarden::testing {

using namespace fake_onvif;

// Turns one framed HTTP request into an Answer that the HTTP side then carries out. handle picks
// the service by path and port, parses the envelope and, in one hold of the mutex, judges the
// credentials, records the request and calls decide. decide settles protocol errors and the
// scripts that come before authentication; operate then checks the verdict and the namespaces
// before a script or serve gives the answer. Delays and resets are just marked in the Answer here.
std::optional<FakeOnvifCameraServer::Script>
FakeOnvifCameraServer::take_script(QHash<QString, Script>& table, const QString& operation) {
    for (const QString& key : {operation, FakeOnvifCamera::ALL}) {
        auto it = table.find(key);
        if (it == table.end()) {
            continue;
        }
        Script s = *it;
        // With times 2 the first call leaves 1 and the second erases the entry; a count of zero or
        // less is not counted down, so that script stays. The copy is taken first because the
        // erase ends the entry.
        if (it->times > 0 && --it->times == 0) {
            table.erase(it);
        }
        return s;
    }
    return std::nullopt;
}

FakeOnvifCameraServer::Answer
FakeOnvifCameraServer::handle(int connection, quint16 local_port, const QByteArray& method,
                              const QString& target, const QHash<QByteArray, QByteArray>& headers,
                              const QByteArray& body) {
    const ServiceInfo* service = service_for_path(target);
    {
        // With a port of their own, media and PTZ are served there only,
        // and the device service only on the first port.
        QMutexLocker lock(&mutex);
        const bool device = service && service->service == QLatin1String("device");
        // Refused when both sides agree: a device request on the second port (true, true) or a
        // media request on the first (false, false).
        if (service && service_port > 0 && (local_port == service_port) == device) {
            service = nullptr;
        }
    }
    if (!service) {
        return plain(404, "no such service");
    }
    if (method != "POST") {
        Answer a = plain(405, "POST only");
        a.headers.append(qMakePair(QByteArray("Allow"), QByteArray("POST")));
        return a;
    }
    SoapRequest soap = parse_soap(body);
    Request rec;
    rec.connection = connection;
    rec.port = local_port;
    rec.path = target;
    rec.service = service->service;
    rec.operation = soap.xml_ok ? soap.operation : QString();
    rec.values = soap.values;
    rec.namespaces = soap.namespaces;
    rec.username = soap.username;
    const QByteArray content_type = headers.value("content-type");
    // The lower-case copy serves the search alone, so the action keeps its case. From
    // `application/soap+xml; action="urn:x"; charset=utf-8` this skips the 7 characters of
    // `action=`, cuts at the semicolon and drops the quotes, which leaves urn:x.
    const qsizetype action_at = content_type.toLower().indexOf("action=");
    if (action_at >= 0) {
        QByteArray action = content_type.mid(action_at + 7);
        const qsizetype semi = action.indexOf(';');
        if (semi >= 0) {
            action = action.left(semi);
        }
        rec.soap_action = QString::fromUtf8(action.trimmed()).remove(QLatin1Char('"'));
    }

    Answer answer;
    std::function<void(const QString&)> notify;
    {
        QMutexLocker lock(&mutex);
        // Copied under the lock and called after its release, so the callback can take the mutex
        // without a deadlock.
        notify = on_request;
        bool http_ok = true;
        if (http_digest) {
            http_ok = http_digest_ok(method, target, headers.value("authorization"));
        }
        // An unreadable body is not judged: it is recorded as NotRequired, and decide answers it
        // with a fault.
        const bool needs_auth =
            require_auth && soap.xml_ok && !unauthenticated.contains(soap.operation);
        if (!http_ok) {
            rec.auth = Auth::HttpRejected;
        } else if (needs_auth) {
            last_accepted_nonce.clear();
            rec.auth = judge(soap);
        } else {
            rec.auth = Auth::NotRequired;
        }
        soap.password.clear();
        requests.append(rec);
        answer = decide(*service, soap, rec.auth, http_ok);
        if (answer.reset && !last_accepted_nonce.isEmpty()) {
            // A reset request counts as never processed: the client's
            // resend of the same envelope is not a replay.
            used_nonces.remove(last_accepted_nonce);
        }
        last_accepted_nonce.clear();
    }
    if (notify) {
        notify(rec.operation);
    }
    return answer;
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::decide(const ServiceInfo& service,
                                                            const SoapRequest& soap, Auth auth,
                                                            bool http_ok) {
    if (!http_ok) {
        return digest_challenge();
    }
    // Tested before xml_ok, which holds for SOAP 1.2 alone: a 1.1 envelope would otherwise get the
    // WellFormed fault.
    if (soap.soap11) {
        return fault(QStringLiteral("env:VersionMismatch"), {},
                     QStringLiteral("SOAP 1.2 envelope expected"));
    }
    if (!soap.xml_ok || soap.operation.isEmpty()) {
        return fault(QStringLiteral("env:Sender"), QStringLiteral("ter:WellFormed"),
                     QStringLiteral("Well-formed SOAP 1.2 message expected"));
    }
    if (auto s = take_script(scripts_before_auth, soap.operation)) {
        if (s->kind != Script::Kind::Answer) {
            return scripted(*s, soap.operation, service.service);
        }
        // Replaces a delay that operate took from its own script. Without a delay, an Answer
        // script changes nothing here but has still spent a use.
        if (s->delay_ms > 0) {
            Answer a = operate(service, soap, auth);
            a.delay_ms = s->delay_ms;
            return a;
        }
    }
    return operate(service, soap, auth);
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::operate(const ServiceInfo& service,
                                                             const SoapRequest& soap, Auth auth) {
    // Stands before take_script, so a refused request spends no use of an entry in `scripts`.
    if (auth != Auth::Accepted && auth != Auth::NotRequired) {
        return fault(QStringLiteral("env:Sender"), QStringLiteral("ter:NotAuthorized"),
                     QStringLiteral("Sender not authorized"), auth_failure_status);
    }
    if (const QString misplaced = misplaced_element(soap, service.ns); !misplaced.isEmpty()) {
        // As a camera that validates its requests: an element of another
        // namespace is not the element the operation takes.
        return fault(QStringLiteral("env:Sender"), QStringLiteral("ter:InvalidArgVal"),
                     QStringLiteral("Unexpected element %1").arg(misplaced));
    }
    int delay = 0;
    if (auto s = take_script(scripts, soap.operation)) {
        if (s->kind == Script::Kind::Empty || s->kind == Script::Kind::CloseUnanswered) {
            // Carried out as usual; only the answer differs.
            Answer a = serve(service, soap);
            // An error from serve goes out as it is, though still after the script's delay.
            if (a.status == 200) {
                const Answer done = scripted(*s, soap.operation, service.service);
                a.body = done.body;
                a.status = done.status;
                a.content_type = done.content_type;
                a.close_unanswered = done.close_unanswered;
            }
            a.delay_ms = s->delay_ms;
            return a;
        }
        // serve is not called for these kinds, so the operation itself is not carried out.
        if (s->kind != Script::Kind::Answer) {
            return scripted(*s, soap.operation, service.service);
        }
        delay = s->delay_ms;
    }
    Answer a = serve(service, soap);
    a.delay_ms = delay;
    return a;
}

} // namespace spotwarden::testing
