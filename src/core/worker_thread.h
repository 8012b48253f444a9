#pragma once
// A background thread that its owner may have to leave behind.
//
// The network layers stop their threads by waking them (a socket shut down,
// a flag set) and then waiting a bounded time. A thread still busy when that
// time is up is detached, not waited for: the interface must not freeze on
// it. Such a thread must hold everything it uses through shared state (a
// std::shared_ptr captured by its body) and never its owner, which may be
// gone by the time it ends.
//
//     auto state = std::make_shared<State>();
//     _thread.start([state] { run(state); });   // never capture `this`
//     ...
//     state->stop = true; wake(state);
//     _thread.join_or_detach(std::chrono::milliseconds(500));
//
// The object is movable, so that a stop can move it out of a mutex-guarded
// state and wait on it with no lock held.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace spotwarden::core {

class WorkerThread {
public:
    WorkerThread() = default;
    /// Detaches a thread that was neither joined nor detached.
    ~WorkerThread();
    WorkerThread(WorkerThread&& other) noexcept = default;
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    /// Starts `body` on a new thread. An exception escaping `body` is logged
    /// as an unhandled error and ends only that thread. A thread this object
    /// still held is detached first. Throws std::system_error when no thread
    /// can be started (nothing runs then).
    void start(std::function<void()> body);

    /// True from start until the thread is joined or detached.
    bool joinable() const { return _thread.joinable(); }

    /// True when called on the thread itself.
    bool is_current_thread() const { return _thread.get_id() == std::this_thread::get_id(); }

    /// Waits up to `timeout` for the body to end and joins the thread; a
    /// thread still running then, or a call from the thread itself, detaches
    /// it instead. Returns true when the thread was joined. Without a thread,
    /// returns true at once.
    bool join_or_detach(std::chrono::milliseconds timeout);

private:
    std::thread _thread;
    std::shared_future<void> _done;
};

} // namespace spotwarden::core
