#pragma once
// The control protocol shared by the tracking server and the client: its
// constants, message-type and error-code texts, the JSON line codec, one
// builder per message, the server advert record and the application-version
// rule. Stateless; every function is safe to call from any thread.

#include "core/loose.h"
#include "core/version.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace spotwarden::remote::protocol {

using core::JsonValue;

/// Version of the control protocol, sent in "hello" and in adverts.
inline constexpr int PROTOCOL_VERSION = 2;
/// UDP port of discovery adverts.
inline constexpr int DISCOVERY_PORT = 43991;
/// TCP port of the control protocol; the client always connects to it.
inline constexpr int CONTROL_PORT = 43992;
/// Value of the "magic" key that marks a discovery advert.
inline constexpr const char* DISCOVERY_MAGIC = "spotwarden-discovery-v1";

using core::APP_VERSION;
using core::DEFAULT_REMOTE_INSTANCE_NAME;

/// Deepest nesting of arrays and objects that the reader accepts; a deeper
/// payload is a parse error (a peer cannot exhaust the stack).
inline constexpr int MAX_NESTING_DEPTH = 128;

/// The texts carried in the "type" key of a message. Not an enumeration: a
/// message with any other type text is still well formed.
struct MessageType {
    static constexpr const char* HELLO = "hello";
    static constexpr const char* TRACKER_LIST = "tracker_list";
    static constexpr const char* LIST_TRACKERS = "list_trackers";
    static constexpr const char* SELECT_TRACKER = "select_tracker";
    static constexpr const char* TRACKER_MOVE = "tracker_move";
    static constexpr const char* TRACKER_RISE = "tracker_rise";
    static constexpr const char* VIDEO_SUBSCRIBE = "video_subscribe";
    static constexpr const char* SERVER_STATE = "server_state";
    static constexpr const char* ACK = "ack";
    static constexpr const char* ERROR = "error";
};

/// The texts carried in the "code" key of an "error" message.
struct ErrorCode {
    static constexpr const char* AUTH_FAILED = "auth_failed";
    static constexpr const char* AUTH_REQUIRED = "auth_required";
    static constexpr const char* TRACKER_LOCKED = "tracker_locked";
    static constexpr const char* UNKNOWN_TRACKER = "unknown_tracker";
    static constexpr const char* PROTOCOL_MISMATCH = "protocol_mismatch";
    static constexpr const char* VERSION_MISMATCH = "version_mismatch";
    static constexpr const char* INTERNAL_ERROR = "internal_error";
};

/// A loosely typed builder argument: anything a JSON value can hold, plus Qt
/// and C++ texts. The builders convert it by the protocol's loose rules, so a
/// caller may pass a number where a text is expected and the other way round.
/// A default-constructed `Arg` (or `nullptr`) is "no value".
class Arg {
public:
    Arg();
    Arg(std::nullptr_t);
    Arg(const JsonValue& value);
    Arg(JsonValue&& value);
    Arg(const QString& text);
    Arg(const char* text);
    Arg(const std::string& text);
    Arg(std::string_view text);
    template <typename T>
        requires std::is_arithmetic_v<T>
    Arg(T number) : Arg(from_number(number)) {}
    Arg(const Arg& other);
    Arg(Arg&& other) noexcept;
    Arg& operator=(const Arg& other);
    Arg& operator=(Arg&& other) noexcept;
    ~Arg();

    const JsonValue& value() const { return *_value; }

private:
    // The value lives behind a pointer so that this header needs only the
    // JSON library's forward declarations.
    struct Number {
        enum class Kind { Bool, Signed, Unsigned, Float } kind;
        bool b = false;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double f = 0.0;
    };
    template <typename T>
    static Number from_number(T number) {
        if constexpr (std::is_same_v<T, bool>) {
            return {Number::Kind::Bool, number, 0, 0, 0.0};
        } else if constexpr (std::is_floating_point_v<T>) {
            return {Number::Kind::Float, false, 0, 0, static_cast<double>(number)};
        } else if constexpr (std::is_signed_v<T>) {
            return {Number::Kind::Signed, false, static_cast<std::int64_t>(number), 0, 0.0};
        } else {
            return {Number::Kind::Unsigned, false, 0, static_cast<std::uint64_t>(number), 0.0};
        }
    }
    explicit Arg(const Number& number);

