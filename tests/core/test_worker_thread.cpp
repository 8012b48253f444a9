// The worker-thread helper: a bounded wait that joins a thread that ended and
// leaves behind one that did not, without the thread ever needing its owner.

#include "core/worker_thread.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;
using spotwarden::core::WorkerThread;

namespace {

/// A gate a thread body waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, limit, [this] { return open; });
    }
};

/// State a thread body owns together with the test, never through its owner.
struct State {
    Gate go;
    Gate ended;
    std::atomic<int> value{0};
    WorkerThread self; // for the body that stops its own thread
};

} // namespace

class TestWorkerThread : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void joinsAThreadThatEnds() {
        auto state = std::make_shared<State>();
        WorkerThread thread;
        thread.start([state] { state->value = 7; });
        QVERIFY(thread.joinable());
        QVERIFY(thread.join_or_detach(5000ms));
        QVERIFY(!thread.joinable());
        QCOMPARE(state->value.load(), 7);
        QVERIFY(thread.join_or_detach(0ms)); // nothing left to wait for
    }

    void leavesBehindAThreadThatOutlivesItsOwner() {
        // The owner waits a short time, gives up and is destroyed; the thread
        // ends later and only touches the state it shares.
        struct Owner {
            WorkerThread thread;
        };
        auto state = std::make_shared<State>();
        auto owner = std::make_unique<Owner>();
        owner->thread.start([state] {
            state->go.wait(5000ms);
            state->value = 1;
            state->ended.release();
        });
        const auto before = std::chrono::steady_clock::now();
        QVERIFY(!owner->thread.join_or_detach(50ms));
        QVERIFY(std::chrono::steady_clock::now() - before < 2s);
        QVERIFY(!owner->thread.joinable());
        owner.reset(); // gone while its thread still runs
        state->go.release();
        QVERIFY(state->ended.wait(5000ms));
        QCOMPARE(state->value.load(), 1);
    }

    void aThreadStoppingItselfIsDetachedNotAwaited() {
        auto state = std::make_shared<State>();
        state->self.start([state] {
            state->go.wait(5000ms);
            // The stop runs on the thread itself: waiting would never end.
            state->value = state->self.join_or_detach(5000ms) ? 2 : 3;
            state->ended.release();
        });
        state->go.release();
        QVERIFY(state->ended.wait(5000ms));
        QCOMPARE(state->value.load(), 3);
    }

    void anEscapingErrorIsLoggedAndEndsOnlyTheThread() {
        spotwarden::testing::LogCapture log;
        WorkerThread thread;
        thread.start([] { throw std::runtime_error("reader broke"); });
        QVERIFY(thread.join_or_detach(5000ms));
        const QStringList lines = log.matching("Unhandled exception");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains("reader broke"), qPrintable(lines.first()));
    }

    void destroyingOrRestartingLeavesARunningThreadBehind() {
        auto state = std::make_shared<State>();
        {
            WorkerThread thread;
            thread.start([state] {
                state->go.wait(5000ms);
                ++state->value;
                state->ended.release();
            });
            // A second start leaves the first thread running on its own.
            thread.start([state] { ++state->value; });
            QVERIFY(thread.join_or_detach(5000ms));
            QCOMPARE(state->value.load(), 1);
            WorkerThread moved = std::move(thread);
            QVERIFY(!moved.joinable());
        } // destroyed: the first thread was detached, nothing terminates
        state->go.release();
        QVERIFY(state->ended.wait(5000ms));
        QCOMPARE(state->value.load(), 2);
    }
};

SW_TEST_GUILESS_MAIN(TestWorkerThread)
#include "test_worker_thread.moc"
