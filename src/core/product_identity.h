#pragma once
// The product's public names.

#include "core/version.h"

namespace spotwarden::product_identity {

/// Public product name.
inline constexpr const char* APP_PUBLIC_NAME = "Spotwarden";
/// Public name of the client: the Qt application name and the window title.
inline constexpr const char* CLIENT_PUBLIC_NAME = "Spotwarden Client";
/// Display name of a server that does not name itself.
inline constexpr const char* DEFAULT_REMOTE_INSTANCE_NAME = core::DEFAULT_REMOTE_INSTANCE_NAME;

} // namespace spotwarden::product_identity
