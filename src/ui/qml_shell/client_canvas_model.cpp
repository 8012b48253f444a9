#include "ui/qml_shell/client_canvas_model.h"

#include <QHash>
#include <QVariantList>

#include <algorithm>
#include <cmath>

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

/// The value that `map` (one of the four per-tracker maps, null when absent)
/// holds for `name`, or null when it holds none. An empty value counts as the
/// empty map; any other value that is not a map cannot be read.
const JsonValue* lookup(const JsonValue& map, const char* key, const QString& name) {
    if (!core::truth_value(map)) {
        return nullptr;
    }
    if (!map.is_object()) {
        throw ServerStateError(std::string("\"") + key +
                               "\" is not a map: " + core::repr(map).toStdString());
    }
    const auto it = map.find(name.toStdString());
    return it == map.end() ? nullptr : &*it;
}

/// The elements of a position value: a list, or a text read character by
/// character. Any other shape cannot be read.
std::vector<JsonValue> position_elements(const JsonValue& value, const QString& name) {
    if (value.is_array()) {
        return std::vector<JsonValue>(value.begin(), value.end());
    }
    if (value.is_string()) {
        std::vector<JsonValue> out;
        for (const char32_t c : QString::fromStdString(value.get<std::string>()).toUcs4()) {
            out.emplace_back(QString::fromUcs4(&c, 1).toStdString());
        }
        return out;
    }
    throw ServerStateError("position of tracker " + quoted(name).toStdString() +
                           " is not a list: " + core::repr(value).toStdString());
}

std::int64_t rise_from_value(const JsonValue& value, const QString& name) {
    if (!core::truth_value(value)) {
        return 0;
    }
    if (const auto rise = core::to_int(value)) {
        return *rise;
    }
    throw ServerStateError("rise of tracker " + quoted(name).toStdString() +
                           " is not a whole number: " + core::repr(value).toStdString());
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
    TrackerRecord record;
    record.name = core::text_if_set(entry).trimmed();
    if (record.name.isEmpty()) {
        return std::nullopt;
    }
    const QString& name = record.name;

    const JsonValue* position = lookup(maps.positions, "tracker_positions", name);
    if (position && core::truth_value(*position)) {
        const std::vector<JsonValue> xy = position_elements(*position, name);
        record.nx = xy.empty() ? 0.5 : clamp_unit(xy[0]);
        record.ny = xy.size() < 2 ? 0.5 : clamp_unit(xy[1]);
    } else if (earlier) {
        record.nx = clamp_unit(earlier->nx);
        record.ny = clamp_unit(earlier->ny);
    }

    const JsonValue* color = lookup(maps.colors, "tracker_colors", name);
    if (color && core::truth_value(*color)) {
        record.rgb = color_from_value(*color);
    } else if (earlier) {
        record.rgb = earlier->rgb;
    }
    record.color = color_text(record.rgb);

    if (const JsonValue* rise = lookup(maps.rises, "tracker_rises", name)) {
        record.rise = rise_from_value(*rise, name);
    } else if (earlier) {
        record.rise = earlier->rise;
    }

    if (const JsonValue* owner = lookup(maps.locks, "tracker_locks", name)) {
        record.lock_owner = core::text_if_set(*owner);
    }
    record.locked_by_me = !record.lock_owner.isEmpty() && record.lock_owner == operator_name;
    record.label = record.lock_owner.isEmpty() || record.locked_by_me
                       ? name
                       : name + QStringLiteral(" - locked by ") + record.lock_owner;
    record.visible = true;
    record.free_move = name == free_move_tracker;
    record.index = index;
    return record;
}

std::vector<TrackerRecord> build_tracker_records(const JsonValue& msg,
                                                 const std::vector<TrackerRecord>& earlier,
                                                 const QString& free_move_tracker,
                                                 const QString& operator_name) {
    if (!msg.is_object()) {
        throw ServerStateError("server state is not a map: " + core::repr(msg).toStdString());
    }
    const auto member = [&msg](const char* key) {
        const auto it = msg.find(key);
        return it == msg.end() ? JsonValue() : *it;
    };
    const JsonValue trackers = member("trackers");
    if (core::truth_value(trackers) && !trackers.is_array()) {
        throw ServerStateError("\"trackers\" is not a list: " + core::repr(trackers).toStdString());
    }
    const ServerStateMaps maps{member("tracker_positions"), member("tracker_colors"),
                               member("tracker_rises"), member("tracker_locks")};

    QHash<QString, const TrackerRecord*> earlier_by_name;
    for (const TrackerRecord& record : earlier) {
        earlier_by_name.insert(record.name, &record); // the last of a name wins
    }

    std::vector<TrackerRecord> records;
    if (!trackers.is_array()) {
        return records;
    }
    records.reserve(trackers.size());
    int index = 0;
    for (const JsonValue& entry : trackers) {
        const QString name = core::text_if_set(entry).trimmed();
        if (auto record = build_tracker_record(entry, index, maps, earlier_by_name.value(name),
                                               free_move_tracker, operator_name)) {
            records.push_back(std::move(*record));
        }
        ++index;
    }
    return records;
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
