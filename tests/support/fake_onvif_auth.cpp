// The simulated camera's authentication: the WS-Security UsernameToken with
// a password digest, and HTTP Digest (RFC 2617) when switched on.

#include "fake_onvif_server.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cstdlib>

namespace spotwarden::testing {

using namespace fake_onvif;

namespace {

// Gives the digest as 32 lower-case hex digits, the form in which HTTP Digest feeds one hash into
// the next and sends the response.
QString hex_md5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

/// Parses `Digest a="b", c=d, ...` into its fields (lower-case names).
QHash<QString, QString> parse_digest_header(const QByteArray& header) {
    QHash<QString, QString> fields;
    QByteArray rest = header.trimmed();
    if (!rest.toLower().startsWith("digest ")) {
        return fields;
    }
    rest = rest.mid(7);
    qsizetype i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == ',')) {
            ++i;
        }
        const qsizetype eq = rest.indexOf('=', i);
        if (eq < 0) {
            break;
        }
        const QString key = QString::fromLatin1(rest.mid(i, eq - i).trimmed()).toLower();
        i = eq + 1;
        QString value;
        if (i < rest.size() && rest[i] == '"') {
            ++i;
            while (i < rest.size() && rest[i] != '"') {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value.
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    ++i;
                }
                value += QLatin1Char(rest[i]);
                ++i;
            }
            // With no closing quote this leaves `i` one past the end, which still ends the outer
            // loop.
            ++i; // closing quote
        } else {
            const qsizetype end = rest.indexOf(',', i);
            value = QString::fromLatin1(rest.mid(i, end < 0 ? -1 : end - i).trimmed());
            i = end < 0 ? rest.size() : end;
        }
        fields.insert(key, value);
    }
    return fields;
}

} // namespace

QDateTime FakeOnvifCameraServer::camera_now() const {
    return QDateTime::currentDateTimeUtc().addSecs(clock_offset);
}

// The order of the checks decides which verdict a token with several faults gets: form first, then
// user, digest, age and replay. An unknown user with an old timestamp is thus WrongUser, not
// Stale.
FakeOnvifCameraServer::Auth FakeOnvifCameraServer::judge(const SoapRequest& r) {
    if (!r.has_token) {
        return Auth::Missing;
    }
    if (!r.has_password || !r.has_nonce || !r.has_created) {
        return Auth::Malformed;
    }
    if (r.password_type == PASSWORD_TEXT) {
        return Auth::PlainText;
    }
    if (r.password_type != PASSWORD_DIGEST) {
        return Auth::Malformed;
    }
    // Strict decoding makes a stray character Malformed instead of skipping it and failing later
    // as a wrong digest.
    const auto nonce = QByteArray::fromBase64Encoding(r.nonce_b64.trimmed().toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
    if (!nonce || nonce.decoded.isEmpty()) {
        return Auth::Malformed;
    }
    const QString created_text = r.created.trimmed();
    QDateTime created = QDateTime::fromString(created_text, Qt::ISODateWithMs);
    if (!created.isValid()) {
        created = QDateTime::fromString(created_text, Qt::ISODate);
    }
    if (!created.isValid()) {
        return Auth::Malformed;
    }
    if (r.username != username) {
        return Auth::WrongUser;
    }
    // The digest covers the decoded nonce bytes, not their base64 text, and the creation time
    // exactly as received, since the client hashed that same text.
    const QByteArray expected =
        QCryptographicHash::hash(nonce.decoded + r.created.toUtf8() + password.toUtf8(),
                                 QCryptographicHash::Sha1)
            .toBase64();
    if (r.password.trimmed().toLatin1() != expected) {
        return Auth::WrongDigest;
    }
    // The difference counts in both directions and the limit itself still passes: with a window of
    // 5, a token 5 seconds off is accepted and one 6 seconds off is Stale.
    if (std::llabs(created.secsTo(camera_now())) > created_window) {
        return Auth::Stale;
    }
    if (reject_replayed && used_nonces.contains(nonce.decoded)) {
        return Auth::Replayed;
    }
    // Reached by accepted tokens alone, so a failed attempt does not use up its nonce. Nonces are
    // recorded even while replays are allowed, so switching the check on later also rejects those.
    used_nonces.insert(nonce.decoded);
    last_accepted_nonce = nonce.decoded;
    return Auth::Accepted;
}

bool FakeOnvifCameraServer::http_digest_ok(const QByteArray& method, const QString& uri,
                                           const QByteArray& header) {
    const auto f = parse_digest_header(header);
    // The nonce must be one that digest_challenge() handed out, and the signed uri must be the one
    // requested.
    if (f.isEmpty() || f.value(QStringLiteral("username")) != username ||
        f.value(QStringLiteral("realm")) != DIGEST_REALM ||
        !digest_nonces.contains(f.value(QStringLiteral("nonce"))) ||
        f.value(QStringLiteral("uri")) != uri) {
        return false;
    }
    const QString ha1 = hex_md5(
        (username + QLatin1Char(':') + DIGEST_REALM + QLatin1Char(':') + password).toUtf8());
    const QString ha2 = hex_md5(method + ':' + uri.toUtf8());
    const QString qop = f.value(QStringLiteral("qop"));
    QString expected;
    // Without qop the response is the short form, nonce between the two hashes; with it, nc,
    // cnonce and qop are hashed in as well.
    if (qop.isEmpty()) {
        expected = hex_md5(
            (ha1 + QLatin1Char(':') + f.value(QStringLiteral("nonce")) + QLatin1Char(':') + ha2)
                .toUtf8());
    } else {
        expected = hex_md5((ha1 + QLatin1Char(':') + f.value(QStringLiteral("nonce")) +
                            QLatin1Char(':') + f.value(QStringLiteral("nc")) + QLatin1Char(':') +
                            f.value(QStringLiteral("cnonce")) + QLatin1Char(':') + qop +
                            QLatin1Char(':') + ha2)
                               .toUtf8());
    }
    return expected == f.value(QStringLiteral("response"));
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::digest_challenge() {
    const QString nonce =
        QString::fromLatin1(QByteArray::number(QRandomGenerator::global()->generate64(), 16));
    // http_digest_ok() refuses a nonce that is not in this set, so it has to be stored before the
    // challenge goes out.
    digest_nonces.insert(nonce);
    Answer a = plain(401, "authentication required");
    a.headers.append(
        qMakePair(QByteArray("WWW-Authenticate"), "Digest realm=\"" + DIGEST_REALM.toUtf8() +
                                                      "\", qop=\"auth\", algorithm=MD5, nonce=\"" +
                                                      nonce.toLatin1() + "\""));
    return a;
}

} // namespace spotwarden::testing
