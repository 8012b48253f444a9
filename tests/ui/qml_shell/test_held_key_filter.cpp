// The application's judge of held keys, on a bare window that writes down
// what reaches it: which releases and presses of a held key a window sees,
// for the ways systems send them (release and press pairs of one time stamp
// as an X server sends them, unmarked or marked as repeats by Qt), with and
// without the X server's answer whether the key is still down, when the
// focus moves on at the first press, when the repeat's press comes late, and
// for events made without a native scan code.

#include "support/test_main.h"
#include "ui/qml_shell/held_key_filter.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QTest>
#include <QWindow>

#include <optional>

using spotwarden::ui::HeldKeyFilter;

namespace {

constexpr quint32 RETURN_SCAN_CODE = 36;

/// A window that writes down the key events reaching it: "P" a press, "p" a
/// press marked as a repeat, "R" a release, "r" a release marked as a
/// repeat, "S" and "s" the shortcut check before a press (a shortcut may
/// fire on "S"), "M" a pointer move.
class KeyLog : public QWindow {
public:
    QString seen;
    QObject* focus = this;
    QKeyEvent* last_press = nullptr; ///< a copy of the last press seen

    ~KeyLog() override { delete last_press; }
    QObject* focusObject() const override { return focus; }

protected:
    bool event(QEvent* e) override {
        switch (e->type()) {
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            seen += k->isAutoRepeat() ? u'p' : u'P';
            delete last_press;
            last_press = k->clone();
            return true;
        }
        case QEvent::KeyRelease:
            seen += static_cast<QKeyEvent*>(e)->isAutoRepeat() ? u'r' : u'R';
            return true;
        case QEvent::ShortcutOverride:
            seen += static_cast<QKeyEvent*>(e)->isAutoRepeat() ? u's' : u'S';
            e->ignore();
            return true;
        case QEvent::MouseMove:
            seen += u'M';
            return true;
        default:
            return QWindow::event(e);
        }
    }
};

} // namespace

class TestHeldKeyFilter : public QObject {
    Q_OBJECT

    std::optional<bool> _server_says; ///< the X server's answer: down, up or none

private Q_SLOTS:
    void what_a_window_sees_data();
    void what_a_window_sees();
    void repeat_is_the_server_s_press_marked();
};

void TestHeldKeyFilter::what_a_window_sees_data() {
    // Steps: P<time> a press (the shortcut check first, as Qt sends it),
    // R<time> a release, a "*" after the time marks the event as a repeat;
    // D, U, N: the X server says from now on that the key is down, up, or
    // gives no answer; F the focus moves to another object of the window;
    // T the held-back release is decided by time; M a pointer move.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<quint32>("scan_code");
    QTest::addColumn<QString>("seen");
    const quint32 x = RETURN_SCAN_CODE;
    QTest::newRow("tap") << "P1 R2" << x << "SPR";
    QTest::newRow("two taps") << "P1 R2 P3 R4" << x << "SPRSPR";
    QTest::newRow("held, no answer") << "P1 R5 P5 R6 P6 R9" << x << "SPppR";
    QTest::newRow("held, the server says down") << "D P1 R5 P5 R6 P6 U R9" << x << "SPppR";
    QTest::newRow("held, repeats marked") << "P1 R5* P5* R6* P6* R9" << x << "SPspspR";
    QTest::newRow("held, some repeats marked") << "P1 R5 P5 R6* P6* R9" << x << "SPpspR";
    // The first press handed the keys on: no repeat reaches the new holder,
    // and no shortcut fires on one.
    QTest::newRow("focus moved by the press") << "P1 F R5 P5 R6 P6 R9" << x << "SPR";
    QTest::newRow("focus moved, repeats marked") << "P1 F R5* P5* R9" << x << "SPR";
    QTest::newRow("focus moved, the server says down") << "D P1 F R5 P5 R6 P6 U R9" << x << "SPR";
    // The repeat's release was taken as the last one: its press and every
    // later repeat are left over.
    QTest::newRow("late press, the server said up") << "D P1 U R5 P5 R9" << x << "SPR";
    QTest::newRow("late press after the time") << "P1 R5 T P5 R6 P6 R9" << x << "SPR";
    // Other input keeps its place after an undecided release; a release of
    // a key the server says is down waits for the key.
    QTest::newRow("pointer after a release") << "P1 R5 M" << x << "SPRM";
    QTest::newRow("pointer between a repeat's halves") << "D P1 R5 M P5 U R9" << x << "SPMpR";
    QTest::newRow("quick second tap, the server says down") << "D P1 R5 P7 U R9" << x << "SPRSPR";
    QTest::newRow("press after a lost release") << "P1 P9 R10" << x << "SPSPR";
    QTest::newRow("repeat of a press never seen") << "P5* R9" << x << "R";
    QTest::newRow("release of a press never seen") << "R3" << x << "R";
    // Made by a program, without a scan code: one time stamp is no pair.
    QTest::newRow("no scan code, taps of one time") << "P1 R1 P1 R1" << 0u << "SPRSPR";
    QTest::newRow("no scan code, marked repeats") << "P1 P1* P1* R1" << 0u << "SPspspR";
    QTest::newRow("no scan code, focus moved") << "P1 F P1* R1" << 0u << "SPR";
}

