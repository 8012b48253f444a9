#pragma once
// The session's test seams: a resolver of the test's own and a hook on every
// received line. Only tests reach them.

#include "client_app/session.h"

#include <utility>

namespace spotwarden::client_app::testing {

class SessionTestAccess {
public:
    /// Replaces the system resolver (an empty function restores it).
    static void set_resolver(RemoteClientSession& session, RemoteClientSession::Resolver resolver) {
        session.set_resolver(std::move(resolver));
    }
    /// Called on the reader thread with every received line before it is
    /// decoded; what it throws ends the connection as a read failure.
    static void set_line_hook(RemoteClientSession& session,
                              std::function<void(QByteArrayView line)> hook) {
        session.set_line_hook(std::move(hook));
    }
};

} // namespace spotwarden::client_app::testing
