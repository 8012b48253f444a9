#pragma once
// A full disk for one call: while a FileSizeLimit lives, this process cannot
// make a file longer than the limit; a write past it fails with EFBIG (a
// write that crosses it is cut short), as a write on a full disk fails. The
// signal the system sends for such a write is ignored meanwhile. Works as
// root, where permission bits stop nothing.
//
// The limit holds for the whole process: keep it around the one call under
// test, on the test's own thread, while no other thread writes files (log
// sinks included).

#include <csignal>
#include <sys/resource.h>

namespace spotwarden::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        _action_saved = ::sigaction(SIGXFSZ, &ignore, &_saved_action) == 0;
        _limit_saved = ::getrlimit(RLIMIT_FSIZE, &_saved_limit) == 0;
        if (_action_saved && _limit_saved) {
            rlimit tight = _saved_limit;
            tight.rlim_cur = bytes;
            _ok = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
        }
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    /// Whether the limit is in force.
    bool ok() const { return _ok; }

    /// Ends the limit now (also done on destruction).
    void lift() {
        if (_limit_saved) {
            ::setrlimit(RLIMIT_FSIZE, &_saved_limit);
            _limit_saved = false;
        }
        if (_action_saved) {
            ::sigaction(SIGXFSZ, &_saved_action, nullptr);
            _action_saved = false;
        }
        _ok = false;
    }

private:
    struct sigaction _saved_action {};
    rlimit _saved_limit{};
    bool _action_saved = false;
    bool _limit_saved = false;
    bool _ok = false;
};

} // namespace spotwarden::testing