void TestHeldKeyFilter::what_a_window_sees() {
    QFETCH(QString, steps);
    QFETCH(quint32, scan_code);
    QFETCH(QString, seen);
    _server_says.reset();
    HeldKeyFilter filter([this](quint32) { return _server_says; });
    filter.install();
    KeyLog window;
    QObject other;
    auto key = [&](QEvent::Type type, ulong time, bool marked) {
        QKeyEvent event(type, Qt::Key_Return, Qt::NoModifier, scan_code, 0, 0, QStringLiteral("\r"),
                        marked);
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&window, &event);
    };
    for (const QString& step : steps.split(u' ')) {
        const QChar what = step.at(0);
        const bool marked = step.endsWith(u'*');
        const ulong time = step.mid(1, step.size() - (marked ? 2 : 1)).toULong();
        if (what == u'P') {
            key(QEvent::ShortcutOverride, time, marked);
            key(QEvent::KeyPress, time, marked);
        } else if (what == u'R') {
            key(QEvent::KeyRelease, time, marked);
        } else if (what == u'D' || what == u'U') {
            _server_says = what == u'D';
        } else if (what == u'N') {
            _server_says.reset();
        } else if (what == u'F') {
            window.focus = &other;
        } else if (what == u'T') {
            QTRY_VERIFY(!filter.holds_release());
        } else if (what == u'M') {
            QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &move);
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step ") + step));
        }
    }
    // A release still held back is decided by time.
    QTRY_VERIFY(!filter.holds_release());
    QCOMPARE(window.seen, seen);
}

void TestHeldKeyFilter::repeat_is_the_server_s_press_marked() {
    // The press a repeat is delivered as is the X server's press, marked.
    HeldKeyFilter filter([](quint32) { return std::optional<bool>(true); });
    filter.install();
    KeyLog window;
    auto send = [&](QEvent::Type type, ulong time) {
        QKeyEvent event(type, Qt::Key_A, Qt::ShiftModifier, 38, 65, 1, QStringLiteral("A"));
        event.setTimestamp(time);
        QCoreApplication::sendEvent(&window, &event);
    };
    send(QEvent::KeyPress, 100);
    send(QEvent::KeyRelease, 760);
    send(QEvent::KeyPress, 760);
    QCOMPARE(window.seen, QStringLiteral("Pp"));
    const QKeyEvent* repeat = window.last_press;
    QVERIFY(repeat != nullptr && repeat->isAutoRepeat());
    QCOMPARE(repeat->key(), int(Qt::Key_A));
    QCOMPARE(repeat->modifiers(), Qt::ShiftModifier);
    QCOMPARE(repeat->text(), QStringLiteral("A"));
    QCOMPARE(repeat->nativeScanCode(), 38u);
    QCOMPARE(repeat->nativeVirtualKey(), 65u);
    QCOMPARE(repeat->nativeModifiers(), 1u);
    QCOMPARE(repeat->timestamp(), 760ul);
}

SW_TEST_MAIN(TestHeldKeyFilter)
#include "test_held_key_filter.moc"
