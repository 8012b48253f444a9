/*
 * Pairs a thread with a future that becomes ready at its exit, so that a join can be bounded in
 * time. A joinable std::thread is detached before it is dropped, because destroying or overwriting
 * one calls std::terminate.
 */
#include "core/worker_thread.h"

#include "core/log_config.h"

#include <memory>

namespace spotwarden::core {

WorkerThread::~WorkerThread() {
    if (_thread.joinable()) {
        _thread.detach();
    }
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        if (_thread.joinable()) {
            _thread.detach();
        }
        _thread = std::move(other._thread);
        _done = std::move(other._done);
    }
    return *this;
}

void WorkerThread::start(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = done->get_future().share();
    // Created before the held thread is let go: if this throws, the old thread and its future stay
    // as they were.
    std::thread thread([body = std::move(body), done] {
        log_config::run_guarded(body);
        // Ready only once the thread's own destructors have run too.
        done->set_value_at_thread_exit();
    });
    if (_thread.joinable()) {
        _thread.detach();
    }
    _thread = std::move(thread);
    _done = std::move(finished);
}

bool WorkerThread::join_or_detach(std::chrono::milliseconds timeout) {
    if (!_thread.joinable()) {
        return true;
    }
    // A thread waiting for its own exit would only use up the timeout, so that case goes straight
    // to detach.
    if (!is_current_thread() && _done.valid() &&
        _done.wait_for(timeout) == std::future_status::ready) {
        _thread.join();
        _done = {};
        return true;
    }
    _thread.detach();
    _done = {};
    return false;
}

} // namespace spotwarden::core
