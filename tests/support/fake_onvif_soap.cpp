// The simulated camera's SOAP: reading a request (its operation, values,
// element namespaces and security header) and writing answers and faults.

#include "fake_onvif_server.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>

namespace spotwarden::testing {

namespace fake_onvif {

namespace {

// Turns request bytes into a SoapRequest and builds the answers that go back. parse_soap() runs a
// SoapReader once over the body, which collects the operation, its values keyed by path and the
// UsernameToken fields; misplaced_element() then works on the namespaces gathered on the way. For
// output, soap() and fault() pass a callback to envelope(), which writes the frame around it.
// scripted() instead produces a chosen failure or unusual answer, partly from raw bytes assembled
// by hand.
const QList<ServiceInfo>& services() {
    // serve() admits just the operations named here, and the last branches of serve_device() and
    // serve_ptz() compare no name. A device name added here without a branch there would be
    // answered as GetDeviceInformation, a PTZ name as GetStatus.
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

// The match is exact, so a trailing slash already gives nullptr. The pointer leads into the static
// list in services(); it stays valid while the program runs and is not the caller's to delete.
const ServiceInfo* service_for_path(const QString& path) {
    for (const auto& s : services()) {
        if (s.path == path) {
            return &s;
        }
    }
    return nullptr;
}

namespace {

/// Reads one request: the Envelope and Body, the operation's values and
/// element namespaces, and the fields of the UsernameToken.
class SoapReader {
public:
    // With namespace processing on, name() gives the local name and namespaceUri() the resolved
    // namespace, so the client's choice of prefixes does not matter.
    explicit SoapReader(const QByteArray& body) : _xml(body) { _xml.setNamespaceProcessing(true); }

    // Sets xml_ok only after the whole document has parsed and both Envelope and Body were seen.
    // Any other outcome returns a request without the values gathered so far, so a caller never
    // sees half a message. A Body with no operation still counts as read, with an empty operation
    // name.
    SoapRequest read() {
        while (!_xml.atEnd()) {
            const auto token = _xml.readNext();
            // The DOCTYPE is reported before the root element, so reading stops before any
            // declared entity could be used in a value.
            if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) {
                return SoapRequest{}; // no DTDs in SOAP messages
            }
            if (token == QXmlStreamReader::StartElement && !start_element()) {
                return _refused;
            }
            if (token == QXmlStreamReader::Characters) {
                characters();
            } else if (token == QXmlStreamReader::EndElement) {
                end_element();
            }
        }
        // atEnd() is also true after a parse error, so the loop alone does not show that the
        // document was complete; a truncated one is caught here.
        if (_xml.hasError() || !_envelope_seen || !_body_seen) {
            return SoapRequest{};
        }
        _r.xml_ok = true;
        return _r;
    }

private:
    /// False when the document is no SOAP 1.2 request (`_refused` then
    /// tells what it is).
    bool start_element() {
        const QString name = _xml.name().toString();
        const QString ns = _xml.namespaceUri().toString();
        // The size of _stack is the number of open ancestors: 0 for the Envelope, 1 for its
        // children, 2 for the operation inside the Body.
        if (_stack.isEmpty()) {
            if (name != QLatin1String("Envelope") || (ns != NS_SOAP11 && ns != NS_SOAP12)) {
                return false;
            }
            if (ns == NS_SOAP11) {
                // Only this case marks _refused; any other wrong root returns it untouched, so the
                // caller can tell SOAP 1.1 from something that is not SOAP.
                _refused.soap11 = true;
                return false;
            }
            _envelope_seen = true;
        } else if (_stack.size() == 1 && ns == NS_SOAP12 && name == QLatin1String("Body")) {
            _in_body = true;
            _body_seen = true;
        } else if (_in_body && _stack.size() == 2 && !_in_op && !_op_done) {
            // The first child of the Body is the operation. Once it has closed, _op_done keeps a
            // second child from replacing it, and that child is ignored.
            _in_op = true;
            _r.operation = name;
            _r.operation_ns = ns;
        } else if (_in_op) {
            operation_element(name, ns);
        } else if (!_in_body) {
            security_field(name, ns);
        }
        // Pushed last, because the depth tests above count ancestors without the element itself.
        _stack.append(name);
        return true;
    }

    // Opens a level on three lists that must grow and shrink together: path, child flag and text.
    // The operation's own name is not part of the path, so the ProfileToken of a GetPresets
    // request is keyed simply as ProfileToken.
    void operation_element(const QString& name, const QString& ns) {
        // Marks the parent, so that its end tag adds no value of its own.
        if (!_op_has_children.isEmpty()) {
            _op_has_children.last() = true;
        }
        _op_path.append(name);
        _op_has_children.append(false);
        _op_text.append(QString());
        const QString path = _op_path.join(QLatin1Char('/'));
        _r.namespaces.append({path, ns});
        // Attributes are stored at the start tag, under keys such as Velocity/PanTilt@x.
        for (const auto& attr : _xml.attributes()) {
            _r.values.append(
                {path + QLatin1Char('@') + attr.name().toString(), attr.value().toString()});
        }
    }

    void security_field(const QString& name, const QString& ns) {
        if (ns == NS_WSSE && name == QLatin1String("UsernameToken")) {
            _r.has_token = true;
            return;
        }
        // Fields count only after a UsernameToken has opened and with at least three ancestors. In
        // the usual nesting of Envelope, Header, Security and UsernameToken, a Username has four.
        if (!_r.has_token || _stack.size() < 3) {
            return;
        }
        if (ns == NS_WSSE && name == QLatin1String("Username")) {
            // _field points into _r, so characters() appends straight to the result.
            _field = &_r.username;
        } else if (ns == NS_WSSE && name == QLatin1String("Password")) {
            _field = &_r.password;
            // The flag tells an empty Password from a missing one. The Type is read here because
            // the reader offers attributes only at the start tag.
            _r.has_password = true;
            _r.password_type = _xml.attributes().value(QStringLiteral("Type")).toString();
        } else if (ns == NS_WSSE && name == QLatin1String("Nonce")) {
            _field = &_r.nonce_b64;
            _r.has_nonce = true;
            _r.nonce_encoding = _xml.attributes().value(QStringLiteral("EncodingType")).toString();
        } else if (ns == NS_WSU && name == QLatin1String("Created")) {
            _field = &_r.created;
            _r.has_created = true;
        }
    }

    // Appends rather than assigns, since the reader may deliver one text in several pieces. Inside
    // the operation the text goes to the innermost open element; text directly under the operation
    // element is dropped.
    void characters() {
        if (_in_op && !_op_text.isEmpty()) {
            _op_text.last() += _xml.text();
        } else if (_field) {
            *_field += _xml.text();
        }
    }

    void end_element() {
        // Any end tag ends the field, so white space after a closed Username is not added to it.
        _field = nullptr;
        if (_in_op) {
            // With no path left, the end tag belongs to the operation itself rather than to an
            // element below it.
            if (_op_path.isEmpty()) {
                _in_op = false;
                _op_done = true;
            } else {
                end_operation_element();
            }
        }
        if (!_stack.isEmpty()) {
            _stack.removeLast();
        }
        // One name left means that a child of the Envelope has just closed, which ends the Body.
        if (_stack.size() == 1) {
            _in_body = false;
        }
    }

    /// A leaf gives its text; an element with attributes only gives its
    /// attribute entries; an element with children gives nothing itself.
    void end_operation_element() {
        const bool has_children = _op_has_children.takeLast();
        const QString text = _op_text.takeLast();
        // Joined before the last name is removed, as the path must include the element that is
        // closing.
        const QString path = _op_path.join(QLatin1Char('/'));
        _op_path.removeLast();
        if (has_children) {
            return;
        }
        // A leaf's attributes were stored at its start tag and nothing has been added since, so
        // they are the last entries. A Zoom with only an x gives just Velocity/Zoom@x, while an
        // empty ProfileToken without attributes still gives an entry with empty text, which
        // value_of() reports as present.
        const bool had_attrs =
            !_r.values.isEmpty() && _r.values.last().first.startsWith(path + QLatin1Char('@'));
        if (!text.trimmed().isEmpty() || !had_attrs) {
            _r.values.append({path, text});
        }
    }

    QXmlStreamReader _xml;
    SoapRequest _r;
    // Returned in place of _r when the root element is rejected; soap11 is the only field ever set
    // in it.
    SoapRequest _refused;
    QStringList _stack;           // local names from the Envelope down
    QStringList _op_path;         // local names below the operation element
    QList<bool> _op_has_children; // per open element below the operation
    // Text per open element below the operation, in step with _op_path.
    QList<QString> _op_text;
    bool _in_body = false;
    bool _in_op = false;
    bool _op_done = false;
    bool _envelope_seen = false;
    bool _body_seen = false;
    QString* _field = nullptr; // the UsernameToken field being read
};

} // namespace

SoapRequest parse_soap(const QByteArray& body) {
    return SoapReader(body).read();
}

// Returns the path of the first element in the wrong namespace, or an empty string when all fit. A
// path without a slash is a direct child of the operation and belongs to the service's namespace;
// anything deeper belongs to NS_TT. In ContinuousMove, Velocity is therefore expected in NS_TPTZ
// and Velocity/PanTilt in NS_TT.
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
    // Namespaces written before the root element are declared on it, with these fixed prefixes.
    // Fault codes such as env:Sender and ter:NoProfile are plain text to the writer, so without
    // these lines their prefixes could end up undeclared.
    w.writeNamespace(NS_SOAP12, QStringLiteral("env"));
    w.writeNamespace(NS_TDS, QStringLiteral("tds"));
    w.writeNamespace(NS_TRT, QStringLiteral("trt"));
    w.writeNamespace(NS_TPTZ, QStringLiteral("tptz"));
    w.writeNamespace(NS_TT, QStringLiteral("tt"));
    w.writeNamespace(NS_TER, QStringLiteral("ter"));
    w.writeStartElement(NS_SOAP12, QStringLiteral("Envelope"));
    w.writeEmptyElement(NS_SOAP12, QStringLiteral("Header"));
    w.writeStartElement(NS_SOAP12, QStringLiteral("Body"));
    // The callback must close each element it opens; otherwise the two calls below would close its
    // elements instead of the Body and the Envelope.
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
    // A status above zero wins. Otherwise a code ending in Sender gives 400 and any other 500, so
    // env:Receiver gives 500.
    a.status = status > 0 ? status : (code.endsWith(QLatin1String("Sender")) ? 400 : 500);
    a.body = envelope([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_SOAP12, QStringLiteral("Fault"));
        w.writeStartElement(NS_SOAP12, QStringLiteral("Code"));
        w.writeTextElement(NS_SOAP12, QStringLiteral("Value"), code);
        // Splitting an empty string would give one empty entry and thus an empty Subcode, hence
        // the test.
        const QStringList subs =
            subcode.isEmpty() ? QStringList{} : subcode.split(QLatin1Char('/'));
        // Each Subcode is left open so that the next one lands inside it; the second loop closes
        // them all. "ter:InvalidArgVal/ter:NoProfile" gives two levels, with NoProfile the inner
        // one.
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
        // The xml prefix is built into XML and needs no declaration.
        w.writeAttribute(QStringLiteral("xml:lang"), QStringLiteral("en"));
        w.writeCharacters(reason);
        w.writeEndElement();
        w.writeEndElement(); // Reason
        w.writeEndElement(); // Fault
    });
    return a;
}

// The prefixes must be those that envelope() declares. Any service other than device and media is
// treated as PTZ.
QString FakeOnvifCameraServer::ns_prefix(const QString& service) {
    if (service == QLatin1String("device")) {
        return QStringLiteral("tds");
    }
    return service == QLatin1String("media") ? QStringLiteral("trt") : QStringLiteral("tptz");
}

namespace {

// Must choose the same way as ns_prefix(), since malformed_body() declares the prefix from one
// with the namespace from the other.
QString service_ns(const QString& service) {
    if (service == QLatin1String("device")) {
        return NS_TDS;
    }
    return service == QLatin1String("media") ? NS_TRT : NS_TPTZ;
}

/// HTTP 200 with a truncated, ill-formed envelope.
QByteArray malformed_body(const QString& operation, const QString& service) {
    const QByteArray p = FakeOnvifCameraServer::ns_prefix(service).toUtf8();
    // The start is proper XML, so a parser gets as far as the response element before it fails on
    // the attribute whose quote is never closed.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"" +
           NS_SOAP12.toUtf8() + "\" xmlns:" + p + "=\"" + service_ns(service).toUtf8() +
           "\"><env:Body><" + p + ':' + operation.toUtf8() + "Response><broken attr=\"1></env:Body";
}

/// A well-formed answer of `size` bytes, padded inside a comment.
QByteArray oversized_body(const QString& operation, const QString& service, qint64 size) {
    const QByteArray head = FakeOnvifCameraServer::envelope([&](QXmlStreamWriter& w) {
        w.writeStartElement(service_ns(service), operation + QStringLiteral("Response"));
        w.writeComment(QStringLiteral("PAD"));
        w.writeEndElement();
    });
    const qsizetype at = head.indexOf("PAD");
    // The 3 makes up for the PAD marker that is cut out. With a 500-byte head and a size of 10000,
    // pad is 9503 and the total is 497 + 9503 = 10000. When the size is too small for the
    // envelope, pad is 0 and the answer is longer than asked. The filler is "x" because a comment
    // may not contain two hyphens in a row.
    const qint64 pad = std::max<qint64>(0, size - head.size() + 3);
    return head.left(at) + QByteArray(pad, 'x') + head.mid(at + 3);
}

/// An answer whose DOCTYPE declares nested entities that its texts use.
QByteArray entity_bomb_body(const QString& operation, const QString& service) {
    QByteArray dtd = "<!DOCTYPE env:Envelope [\n<!ENTITY e0 \"lol\">\n";
    // Each entity refers ten times to the one before it, so e9 stands for 10^9 copies of the three
    // letters in e0. That is about 3 GB when expanded, from a document of a few kilobytes.
    for (int i = 1; i <= 9; ++i) {
        QByteArray refs;
        for (int k = 0; k < 10; ++k) {
            refs += "&e" + QByteArray::number(i - 1) + ';';
        }
        dtd += "<!ENTITY e" + QByteArray::number(i) + " \"" + refs + "\">\n";
    }
    dtd += "]>\n";
    const QByteArray p = FakeOnvifCameraServer::ns_prefix(service).toUtf8();
    QByteArray inner = "<tt:Name>&e9;</tt:Name>";
    // For these three operations the entity sits in the tokens and names their answers normally
    // carry; other operations get a bare Name.
    if (operation == QLatin1String("GetPresets")) {
        inner = "<tptz:Preset token=\"&e9;\"><tt:Name>&e9;</tt:Name></tptz:Preset>";
    } else if (operation == QLatin1String("GetProfiles")) {
        inner = "<trt:Profiles token=\"&e9;\"><tt:Name>&e9;</tt:Name></trt:Profiles>";
    } else if (operation == QLatin1String("SetPreset")) {
        inner = "<tptz:PresetToken>&e9;</tptz:PresetToken>";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + dtd + "<env:Envelope xmlns:env=\"" +
           NS_SOAP12.toUtf8() + "\" xmlns:tds=\"" + NS_TDS.toUtf8() + "\" xmlns:trt=\"" +
           NS_TRT.toUtf8() + "\" xmlns:tptz=\"" + NS_TPTZ.toUtf8() + "\" xmlns:tt=\"" +
           NS_TT.toUtf8() + "\"><env:Body><" + p + ':' + operation.toUtf8() + "Response>" + inner +
           "</" + p + ':' + operation.toUtf8() + "Response></env:Body></env:Envelope>";
}

} // namespace

// Turns one script step into an Answer. Never, Reset and CloseUnanswered set just a flag here, and
// acting on it is left to the code that sends the Answer.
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
    case Script::Kind::Malformed:
        a.body = malformed_body(operation, service);
        break;
    case Script::Kind::Oversized:
        a.body = oversized_body(operation, service, s.size);
        break;
    case Script::Kind::Reset:
        a.reset = true;
        break;
    case Script::Kind::Chunked:
        // Assigned first, because it replaces the whole Answer and would wipe chunk settings made
        // earlier.
        a = empty_response(operation + QStringLiteral("Response"));
        a.chunked = true;
        a.padding = s.size;
        a.chunk_interval_ms = s.chunk_interval_ms;
        a.chunk_size_line = s.chunk_size_line;
        break;
    case Script::Kind::EntityBomb:
        a.body = entity_bomb_body(operation, service);
        break;
    case Script::Kind::Empty:
        // Without a scripted status this is 204; the content type is cleared because there is no
        // body to describe.
        a.status = s.status > 0 ? s.status : 204;
        a.content_type.clear();
        break;
    case Script::Kind::CloseUnanswered:
        a.close_unanswered = true;
        break;
    }
    // Set after the switch, since some cases replace the Answer as a whole. Never has no answer to
    // delay, so it gets 0.
    a.delay_ms = s.kind == Script::Kind::Never ? 0 : s.delay_ms;
    return a;
}

} // namespace spotwarden::testing
