// The strict reader on malformed bytes, by their length: an error must cost
// time linear in the bytes and stay a short line, however long the token at
// fault. For each kind of fault, at 1 MB and at 8 MB, prints the time per
// megabyte and its ratio to a read of good bytes of the same shape and size
// (linear: the same ratio at both sizes; the memory a read touches makes a
// megabyte of a large read dearer than one of a small read, for good bytes
// too), the median over rounds in which all are read in turn, so that a
// machine whose speed drifts changes them alike; and the length of the
// longest error. Likewise an object of many members against an array of the
// same strings: reading it must cost time linear in its members.

#include "common/interleaved.h"
#include "core/json_read.h"

#include <QByteArray>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace core = spotwarden::core;

namespace {

constexpr int MB = 1000000;

/// A kind of fault: bytes of about `megabytes` that hold it, and good bytes
/// of the same shape; or, where `malformed` is false, good bytes of some
/// kind and what they are measured against.
struct Kind {
    const char* name;
    QByteArray (*bad)(int megabytes);
    QByteArray (*good)(int megabytes);
    bool malformed = true;
    const char* against = "good bytes alike";
};

/// Members or elements of a list: "k0", "k1" and so on, each followed by
/// `after`, of about `megabytes` in all.
QByteArray keys(int megabytes, const char* after) {
    QByteArray out;
    for (int i = 0; out.size() < megabytes * MB; ++i) {
        out += "\"k" + QByteArray::number(i) + '"' + after + ',';
    }
    out.chop(1);
    return out;
}

const Kind kinds[] = {
    // A string that cannot stand where it is and runs to the end.
    {"misplaced cut string", [](int mb) { return "[1\"" + QByteArray(",2").repeated(mb * MB / 2); },
     [](int mb) { return "[1,\"" + QByteArray(",2").repeated(mb * MB / 2) + "\"]"; }},
    // The same after a long list: the bytes before it are read twice, to
    // build the value and to learn what may stand there.
    {"misplaced cut string after a list",
     [](int mb) { return "[" + QByteArray("1,").repeated(mb * MB / 2) + "1 \"x"; },
     [](int mb) { return "[" + QByteArray("1,").repeated(mb * MB / 2) + "1,\"x\"]"; }},
    // A literal cut at the end of a list of literals: the library's quote
    // runs back to the start of the bytes.
    {"cut literal after literals",
     [](int mb) { return "[" + QByteArray("true,").repeated(mb * MB / 5) + "tru]"; },
     [](int mb) { return "[" + QByteArray("true,").repeated(mb * MB / 5) + "true]"; }},
    // A string of many characters with a control character at its end.
    {"control character in a long string",
     [](int mb) { return "[\"" + QByteArray("\xE2\x82\xAC").repeated(mb * MB / 3) + "\x01\"]"; },
     [](int mb) { return "[\"" + QByteArray("\xE2\x82\xAC").repeated(mb * MB / 3) + "\"]"; }},
    // Bytes that are not UTF-8 after a fault of the grammar: the error comes
    // at the fault, without reading on.
    {"missing separator before bad bytes",
     [](int mb) { return "[1 2, \"" + QByteArray("\xFF").repeated(mb * MB) + "\"]"; },
     [](int mb) { return "[1, 2, \"" + QByteArray("x").repeated(mb * MB) + "\"]"; }},
    // A value after many line feeds that cannot stand there: the library's
    // quote runs back over all of them.
    {"bad byte after line feeds", [](int mb) { return "[" + QByteArray(mb * MB, '\n') + "x]"; },
     [](int mb) { return "[" + QByteArray(mb * MB, '\n') + "1]"; }},
    // An object of many members: each key is looked for among the earlier
    // ones.
    {"object of many members", [](int mb) { return "{" + keys(mb, ":0") + "}"; },
     [](int mb) { return "[" + keys(mb, "") + "]"; }, false, "an array of its keys"},
};

/// The thread's processor seconds for one read of `bytes`, which must
/// succeed as `good` says; `longest` keeps the length of the longest error.
double read_seconds(const QByteArray& bytes, bool good, std::size_t& longest) {
    timespec t0{}, t1{};
    std::string error;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    const bool read =
        core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &error, true).has_value();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    if (read != good) {
        std::fprintf(stderr, "%s bytes were %s\n", good ? "Good" : "Malformed",
                     read ? "read" : "refused");
        std::exit(1);
    }
    longest = std::max(longest, error.size());
    return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

void BM_Read(benchmark::State& state) {
    const Kind& kind = kinds[state.range(0)];
    const QByteArray bytes = kind.bad(int(state.range(1)));
    state.SetLabel(kind.name);
    for (auto _ : state) {
        std::string error;
        benchmark::DoNotOptimize(
            core::parse_strict_json(bytes, core::STRICT_JSON_MAX_DEPTH, &error, true));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}

} // namespace

BENCHMARK(BM_Read)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(std::size(kinds)) - 1, 1), {1, 8}})
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    constexpr int SMALL = 1;
    constexpr int LARGE = 8;
    for (const Kind& kind : kinds) {
        const QByteArray bad[] = {kind.bad(SMALL), kind.bad(LARGE)};
        const QByteArray good[] = {kind.good(SMALL), kind.good(LARGE)};
        std::vector<double> ms[2], ratios[2];
        std::size_t longest = 0;
        for (int round = 0; round < 7; ++round) {
            for (int size = 0; size < 2; ++size) {
                const double megabytes = double(bad[size].size()) / MB;
                const double b = read_seconds(bad[size], !kind.malformed, longest);
                const double g = read_seconds(good[size], true, longest);
                ms[size].push_back(b * 1e3 / megabytes);
                ratios[size].push_back(b / g);
            }
        }
        std::printf("%s: %.2f ms per MB at %d MB, %.2f at %d MB; to %s: %.2f at %d MB, %.2f at "
                    "%d MB (linear: the same); longest error %zu bytes\n",
                    kind.name, spotwarden::bench::median(ms[0]), SMALL,
                    spotwarden::bench::median(ms[1]), LARGE, kind.against,
                    spotwarden::bench::median(ratios[0]), SMALL,
                    spotwarden::bench::median(ratios[1]), LARGE, longest);
    }
    return 0;
}
