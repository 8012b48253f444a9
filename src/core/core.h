#pragma once
// One roof for the calibration, fixture-catalogue and intensity-mask
// components of `core`, for a host application that offers fixture
// calibration or intensity masks. Nothing in the client calls them.
//
// They are not all of `core`: the library is first the foundation every other
// layer builds on (per-user paths, names, release configuration, logging,
// single instance, loose conversions, the JSON text form, strict UTF-8, the
// platform layer and its sockets); those modules are used through their own
// headers and are not offered here.
//
// spotwarden::core::api offers exactly these names (the modules' other
// functions stay reachable through their own headers):
//   build_fixture_catalog, fixture_label                  (core/fixture_catalog.h)
//   apply_transform, apply_homography,
//   compute_transforms_from_calib_data                    (core/calibration_math.h)
//   IntensityMask, compute_mask_attenuation,
//   masks_to_json, masks_from_json                        (core/intensity_masks.h)

#include "core/fixture_catalog.h"

#include "core/calibration_math.h"

#include "core/intensity_masks.h"

namespace spotwarden::core::api {

using core::build_fixture_catalog;
using core::fixture_label;

using core::apply_homography;
using core::apply_transform;
using core::compute_transforms_from_calib_data;

using core::compute_mask_attenuation;
using core::IntensityMask;
using core::masks_from_json;
using core::masks_to_json;

} // namespace spotwarden::core::api
