#pragma once
// The client's application version and the default public name of a tracking
// server. Kept in one place; every module that announces or compares
// versions reads them from here.

namespace spotwarden::core {

/// The client's application version, sent in the log-in and compared with
/// the server's.
inline constexpr const char* APP_VERSION = "1.0.0";

/// The display name of a server that announces none.
inline constexpr const char* DEFAULT_REMOTE_INSTANCE_NAME = "Spotwarden Server";

} // namespace spotwarden::core
