#pragma once
// The reader of one HTTP/1.1 answer, fed the bytes as they arrive from the
// camera. It holds no more than it is allowed to: the header section, one
// chunk-size or trailer line and a body of at most `body_limit` bytes. A
// Content-Length or a chunk size that declares more than the limit ends the
// answer as too large at once, before its bytes arrive; so does a body that
// grows beyond it, however it is framed (a length, chunks, or the end of the
// connection).

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>

namespace spotwarden::video::onvif {

class HttpAnswerReader {
public:
    enum class State {
        Reading,   ///< more bytes are needed
        Complete,  ///< the answer is whole
        TooLarge,  ///< the body is, or was declared to be, beyond the limit
        Malformed, ///< not an HTTP answer that can be read; see error()
    };

    /// The largest header section (status line, headers, trailers) read.
    static constexpr qsizetype HEAD_LIMIT_BYTES = 64 * 1024;
    /// The longest chunk-size line read (with its extensions).
    static constexpr qsizetype CHUNK_LINE_LIMIT_BYTES = 1024;

    explicit HttpAnswerReader(std::int64_t body_limit);

    /// Takes the next bytes of the connection. Once the state is no longer
    /// Reading, further bytes are ignored.
    State feed(const char* data, qsizetype size);
    State feed(const QByteArray& data) { return feed(data.constData(), data.size()); }
    /// The camera closed the connection: completes an answer framed by the
    /// close; any other unfinished answer is Malformed.
    State finish_at_close();

    State state() const { return _state; }
    /// Whether any byte of the answer has arrived.
    bool started() const { return _received > 0; }
    /// The final status (1xx interim answers are skipped).
    int status() const { return _status; }
    /// The value of a header (name case-insensitive; repeated headers joined
    /// with ", "); empty when absent.
    QByteArray header(const QByteArray& name) const;
    const QByteArray& body() const { return _body; }
    /// Whether the connection may carry the next request after this answer.
    bool keep_alive() const;
    /// What made the answer Malformed, fit for an operator's status line.
    const QString& error() const { return _error; }

private:
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };

    State _fail(const QString& why);
    State _too_large();
    /// Chooses the body's framing once the final head is read.
    void _begin_body();
    /// Takes the head (without its empty line): status line and headers.
    bool _take_head(const QByteArray& head);
    /// Takes one complete line of the chunked framing.
    bool _take_chunk_line(const QByteArray& line);
    /// Moves bytes of a sized part (Length or ChunkData) into the body.
    qsizetype _take_body(const char* data, qsizetype size);

    std::int64_t _limit;
    State _state = State::Reading;
    Phase _phase = Phase::Head;
    QByteArray _line;          ///< the unfinished head, or chunk-size or trailer line
    qsizetype _line_start = 0; ///< where the head's current line begins in _line
    bool _until_close = false; ///< the body ends when the connection does
    qsizetype _head_size = 0;
    std::int64_t _received = 0;
    std::int64_t _remaining = 0; ///< of the Content-Length or the current chunk
    int _status = 0;
    int _minor_version = 1;
    QList<QPair<QByteArray, QByteArray>> _headers;
    QByteArray _body;
    QString _error;
};

} // namespace spotwarden::video::onvif
