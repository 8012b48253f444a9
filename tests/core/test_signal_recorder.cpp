#include "support/signal_recorder.h"
#include "support/test_main.h"

#include <QTest>
#include <QTimer>

// The recorder is itself a test tool; this checks that it keeps one ordered
// list across objects and carries the arguments.
class Emitter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void first(int value);
    void second(const QString& text, bool flag);
};

class TestSignalRecorder : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void ordersAcrossObjects() {
        Emitter a;
        Emitter b;
        spotwarden::testing::SignalRecorder rec;
        rec.watch(&a, QStringLiteral("a"));
        rec.watch(&b, QStringLiteral("b"), {QStringLiteral("second")});
        Q_EMIT b.first(1); // not watched on b
        Q_EMIT a.second(QStringLiteral("x"), true);
        Q_EMIT b.second(QStringLiteral("y"), false);
        Q_EMIT a.first(7);
        QCOMPARE(rec.names(), QStringList({"a.second", "b.second", "a.first"}));
        const auto r = rec.records();
        QCOMPARE(r[0].args, QVariantList({QStringLiteral("x"), true}));
        QCOMPARE(r[2].args, QVariantList({7}));
        rec.clear();
        QCOMPARE(rec.count(), 0);
    }
};

SW_TEST_GUILESS_MAIN(TestSignalRecorder)
#include "test_signal_recorder.moc"
