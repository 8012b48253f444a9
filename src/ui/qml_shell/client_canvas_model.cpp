#include "ui/qml_shell/client_canvas_model.h"

#include "core/clamp.h"

#include <QHash>
#include <QVariantList>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <utility>

namespace spotwarden::ui {

using core::JsonValue;

QVariantMap TrackerRecord::to_variant() const {
    QVariantMap map;
    map.insert(QStringLiteral("name"), name);
    map.insert(QStringLiteral("label"), label);
    map.insert(QStringLiteral("nx"), nx);
    map.insert(QStringLiteral("ny"), ny);
    map.insert(QStringLiteral("color"), color);
    map.insert(QStringLiteral("rgb"), QVariantList{rgb[0], rgb[1], rgb[2]});
    map.insert(QStringLiteral("rise"), static_cast<qlonglong>(rise));
    map.insert(QStringLiteral("visible"), visible);
    map.insert(QStringLiteral("free_move"), free_move);
    map.insert(QStringLiteral("lock_owner"), lock_owner);
    map.insert(QStringLiteral("locked_by_me"), locked_by_me);
    map.insert(QStringLiteral("index"), index);
    return map;
}

namespace client_canvas_model {

namespace {

QString quoted(const QString& name) {
    return QLatin1Char('\'') + name + QLatin1Char('\'');
}

/// A value named in an error text: its printable form, cut for the log.
std::string shown(const JsonValue& value) {
    return core::log_text(core::printable_form(value)).toStdString();
}

std::string shown(const QString& name) {
    return core::log_text(quoted(name)).toStdString();
}

/// Checks that `map` (one of the four per-tracker maps, null when absent)
/// can be read: an empty value counts as the empty map; any other value that
/// is not a map cannot be read. False when there is nothing to look up.
bool readable_map(const JsonValue& map, const char* key) {
    if (!core::truth_value(map)) {
        return false;
    }
    if (!map.is_object()) {
        throw ServerStateError(std::string("\"") + key + "\" is not a map: " + shown(map));
    }
    return true;
}

/// The values that the four maps hold for one name (null: none), as the
/// session's map holds them.
struct TrackerValues {
    const QVariant* position = nullptr;
    const QVariant* color = nullptr;
    const QVariant* rise = nullptr;
    const QVariant* lock = nullptr;
};

/// The colour of a list of `size` elements, `at(i)` giving element i as
/// JSON (see color_from_value).
template <class At>
std::array<int, 3> color_from_elements(std::size_t size, At at) {
    if (size < 3) {
        return DEFAULT_RGB;
    }
    std::array<int, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto component = core::to_int(at(i));
        if (!component) {
            return DEFAULT_RGB;
        }
        rgb[i] = static_cast<int>(std::clamp<std::int64_t>(*component, 0, 255));
    }
    return rgb;
}

/// text_if_set of a value of the session's map (a tracker name or owner).
QString text_if_set(const QVariant& value) {
    if (value.typeId() == QMetaType::QString) {
        return value.toString(); // empty or not, as text_if_set would give it
    }
    return core::text_if_set(core::json_from_variant(value));
}

bool is_list(const QVariant& value) {
    const int type = value.typeId();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList;
}

/// The first two elements of a position value, and whether it has them: a
/// list, or a text read character by character (only its first two
/// characters count, so a long text costs no more than a short one). Any
/// other shape cannot be read.
struct PositionPair {
    std::size_t count = 0; ///< 0, 1 or 2 (2: two or more)
    JsonValue x;
    JsonValue y;
};

PositionPair position_pair(const QVariant& value, const QString& name) {
    PositionPair pair;
    if (is_list(value)) {
        const QVariantList list = value.toList(); // shares the list, no copy
        pair.count = static_cast<std::size_t>(std::min<qsizetype>(list.size(), 2));
        if (pair.count > 0) {
            pair.x = core::json_from_variant(list[0]);
        }
        if (pair.count > 1) {
            pair.y = core::json_from_variant(list[1]);
        }
        return pair;
    }
    if (value.typeId() == QMetaType::QString) {
        // Two characters take at most four UTF-16 units.
        const QString text = value.toString();
        const QList<uint> chars = QStringView(text).left(4).toUcs4();
        pair.count = std::min<std::size_t>(static_cast<std::size_t>(chars.size()), 2);
        if (pair.count > 0) {
            const char32_t c = chars[0];
            pair.x = QString::fromUcs4(&c, 1).toStdString();
        }
        if (pair.count > 1) {
            const char32_t c = chars[1];
            pair.y = QString::fromUcs4(&c, 1).toStdString();
        }
        return pair;
    }
    throw ServerStateError("position of tracker " + shown(name) +
                           " is not a list: " + shown(core::json_from_variant(value)));
}

/// color_from_value for a value of the session's map: only the first three
/// elements of a list are read.
std::array<int, 3> color_from_variant(const QVariant& value) {
    if (!is_list(value)) {
        return DEFAULT_RGB;
    }
    const QVariantList list = value.toList();
    return color_from_elements(static_cast<std::size_t>(list.size()), [&list](std::size_t i) {
        return core::json_from_variant(list[static_cast<qsizetype>(i)]);
    });
}

std::int64_t rise_from_value(const JsonValue& value, const QString& name) {
    if (!core::truth_value(value)) {
        return 0;
    }
    if (const auto rise = core::to_int(value)) {
        return *rise;
    }
    throw ServerStateError("rise of tracker " + shown(name) +
                           " is not a whole number: " + shown(value));
}

/// The position of a record: the server's value when it gives one, else the
/// earlier record's, else the middle.
std::pair<double, double> record_position(const QVariant* value, const TrackerRecord* earlier,
                                          const QString& name) {
    if (value && core::truth_value(*value)) {
        const PositionPair xy = position_pair(*value, name);
        return {xy.count < 1 ? 0.5 : clamp_unit(xy.x), xy.count < 2 ? 0.5 : clamp_unit(xy.y)};
    }
    if (earlier) {
        return {clamp_unit(earlier->nx), clamp_unit(earlier->ny)};
    }
    return {0.5, 0.5};
}

std::array<int, 3> record_rgb(const QVariant* value, const TrackerRecord* earlier) {
    if (value && core::truth_value(*value)) {
        return color_from_variant(*value);
    }
    return earlier ? earlier->rgb : DEFAULT_RGB;
}

/// The server's rise wins whenever the name is in its map, even when it is 0.
std::int64_t record_rise(const QVariant* value, const TrackerRecord* earlier, const QString& name) {
    if (value) {
        return rise_from_value(core::json_from_variant(*value), name);
    }
    return earlier ? earlier->rise : 0;
}

/// The record of the (trimmed, not empty) `name` from the values found for it.
TrackerRecord make_record(const QString& name, int index, const TrackerValues& values,
                          const TrackerRecord* earlier, const QString& free_move_tracker,
                          const QString& operator_name) {
    TrackerRecord record;
    record.name = name;
    std::tie(record.nx, record.ny) = record_position(values.position, earlier, name);
    record.rgb = record_rgb(values.color, earlier);
    record.color = color_text(record.rgb);
    record.rise = record_rise(values.rise, earlier, name);
    record.lock_owner = values.lock ? text_if_set(*values.lock) : QString();
    record.locked_by_me = !record.lock_owner.isEmpty() && record.lock_owner == operator_name;
    record.label = record.lock_owner.isEmpty() || record.locked_by_me
                       ? record.name
                       : record.name + QStringLiteral(" - locked by ") + record.lock_owner;
    record.visible = true;
    record.free_move = record.name == free_move_tracker;
    record.index = index;
    return record;
}

} // namespace

double clamp_unit(double value) {
    return core::clamp_unit(value);
}

double clamp_unit(const JsonValue& value) {
    const auto number = core::to_float(value);
    return number ? clamp_unit(*number) : 0.0;
}

QString color_text(const std::array<int, 3>& rgb) {
    // Written out by hand: three QString::arg calls cost more than the rest
    // of a tracker's record together.
    static constexpr char DIGITS[] = "0123456789abcdef";
    char text[7] = {'#'};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto v = static_cast<unsigned>(std::clamp(rgb[i], 0, 255));
        text[1 + 2 * i] = DIGITS[v >> 4];
        text[2 + 2 * i] = DIGITS[v & 15];
    }
    return QString::fromLatin1(text, 7);
}

