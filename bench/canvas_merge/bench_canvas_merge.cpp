// The cost of one "server_state" message by its number of trackers: on the
// session's reader thread (the line decoded into the map that is handed on)
// and on the interface thread (the canvas bridge's merge, signals included).
// Prints the interface thread's time per listed tracker at 1 000 and 10 000
// trackers against that at 64 (target: no growth with the count), as the
// median over blocks in which the larger merge and the 64-tracker one take
// turns, and the merge of the largest state a line may carry, of which the
// session keeps the first MAX_STATE_TRACKERS. The limit lies far beyond any
// show, so a merge at the limit takes a few frames (about 15 ms for 10 000
// trackers); what it may cost is the interface's stall bound under hostile
// peers, 250 ms, which test_hostile_peers holds for the real window.

#include "client_app/session.h"
#include "common/interleaved.h"
#include "common/run_times.h"
#include "core/logger.h"
#include "core/loose.h"
#include "remote/protocol.h"
#include "ui/qml_shell/client_canvas_bridge.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

using spotwarden::client_app::RemoteClientSession;
using spotwarden::core::JsonValue;
namespace protocol = spotwarden::remote::protocol;

namespace {

/// The line limit of the session: the largest state a server can send.
constexpr std::size_t LINE_LIMIT = RemoteClientSession::MAX_LINE_BYTES;

/// A state listing `count` trackers, each with a position, colour, rise and
/// (every third) a lock, names padded to `name_chars`.
JsonValue server_state(int count, int name_chars = 0) {
    JsonValue msg = JsonValue::object();
    msg["type"] = "server_state";
    msg["remote_enabled"] = true;
    JsonValue trackers = JsonValue::array();
    JsonValue positions = JsonValue::object();
    JsonValue colors = JsonValue::object();
    JsonValue rises = JsonValue::object();
    JsonValue locks = JsonValue::object();
    auto& pos = positions.get_ref<JsonValue::object_t&>();
    auto& col = colors.get_ref<JsonValue::object_t&>();
    auto& ris = rises.get_ref<JsonValue::object_t&>();
    auto& lck = locks.get_ref<JsonValue::object_t&>();
    for (int i = 0; i < count; ++i) {
        std::string name = "Spot " + std::to_string(i);
        if (static_cast<int>(name.size()) < name_chars) {
            name.append(static_cast<std::size_t>(name_chars) - name.size(), 'x');
        }
        trackers.push_back(name);
        pos.emplace_back(name, JsonValue{(i % 100) / 100.0, 0.5});
        col.emplace_back(name, JsonValue{i % 256, 128, 255 - i % 256});
        ris.emplace_back(name, i % 40);
        if (i % 3 == 0) {
            lck.emplace_back(name, "Operator " + std::to_string(i % 7));
        }
    }
    msg["trackers"] = std::move(trackers);
    msg["tracker_positions"] = std::move(positions);
    msg["tracker_colors"] = std::move(colors);
    msg["tracker_rises"] = std::move(rises);
    msg["tracker_locks"] = std::move(locks);
    return msg;
}

/// As many trackers as fit into one line.
int largest_count() {
    const std::size_t per_tracker = protocol::encode_line(server_state(1000)).size() / 1000;
    return static_cast<int>(LINE_LIMIT / per_tracker * 95 / 100);
}

void set_counters(benchmark::State& state, int count) {
    state.counters["trackers"] = count;
    state.counters["per_tracker"] =
        benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// The canvas bridge of its own session, merging one state over and over.
class Merging {
public:
    explicit Merging(int count)
        : _msg(spotwarden::core::variant_from_json(
                   protocol::bounded_server_state(server_state(count)))
                   .toMap()) {
        _owner.setProperty("operatorName", QStringLiteral("Operator 1"));
        _bridge = new spotwarden::ui::ClientCanvasBridge(&_session, &_owner);
    }
    void merge() {
        Q_EMIT _session.server_state_received(_msg);
        benchmark::DoNotOptimize(_bridge->trackerOptions());
    }

private:
    QVariantMap _msg;
    RemoteClientSession _session;
    QObject _owner;
    spotwarden::ui::ClientCanvasBridge* _bridge = nullptr; // child of _owner
};

constexpr int BASE_COUNT = 64;

std::string merge_key(int count) {
    std::string key("BM_BridgeMerge/");
    key += std::to_string(count);
    return key;
}

/// Interface thread: the bridge merges the map the session handed on (at
/// most MAX_STATE_TRACKERS of the listed trackers). A count other than 64
/// (but for the largest state) takes turns with the merge of 64 trackers.
void BM_BridgeMerge(benchmark::State& state) {
    const int count = state.range(0) > 0 ? static_cast<int>(state.range(0)) : largest_count();
    Merging road(count);
    if (state.range(0) == BASE_COUNT || state.range(0) == 0) {
        for (auto _ : state) {
            road.merge();
        }
    } else {
        Merging base(BASE_COUNT);
        spotwarden::bench::Interleaved::measure(state, merge_key(count), [&] { road.merge(); },
                                                {[&] { base.merge(); }});
    }
    set_counters(state, count);
}

/// Reader thread: the line decoded, bounded and turned into the map handed on.
void BM_SessionDecode(benchmark::State& state) {
    const int count = state.range(0) > 0 ? static_cast<int>(state.range(0)) : largest_count();
    const QByteArray line = protocol::encode_line(server_state(count));
    for (auto _ : state) {
        const auto msg = protocol::decode_line(line);
        benchmark::DoNotOptimize(
            spotwarden::core::variant_from_json(protocol::bounded_server_state(*msg)).toMap());
    }
    set_counters(state, count);
}

// 0 stands for the largest state one line can carry.
BENCHMARK(BM_BridgeMerge)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionDecode)
    ->Arg(64)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

} // namespace

/// Keeps the bridge's warnings about left-out trackers off the screen.
class QuietSink : public spotwarden::logging::Sink {
public:
    QuietSink() : Sink("", "", spotwarden::logging::Level::Critical) {}
    void write(const std::string&) override {}
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    spotwarden::logging::add_sink(std::make_shared<QuietSink>());
    benchmark::Initialize(&argc, argv);
    spotwarden::bench::RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto time_of = [&](const char* name, int count) {
        const auto it = reporter.real.find(std::string(name) + "/" + std::to_string(count));
        return it == reporter.real.end() ? -1.0 : it->second;
    };
    for (const int count : {1000, 10000}) {
        const auto f = spotwarden::bench::Interleaved::figures(merge_key(count));
        if (f.blocks == 0) {
            continue;
        }
        // Per tracker: the ratio of the times scaled by the counts.
        const double per_tracker = f.ratio[0] * BASE_COUNT / count;
        std::printf("merge of %5d trackers: %.3f ms, %.2f us per tracker, ratio to %d: %.2f "
                    "(target <= 1.5)%s (medians of %zu interleaved blocks)\n",
                    count, f.road_ms, f.road_ms * 1000.0 / count, BASE_COUNT, per_tracker,
                    per_tracker <= 1.5 ? "" : "  ** above **", f.blocks);
    }
    const double largest = time_of("BM_BridgeMerge", 0);
    if (largest >= 0) {
        std::printf("merge of the largest state (%d trackers listed, %zu kept, one %zu-byte "
                    "line): %.2f ms (target < 250 ms, the stall bound)%s\n",
                    largest_count(), protocol::MAX_STATE_TRACKERS, LINE_LIMIT, largest,
                    largest < 250 ? "" : "  ** above **");
    }
    return 0;
}