    std::unique_ptr<JsonValue> _value;
};

// ---------------------------------------------------------------- codec

/// The compact 7-bit ASCII JSON text of a value, without a line end: keys in
/// insertion order, "," and ":" as the only separators, every character
/// outside U+0020..U+007E escaped (lower-case \uXXXX, surrogate pairs above
/// U+FFFF, short escapes for " \ \b \f \n \r \t), floats in their shortest
/// form with a fraction or exponent, NaN, Infinity and -Infinity. Bytes of a
/// text that are not valid UTF-8 are left out. Throws std::invalid_argument
/// for a value JSON cannot express (binary, discarded).
QByteArray encode_json(const JsonValue& message);

/// The JSON object that the bytes hold, or no value: invalid UTF-8 bytes are
/// dropped first; exactly one JSON value (NaN, Infinity and -Infinity
/// accepted) nested at most MAX_NESTING_DEPTH deep must remain. A parse
/// error logs "Failed to decode JSON payload" at debug level; a value that
/// is not an object gives no value silently.
std::optional<JsonValue> decode_json(QByteArrayView data);

/// One frame: encode_json of the message and a single line feed.
QByteArray encode_line(const JsonValue& message);

/// decode_json of one received line after removing ASCII white space (space,
/// \t, \n, \r, \v, \f) at both ends.
std::optional<JsonValue> decode_line(QByteArrayView data);

// ---------------------------------------------------------------- builders

/// "hello": "role" (text, trimmed, lower-cased), "protocol_version",
/// "app_version", ["password" (unchanged, only when not empty)],
/// ["operator_name" (trimmed, only when not empty)].
JsonValue make_hello_message(const Arg& role, const Arg& password = {},
                             const Arg& operator_name = {});

/// "list_trackers", no further keys.
JsonValue make_list_trackers_message();

/// "select_tracker": "tracker" (text, trimmed; always present).
JsonValue make_select_tracker_message(const Arg& tracker_name);

/// "tracker_move": "nx", "ny" converted to floats, not clamped. Throws
/// std::invalid_argument when an argument cannot be converted.
JsonValue make_tracker_move_message(const Arg& nx, const Arg& ny);

/// "tracker_rise": "delta" converted to an integer (floats truncated toward
/// zero). Throws std::invalid_argument when it cannot be converted.
JsonValue make_tracker_rise_message(const Arg& delta);

/// "video_subscribe": "enabled" (truth value), "udp_port" (an integer; 0 when
/// it cannot be converted, with a debug line, or when negative), ["zone_id"
/// (trimmed, only when not empty)]. Never fails.
JsonValue make_video_subscribe_message(const Arg& udp_port, const Arg& enabled = true,
                                       const Arg& zone_id = {});

/// "server_state", the tracking server's report (built on the server side):
/// trims names, clamps positions to 0..1 (NaN gives 1.0) and colours to
/// 0..255, drops unusable tracker entries (with a debug line when a number
/// cannot be converted), fills zone defaults. Throws std::invalid_argument
/// for a malformed zone or an argument of the wrong kind.
JsonValue make_server_state_message(const Arg& trackers, const Arg& tracker_positions,
                                    const Arg& tracker_colors, const Arg& tracker_rises = {},
                                    const Arg& tracker_locks = {}, const Arg& zones = {},
                                    const Arg& remote_enabled = true);

/// The most trackers the client keeps of one "server_state" or "tracker_list"
/// message (and the most elements of any other list or map in a state): far
/// more than any show has, so only a peer that misbehaves ever reaches it.
/// The session applies it on its reader thread, before anything is handed
/// on; the trackers beyond it are left out with a warning.
inline constexpr std::size_t MAX_STATE_TRACKERS = 10000;
/// The most characters the client keeps of one text a server sends (a name,
/// a lock owner, a message, a version): far longer than any real one, so
/// only a peer that misbehaves reaches it; longer texts are cut there.
inline constexpr std::size_t MAX_SERVER_TEXT_CHARS = 4096;