std::array<int, 3> color_from_value(const JsonValue& value) {
    if (!value.is_array()) {
        return DEFAULT_RGB;
    }
    return color_from_elements(value.size(),
                               [&value](std::size_t i) -> const JsonValue& { return value[i]; });
}

namespace {

/// One of the four per-tracker maps of the message, or null when there is
/// nothing to look up in it; throws when it cannot be read.
const QVariantMap* per_tracker_map(const QVariantMap& msg, const char* key, QVariantMap* storage) {
    const auto it = msg.constFind(QLatin1String(key));
    if (it == msg.cend()) {
        return nullptr;
    }
    if (it->typeId() == QMetaType::QVariantMap) {
        *storage = it->toMap(); // shares the map, no copy
        return storage->isEmpty() ? nullptr : storage;
    }
    // Any other value is judged as JSON: no lookup when it has no truth, a
    // failure otherwise.
    readable_map(core::json_from_variant(*it), key);
    return nullptr;
}

/// What the four per-tracker maps of one message hold for each listed name,
/// found by walking each map once (`slot_of` gives each name its slot).
class TrackerMaps {
public:
    TrackerMaps(const QVariantMap& msg, const QHash<QString, std::size_t>& slot_of)
        : _found(static_cast<std::size_t>(slot_of.size())) {
        take(per_tracker_map(msg, "tracker_positions", &_storage[0]), &TrackerValues::position,
             slot_of);
        take(per_tracker_map(msg, "tracker_colors", &_storage[1]), &TrackerValues::color, slot_of);
        take(per_tracker_map(msg, "tracker_rises", &_storage[2]), &TrackerValues::rise, slot_of);
        take(per_tracker_map(msg, "tracker_locks", &_storage[3]), &TrackerValues::lock, slot_of);
    }
    TrackerMaps(const TrackerMaps&) = delete; // points into its own maps
    TrackerMaps& operator=(const TrackerMaps&) = delete;

