#include "core/json_read.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace spotwarden::core {

namespace {
struct TooDeep {};
} // namespace

std::optional<JsonValue> parse_strict_json(QByteArrayView bytes, int max_depth,
                                           std::string* error) {
    const auto fail = [error](std::string what) -> std::optional<JsonValue> {
        if (error) {
            *error = std::move(what);
        }
        return std::nullopt;
    };
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return fail("UTF-8 byte-order mark at the start");
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(bytes));
    if (decoder.hasError()) {
        return fail("Not valid UTF-8");
    }
    const JsonValue::parser_callback_t limit_depth =
        [max_depth](int depth, JsonValue::parse_event_t, JsonValue&) {
            if (depth > max_depth) {
                throw TooDeep{};
            }
            return true;
        };
    try {
        return JsonValue::parse(bytes.begin(), bytes.end(), limit_depth);
    } catch (const JsonValue::exception& e) {
        return fail(e.what());
    } catch (const TooDeep&) {
        return fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
    } catch (const std::bad_alloc&) {
        return fail("Out of memory");
    }
}

} // namespace spotwarden::core
