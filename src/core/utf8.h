#pragma once
// Strict UTF-8 handling for bytes that arrive from outside (network peers,
// files): invalid bytes are dropped, never replaced.

#include <string>
#include <string_view>

namespace spotwarden::core {

/// The bytes with every byte that is not part of a well-formed UTF-8 sequence
/// removed (overlong forms, surrogates, code points above U+10FFFF, stray
/// continuation bytes and cut-off sequences all count as invalid).
std::string drop_invalid_utf8(std::string_view bytes);

/// The length of the well-formed UTF-8 sequence that starts at `pos`, or 0
/// when the bytes there do not start one. `code_point` receives its value.
std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos, char32_t& code_point);

} // namespace spotwarden::core
