// The simulated camera's SOAP: reading a request (its operation, values,
// element namespaces and security header) and writing answers and faults.

#include "fake_onvif_server.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace spotwarden::testing {

namespace fake_onvif {

namespace {

const QList<ServiceInfo>& services() {
    static const QList<ServiceInfo> list = {
        {QStringLiteral("/onvif/device_service"),
         QStringLiteral("device"),
         NS_TDS,
         {QStringLiteral("GetSystemDateAndTime"), QStringLiteral("GetCapabilities"),
          QStringLiteral("GetServices"), QStringLiteral("GetDeviceInformation")}},
        {QStringLiteral("/onvif/media_service"),
         QStringLiteral("media"),
         NS_TRT,
         {QStringLiteral("GetProfiles")}},
        {QStringLiteral("/onvif/ptz_service"),
         QStringLiteral("ptz"),
         NS_TPTZ,
         {QStringLiteral("GetPresets"), QStringLiteral("GotoPreset"), QStringLiteral("SetPreset"),
          QStringLiteral("RemovePreset"), QStringLiteral("ContinuousMove"), QStringLiteral("Stop"),
          QStringLiteral("GetStatus")}},
    };
    return list;
}

} // namespace

const ServiceInfo* service_for_path(const QString& path) {
    for (const auto& s : services()) {
        if (s.path == path) {
            return &s;
        }
    }
    return nullptr;
}

SoapRequest parse_soap(const QByteArray& body) {
    SoapRequest r;
    QXmlStreamReader xml(body);
    xml.setNamespaceProcessing(true);
    QStringList stack;           // local names from the Envelope down
    QStringList op_path;         // local names below the operation element
    QList<bool> op_has_children; // per open element below the operation
    QList<QString> op_text;
    bool in_body = false;
    bool in_op = false;
    bool op_done = false;
    bool envelope_seen = false;
    bool body_seen = false;
    QString token_field; // the UsernameToken child being read

    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
            return SoapRequest{}; // no DTDs in SOAP messages
        }
        if (token == QXmlStreamReader::StartElement) {
            const QString name = xml.name().toString();
            const QString ns = xml.namespaceUri().toString();
            if (stack.isEmpty()) {
                if (name != QLatin1String("Envelope")) {
                    return SoapRequest{};
                }
                if (ns == NS_SOAP11) {
                    r.soap11 = true;
                    return r;
                }
                if (ns != NS_SOAP12) {
                    return SoapRequest{};
                }
                envelope_seen = true;
            } else if (stack.size() == 1 && ns == NS_SOAP12 && name == QLatin1String("Body")) {
                in_body = true;
                body_seen = true;
            } else if (in_body && stack.size() == 2 && !in_op && !op_done) {
                in_op = true;
                r.operation = name;
                r.operation_ns = ns;
            } else if (in_op) {
                if (!op_has_children.isEmpty()) {
                    op_has_children.last() = true;
                }
                op_path.append(name);
                op_has_children.append(false);
                op_text.append(QString());
                r.namespaces.append({op_path.join(QLatin1Char('/')), ns});
            }
            if (in_op && !op_path.isEmpty()) {
                const QString path = op_path.join(QLatin1Char('/'));
                for (const auto& attr : xml.attributes()) {
                    r.values.append({path + QLatin1Char('@') + attr.name().toString(),
                                     attr.value().toString()});
                }
            }
            // Security header fields.
            if (!in_body && ns == NS_WSSE && name == QLatin1String("UsernameToken")) {
                r.has_token = true;
            } else if (!in_body && r.has_token && stack.size() >= 3) {
                if (ns == NS_WSSE && name == QLatin1String("Username")) {
                    token_field = QStringLiteral("Username");
                } else if (ns == NS_WSSE && name == QLatin1String("Password")) {
                    token_field = QStringLiteral("Password");
                    r.has_password = true;
                    r.password_type = xml.attributes().value(QStringLiteral("Type")).toString();
                } else if (ns == NS_WSSE && name == QLatin1String("Nonce")) {
                    token_field = QStringLiteral("Nonce");
                    r.has_nonce = true;
                    r.nonce_encoding =
                        xml.attributes().value(QStringLiteral("EncodingType")).toString();
                } else if (ns == NS_WSU && name == QLatin1String("Created")) {
                    token_field = QStringLiteral("Created");
                    r.has_created = true;
                }
            }
            stack.append(name);
        } else if (token == QXmlStreamReader::Characters) {
            if (in_op && !op_text.isEmpty()) {
                op_text.last() += xml.text();
            } else if (!token_field.isEmpty()) {
                const QString text = xml.text().toString();
                if (token_field == QLatin1String("Username")) {
                    r.username += text;
                } else if (token_field == QLatin1String("Password")) {
                    r.password += text;
                } else if (token_field == QLatin1String("Nonce")) {
                    r.nonce_b64 += text;
                } else {
                    r.created += text;
                }
            }
        } else if (token == QXmlStreamReader::EndElement) {
            token_field.clear();
            if (in_op) {
                if (op_path.isEmpty()) {
                    in_op = false;
                    op_done = true;
                } else {
                    const bool has_children = op_has_children.takeLast();
                    const QString text = op_text.takeLast();
                    const QString path = op_path.join(QLatin1Char('/'));
                    op_path.removeLast();
                    if (!has_children) {
                        // Leaf: its text; an element with attributes only gives
                        // its attribute entries.
                        const bool had_attrs =
                            !r.values.isEmpty() &&
                            r.values.last().first.startsWith(path + QLatin1Char('@'));
                        if (!text.trimmed().isEmpty() || !had_attrs) {
                            r.values.append({path, text});
                        }
                    }
                }
            }
            if (!stack.isEmpty()) {
                stack.removeLast();
            }
            if (stack.size() == 1) {
                in_body = false;
            }
        }
    }
    if (xml.hasError() || !envelope_seen || !body_seen) {
        SoapRequest bad;
        return bad;
    }
    r.xml_ok = true;
    return r;
}

