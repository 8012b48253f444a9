/*
 * Polls a condition with 2 ms event-loop waits between checks; it is tested before the clock, even
 * at timeout zero.
 */
#include "support/wait_until.h"

#include <QElapsedTimer>
#include <QTest>

namespace spotwarden::testing {

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) {
            return false;
        }
        QTest::qWait(2);
    }
    return true;
}

} // namespace spotwarden::testing
