// Feeds arbitrary bytes to the line reader. Whatever it accepts must encode
// to one 7-bit ASCII frame that reads back to a message with the very same
// encoding.

#include "remote/protocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

using namespace spotwarden::remote::protocol;

namespace {

[[noreturn]] void fail(const char* what, const QByteArray& frame) {
    std::fprintf(stderr, "%s: %s\n", what, frame.constData());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = decode_line(
        QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!first) {
        return 0;
    }
    const QByteArray frame = encode_line(*first);
    if (frame.indexOf('\n') != frame.size() - 1) {
        fail("frame must hold exactly one line feed, at its end", frame);
    }
    for (const char c : frame) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            fail("frame must be 7-bit ASCII", frame);
        }
    }
    const auto second = decode_line(frame);
    if (!second) {
        fail("frame does not read back", frame);
    }
    const QByteArray again = encode_line(*second);
    if (again != frame) {
        fail("re-encoding differs", again);
    }
    return 0;
}
