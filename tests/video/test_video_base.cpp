// The abstract frame source: latest-frame slot with sequence numbers, status
// and runtime events, and publishing from its own thread while others peek.

#include "support/test_main.h"
#include "test_frame_source.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>

using spotwarden::testing::TestFrameSource;
using spotwarden::video::NotImplementedError;
using spotwarden::video::VideoReceiver;

// Lets std::optional<int> travel through QVariant as a data column of peekAfterThreeFrames. The
// macro has to stay outside any namespace and ahead of the first addColumn or QFETCH that uses the
// type.
Q_DECLARE_METATYPE(std::optional<int>)

namespace {

/// A 4x4 frame whose pixels carry `n`, so a frame can be matched with its
/// sequence number.
QImage numbered(int n) {
    QImage img(4, 4, QImage::Format_RGB32);
    // The number fills the low 24 bits under an opaque alpha, so 9 becomes 0xff000009. A larger
    // value would run into the alpha byte and be lost when number_of reads it back.
    img.fill(QColor::fromRgb(QRgb(0xff000000u | unsigned(n))));
    return img;
}

int number_of(const QImage& img) {
    // Masks off the alpha that numbered() added. The image must not be null, since pixel (0, 0)
    // has to exist.
    return int(img.pixel(0, 0) & 0xffffffu);
}

} // namespace