/// `text` (UTF-8) when it has at most MAX_SERVER_TEXT_CHARS characters,
/// otherwise its first MAX_SERVER_TEXT_CHARS characters.
std::string bounded_server_text(const std::string& text);
/// The same for a Qt text (characters, not UTF-16 units, are counted).
QString bounded_server_text(const QString& text);

/// The tracker name an entry of a received "trackers" list gives: the text
/// of a value that counts as set (null, false, zero, the empty text and an
/// empty list or map give none), bounded by bounded_server_text, trimmed.
/// The empty text means the entry names no tracker. One rule for the
/// "tracker_list" message and the "server_state" message alike.
QString tracker_entry_name(const JsonValue& entry);

/// A received "server_state" message bounded for the client: "trackers" up
/// to its MAX_STATE_TRACKERS-th named entry (a name as tracker_entry_name
/// gives it; blank entries before it are kept, so that positions still
/// count); of the maps "tracker_positions", "tracker_colors",
/// "tracker_rises" and "tracker_locks" the first value of each key, those of
/// kept names always, those of other keys (a map may name trackers the list
/// does not) while the map holds fewer than MAX_STATE_TRACKERS entries; and
/// every other list or map member cut to its first MAX_STATE_TRACKERS
/// elements. At any depth, texts (map keys included) are bounded by
/// bounded_server_text and lists and maps to MAX_STATE_TRACKERS elements.
/// Members of any other shape stay as they are, so that the reader judges
/// them as before. Each member is walked at most once. `dropped`, when
/// given, receives the number of "trackers" entries left out.
JsonValue bounded_server_state(const JsonValue& message, std::size_t* dropped = nullptr);

// ---------------------------------------------------------------- versions

/// The (major, minor) pair of a version text: the first two "."-pieces, each
/// reduced to its decimal digits (none gives 0). Numbers beyond 64 bits are
/// held at the largest 64-bit value; the comparisons below stay exact.
std::pair<std::int64_t, std::int64_t> _app_major_minor(const Arg& version);

/// True when both versions have the same (major, minor) pair.
bool app_versions_compatible(const Arg& a, const Arg& b);

/// The user text for a version mismatch, naming the newer version (a tie goes
/// to the local one); readable on either end.
QString version_mismatch_message(const Arg& local_version, const Arg& peer_version);

// ---------------------------------------------------------------- advert

/// One server's discovery advert. Immutable; equal when all six fields are.
class ServerAdvert {
public:
    explicit ServerAdvert(QString host,
                          QString name = QString::fromUtf8(DEFAULT_REMOTE_INSTANCE_NAME),
                          int control_port = CONTROL_PORT, int protocol_version = PROTOCOL_VERSION,
                          bool remote_enabled = true,
                          QString app_version = QString::fromUtf8(APP_VERSION));

    const QString& host() const { return _host; }
    const QString& name() const { return _name; }
    int control_port() const { return _control_port; }
    int protocol_version() const { return _protocol_version; }
    bool remote_enabled() const { return _remote_enabled; }
    const QString& app_version() const { return _app_version; }

    /// The advert's JSON object: "magic", "host", "name", "control_port",
    /// "protocol_version", "remote_enabled", "app_version", in this order.
    JsonValue to_dict() const;

    /// Reads a decoded advert; no value when `data` is not an object, its
    /// trimmed magic differs or its trimmed host is empty. Unreadable port or
    /// version numbers fall back to their defaults with a debug line. Never
    /// throws.
    static std::optional<ServerAdvert> from_dict(const JsonValue& data);

    friend bool operator==(const ServerAdvert&, const ServerAdvert&) = default;

private:
    QString _host;
    QString _name;
    int _control_port;
    int _protocol_version;
    bool _remote_enabled;
    QString _app_version;
};

} // namespace spotwarden::remote::protocol

namespace spotwarden::remote {
using protocol::ServerAdvert;
} // namespace spotwarden::remote