    const TrackerValues& values(std::size_t slot) const { return _found[slot]; }

private:
    void take(const QVariantMap* map, const QVariant* TrackerValues::*member,
              const QHash<QString, std::size_t>& slot_of) {
        if (!map) {
            return;
        }
        for (auto it = map->cbegin(); it != map->cend(); ++it) {
            const auto slot = slot_of.constFind(it.key());
            if (slot != slot_of.cend()) {
                _found[*slot].*member = &it.value();
            }
        }
    }

    QVariantMap _storage[4];
    std::vector<TrackerValues> _found;
};

/// A named entry of "trackers": its trimmed name, its position in the list
/// and the slot of its name (a repeated name shares the slot of its first).
struct NamedEntry {
    QString name;
    int index = 0;
    std::size_t slot = 0;
};

/// The "trackers" list of the message: empty when it is absent or has no
/// truth; throws when it is anything else but a list.
QVariantList tracker_entries(const QVariantMap& msg) {
    const auto trackers = msg.constFind(QStringLiteral("trackers"));
    if (trackers == msg.cend()) {
        return {};
    }
    if (!is_list(*trackers)) {
        const JsonValue value = core::json_from_variant(*trackers);
        if (core::truth_value(value)) {
            throw ServerStateError("\"trackers\" is not a list: " + shown(value));
        }
        return {};
    }
    return trackers->toList(); // shares the list, no copy
}

/// The earlier records by name; the last record of a name wins.
QHash<QString, const TrackerRecord*> by_name(const std::vector<TrackerRecord>& records) {
    QHash<QString, const TrackerRecord*> map;
    map.reserve(static_cast<qsizetype>(records.size()));
    for (const TrackerRecord& record : records) {
        map.insert(record.name, &record);
    }
    return map;
}

} // namespace

std::vector<TrackerRecord> build_tracker_records(const QVariantMap& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name) {
    const QVariantList entries = tracker_entries(msg);
    std::vector<NamedEntry> named;
    QHash<QString, std::size_t> slot_of;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // A blank entry gives no record but still counts for the index.
        QString name = text_if_set(entries[i]).trimmed();
        if (!name.isEmpty()) {
            auto slot = slot_of.constFind(name);
            if (slot == slot_of.cend()) {
                slot = slot_of.insert(name, static_cast<std::size_t>(slot_of.size()));
            }
            named.push_back({std::move(name), static_cast<int>(i), *slot});
        }
    }
    std::vector<TrackerRecord> records;
    if (named.empty()) {
        return records; // no entry needs the maps: they are not read
    }
    const TrackerMaps maps(msg, slot_of);
    const QHash<QString, const TrackerRecord*> earlier_by_name = by_name(earlier);
    records.reserve(named.size());
    for (const NamedEntry& entry : named) {
        records.push_back(make_record(entry.name, entry.index, maps.values(entry.slot),
                                      earlier_by_name.value(entry.name), free_move_tracker,
                                      operator_name));
    }
    return records;
}

std::vector<TrackerRecord> build_tracker_records(const JsonValue& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name) {
    if (!msg.is_object()) {
        throw ServerStateError("server state is not a map: " + shown(msg));
    }
    // The session hands the message on as this map: one reading for both.
    return build_tracker_records(core::variant_from_json(msg).toMap(), earlier, free_move_tracker,
                                 operator_name);
}

const TrackerRecord* find_tracker(const std::vector<TrackerRecord>& records, const QString& name) {
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&name](const TrackerRecord& r) { return r.name == name; });
    return it == records.end() ? nullptr : &*it;
}

