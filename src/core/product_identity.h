#pragma once
// The product's public names.

namespace spotwarden::product_identity {

/// Public product name.
inline constexpr const char* APP_PUBLIC_NAME = "Spotwarden";
/// Public name of the client: the Qt application name and the window title.
inline constexpr const char* CLIENT_PUBLIC_NAME = "Spotwarden Client";
/// Display name of a server that does not name itself.
inline constexpr const char* DEFAULT_REMOTE_INSTANCE_NAME = "Spotwarden Server";

} // namespace spotwarden::product_identity
