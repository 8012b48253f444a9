/*
 * Reads one HTTP answer as a state machine driven by feed, which may get the bytes split at any
 * point. The head gathers in _line until a blank line; then _take_head parses it and _begin_body
 * picks the phase that carries the body: a length, chunks, or everything until the connection
 * closes. The state leaves Reading once and for good, so helpers report failure by setting it and
 * the loop in feed stops there. An answer without its own end completes only through
 * finish_at_close, so the owner must call that when the connection closes.
 */
#include "video/ptz/http_answer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace spotwarden::video::onvif {

namespace {

/// The tokens of a comma-separated header value, trimmed and lower-cased.
QList<QByteArray> tokens_of(const QByteArray& value) {
    QList<QByteArray> out;
    for (const QByteArray& part : value.split(',')) {
        // Empty tokens are dropped, so "gzip, Chunked," gives "gzip" and "chunked", and last() in
        // _begin_body names a real coding.
        const QByteArray token = part.trimmed().toLower();
        if (!token.isEmpty()) {
            out.append(token);
        }
    }
    return out;
}

// The value of a hexadecimal digit in either case, or -1 for any other character; callers test the
// sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Appends bytes up to and including the next line feed to `line`; returns
/// how many were taken and sets `complete` when the line feed came.
qsizetype take_line(const char* data, qsizetype size, QByteArray& line, bool& complete) {
    // The caller passes at least one byte, so at least one is taken and the loop in feed moves
    // forward. Without a line feed everything goes into `line`, and the next call carries on from
    // there.
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', size_t(size)));
    const qsizetype n = lf ? qsizetype(lf - data) + 1 : size;
    line.append(data, n);
    complete = lf != nullptr;
    return n;
}

/// The line without its line feed and carriage return.
QByteArray without_eol(QByteArray line) {
    // At most one line feed and then one carriage return are cut, so lines ended by a bare line
    // feed are read too.
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line;
}

} // namespace

// A negative limit counts as zero, which lets only an empty body through.
HttpAnswerReader::HttpAnswerReader(std::int64_t body_limit)
    : _limit(std::max<std::int64_t>(0, body_limit)) {}

// State and phase change together here, and the state is returned so that feed can pass it
// straight on.
HttpAnswerReader::State HttpAnswerReader::_fail(const QString& why) {
    _error = QStringLiteral("malformed HTTP answer from the camera (%1)").arg(why);
    _state = State::Malformed;
    _phase = Phase::Done;
    return _state;
}

HttpAnswerReader::State HttpAnswerReader::_too_large() {
    _state = State::TooLarge;
    _phase = Phase::Done;
    return _state;
}

// Stored names are already lower-cased by _take_head, so only the requested name needs folding
// before the exact comparison.
QByteArray HttpAnswerReader::header(const QByteArray& name) const {
    const QByteArray key = name.toLower();
    QByteArray out;
    for (const auto& [n, v] : _headers) {
        if (n == key) {
            out += out.isEmpty() ? v : ", " + v;
        }
    }
    return out;
}

// Reuse needs a whole answer of HTTP/1.1 or later, no "close" token, and a body that had its own
// end; one that ran until the close leaves no connection to reuse.
bool HttpAnswerReader::keep_alive() const {
    return _state == State::Complete && _minor_version >= 1 &&
           !tokens_of(header("connection")).contains("close") && _phase == Phase::Done &&
           !_until_close;
}

bool HttpAnswerReader::_take_head(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray status_line = without_eol(lines.value(0));
    // "HTTP/1.1 200 OK": the version, a three-digit status, an optional reason.
    if (!status_line.startsWith("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
        hex_digit(status_line[7]) < 0 || hex_digit(status_line[7]) > 9) {
        // The fixed offsets used above: the minor version digit is at 7, a space at 8, the status
        // at 9 to 11, hence the minimum of 12 bytes. hex_digit also accepts letters, so values
        // above 9 are refused.
        _fail(QStringLiteral("bad status line"));
        return false;
    }
    bool ok = false;
    const int status = status_line.mid(9, 3).toInt(&ok);
    // The range also forces three real digits: a sign or space among the three characters leaves
    // at most two digits, so a number below 100.
    if (!ok || status < 100 || status > 599 ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        _fail(QStringLiteral("bad status line"));
        return false;
    }
    _status = status;
    _minor_version = status_line[7] - '0';
    // An interim answer may have filled the list before; its headers must not mix with those of
    // the final answer.
    _headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = without_eol(lines[i]);
        // The head arrives with its closing blank line, and the split leaves an empty last piece;
        // both are passed over here.
        if (line.isEmpty()) {
            continue;
        }
        if (line.startsWith(' ') || line.startsWith('\t')) {
            // A folded line continues the header before it, the fold read as
            // one space. Before the first header there is nothing to continue:
            // the line is passed over.
            if (!_headers.isEmpty()) {
                QByteArray& value = _headers.last().second;
                const QByteArray more = line.trimmed();
                if (!more.isEmpty()) {
                    value += value.isEmpty() ? more : ' ' + more;
                }
            }
            continue;
        }
        // A missing colon (-1) and an empty name (0) are both refused. Only the first colon
        // separates, so later ones stay in the value.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            _fail(QStringLiteral("bad header line"));
            return false;
        }
        _headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    return true;
}

