#pragma once
// Intensity masks: rotated rectangles on the normalised video picture (0..1
// across and down) inside which a tracked fixture's intensity is attenuated,
// from 0.0 (no dimming) to 1.0 (blackout), with a feathered border in which
// the attenuation falls off linearly towards the rectangle's edge. Several
// masks combine by taking the strongest attenuation.
//
// Plain logic: no Qt objects, no logging, no shared state; every function may
// run on any thread. Failures throw IntensityMaskError.

#include "core/loose.h"

#include <QString>

#include <stdexcept>
#include <vector>

namespace spotwarden::core {

/// The error of every failing call of this module.
class IntensityMaskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A new random mask id: the first eight hexadecimal digits (lower case) of a
/// version-4 UUID.
QString new_mask_id();

/// One mask. A plain record (an aggregate: fields may be given in field
/// order or by name, the others keep their defaults); it stores what it is
/// given, only from_dict converts and clamps. Each construction without an
/// id draws a new one.
struct IntensityMask {
    QString id = new_mask_id();
    QString name;
    double cx = 0.5;       ///< centre, horizontal
    double cy = 0.5;       ///< centre, vertical
    double width = 0.15;   ///< full width before rotation
    double height = 0.1;   ///< full height before rotation
    double rotation = 0.0; ///< degrees about the centre
    double feather = 0.3;  ///< 0 = hard edge .. 1 = fully feathered

    /// {"id", "name", "cx", "cy", "width", "height", "rotation", "feather"},
    /// in this order, values exactly as stored.
    JsonValue to_dict() const;
    /// A mask from its JSON object: absent members take the defaults (a new
    /// id); "id" and "name" take the text form of any value; the numbers
    /// convert from numbers, true/false and texts holding a decimal number or
    /// inf/infinity/nan (any case, optionally signed); "feather" is clamped
    /// to 0..1 (NaN gives 1.0). Throws IntensityMaskError when `d` is not an
    /// object or a numeric member does not convert. Other members are
    /// ignored.
    static IntensityMask from_dict(const JsonValue& d);

    /// Equal when all eight fields are equal.
    bool operator==(const IntensityMask&) const = default;
};

/// The JSON array of the masks' to_dict objects, in order.
JsonValue masks_to_json(const std::vector<IntensityMask>& masks);

/// Masks from their JSON array: nothing, null and an empty value (array,
/// object, text, false, 0) give none; elements that are not objects are
/// skipped silently. Throws IntensityMaskError when an element fails
/// from_dict (no partial list) or when `data` is any other non-array value.
std::vector<IntensityMask> masks_from_json(const JsonValue& data);
std::vector<IntensityMask> masks_from_json();

/// Attenuation of one mask at the normalised point (nx, ny), in 0..1: 0.0
/// outside the rectangle or for a non-positive (or NaN) size, 1.0 in the
/// solid core (and on the edge of a hard-edged mask), a linear fall over the
/// feathered border. A NaN point, centre or rotation gives 1.0 for a mask of
/// positive size. Throws IntensityMaskError for an infinite rotation (its
/// sine and cosine are undefined).
double _single_mask_attenuation(const IntensityMask& mask, double nx, double ny);

/// The strongest attenuation of `masks` at (nx, ny), 0.0 for no masks; stops
/// at the first mask that reaches 1.0. Throws as _single_mask_attenuation.
double compute_mask_attenuation(const std::vector<IntensityMask>& masks, double nx, double ny);

} // namespace spotwarden::core
