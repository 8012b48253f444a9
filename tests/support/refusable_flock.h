#pragma once
// A file system that refuses locks (a network home whose lock service is
// down, one without locks at all), for one test program: including this
// header replaces the system's flock() in that program with one that fails
// with the error in `lock_refusal` while it is not 0, and locks as usual
// otherwise. Include it in one source file of the program only.

#include <atomic>
#include <cerrno>

#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace spotwarden::testing {

/// The error flock() fails with; 0: it works.
inline std::atomic<int> lock_refusal{0};

} // namespace spotwarden::testing

extern "C" int flock(int fd, int operation) {
    if (const int refusal = spotwarden::testing::lock_refusal.load(); refusal != 0) {
        errno = refusal;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_flock, fd, operation));
}
