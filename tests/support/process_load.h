#pragma once
// What the test process is doing: its threads, the processor time all of
// them have used and the memory it holds, for tests that check that work
// really ended and that memory went back to the system; and, for one
// thread, a clock that leaves out the time it spent waiting for a
// processor, for tests that bound how long a thread is held up whatever
// else the machine runs.

#include <cstdint>

namespace spotwarden::testing {

/// Threads of this process (Linux: the entries of /proc/self/task).
int thread_count();

/// Processor time of the whole process so far, every thread, in seconds.
double process_cpu_seconds();

/// Memory of this process resident now (not its peak), in bytes; -1 when it
/// cannot be read.
std::int64_t resident_bytes();

/// The calling thread's id in the system (as /proc/self/task names it).
int current_thread_id();

/// What the scheduler has counted for thread `tid` of this process so far
/// (Linux: /proc/self/task/<tid>/schedstat): the time it ran on a
/// processor, and the time it was ready to run but waited for one.
struct SchedulerTimes {
    std::int64_t running_ns = 0;
    std::int64_t waiting_ns = 0;
};
SchedulerTimes scheduler_times(int tid);

/// A clock of thread `tid`, in nanoseconds, that stands still while the
/// thread waits, ready to run, for a processor: the monotonic time less the
/// scheduler's waiting time. The difference of two readings is the time the
/// thread ran or was blocked (in a write, a sleep, a lock); busy neighbours
/// mostly add waiting, which it leaves out, though the thread's own work may
/// still run somewhat slower beside them. A wait under way when another
/// thread reads it is counted only once it ends, so such a reading can run a
/// little ahead.
std::int64_t own_time_ns(int tid);

/// Measures, like QElapsedTimer, on the calling thread's own clock
/// (own_time_ns): how long that thread was held up, by work or by blocking,
/// leaving out its waits for a processor. For "returns at once" on a
/// machine that may be busy with other work. Use it on the thread that made
/// it.
class OwnTimer {
public:
    OwnTimer();
    void restart();
    /// Milliseconds since construction or the last restart.
    std::int64_t elapsed() const;

private:
    int _tid;
    std::int64_t _start_ns;
};

} // namespace spotwarden::testing
