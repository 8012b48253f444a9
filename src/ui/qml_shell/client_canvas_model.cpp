#include "ui/qml_shell/client_canvas_model.h"

#include <QHash>
#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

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
    return core::log_text(core::repr(value)).toStdString();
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

/// The value that `map` holds for `name`, or null when it holds none.
const JsonValue* lookup(const JsonValue& map, const char* key, const QString& name) {
    if (!readable_map(map, key)) {
        return nullptr;
    }
    const auto it = map.find(name.toStdString());
    return it == map.end() ? nullptr : &*it;
}

/// The values that the four maps hold for one name (null: none).
struct TrackerValues {
    const JsonValue* position = nullptr;
    const JsonValue* color = nullptr;
    const JsonValue* rise = nullptr;
    const JsonValue* lock = nullptr;
};

/// The first two elements of a position value, and whether it has them: a
/// list, or a text read character by character (only its first two
/// characters count, so a long text costs no more than a short one). Any
/// other shape cannot be read.
struct PositionPair {
    std::size_t count = 0; ///< 0, 1 or 2 (2: two or more)
    JsonValue x;
    JsonValue y;
};

PositionPair position_pair(const JsonValue& value, const QString& name) {
    PositionPair pair;
    if (value.is_array()) {
        pair.count = std::min<std::size_t>(value.size(), 2);
        if (pair.count > 0) {
            pair.x = value[0];
        }
        if (pair.count > 1) {
            pair.y = value[1];
        }
        return pair;
    }
    if (value.is_string()) {
        // Two characters take at most 8 bytes of UTF-8; a few more keep a
        // cut third character from mattering.
        const std::string& text = value.get_ref<const std::string&>();
        const QString start =
            QString::fromUtf8(text.data(), qsizetype(std::min<std::size_t>(text.size(), 16)));
        const QList<uint> chars = start.toUcs4();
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
                           " is not a list: " + shown(value));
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

/// The record of the (trimmed, not empty) `name` from the values found for it.
TrackerRecord make_record(const QString& name, int index, const TrackerValues& values,
                          const TrackerRecord* earlier, const QString& free_move_tracker,
                          const QString& operator_name) {
    TrackerRecord record;
    record.name = core::display_text(name, MAX_NAME_CHARS);

    if (values.position && core::truth_value(*values.position)) {
        const PositionPair xy = position_pair(*values.position, name);
        record.nx = xy.count < 1 ? 0.5 : clamp_unit(xy.x);
        record.ny = xy.count < 2 ? 0.5 : clamp_unit(xy.y);
    } else if (earlier) {
        record.nx = clamp_unit(earlier->nx);
        record.ny = clamp_unit(earlier->ny);
    }

    if (values.color && core::truth_value(*values.color)) {
        record.rgb = color_from_value(*values.color);
    } else if (earlier) {
        record.rgb = earlier->rgb;
    }
    record.color = color_text(record.rgb);

    if (values.rise) {
        record.rise = rise_from_value(*values.rise, name);
    } else if (earlier) {
        record.rise = earlier->rise;
    }

    QString owner;
    if (values.lock) {
        owner = core::text_if_set(*values.lock);
    }
    record.locked_by_me = !owner.isEmpty() && owner == operator_name;
    record.lock_owner = core::display_text(owner, MAX_NAME_CHARS);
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
    // Plain comparisons so that NaN ends as 1.0.
    if (!(value < 1.0)) {
        value = 1.0;
    }
    if (!(value > 0.0)) {
        value = 0.0;
    }
    return value;
}

double clamp_unit(const JsonValue& value) {
    const auto number = core::to_float(value);
    return number ? clamp_unit(*number) : 0.0;
}

QString color_text(const std::array<int, 3>& rgb) {
    return QStringLiteral("#%1%2%3")
        .arg(rgb[0], 2, 16, QLatin1Char('0'))
        .arg(rgb[1], 2, 16, QLatin1Char('0'))
        .arg(rgb[2], 2, 16, QLatin1Char('0'));
}

std::array<int, 3> color_from_value(const JsonValue& value) {
    if (!value.is_array() || value.size() < 3) {
        return DEFAULT_RGB;
    }
    std::array<int, 3> rgb{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto component = core::to_int(value[i]);
        if (!component) {
            return DEFAULT_RGB;
        }
        rgb[i] = static_cast<int>(std::clamp<std::int64_t>(*component, 0, 255));
    }
    return rgb;
}

std::optional<TrackerRecord> build_tracker_record(const JsonValue& entry, int index,
                                                  const ServerStateMaps& maps,
                                                  const TrackerRecord* earlier,
                                                  const QString& free_move_tracker,
                                                  const QString& operator_name) {
    const QString name = core::text_if_set(entry).trimmed();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    TrackerValues values;
    values.position = lookup(maps.positions, "tracker_positions", name);
    values.color = lookup(maps.colors, "tracker_colors", name);
    values.rise = lookup(maps.rises, "tracker_rises", name);
    values.lock = lookup(maps.locks, "tracker_locks", name);
    return make_record(name, index, values, earlier, free_move_tracker, operator_name);
}

std::vector<TrackerRecord> build_tracker_records(const JsonValue& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name,
                                                 std::size_t* dropped) {
    if (dropped) {
        *dropped = 0;
    }
    if (!msg.is_object()) {
        throw ServerStateError("server state is not a map: " + shown(msg));
    }
    const auto member = [&msg](const char* key) -> const JsonValue* {
        const auto it = msg.find(key);
        return it == msg.end() ? nullptr : &*it;
    };
    static const JsonValue none;
    const JsonValue* trackers_value = member("trackers");
    const JsonValue& trackers = trackers_value ? *trackers_value : none;
    if (core::truth_value(trackers) && !trackers.is_array()) {
        throw ServerStateError("\"trackers\" is not a list: " + shown(trackers));
    }

    std::vector<TrackerRecord> records;
    if (!trackers.is_array()) {
        return records;
    }

    // The entries that give records: named, at most MAX_TRACKERS of them.
    struct Entry {
        QString name;
        int index = 0;
    };
    std::vector<Entry> entries;
    int index = 0;
    for (const JsonValue& entry : trackers) {
        QString name = core::text_if_set(entry).trimmed();
        if (!name.isEmpty()) {
            if (entries.size() < MAX_TRACKERS) {
                entries.push_back({std::move(name), index});
            } else if (dropped) {
                ++*dropped;
            }
        }
        ++index;
    }
    if (entries.empty()) {
        return records;
    }

    // Each map is walked once, keeping the first value of every wanted name.
    std::unordered_map<std::string, TrackerValues> wanted;
    wanted.reserve(entries.size());
    for (const Entry& entry : entries) {
        wanted.try_emplace(entry.name.toStdString());
    }
    const auto index_map = [&](const char* key, const JsonValue* TrackerValues::*slot) {
        const JsonValue* map = member(key);
        if (!map || !readable_map(*map, key)) {
            return;
        }
        for (auto it = map->begin(); it != map->end(); ++it) {
            const auto found = wanted.find(it.key());
            if (found != wanted.end() && found->second.*slot == nullptr) {
                found->second.*slot = &it.value();
            }
        }
    };
    index_map("tracker_positions", &TrackerValues::position);
    index_map("tracker_colors", &TrackerValues::color);
    index_map("tracker_rises", &TrackerValues::rise);
    index_map("tracker_locks", &TrackerValues::lock);

    QHash<QString, const TrackerRecord*> earlier_by_name;
    for (const TrackerRecord& record : earlier) {
        earlier_by_name.insert(record.name, &record); // the last of a name wins
    }

    records.reserve(entries.size());
    for (const Entry& entry : entries) {
        const TrackerValues& values = wanted.at(entry.name.toStdString());
        const QString shown_name = core::display_text(entry.name, MAX_NAME_CHARS);
        records.push_back(make_record(entry.name, entry.index, values,
                                      earlier_by_name.value(shown_name), free_move_tracker,
                                      operator_name));
    }
    return records;
}

JsonValue server_state_json(const QVariantMap& msg, std::size_t* dropped) {
    if (dropped) {
        *dropped = 0;
    }
    JsonValue state = JsonValue::object();
    auto& members = state.get_ref<JsonValue::object_t&>();
    if (const auto it = msg.constFind(QStringLiteral("remote_enabled")); it != msg.cend()) {
        members.emplace_back("remote_enabled", core::json_from_variant(*it));
    }
    const auto trackers = msg.constFind(QStringLiteral("trackers"));
    if (trackers == msg.cend()) {
        return state;
    }
    const int type = trackers->typeId();
    if (type != QMetaType::QVariantList && type != QMetaType::QStringList) {
        members.emplace_back("trackers", core::json_from_variant(*trackers));
    } else {
        const QVariantList entries = trackers->toList();
        JsonValue kept = JsonValue::array();
        std::vector<QString> names;
        for (qsizetype i = 0; i < entries.size(); ++i) {
            if (names.size() >= MAX_TRACKERS) {
                if (dropped) {
                    *dropped = static_cast<std::size_t>(entries.size() - i);
                }
                break;
            }
            JsonValue entry = core::json_from_variant(entries[i]);
            QString name = core::text_if_set(entry).trimmed();
            if (!name.isEmpty()) {
                names.push_back(std::move(name));
            }
            kept.push_back(std::move(entry));
        }
        members.emplace_back("trackers", std::move(kept));
        for (const char* key :
             {"tracker_positions", "tracker_colors", "tracker_rises", "tracker_locks"}) {
            const auto map = msg.constFind(QLatin1String(key));
            if (map == msg.cend()) {
                continue;
            }
            if (map->typeId() != QMetaType::QVariantMap) {
                members.emplace_back(key, core::json_from_variant(*map));
                continue;
            }
            const QVariantMap values = map->toMap();
            JsonValue picked = JsonValue::object();
            for (const QString& name : names) {
                const auto value = values.constFind(name);
                if (value != values.cend() && !picked.contains(name.toStdString())) {
                    picked[name.toStdString()] = core::json_from_variant(*value);
                }
            }
            // A map that holds none of the names stays a map, even when empty:
            // an empty one reads as absent, as the names' absence does.
            members.emplace_back(key, std::move(picked));
        }
    }
    return state;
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
