#include "support/process_load.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace spotwarden::testing {

int thread_count() {
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                   .size());
}

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::int64_t resident_bytes() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return -1;
    }
    // Pages: size, resident, ...
    const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

int current_thread_id() {
    return int(::gettid());
}

SchedulerTimes scheduler_times(int tid) {
    // Read with the C library: this runs on the threads it measures, often,
    // and must not allocate much or take Qt's locks.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    SchedulerTimes times;
    if (std::FILE* f = std::fopen(path, "r")) {
        long long running = 0;
        long long waiting = 0;
        if (std::fscanf(f, "%lld %lld", &running, &waiting) == 2) {
            times.running_ns = running;
            times.waiting_ns = waiting;
        }
        std::fclose(f);
    }
    return times;
}

std::int64_t own_time_ns(int tid) {
    // The waiting time on both sides of the clock's reading: a wait that
    // ended in between (the reading thread itself was put aside) would be
    // counted on one side only, so the reading is taken again.
    std::int64_t waiting = scheduler_times(tid).waiting_ns;
    std::int64_t now = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        now = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        const std::int64_t after = scheduler_times(tid).waiting_ns;
        if (after == waiting) {
            break;
        }
        waiting = after;
    }
    return now - waiting;
}

OwnTimer::OwnTimer() : _tid(current_thread_id()), _start_ns(own_time_ns(_tid)) {}

void OwnTimer::restart() {
    _start_ns = own_time_ns(_tid);
}

std::int64_t OwnTimer::elapsed() const {
    return (own_time_ns(_tid) - _start_ns) / 1000000;
}

} // namespace spotwarden::testing
