#pragma once
// What the test process as a whole is doing: its threads and the processor
// time all of them have used, for tests that check that work really ended.

namespace spotwarden::testing {

/// Threads of this process (Linux: the entries of /proc/self/task).
int thread_count();

/// Processor time of the whole process so far, every thread, in seconds.
double process_cpu_seconds();

} // namespace spotwarden::testing