QString misplaced_element(const SoapRequest& r, const QString& service_ns) {
    for (const auto& [path, ns] : r.namespaces) {
        const QString& expected = path.contains(QLatin1Char('/')) ? NS_TT : service_ns;
        if (ns != expected) {
            return path;
        }
    }
    return {};
}

} // namespace fake_onvif

using namespace fake_onvif;

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::plain(int status, const QByteArray& text) {
    Answer a;
    a.status = status;
    a.body = text + '\n';
    a.content_type = "text/plain; charset=utf-8";
    return a;
}

QByteArray FakeOnvifCameraServer::envelope(const BodyWriter& body) {
    QByteArray out;
    QXmlStreamWriter w(&out);
    w.writeStartDocument();
    w.writeNamespace(NS_SOAP12, QStringLiteral("env"));
    w.writeNamespace(NS_TDS, QStringLiteral("tds"));
    w.writeNamespace(NS_TRT, QStringLiteral("trt"));
    w.writeNamespace(NS_TPTZ, QStringLiteral("tptz"));
    w.writeNamespace(NS_TT, QStringLiteral("tt"));
    w.writeNamespace(NS_TER, QStringLiteral("ter"));
    w.writeStartElement(NS_SOAP12, QStringLiteral("Envelope"));
    w.writeEmptyElement(NS_SOAP12, QStringLiteral("Header"));
    w.writeStartElement(NS_SOAP12, QStringLiteral("Body"));
    body(w);
    w.writeEndElement();
    w.writeEndElement();
    w.writeEndDocument();
    return out;
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::soap(const BodyWriter& body) {
    Answer a;
    a.body = envelope(body);
    return a;
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::fault(const QString& code,
                                                           const QString& subcode,
                                                           const QString& reason, int status) {
    Answer a;
    a.status = status > 0 ? status : (code.endsWith(QLatin1String("Sender")) ? 400 : 500);
    a.body = envelope([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_SOAP12, QStringLiteral("Fault"));
        w.writeStartElement(NS_SOAP12, QStringLiteral("Code"));
        w.writeTextElement(NS_SOAP12, QStringLiteral("Value"), code);
        const QStringList subs =
            subcode.isEmpty() ? QStringList{} : subcode.split(QLatin1Char('/'));
        for (const auto& s : subs) {
            w.writeStartElement(NS_SOAP12, QStringLiteral("Subcode"));
            w.writeTextElement(NS_SOAP12, QStringLiteral("Value"), s);
        }
        for (qsizetype i = 0; i < subs.size(); ++i) {
            w.writeEndElement();
        }
        w.writeEndElement(); // Code
        w.writeStartElement(NS_SOAP12, QStringLiteral("Reason"));
        w.writeStartElement(NS_SOAP12, QStringLiteral("Text"));
        w.writeAttribute(QStringLiteral("xml:lang"), QStringLiteral("en"));
        w.writeCharacters(reason);
        w.writeEndElement();
        w.writeEndElement(); // Reason
        w.writeEndElement(); // Fault
    });
    return a;
}

QString FakeOnvifCameraServer::ns_prefix(const QString& service) {
    if (service == QLatin1String("device")) {
        return QStringLiteral("tds");
    }
    return service == QLatin1String("media") ? QStringLiteral("trt") : QStringLiteral("tptz");
}

FakeOnvifCameraServer::Answer
FakeOnvifCameraServer::scripted(const Script& s, const QString& operation, const QString& service) {
    Answer a;
    switch (s.kind) {
    case Script::Kind::Answer:
        break; // not used
    case Script::Kind::Never:
        a.never = true;
        break;
    case Script::Kind::Fault:
        a = fault(s.code, s.subcode, s.reason, s.status);
        break;
    case Script::Kind::HttpStatus:
        a = plain(s.status > 0 ? s.status : 500,
                  "HTTP " + QByteArray::number(s.status) + " scripted");
        break;
    case Script::Kind::Malformed: {
        const QString p = ns_prefix(service);
        a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<env:Envelope xmlns:env=\"" +
                 NS_SOAP12.toUtf8() + "\" xmlns:" + p.toUtf8() + "=\"" +
                 (service == QLatin1String("device")  ? NS_TDS
                  : service == QLatin1String("media") ? NS_TRT
                                                      : NS_TPTZ)
                     .toUtf8() +
                 "\"><env:Body><" + p.toUtf8() + ':' + operation.toUtf8() +
                 "Response><broken attr=\"1></env:Body";
        break;
    }
    case Script::Kind::Oversized: {
        QByteArray head = envelope([&](QXmlStreamWriter& w) {
            w.writeStartElement(service == QLatin1String("device")  ? NS_TDS
                                : service == QLatin1String("media") ? NS_TRT
                                                                    : NS_TPTZ,
                                operation + QStringLiteral("Response"));
            w.writeComment(QStringLiteral("PAD"));
            w.writeEndElement();
        });
        const qsizetype at = head.indexOf("PAD");
        const qint64 pad = std::max<qint64>(0, s.size - head.size() + 3);
        a.body = head.left(at) + QByteArray(pad, 'x') + head.mid(at + 3);
        break;
    }
    case Script::Kind::Reset:
        a.reset = true;
        break;
    case Script::Kind::Chunked:
        a = empty_response(operation + QStringLiteral("Response"));
        a.chunked = true;
        a.padding = s.size;
        a.chunk_interval_ms = s.chunk_interval_ms;
        break;
    case Script::Kind::EntityBomb: {
        QByteArray dtd = "<!DOCTYPE env:Envelope [\n<!ENTITY e0 \"lol\">\n";
        for (int i = 1; i <= 9; ++i) {
            QByteArray refs;
            for (int k = 0; k < 10; ++k) {
                refs += "&e" + QByteArray::number(i - 1) + ';';
            }
            dtd += "<!ENTITY e" + QByteArray::number(i) + " \"" + refs + "\">\n";
        }
        dtd += "]>\n";
        const QByteArray p = ns_prefix(service).toUtf8();
        QByteArray inner;
        if (operation == QLatin1String("GetPresets")) {
            inner = "<tptz:Preset token=\"&e9;\"><tt:Name>&e9;</tt:Name></tptz:Preset>";
        } else if (operation == QLatin1String("GetProfiles")) {
            inner = "<trt:Profiles token=\"&e9;\"><tt:Name>&e9;</tt:Name></trt:Profiles>";
        } else if (operation == QLatin1String("SetPreset")) {
            inner = "<tptz:PresetToken>&e9;</tptz:PresetToken>";
        } else {
            inner = "<tt:Name>&e9;</tt:Name>";
        }
        a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + dtd +
                 "<env:Envelope xmlns:env=\"" + NS_SOAP12.toUtf8() + "\" xmlns:tds=\"" +
                 NS_TDS.toUtf8() + "\" xmlns:trt=\"" + NS_TRT.toUtf8() + "\" xmlns:tptz=\"" +
                 NS_TPTZ.toUtf8() + "\" xmlns:tt=\"" + NS_TT.toUtf8() + "\"><env:Body><" + p + ':' +
                 operation.toUtf8() + "Response>" + inner + "</" + p + ':' + operation.toUtf8() +
                 "Response></env:Body></env:Envelope>";
        break;
    }
    }
    a.delay_ms = s.kind == Script::Kind::Never ? 0 : s.delay_ms;
    return a;
}

} // namespace spotwarden::testing
