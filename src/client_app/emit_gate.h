#pragma once
// EmitGate: lets a background thread emit signals through a QObject that may
// be destroyed meanwhile. The thread emits through `emit_with`, the owner
// closes the gate first thing in its destructor; `close` waits for emissions
// under way on other threads, so none runs on a destroyed object. Emissions
// on different threads do not wait for each other.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace spotwarden::client_app {

template <typename Owner>
class EmitGate {
public:
    explicit EmitGate(Owner* owner) : _owner(owner) {}

    /// Calls `f(owner)` unless the gate has been closed.
    template <typename F>
    void emit_with(F&& f) {
        Owner* owner = nullptr;
        {
            std::lock_guard lock(_mutex);
            if (_owner == nullptr) {
                return;
            }
            owner = _owner;
            _active.push_back(std::this_thread::get_id());
        }
        struct Leave {
            EmitGate* gate;
            ~Leave() {
                std::lock_guard lock(gate->_mutex);
                auto& a = gate->_active;
                a.erase(std::find(a.begin(), a.end(), std::this_thread::get_id()));
                gate->_idle.notify_all();
            }
        } leave{this};
        f(owner);
    }

    /// No emission starts after this; waits for those under way on other
    /// threads (one on the calling thread is the caller's own stack).
    void close() {
        std::unique_lock lock(_mutex);
        _owner = nullptr;
        const auto self = std::this_thread::get_id();
        _idle.wait(lock, [&] {
            for (const auto& id : _active) {
                if (id != self) {
                    return false;
                }
            }
            return true;
        });
    }

private:
    std::mutex _mutex;
    std::condition_variable _idle;
    Owner* _owner;
    std::vector<std::thread::id> _active;
};

} // namespace spotwarden::client_app
