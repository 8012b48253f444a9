#include "core/json_read.h"

#include <QStringDecoder>

#include <nlohmann/json.hpp>

namespace spotwarden::core {

namespace {
struct TooDeep {};
} // namespace

std::optional<JsonValue> parse_strict_json(QByteArrayView bytes, int max_depth) {
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(decoder(bytes));
    if (decoder.hasError()) {
        return std::nullopt;
    }
    const JsonValue::parser_callback_t limit_depth = [max_depth](int depth,
                                                                 JsonValue::parse_event_t,
                                                                 JsonValue&) {
        if (depth > max_depth) {
            throw TooDeep{};
        }
        return true;
    };
    try {
        return JsonValue::parse(bytes.begin(), bytes.end(), limit_depth);
    } catch (const JsonValue::exception&) {
        return std::nullopt;
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

} // namespace spotwarden::core