bool HttpAnswerReader::_take_chunk_line(const QByteArray& line) {
    QByteArray size_text = without_eol(line);
    if (const qsizetype semicolon = size_text.indexOf(';'); semicolon >= 0) {
        size_text.truncate(semicolon); // chunk extensions are ignored
    }
    size_text = size_text.trimmed();
    if (size_text.isEmpty()) {
        _fail(QStringLiteral("bad chunk size"));
        return false;
    }
    // Whatever size the line declares, no more than the rest of the limit is
    // ever accepted: larger sizes, those beyond 64 bits included, end the
    // answer here.
    const std::int64_t room = _limit - _body.size();
    std::int64_t size = 0;
    for (const char c : size_text) {
        const int d = hex_digit(c);
        if (d < 0) {
            _fail(QStringLiteral("bad chunk size"));
            return false;
        }
        // Tested before multiplying, since signed overflow is undefined: size * 16 + d fits
        // exactly when size is no greater than (max - d) / 16.
        if (size > (std::numeric_limits<std::int64_t>::max() - d) / 16) {
            _too_large();
            return false;
        }
        size = size * 16 + d;
    }
    // For example, with a limit of 100 and 90 bytes already in the body, room is 10: a chunk line
    // "a" (10) is accepted and "b" (11) ends the answer.
    if (size > room) {
        _too_large();
        return false;
    }
    _remaining = size;
    // A chunk of size zero is the last one, so trailer lines follow instead of data.
    _phase = size == 0 ? Phase::Trailer : Phase::ChunkData;
    return true;
}

qsizetype HttpAnswerReader::_take_body(const char* data, qsizetype size) {
    // Never takes more than is still due, so bytes after the sized part stay for the next phase.
    // The limit needs no test here, because _remaining was checked against it when it was set.
    const qsizetype n = qsizetype(std::min<std::int64_t>(_remaining, size));
    _body.append(data, n);
    _remaining -= n;
    return n;
}

