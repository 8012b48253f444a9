#pragma once
// What the test process as a whole is doing: its threads, the processor
// time all of them have used and the memory it holds, for tests that check
// that work really ended and that memory went back to the system.

#include <cstdint>

namespace spotwarden::testing {

/// Threads of this process (Linux: the entries of /proc/self/task).
int thread_count();

/// Processor time of the whole process so far, every thread, in seconds.
double process_cpu_seconds();

/// Memory of this process resident now (not its peak), in bytes; -1 when it
/// cannot be read.
std::int64_t resident_bytes();

} // namespace spotwarden::testing
