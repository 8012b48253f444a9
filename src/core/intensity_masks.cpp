// Compiled with -ffp-contract=off, like the calibration mathematics: the
// attenuation is the same to the last bit on every platform.
#include "core/intensity_masks.h"

#include "core/clamp.h"
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
#include <string>

namespace spotwarden::core {

namespace {

// The fallback covers only an absent member: one that is present but does not convert throws, with
// the key and the value in the message.
double real_member(const JsonValue& d, const char* key, double fallback) {
    const auto it = d.find(key);
    if (it == d.end()) {
        return fallback;
    }
    const auto value = to_float(*it);
    if (!value) {
        throw IntensityMaskError(std::string("Mask member '") + key +
                                 "' is not a number: " + printable_form(*it).toStdString());
    }
    return *value;
}

} // namespace

QString new_mask_id() {
    // Id128 gives 32 hexadecimal digits without braces or hyphens, so the eight kept are 32 random
    // bits. Nothing here compares a new id with existing ones.
    return QUuid::createUuid().toString(QUuid::Id128).left(8);
}

JsonValue IntensityMask::to_dict() const {
    JsonValue d = JsonValue::object();
    d["id"] = id.toStdString();
    d["name"] = name.toStdString();
    d["cx"] = cx;
    d["cy"] = cy;
    d["width"] = width;
    d["height"] = height;
    d["rotation"] = rotation;
    d["feather"] = feather;
    return d;
}

IntensityMask IntensityMask::from_dict(const JsonValue& d) {
    if (!d.is_object()) {
        throw IntensityMaskError("Mask is not an object: " + printable_form(d).toStdString());
    }
    // The default construction has already drawn a fresh id, which stays when "id" is absent.
    IntensityMask m;
    if (const auto it = d.find("id"); it != d.end()) {
        m.id = text_form(*it);
    }
    if (const auto it = d.find("name"); it != d.end()) {
        m.name = text_form(*it);
    }
    m.cx = real_member(d, "cx", 0.5);
    m.cy = real_member(d, "cy", 0.5);
    m.width = real_member(d, "width", 0.15);
    m.height = real_member(d, "height", 0.1);
    m.rotation = real_member(d, "rotation", 0.0);
    m.feather = clamp_unit(real_member(d, "feather", 0.3));
    return m;
}

JsonValue masks_to_json(const std::vector<IntensityMask>& masks) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    JsonValue out = JsonValue::array();
    for (const auto& m : masks) {
        out.push_back(m.to_dict());
    }
    return out;
}

std::vector<IntensityMask> masks_from_json() {
    return {};
}

std::vector<IntensityMask> masks_from_json(const JsonValue& data) {
    std::vector<IntensityMask> out;
    // Must precede the array test, which would throw for null, false, 0 or an empty text.
    if (!truth_value(data)) {
        return out; // missing, null or empty
    }
    if (!data.is_array()) {
        throw IntensityMaskError("Masks are not a list: " + printable_form(data).toStdString());
    }
    for (const auto& item : data) {
        if (item.is_object()) {
            out.push_back(IntensityMask::from_dict(item));
        }
    }
    return out;
}

double _single_mask_attenuation(const IntensityMask& mask, double nx, double ny) {
    // Tested before the size, so even a mask of zero size throws.
    if (std::isinf(mask.rotation)) {
        throw IntensityMaskError("Mask rotation is infinite");
    }
    const double dx = nx - mask.cx;
    const double dy = ny - mask.cy;
    // The point is turned back by the mask's angle, so the rectangle can be tested unrotated. At
    // 90 degrees an offset of (0, 0.05) becomes lx = 0.05, ly = 0.
    const double rad = -mask.rotation * std::numbers::pi / 180.0;
    const double cos_r = std::cos(rad);
    const double sin_r = std::sin(rad);
    const double lx = dx * cos_r - dy * sin_r;
    const double ly = dx * sin_r + dy * cos_r;
    const double hw = mask.width / 2.0;
    const double hh = mask.height / 2.0;
    if (hw <= 0 || hh <= 0) {
        return 0.0;
    }
    // A NaN half size passes the test above but fails hw > 0, and 999.0 then counts as outside.
    const double rx = hw > 0 ? std::fabs(lx) / hw : 999.0;
    const double ry = hh > 0 ? std::fabs(ly) / hh : 999.0;
    // The larger ratio is 0 at the centre and 1 on the edge, so lines of equal attenuation are
    // nested rectangles.
    const double d = max_of(rx, ry);
    if (d > 1.0) {
        return 0.0;
    }
    const double feather = clamp_unit(mask.feather);
    if (feather <= 0.0) {
        return 1.0;
    }
    const double inner_edge = 1.0 - feather;
    if (d <= inner_edge) {
        return 1.0;
    }
    // With feather 0.3 the core ends at 0.7; d = 0.85 gives t = 0.5 and attenuation 0.5.
    const double t = (d - inner_edge) / feather;
    return clamp_unit(1.0 - t);
}

double compute_mask_attenuation(const std::vector<IntensityMask>& masks, double nx, double ny) {
    double best = 0.0;
    for (const auto& mask : masks) {
        const double att = _single_mask_attenuation(mask, nx, ny);
        if (att > best) {
            best = att;
            // No attenuation exceeds 1.0, so later masks cannot change the result; they are not
            // evaluated, and an infinite rotation among them does not throw.
            if (best >= 1.0) {
                return 1.0;
            }
        }
    }
    return best;
}

} // namespace spotwarden::core