HttpAnswerReader::State HttpAnswerReader::feed(const char* data, qsizetype size) {
    if (_state != State::Reading || size <= 0) {
        return _state;
    }
    _received += size;
    qsizetype at = 0;
    // One call can pass through several phases; each turn handles one line or one run of body
    // bytes, and whatever follows the end of the answer is left unread.
    while (at < size && _state == State::Reading) {
        const char* p = data + at;
        const qsizetype left = size - at;
        bool complete = false;
        switch (_phase) {
        case Phase::Head:
        case Phase::Trailer: {
            const qsizetype n = take_line(p, left, _line, complete);
            at += n;
            // The count is never reset, so skipped blank lines, interim heads, the final head and
            // the trailers all share one limit.
            _head_size += n;
            if (_head_size > HEAD_LIMIT_BYTES) {
                return _fail(QStringLiteral("header section longer than %1 KiB")
                                 .arg(HEAD_LIMIT_BYTES / 1024));
            }
            if (!complete) {
                break;
            }
            // An empty line ends the head (or the trailers); the head is
            // kept whole until then.
            const bool blank = without_eol(_line.mid(_line_start)).isEmpty();
            _line_start = _line.size();
            if (!blank) {
                break;
            }
            if (_phase == Phase::Trailer) {
                // Trailers are read just to find their end; they are not added to the headers.
                _line.clear();
                _line_start = 0;
                _phase = Phase::Done;
                _state = State::Complete;
                break;
            }
            const QByteArray head = _line;
            _line.clear();
            _line_start = 0;
            if (without_eol(head).isEmpty()) {
                break; // blank lines before the status line are skipped
            }
            if (!_take_head(head)) {
                break;
            }
            if (_status < 200) {
                if (_status == 101) {
                    return _fail(QStringLiteral("unexpected protocol switch"));
                }
                // The phase is still Head and _line is empty, so the loop starts afresh on the
                // next head.
                continue; // an interim answer: the real one follows
            }
            _begin_body();
            break;
        }
        case Phase::Length:
        case Phase::ChunkData:
            at += _take_body(p, left);
            if (_remaining == 0) {
                if (_phase == Phase::Length) {
                    _phase = Phase::Done;
                    _state = State::Complete;
                } else {
                    _phase = Phase::ChunkEnd;
                }
            }
            break;
        case Phase::ChunkSize:
        case Phase::ChunkEnd: {
            at += take_line(p, left, _line, complete);
            if (_line.size() > CHUNK_LINE_LIMIT_BYTES) {
                return _fail(QStringLiteral("chunk size line too long"));
            }
            if (!complete) {
                break;
            }
            // The line is copied out and _line emptied first, so the next line starts clean
            // whichever branch runs.
            const QByteArray line = _line;
            _line.clear();
            if (_phase == Phase::ChunkEnd) {
                // The data of a chunk must be followed directly by a line end; anything else means
                // the declared size and the data disagree.
                if (!without_eol(line).isEmpty()) {
                    return _fail(QStringLiteral("chunk longer than its size"));
                }
                _phase = Phase::ChunkSize;
            } else {
                // The result can be ignored: a failure has already changed the state, which ends
                // the loop.
                _take_chunk_line(line);
            }
            break;
        }
        case Phase::UntilClose:
            // Tested before appending, so the body never grows past the limit, even when one call
            // brings a large block.
            if (_body.size() + left > _limit) {
                return _too_large();
            }
            _body.append(p, left);
            at = size;
            break;
        case Phase::Done:
            at = size;
            break;
        }
    }
    return _state;
}

void HttpAnswerReader::_begin_body() {
    // Transfer-Encoding is looked at first; when it is present, Content-Length is not read at all.
    const QList<QByteArray> coding = tokens_of(header("transfer-encoding"));
    if (!coding.isEmpty()) {
        // Chunked as the last coding has its own end; any other coding runs
        // until the connection closes.
        _phase = coding.last() == "chunked" ? Phase::ChunkSize : Phase::UntilClose;
        _until_close = _phase == Phase::UntilClose;
        return;
    }
    if (_status == 204 || _status == 304) {
        _phase = Phase::Done;
        _state = State::Complete;
        return;
    }
    const QByteArray length_text = header("content-length");
    if (length_text.isEmpty()) {
        _phase = Phase::UntilClose;
        _until_close = true;
        return;
    }
    // Repeated headers must agree; each is a plain decimal number.
    std::int64_t length = -1;
    // header() joins repeated headers with commas, so "5, 5" is read as 5 while "5, 6" is a
    // conflict.
    for (const QByteArray& part : length_text.split(',')) {
        const QByteArray digits = part.trimmed();
        bool ok = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
        // toLongLong clears ok when the digits exceed 64 bits, as twenty nines do; the check below
        // then tells that case from text that is not a number.
        const qlonglong value = ok ? digits.toLongLong(&ok) : -1;
        if (!ok) {
            // Only digits, yet no 64-bit number: far beyond any limit.
            if (!digits.isEmpty() && std::all_of(digits.begin(), digits.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; })) {
                _too_large();
                return;
            }
            _fail(QStringLiteral("bad Content-Length"));
            return;
        }
        if (length >= 0 && value != length) {
            _fail(QStringLiteral("conflicting Content-Length"));
            return;
        }
        length = value;
    }
    if (length > _limit) {
        _too_large();
        return;
    }
    _remaining = length;
    // Reserved only after the limit check, so a declared length cannot claim more memory than the
    // limit permits.
    _body.reserve(qsizetype(length));
    _phase = length == 0 ? Phase::Done : Phase::Length;
    // With no body bytes to wait for, the answer must complete here; feed would otherwise stay in
    // Reading.
    if (length == 0) {
        _state = State::Complete;
    }
}

HttpAnswerReader::State HttpAnswerReader::finish_at_close() {
    if (_state == State::Reading && _phase == Phase::UntilClose) {
        _phase = Phase::Done;
        _state = State::Complete;
    }
    return _state;
}

} // namespace spotwarden::video::onvif
