#pragma once
// The error of an abstract operation that a derived class must provide: the
// frame source's and the PTZ back-end's base versions raise it. It carries no
// message.

#include <stdexcept>

namespace spotwarden::core {

/// Raised by the base versions of abstract operations.
class NotImplementedError : public std::logic_error {
public:
    NotImplementedError() : std::logic_error("") {}
};

} // namespace spotwarden::core