TrackerRecord* find_tracker(std::vector<TrackerRecord>& records, const QString& name) {
    return const_cast<TrackerRecord*>(
        find_tracker(static_cast<const std::vector<TrackerRecord>&>(records), name));
}

SelectionOutcome follow_selection(const QString& selected, int previous_index, int previous_count,
                                  const std::vector<TrackerRecord>& records) {
    if (selected.isEmpty()) {
        return {};
    }
    const TrackerRecord* current = find_tracker(records, selected);
    if (!current) {
        const bool same_count = static_cast<int>(records.size()) == previous_count;
        if (previous_index >= 0 && same_count && previous_index < previous_count) {
            const TrackerRecord& successor = records[static_cast<std::size_t>(previous_index)];
            if (successor.lock_owner.isEmpty() || successor.locked_by_me) {
                return {SelectionChange::Renamed, successor.name};
            }
        }
        return {SelectionChange::Removed, selected};
    }
    if (!current->lock_owner.isEmpty() && !current->locked_by_me) {
        return {SelectionChange::LockedByOther, current->lock_owner};
    }
    return {};
}

bool within_hit_radius(double tx, double ty, double cx, double cy, double width, double height) {
    const double dx = (tx - cx) * width;
    const double dy = (ty - cy) * height;
    return dx * dx + dy * dy <= HIT_RADIUS_SQUARED;
}

namespace {

/// True for a character that puts nothing on the screen by itself.
bool shows_nothing(char32_t c) {
    if (QChar::isSpace(c)) {
        return true;
    }
    const QChar::Category category = QChar::category(c);
    if (category == QChar::Other_Control || category == QChar::Other_Format) {
        return true;
    }
    // Invisible characters of other categories: the combining grapheme
    // joiner, Hangul fillers, Khmer inherent vowels, Mongolian and other
    // variation selectors, and the blank braille cell.
    static constexpr std::array<std::pair<char32_t, char32_t>, 9> BLANK{{{0x034F, 0x034F},
                                                                         {0x115F, 0x1160},
                                                                         {0x17B4, 0x17B5},
                                                                         {0x180B, 0x180F},
                                                                         {0x2800, 0x2800},
                                                                         {0x3164, 0x3164},
                                                                         {0xFE00, 0xFE0F},
                                                                         {0xFFA0, 0xFFA0},
                                                                         {0xE0100, 0xE01EF}}};
    return std::any_of(BLANK.begin(), BLANK.end(),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

} // namespace

QString message_text(const QString& msg) {
    qsizetype begin = 0;
    qsizetype end = msg.size();
    while (begin < end) {
        const bool pair =
            begin + 1 < end && msg[begin].isHighSurrogate() && msg[begin + 1].isLowSurrogate();
        const char32_t c =
            pair ? QChar::surrogateToUcs4(msg[begin], msg[begin + 1]) : msg[begin].unicode();
        if (!shows_nothing(c)) {
            break;
        }
        begin += pair ? 2 : 1;
    }
    while (end > begin) {
        const bool pair =
            end - 2 >= begin && msg[end - 1].isLowSurrogate() && msg[end - 2].isHighSurrogate();
        const char32_t c =
            pair ? QChar::surrogateToUcs4(msg[end - 2], msg[end - 1]) : msg[end - 1].unicode();
        if (!shows_nothing(c)) {
            break;
        }
        end -= pair ? 2 : 1;
    }
    return msg.mid(begin, end - begin);
}

std::optional<int> take_wheel_rise(WheelRemainders& remainders, double angle_delta,
                                   double pixel_delta, int rise_per_notch) {
    std::int64_t notches = 0;
    WheelRemainders next = remainders;
    if (pixel_delta != 0.0) {
        if (!std::isfinite(pixel_delta)) {
            return std::nullopt;
        }
        next.pixel += pixel_delta;
        const auto whole = core::int_from_double(next.pixel / WHEEL_PIXELS_PER_NOTCH);
        if (!std::isfinite(next.pixel) || !whole) {
            return std::nullopt;
        }
        notches = *whole;
        next.pixel -= static_cast<double>(notches) * WHEEL_PIXELS_PER_NOTCH;
    } else {
        const auto angle = core::int_from_double(angle_delta);
        if (!angle || __builtin_add_overflow(next.angle, *angle, &next.angle)) {
            return std::nullopt;
        }
        notches = next.angle / WHEEL_ANGLE_PER_NOTCH;
        next.angle -= notches * WHEEL_ANGLE_PER_NOTCH;
    }
    int delta = 0;
    if (__builtin_mul_overflow(notches, rise_per_notch, &delta)) {
        return std::nullopt;
    }
    remainders = next;
    return delta;
}

} // namespace client_canvas_model
} // namespace spotwarden::ui