// Each test builds its own TestFrameSource, so sequence numbers start afresh. Most tests call the
// source from the main thread, where a QSignalSpy has recorded the signal by the time the call
// returns; the last two start the source's thread and must wait for it before judging the results.
class TestVideoBase : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void idleSourceHasNothing() {
        TestFrameSource src;
        QVERIFY(!src.isRunning());
        // Sequence 0 means nothing was published yet, so real frames start at 1 and a caller may
        // begin with 0 or any negative number.
        for (qint64 last : {qint64(0), qint64(-1)}) {
            const auto [seq, img] = src.peek_frame(last);
            QCOMPARE(seq, qint64(0));
            QVERIFY(!img.has_value());
        }
    }

    // After frames 1..3 were published: (last_seq asked) -> which frame.
    void peekAfterThreeFrames_data() {
        QTest::addColumn<qint64>("last");
        QTest::addColumn<std::optional<int>>("frame");
        QTest::newRow("from start") << qint64(0) << std::optional<int>(3);
        QTest::newRow("negative") << qint64(-5) << std::optional<int>(3);
        // A caller that has seen frame 2 gets frame 3, as does one that has seen nothing: a single
        // slot holds only the newest frame.
        QTest::newRow("older frames are gone") << qint64(2) << std::optional<int>(3);
        QTest::newRow("up to date") << qint64(3) << std::optional<int>();
        QTest::newRow("ahead of the source") << qint64(7) << std::optional<int>();
    }
    void peekAfterThreeFrames() {
        QFETCH(qint64, last);
        QFETCH(std::optional<int>, frame);
        TestFrameSource src;
        QSignalSpy ready(&src, &VideoReceiver::frame_ready);
        for (int n = 1; n <= 3; ++n) {
            src.publish(numbered(n));
        }
        QCOMPARE(ready.count(), 3);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(ready[i][0].toLongLong(), qint64(i + 1));
            QCOMPARE(number_of(ready[i][1].value<QImage>()), i + 1);
        }
        // Peeking twice gives the same answer: nothing is consumed.
        for (int round = 0; round < 2; ++round) {
            const auto [seq, img] = src.peek_frame(last);
            // The newest number comes back even without an image: asking with 7 yields 3 and no
            // frame, not 7.
            QCOMPARE(seq, qint64(3));
            QCOMPARE(img.has_value(), frame.has_value());
            if (frame) {
                QCOMPARE(number_of(*img), *frame);
            }
        }
    }

    void publishSharesAndCountsNullFrames() {
        TestFrameSource src;
        const QImage frame = numbered(9);
        src.publish(frame);
        // Equal cache keys show that the slot shares the caller's pixel data; a deep copy would
        // have a new key.
        QCOMPARE(src.peek_frame(0).second->cacheKey(), frame.cacheKey());

        // Created after the first publish, so the spy counts only the null frame, which still
        // takes number 2.
        QSignalSpy ready(&src, &VideoReceiver::frame_ready);
        src.publish(QImage());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(ready[0][0].toLongLong(), qint64(2));
        const auto [seq, img] = src.peek_frame(1);
        QCOMPARE(seq, qint64(2));
        QVERIFY(img.has_value());
        // A null image inside a filled optional is a published frame, unlike the empty optional
        // that means nothing new.
        QVERIFY(img->isNull());
    }

    void statusOnlyOnChange() {
        TestFrameSource src;
        QSignalSpy spy(&src, &VideoReceiver::status_changed);
        src.set_status();   // absent while empty
        src.set_status(""); // empty while empty
        QCOMPARE(spy.count(), 0);
        src.set_status("Connecting");
        src.set_status("Connecting");
        QCOMPARE(spy.count(), 1);
        src.set_status(" Connecting "); // not trimmed: a different text
        QCOMPARE(spy.count(), 2);
        src.set_status(); // absent after a text: the empty text
        QCOMPARE(spy.count(), 3);
        QCOMPARE(spy[2][0].toString(), QString(""));
        // QString compares null and empty as equal, so the comparison above would also accept a
        // null string.
        QVERIFY(!spy[2][0].toString().isNull());
    }

    void runtimeEventsOnlyMaps_data() {
        QTest::addColumn<QVariant>("event");
        QTest::newRow("invalid") << QVariant();
        QTest::newRow("number") << QVariant(5);
        QTest::newRow("text") << QVariant(QStringLiteral("event"));
        QTest::newRow("list") << QVariant(QVariantList{1, 2});
        // A hash holds keys and values too, yet is dropped: the event must be a QVariantMap
        // itself.
        QTest::newRow("hash") << QVariant(QVariantHash{{"k", 1}});
    }
    void runtimeEventsOnlyMaps() {
        QFETCH(QVariant, event);
        TestFrameSource src;
        QSignalSpy spy(&src, &VideoReceiver::runtime_event);
        src.emit_event(event);
        QCOMPARE(spy.count(), 0);
    }

    void runtimeEventIsACopy() {
        TestFrameSource src;
        QSignalSpy spy(&src, &VideoReceiver::runtime_event);
        QVariantMap event{{"kind", "fps"}, {"value", 30}};
        src.emit_event(event);
        // Edits after the call must not reach the event already delivered, which keeps 30 and has
        // no extra key.
        event["value"] = 15;
        event.insert("extra", true);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy[0][0].toMap(), (QVariantMap{{"kind", "fps"}, {"value", 30}}));
    }

    void baseOperationsAreAbstract() {
        TestFrameSource src;
        QVERIFY_THROWS_EXCEPTION(NotImplementedError, src.base_set_config());
        QVERIFY_THROWS_EXCEPTION(NotImplementedError, src.base_stop());
        // Reads the message, which the macro does not expose. Without a throw this block would
        // pass silently, so the check above it is needed as well.
        try {
            src.base_stop();
        } catch (const NotImplementedError& e) {
            QCOMPARE(std::string(e.what()), std::string());
        }
    }

    // The source publishes on its own thread while the main thread peeks:
    // every peeked frame belongs to the number it came with, numbers never go
    // back, and slots connected directly (running on the source's thread)
    // may take the frame lock through peek_frame without deadlock.
    void publishingThreadAndPeekingThread() {
        constexpr int FRAMES = 3000;
        TestFrameSource src;
        // Set before start(), because the new thread runs it.
        src.body = [](TestFrameSource& self) {
            for (int n = 1; n <= FRAMES && !self.isInterruptionRequested(); ++n) {
                if (n % 500 == 0) {
                    self.set_status(QStringLiteral("frame %1").arg(n));
                }
                self.publish(numbered(n));
            }
        };
        std::atomic<int> in_slot_checks{0}, in_slot_errors{0}, statuses{0};
        // The source object lives in the main thread, so a default connection would queue these
        // calls there. The direct one runs them inside publish on the source's thread.
        connect(
            &src, &VideoReceiver::frame_ready, &src,
            [&](qint64 seq, const QImage& img) {
                const auto [now, latest] = src.peek_frame(seq - 1);
                if (now < seq || number_of(img) != seq || (now == seq && !latest)) {
                    ++in_slot_errors;
                }
                ++in_slot_checks;
            },
            Qt::DirectConnection);
        connect(
            &src, &VideoReceiver::status_changed, &src,
            [&](const QString&) {
                (void)src.peek_frame(0);
                ++statuses;
            },
            Qt::DirectConnection);

        src.start();
        qint64 last = 0;
        int mismatches = 0, taken = 0;
        QDeadlineTimer deadline(10000);
        // Frames may be skipped when the publisher is faster. The deadline turns a stalled
        // publisher into a failed comparison below instead of an endless loop.
        while (last < FRAMES && !deadline.hasExpired()) {
            const auto [seq, img] = src.peek_frame(last);
            QVERIFY(seq >= last);
            if (img) {
                if (number_of(*img) != seq) {
                    ++mismatches;
                }
                last = seq;
                ++taken;
            }
        }
        // The counters are final only once the thread has ended: the main thread can already hold
        // frame 3000 while the slot for it is still running.
        QVERIFY2(src.wait(10000), "the source's thread is stuck");
        QCOMPARE(last, qint64(FRAMES));
        QCOMPARE(mismatches, 0);
        // One is enough, since a slow main thread may see nothing but the last frame.
        QVERIFY(taken >= 1);
        QCOMPARE(in_slot_checks.load(), FRAMES);
        QCOMPARE(in_slot_errors.load(), 0);
        // Frames 500, 1000 and so on up to 3000 each set a different text, giving 6 changes.
        QCOMPARE(statuses.load(), FRAMES / 500);
    }

    // Status reaches a main-thread receiver queued, in order.
    void statusQueuedToMainThread() {
        TestFrameSource src;
        src.body = [](TestFrameSource& self) {
            self.set_status("Connecting...");
            self.set_status("Live");
        };
        QObject receiver;
        QStringList seen;
        // The receiver lives in the main thread, so the default connection queues each call there
        // and the list needs no lock.
        connect(&src, &VideoReceiver::status_changed, &receiver,
                [&](const QString& s) { seen << s; });
        src.start();
        QVERIFY(src.wait(5000));
        // wait() does not run the main event loop, so both texts are still pending here; this
        // macro processes events until they arrive.
        QTRY_COMPARE_WITH_TIMEOUT(seen, (QStringList{"Connecting...", "Live"}), 2000);
    }
};

SW_TEST_MAIN(TestVideoBase)
#include "test_video_base.moc"
