// The canvas bridge on a real session against the test tracking server:
// records and selection from server states, the order of the change signals,
// lock and error handling, and the exact messages that selection, drag,
// wheel, rise reset and free move send.
#include "canvas_harness.h"

#include "remote/protocol.h"
#include "support/log_capture.h"
#include "support/test_main.h"

#include <QImage>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

using spotwarden::core::JsonValue;
using spotwarden::testing::CanvasHarness;
using spotwarden::testing::LogCapture;

namespace {

JsonValue json(const char* text) {
    return JsonValue::parse(text);
}
// For the texts of data rows and steps, which are held as QString; they reach the parser as UTF-8.
JsonValue json(const QString& text) {
    return JsonValue::parse(text.toStdString());
}

// What a merged server state emits, in this order, even if the state equals the one before. A
// state that is refused halfway does not emit this full set.
const QStringList MERGE_SIGNALS{"trackersChanged", "trackerOptionsChanged",
                                "selectedTrackerIndexChanged", "trackersInteractiveChanged"};
// What a change of the selected tracker emits, in this order, whether it comes from the operator,
// a rename, a removal, a lock or a lost log-in. Choosing the tracker that is already selected
// emits none of them.
const QStringList SELECTION_SIGNALS{"selectedTrackerNameChanged", "selectedTrackerIndexChanged",
                                    "trackersInteractiveChanged", "trackersChanged"};

/// The record QML sees for the selected tracker.
QVariantMap shown(const CanvasHarness& h) {
    const QVariantList list = h.bridge->trackers();
    return list.size() == 1 ? list[0].toMap() : QVariantMap();
}

/// The "tracker" values of every "select_tracker" the server received.
QStringList selections(const CanvasHarness& h) {
    QStringList out;
    for (const JsonValue& m : h.sent("select_tracker")) {
        out << QString::fromStdString(m.value("tracker", std::string("?")));
    }
    return out;
}

// The positions come flattened, two numbers for each message: {1.0, 0.0, 0.25, 1.0} stands for two
// moves, and a size of 6 for three. Call sync() first, or the latest moves may not have arrived
// yet.
QList<double> moves(const CanvasHarness& h) {
    QList<double> out;
    for (const JsonValue& m : h.sent("tracker_move")) {
        out << m.at("nx").get<double>() << m.at("ny").get<double>();
    }
    return out;
}

// The deltas in the order of arrival. They are relative changes, not heights: a reset from 600
// shows up as -600.
QList<int> rises(const CanvasHarness& h) {
    QList<int> out;
    for (const JsonValue& m : h.sent("tracker_rise")) {
        out << m.at("delta").get<int>();
    }
    return out;
}

// The start for most tests. B sits in the centre at index 1 and has a rise of 600, and the
// expected numbers below build on that: one wheel notch up gives 800, a reset sends -600. A and C
// have no rise given, which counts as 0.
const char* ABC = R"({"trackers": ["A", "B", "C"],
                      "tracker_positions": {"A": [0.1, 0.2], "B": [0.5, 0.5], "C": [0.9, 0.9]},
                      "tracker_rises": {"B": 600}})";

/// Logged in, the server reported A, B, C and B is selected.
bool select_b(CanvasHarness& h) {
    if (!h.login() || !h.state(json(ABC))) {
        return false;
    }
    h.bridge->selectTrackerIndex(1);
    h.clear_signals();
    return h.bridge->selectedTrackerName() == QLatin1String("B") && h.bridge->trackersInteractive();
}

} // namespace

// Each test builds its own harness, and with it its own server and connection, so no state passes
// from one test to the next. Calls on the bridge act at once and their signals can be compared
// right after them. What the server received can be compared only after sync(). A slot ending in
// _data supplies the rows for the slot of the same name.
class TestClientCanvasBridge : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Before a connection remote control counts as enabled, yet trackersInteractive is false: it
    // also needs a selected tracker.
    void newBridge() {
        CanvasHarness h;
        auto* b = h.bridge;
        QCOMPARE(b->remoteEnabled(), true);
        QCOMPARE(b->statusText(), QStringLiteral("Waiting for remote canvas..."));
        QCOMPARE(b->hasFrame(), false);
        QVERIFY(b->trackers().isEmpty());
        QVERIFY(b->trackerOptions().isEmpty());
        QCOMPARE(b->selectedTrackerIndex(), -1);
        QCOMPARE(b->selectedTrackerName(), QString());
        QCOMPARE(b->trackersInteractive(), false);
        QCOMPARE(b->freeMoveActive(), false);
        // QML sees the same through the properties.
        QCOMPARE(b->property("statusText").toString(), b->statusText());
        QCOMPARE(b->property("selectedTrackerIndex").toInt(), -1);
    }

    // The blank name gives no record, so B moves up to index 1 in the options. The lock owner is
    // added to the option's text only, and "zones" causes no signal of its own.
    void loginAndStateBuildRecords() {
        CanvasHarness h;
        QVERIFY(h.login());
        QCOMPARE(h.bridge->statusText(),
                 QStringLiteral("Connected. Waiting for remote canvas stream..."));
        h.clear_signals();
        QVERIFY(h.state(json(R"({"trackers": ["A", " ", "B"], "tracker_locks": {"B": "Ann"},
                                 "zones": [{"id": "z"}]})")));
        QCOMPARE(h.signals_(), MERGE_SIGNALS);
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B - locked by Ann"}));
        QCOMPARE(h.bridge->selectedTrackerIndex(), -1);
        QVERIFY(h.bridge->trackers().isEmpty()); // only the selected tracker is drawn
        QCOMPARE(h.bridge->trackersInteractive(), false);
        QCOMPARE(h.bridge->statusText(),
                 QStringLiteral("Connected. Waiting for remote canvas stream..."));

        h.clear_signals(); // the same state again is announced again
        QVERIFY(h.state(json(R"({"trackers": ["A", " ", "B"], "tracker_locks": {"B": "Ann"}})")));
        QCOMPARE(h.signals_(), MERGE_SIGNALS);

        // The state gave no colour for A, so the record carries the default one. The count of 12
        // members pins the shape of the record: a member added for QML has to be counted here too.
        h.bridge->selectTrackerIndex(0);
        const QVariantMap a = shown(h);
        QCOMPARE(a.value("name").toString(), QStringLiteral("A"));
        QCOMPARE(a.value("index").toInt(), 0);
        QCOMPARE(a.value("color").toString(), QStringLiteral("#22d3ee"));
        QCOMPARE(a.size(), 12);
    }

    // Owner and operator are compared after trimming, with upper and lower case kept apart: "  Ann
    // " holds the lock of "Ann" but not that of "ann". A lock of one's own adds nothing to the
    // option's text.
    void operatorNameFromTheParent() {
        CanvasHarness h(QStringLiteral("  Ann ")); // the bridge's parent holds the name
        QVERIFY(h.login());
        const JsonValue locks =
            json(R"({"trackers": ["A", "B"], "tracker_locks": {"A": "Ann", "B": "ann"}})");
        QVERIFY(h.state(locks));
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B - locked by ann"}));

        // Read at every server state.
        h.owner.setProperty("operatorName", QStringLiteral("ann"));
        // The same locks are sent again because the option texts are rebuilt when a state is
        // merged; the changed property shows up with that.
        QVERIFY(h.state(locks));
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A - locked by Ann", "B"}));

        // A source, when set, is asked instead of the parent.
        h.bridge->set_operator_name_source([] { return QStringLiteral(" Ann"); });
        QVERIFY(h.state(locks));
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B - locked by ann"}));
        // An empty source puts the parent back in charge. Otherwise " Ann" would still be the
        // operator in the loop below, and A would show without its lock.
        h.bridge->set_operator_name_source({});

        // A parent without the property, or none: no lock is the operator's own.
        QObject plain;
        // The null parent comes last, so the bridge is no longer a child of `plain` when that
        // object goes out of scope; a QObject deletes its children. The cast gives both list
        // entries the same type.
        for (QObject* parent : {&plain, static_cast<QObject*>(nullptr)}) {
            h.bridge->setParent(parent);
            QVERIFY(h.state(locks));
            QCOMPARE(h.bridge->trackerOptions(),
                     QStringList({"A - locked by Ann", "B - locked by ann"}));
        }
        // The loop leaves the bridge without a parent. The owner takes it back, so the bridge ends
        // with the harness as in the other tests.
        h.bridge->setParent(&h.owner);
    }

    void namesAndOwnersStayWhole() {
        // Names and lock owners of 150 characters: shown whole in the options
        // and the record, and a selection sends the whole name back.
        const std::string name(150, 'n');
        // The "!" is character 150, so an owner cut short by even one character would fail the
        // comparison.
        const std::string owner = std::string(149, 'o') + "!";
        CanvasHarness h;
        QVERIFY(h.login());
        JsonValue state = JsonValue::object();
        // The flat list of two strings becomes a JSON array, the nested pair on the next line an
        // object with one member.
        state["trackers"] = {"Locked " + name, name};
        state["tracker_locks"] = {{"Locked " + name, owner}};
        QVERIFY(h.state(state));
        const QString whole = QString::fromStdString(name);
        const QString whole_owner = QString::fromStdString(owner);
        QCOMPARE(h.bridge->trackerOptions(),
                 QStringList(
                     {QStringLiteral("Locked ") + whole + " - locked by " + whole_owner, whole}));

        h.bridge->selectTrackerIndex(0); // another operator's: refused, owner named whole
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Tracker locked by ") + whole_owner + '.');
        h.bridge->selectTrackerIndex(1);
        QCOMPARE(h.bridge->selectedTrackerName(), whole);
        QCOMPARE(shown(h).value("name").toString(), whole);
        QVERIFY(h.sync());
        // Only the second choice is here: a choice refused because of a lock is not sent to the
        // server.
        QCOMPARE(selections(h), QStringList{whole});
    }

    // Covers the four outcomes of a choice: taken, repeated, refused and given up. A refusal
    // leaves the selection as it was and changes only the status.
    void selectTrackerIndex() {
        CanvasHarness h;
        QVERIFY(h.login());
        QVERIFY(h.state(json(R"({"trackers": ["A", "B", "C"],
                                 "tracker_locks": {"B": "Bob", "C": "Ann"}})")));
        h.clear_signals();

        h.bridge->selectTrackerIndex(1); // locked by this operator: selectable
        QCOMPARE(h.signals_(), SELECTION_SIGNALS);
        QCOMPARE(h.bridge->selectedTrackerName(), QStringLiteral("B"));
        QCOMPARE(h.bridge->selectedTrackerIndex(), 1);
        QCOMPARE(shown(h).value("locked_by_me").toBool(), true);
        QCOMPARE(h.bridge->trackersInteractive(), true);

        h.clear_signals();
        h.bridge->selectTrackerIndex(1); // again: nothing changes, the server hears it again
        QVERIFY(h.signals_().isEmpty());

        h.bridge->selectTrackerIndex(2); // locked by Ann: refused
        QCOMPARE(h.signals_(), QStringList({"statusChanged"}));
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Tracker locked by Ann."));
        QCOMPARE(h.bridge->selectedTrackerName(), QStringLiteral("B"));

        h.clear_signals();
        h.bridge->selectTrackerIndex(-1);
        QCOMPARE(h.signals_(), SELECTION_SIGNALS);
        QVERIFY(h.bridge->trackers().isEmpty());
        h.clear_signals();
        h.bridge->selectTrackerIndex(3); // past the end, nothing selected: silent
        QVERIFY(h.signals_().isEmpty());

        QVERIFY(h.sync());
        // Index 1 twice gives "B" twice. The refused index 2 gives nothing. Then -1 gives "", and
        // 3, past the three trackers, counts as no choice as well and gives "" again, although no
        // signal came.
        QCOMPARE(selections(h), QStringList({"B", "B", "", ""}));
    }

    // B is selected at index 1 of three when the next state arrives. If B is still listed, it
    // stays selected unless another operator holds its lock. If it is gone, the record now at
    // index 1 counts as B renamed, but only if the number of records is unchanged and no other
    // operator has locked that record. Otherwise B counts as removed.
    void selectionAcrossStates_data() {
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("sentAfter");
        QTest::addColumn<QStringList>("order");
        const QString waiting = QStringLiteral("Connected. Waiting for remote canvas stream...");
        // Rename and removal share one order: the selection and the status are settled first, and
        // the four signals of the merge close the sequence.
        const QStringList renamed =
            SELECTION_SIGNALS + QStringList{"statusChanged"} + MERGE_SIGNALS;
        QTest::newRow("renamed in place")
            << R"({"trackers": ["A", "X", "C"]})"
            << "X"
            << "Tracker renamed to 'X'." << QStringList{"X"} << renamed;
        QTest::newRow("successor locked by another: removed")
            << R"({"trackers": ["A", "X", "C"], "tracker_locks": {"X": "Ann"}})"
            << ""
            << "Tracker 'B' is no longer available." << QStringList{""} << renamed;
        QTest::newRow("successor locked by me: renamed")
            << R"({"trackers": ["A", "X", "C"], "tracker_locks": {"X": "Bob"}})"
            << "X"
            << "Tracker renamed to 'X'." << QStringList{"X"} << renamed;
        // The bridge can't tell a rename from a removal with an addition elsewhere. With three
        // records before and after, C at index 1 is taken for the new name of B, although C was
        // there already.
        QTest::newRow("count kept: the neighbour takes the place")
            << R"({"trackers": ["A", "C", "D"]})"
            << "C"
            << "Tracker renamed to 'C'." << QStringList{"C"} << renamed;
        // Two records instead of three, so C at index 1 is not taken for a rename and the
        // selection is given up. The server is told with an empty name.
        QTest::newRow("removed") << R"({"trackers": ["A", "C"]})"
                                 << ""
                                 << "Tracker 'B' is no longer available." << QStringList{""}
                                 << renamed;
        // Three entries but only two records, A and X. The records are what is counted, so X at
        // index 1 is not a rename, although the list is as long as before.
        QTest::newRow("blank entries give no record")
            << R"({"trackers": ["", "A", "X"]})"
            << ""
            << "Tracker 'B' is no longer available." << QStringList{""} << renamed;
        // Here B is still listed. The selection is dropped without a message to the server, unlike
        // a removal, which sends "".
        QTest::newRow("locked by another operator")
            << R"({"trackers": ["A", "B", "C"], "tracker_locks": {"B": "Ann"}})"
            << ""
            << "Tracker locked by Ann." << QStringList{}
            << SELECTION_SIGNALS + QStringList{"statusChanged"} + MERGE_SIGNALS;
        QTest::newRow("locked by this operator")
            << R"({"trackers": ["A", "B", "C"], "tracker_locks": {"B": "Bob"}})"
            << "B" << waiting << QStringList{} << MERGE_SIGNALS;
        // A name that is still listed wins over position and count: B moves from index 1 to 0 and
        // stays selected.
        QTest::newRow("still there") << R"({"trackers": ["B"]})"
                                     << "B" << waiting << QStringList{} << MERGE_SIGNALS;
    }
    void selectionAcrossStates() {
        QFETCH(QString, next);
        QFETCH(QString, selected);
        QFETCH(QString, status);
        QFETCH(QStringList, sentAfter);
        QFETCH(QStringList, order);
        CanvasHarness h;
        QVERIFY(select_b(h));
        QVERIFY(h.state(json(next)));
        QCOMPARE(h.signals_(), order);
        QCOMPARE(h.bridge->selectedTrackerName(), selected);
        QCOMPARE(h.bridge->statusText(), status);
        // The option's text equals the name as long as no other operator holds the lock, so it can
        // be looked up directly. With nothing selected, the search for "" gives -1, which is also
        // the index of no selection.
        QCOMPARE(h.bridge->selectedTrackerIndex(), h.bridge->trackerOptions().indexOf(selected));
        QCOMPARE(shown(h).value("name").toString(), selected);
        QVERIFY(h.sync());
        // The leading "B" was sent by select_b(); sentAfter holds only what the state itself
        // caused.
        QCOMPARE(selections(h), QStringList{"B"} + sentAfter);
    }

    // Free move ends while B is still the selected tracker, so its two signals come before those
    // of the selection. The status with the lock text and the merge follow. The record of B
    // remains in the options, now with its owner.
    void lockByAnotherEndsFreeMove() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("B"));
        h.clear_signals();
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"], "tracker_locks": {"B": "Ann"}})")));
        QCOMPARE(h.signals_(), QStringList({"trackersChanged", "freeMoveActiveChanged"}) +
                                   SELECTION_SIGNALS + QStringList{"statusChanged"} +
                                   MERGE_SIGNALS);
        QCOMPARE(h.bridge->freeMoveActive(), false);
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B - locked by Ann"}));
    }

    // A state is merged into what the bridge already holds. The first one brings only names and a
    // colour, so the position of the drag (0.3, 0.4) and the rise of 600 from the first state
    // stay. The colour [1, 2, 3] is shown in hexadecimal.
    void stateKeepsLocalValuesItLeavesOut() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->startTrackerDrag(QStringLiteral("B"));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.3, 0.4);
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"], "tracker_colors": {"B": [1, 2, 3]}})")));
        QVariantMap b = shown(h);
        QCOMPARE(b.value("nx").toDouble(), 0.3);
        QCOMPARE(b.value("ny").toDouble(), 0.4);
        QCOMPARE(b.value("rise").toLongLong(), 600LL);
        QCOMPARE(b.value("color").toString(), QStringLiteral("#010203"));
        // The drag goes on; the server's position wins when it sends one.
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"], "tracker_positions": {"B": [0.7]},
                                 "tracker_rises": {"B": 0}})")));
        b = shown(h);
        // The position has only one number. The missing ny becomes 0.5, the centre, and not the
        // 0.4 from the drag. The colour is left out this time and keeps its value.
        QCOMPARE(b.value("nx").toDouble(), 0.7);
        QCOMPARE(b.value("ny").toDouble(), 0.5);
        QCOMPARE(b.value("rise").toLongLong(), 0LL);
        QCOMPARE(b.value("color").toString(), QStringLiteral("#010203"));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.2, 0.2);
        QCOMPARE(shown(h).value("nx").toDouble(), 0.2);
    }

    // Remote control is handled before the tracker lists, so its signals come first, and
    // trackersInteractiveChanged comes a second time with the merge. The lists are merged even
    // while remote control is off. A state without the member switches it on again.
    void remoteEnabledFollowsState() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["A", "B", "D"]})")));
        QCOMPARE(h.signals_(), QStringList({"remoteEnabledChanged", "trackersInteractiveChanged"}) +
                                   MERGE_SIGNALS);
        QCOMPARE(h.bridge->remoteEnabled(), false);
        QCOMPARE(h.bridge->trackersInteractive(), false);
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B", "D"}));
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"]})")));
        QCOMPARE(h.bridge->remoteEnabled(), true);
        QCOMPARE(h.bridge->trackersInteractive(), true);
    }

    void unreadableStateIsAbandoned() {
        // Held by pointer so that the capture can end in the middle of the test, before the
        // comparisons; the text is copied out first.
        auto capture = std::make_unique<LogCapture>();
        CanvasHarness h;
        QVERIFY(select_b(h));
        const QString status = h.bridge->statusText();
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["A", "C"],
                                 "tracker_rises": {"A": 1, "C": "high"}})")));
        const QString log = capture->lines().join(QLatin1Char('\n'));
        capture.reset();
        // The switch for remote control is applied before the trackers are read and stays applied.
        // The unreadable rise of C then stops the merge as a whole: A's valid rise is not enough
        // to get its record in, B is not removed, and none of the signals of a merge follow.
        QCOMPARE(h.signals_(), QStringList({"remoteEnabledChanged", "trackersInteractiveChanged"}));
        QCOMPARE(h.bridge->remoteEnabled(), false);
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B", "C"}));
        QCOMPARE(h.bridge->selectedTrackerName(), QStringLiteral("B"));
        QCOMPARE(h.bridge->statusText(), status);
        // The server's fault is an ordinary warning, not an unhandled error.
        QVERIFY2(log.contains("WARNING ui.qml_shell.client_canvas_bridge Server state not merged: "
                              "rise of tracker 'C' is not a whole number: 'high'"),
                 qPrintable(log));
        QVERIFY(!log.contains("CRITICAL"));

        // The client goes on: the next state is merged afresh.
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"]})")));
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B"}));
        QCOMPARE(h.bridge->trackersInteractive(), true);
    }

    // The index sent back by the list is 299 at most, the number of names 300, so a limit of 256
    // anywhere on the way would show here.
    void manyTrackersAreAllSelectable() {
        // 300 trackers (a large show and then some): every one of them is
        // offered, and the last one can be taken.
        CanvasHarness h;
        QVERIFY(h.login());
        JsonValue state = JsonValue::object();
        state["trackers"] = JsonValue::array();
        for (int i = 0; i < 300; ++i) {
            state["trackers"].push_back(QStringLiteral("T%1").arg(i).toStdString());
        }
        QVERIFY(h.state(state));
        QCOMPARE(h.bridge->trackerOptions().size(), qsizetype(300));
        h.bridge->selectTrackerIndex(299);
        QCOMPARE(h.bridge->selectedTrackerIndex(), 299);
        QVERIFY(h.bridge->trackersInteractive());
        QVERIFY(h.sync());
        QCOMPARE(selections(h), QStringList{"T299"});
    }

    void trackerLimitHoldsEndToEnd() {
        // A state beyond the tracker limit: the session leaves the rest out
        // before the bridge sees the message, and says so once per connection.
        namespace protocol = spotwarden::remote::protocol;
        // The capture starts before the harness, so nothing the session logs from the log-in on is
        // missed.
        auto capture = std::make_unique<LogCapture>();
        CanvasHarness h;
        QVERIFY(h.login());
        const int limit = static_cast<int>(protocol::MAX_STATE_TRACKERS);
        JsonValue state = JsonValue::object();
        state["trackers"] = JsonValue::array();
        for (int i = 0; i < limit + 5; ++i) {
            state["trackers"].push_back(QStringLiteral("T%1").arg(i).toStdString());
        }
        QVERIFY(h.state(state));
        // The second state is over the limit too, yet the log keeps a single line about it. The
        // names run from T0 to five past the limit, and the last one kept is T(limit - 1), so the
        // surplus is cut off at the end.
        QVERIFY(h.state(state));
        const QStringList options = h.bridge->trackerOptions();
        QCOMPARE(options.size(), qsizetype(limit));
        QCOMPARE(options.last(), QStringLiteral("T%1").arg(limit - 1));
        QCOMPARE(capture->matching("more trackers than").size(), qsizetype(1));

        // The next connection reports it again.
        h.server.close_connection();
        // The session notices the closed connection on its own thread, so the test has to wait
        // before it logs in again.
        QTRY_VERIFY(!h.session.is_connected());
        QVERIFY(h.login());
        QVERIFY(h.state(state));
        QCOMPARE(capture->matching("more trackers than").size(), qsizetype(2));
    }

    void serverTextBeyondAnyRealOneIsBounded() {
        // A lock error of 1 MB: the status holds the text's bounded start.
        namespace protocol = spotwarden::remote::protocol;
        CanvasHarness h;
        QVERIFY(h.login());
        QVERIFY(h.deliver(JsonValue{{"type", "error"},
                                    {"code", "tracker_locked"},
                                    {"message", std::string(1'000'000, 'm')}}));
        // The result is compared with exactly MAX_SERVER_TEXT_CHARS letters: a shorter text would
        // fail as well as a longer one. No tracker is selected here; the text of a lock error
        // reaches the status all the same.
        QCOMPARE(h.bridge->statusText(),
                 QString(qsizetype(protocol::MAX_SERVER_TEXT_CHARS), QLatin1Char('m')));
    }

    // Only the emptiness of a list counts. An empty one removes the records and the selection
    // without a status text; one with names changes nothing, since records come from server
    // states.
    void trackerListMessages() {
        CanvasHarness h;
        QVERIFY(h.login());
        h.clear_signals();
        QVERIFY(h.deliver(json(R"({"type": "tracker_list", "trackers": []})")));
        QVERIFY(h.signals_().isEmpty()); // nothing to clear
        QVERIFY(select_b(h));
        QVERIFY(h.deliver(json(R"({"type": "tracker_list", "trackers": ["X", "Y"]})")));
        QVERIFY(h.signals_().isEmpty()); // names of a list are not used
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B", "C"}));
        QVERIFY(h.deliver(json(R"({"type": "tracker_list", "trackers": []})")));
        QCOMPARE(h.signals_(), SELECTION_SIGNALS + MERGE_SIGNALS);
        QVERIFY(h.bridge->trackerOptions().isEmpty());
        QCOMPARE(h.bridge->selectedTrackerName(), QString());
        QVERIFY(h.sync());
        QCOMPARE(selections(h), QStringList{"B"}); // the server is not told
    }

    // The two codes about trackers drop the selection and free move. "tracker_locked" shows the
    // server's text, trimmed, and leaves the status alone if no text is left. "unknown_tracker"
    // shows a fixed text whatever the server wrote. Other codes change nothing, and the code must
    // match in case.
    void serverErrors_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("status");
        const QString waiting = QStringLiteral("Connected. Waiting for remote canvas stream...");
        QTest::newRow("locked with text") << "tracker_locked"
                                          << "  Locked by Ann \n"
                                          << ""
                                          << "Locked by Ann";
        QTest::newRow("locked without text") << "tracker_locked"
                                             << "   "
                                             << "" << waiting;
        // U+200B and U+FEFF are not white space in Unicode, so plain trimming would leave them and
        // the status would look empty.
        QTest::newRow("locked, only characters that show nothing")
            << "tracker_locked" << QStringLiteral("\u200b\u00a0\ufeff\u3000") << "" << waiting;
        QTest::newRow("locked, words among characters that show nothing")
            << "tracker_locked" << QStringLiteral("\u200b Locked by Ann\u00a0\ufeff") << ""
            << "Locked by Ann";
        QTest::newRow("unknown tracker") << "unknown_tracker"
                                         << "no such tracker"
                                         << ""
                                         << "Selected tracker is no longer available.";
        QTest::newRow("other code") << "auth_failed"
                                    << "Wrong"
                                    << "B" << waiting;
        QTest::newRow("code with other case") << "Tracker_Locked"
                                              << "x"
                                              << "B" << waiting;
    }
    void serverErrors() {
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, selected);
        QFETCH(QString, status);
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("B"));
        JsonValue error = json(R"({"type": "error"})");
        // The members are set one by one instead of being pasted into the JSON text, so a newline
        // in a row is escaped by the library.
        error["message"] = message.toStdString();
        error["code"] = code.toStdString();
        QVERIFY(h.deliver(error));
        QCOMPARE(h.bridge->selectedTrackerName(), selected);
        QCOMPARE(h.bridge->freeMoveActive(), !selected.isEmpty());
        QCOMPARE(h.bridge->statusText(), status);
        QVERIFY(h.sync());
        // The server raised the error itself; telling it that the selection is gone would add an
        // empty name here.
        QCOMPARE(selections(h), QStringList{"B"}); // nothing sent for either code
    }

    void trackerMessageAtEveryOccurrence_data() {
        // From B selected of A, B, C: each step is a server message that the
        // bridge receives, or "select <index>" for the operator's choice.
        // The steps give the same message twice; the status changes once.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("message");
        const QString abc = R"({"type": "server_state", "trackers": ["A", "B", "C"]})";
        QTest::newRow("refused choice")
            << QStringList{R"({"type": "server_state", "trackers": ["A", "B", "C"],
                                "tracker_locks": {"C": "Ann"}})",
                           "select 2", "select 2"}
            << "Tracker locked by Ann.";
        const QString b_taken = R"({"type": "server_state", "trackers": ["A", "B", "C"],
                                    "tracker_locks": {"B": "Ann"}})";
        // `abc` frees B but does not select it again. Without "select 1" nothing would be selected
        // at the second lock, and no message would come.
        QTest::newRow("taken by another operator, freed, chosen, taken again")
            << QStringList{b_taken, abc, "select 1", b_taken} << "Tracker locked by Ann.";
        const QString b_gone = R"({"type": "server_state", "trackers": ["A", "C"]})";
        QTest::newRow("removed, back, chosen, removed again")
            << QStringList{b_gone, abc, "select 1", b_gone}
            << "Tracker 'B' is no longer available.";
        const QString b_to_x = R"({"type": "server_state", "trackers": ["A", "X", "C"]})";
        // After the rename X is selected. "select 0" moves off it before `abc` arrives; otherwise
        // that state, with B at X's place, would itself count as a rename to 'B' and add a
        // message.
        QTest::newRow("renamed, the operator moves on and back, renamed again")
            << QStringList{b_to_x, "select 0", abc, "select 1", b_to_x}
            << "Tracker renamed to 'X'.";
        const QString refusal =
            R"({"type": "error", "code": "tracker_locked", "message": " Locked by Ann "})";
        QTest::newRow("the server refuses twice")
            << QStringList{refusal, "select 1", refusal} << "Locked by Ann";
        // The two server texts differ, but the bridge shows the same fixed sentence for both, so
        // the status still changes only once.
        QTest::newRow("the server does not know the tracker twice")
            << QStringList{R"({"type": "error", "code": "unknown_tracker", "message": "one"})",
                           "select 1",
                           R"({"type": "error", "code": "unknown_tracker", "message": "two"})"}
            << "Selected tracker is no longer available.";
    }
    void trackerMessageAtEveryOccurrence() {
        QFETCH(QStringList, steps);
        QFETCH(QString, message);
        CanvasHarness h;
        QVERIFY(select_b(h));
        for (const QString& step : steps) {
            if (step.startsWith(QLatin1String("select "))) {
                // "select " has 7 characters; the index follows.
                h.bridge->selectTrackerIndex(step.mid(7).toInt());
            } else {
                // deliver() waits until the bridge has handled the message, so a choice in the
                // next step meets the new state.
                QVERIFY(h.deliver(json(step)));
            }
        }
        // The status text can't show a repeated event, because setting the same text again emits
        // no statusChanged. The message is emitted each time, which is what the second entry
        // proves.
        QCOMPARE(h.messages(), QStringList({message, message}));
        QCOMPARE(h.bridge->statusText(), message);
        QCOMPARE(h.signals_().count(QStringLiteral("statusChanged")), 1);
        // The new status is in place when the message is announced.
        const QStringList names = h.recorder.names();
        QCOMPARE(names.indexOf(QStringLiteral("trackerMessage")),
                 names.indexOf(QStringLiteral("statusChanged")) + 1);
    }

    void stateTextsAreNoTrackerMessages() {
        // Log-in, picture, a refusal without a text, the end of the
        // connection: the status changes, and no tracker message comes.
        CanvasHarness h;
        QVERIFY(select_b(h));
        QImage frame(4, 4, QImage::Format_RGB32);
        frame.fill(Qt::gray);
        // The slot is called by name with a frame made here, so no video stream is needed. The
        // first picture turns the status into "Connected."
        QVERIFY(
            QMetaObject::invokeMethod(h.bridge, "_on_video_frame_available", Q_ARG(QImage, frame)));
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Connected."));
        QVERIFY(h.deliver(json(R"({"type": "error", "code": "tracker_locked", "message": " "})")));
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Connected."));
        h.server.close_connection();
        QTRY_COMPARE(h.bridge->statusText(), QStringLiteral("Disconnected."));
        // One change for the picture, one for the disconnect. The refusal with a blank text adds
        // none, and the change at log-in was cleared by select_b().
        QCOMPARE(h.signals_().count(QStringLiteral("statusChanged")), 2);
        QCOMPARE(h.messages(), QStringList());
    }

    // The distance is measured in pixels of the viewport, with B at the centre. A point 20 px away
    // hits and one 21 px away misses. The point is limited to the picture before it is measured.
    void hitTest_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("nx");
        QTest::addColumn<double>("ny");
        QTest::addColumn<bool>("hit");
        QTest::newRow("no viewport yet: 1x1") << -1.0 << -1.0 << 0.0 << 1.0 << true;
        QTest::newRow("sides below 1 count as 1") << 0.0 << -5.0 << 1.0 << 0.0 << true;
        QTest::newRow("NaN side counts as 1") << std::nan("") << 1.0 << 0.0 << 0.5 << true;
        // (0.51953125 - 0.5) x 1024 is 20 px, and in the next row 0.0205078125 x 1024 is 21 px.
        // Both fractions are exact in binary, so rounding can't move them across the limit.
        QTest::newRow("20 px") << 1024.0 << 768.0 << 0.51953125 << 0.5 << true;
        QTest::newRow("21 px") << 1024.0 << 768.0 << 0.5205078125 << 0.5 << false;
        // The width counts as 1 and adds half a pixel sideways. Downwards 0.02 x 800 is 16 px, a
        // hit; 0.03 x 800 in the next row is 24 px, a miss.
        QTest::newRow("0.5 x 800: width 1") << 0.5 << 800.0 << 0.0 << 0.52 << true;
        QTest::newRow("0.5 x 800: 24 px down") << 0.5 << 800.0 << 0.0 << 0.53 << false;
        // 1.3 is taken back to 1.0, which is 0.5 x 40 = 20 px from B and just hits. Measured from
        // 1.3 it would be 32 px and miss. NaN in the next row counts as 1.0 too and gives the same
        // 20 px.
        QTest::newRow("outside the picture: from the edge") << 40.0 << 40.0 << 1.3 << 0.5 << true;
        QTest::newRow("NaN point counts as the far edge")
            << 40.0 << 40.0 << std::nan("") << 0.5 << true;
    }
    void hitTest() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, nx);
        QFETCH(double, ny);
        QFETCH(bool, hit);
        CanvasHarness h;
        QVERIFY(h.login());
        QVERIFY(
            h.state(json(R"({"trackers": ["A", "B"], "tracker_positions": {"B": [0.5, 0.5]}})")));
        // The point lies exactly on B, yet there is no hit: only the selected tracker can be hit.
        QCOMPARE(h.bridge->hitTrackerAt(0.5, 0.5), QString()); // nothing selected
        h.bridge->selectTrackerIndex(1);
        // A negative width in a row means that the size is never set, so the bridge's starting
        // size is tested.
        if (width >= 0) {
            h.bridge->setViewportSize(width, height);
        }
        QCOMPARE(h.bridge->hitTrackerAt(nx, ny), hit ? QStringLiteral("B") : QString());
    }

    void dragSendsOneMovePerUpdate() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        // A drag begins only for the selected tracker. As this one was refused, the updates that
        // follow find no drag, and even the one for B does nothing.
        h.bridge->startTrackerDrag(QStringLiteral("A")); // not the selected tracker
        h.bridge->updateTrackerDrag(QStringLiteral("A"), 0.1, 0.1);
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.1, 0.1);
        QVERIFY(h.signals_().isEmpty());

        h.bridge->startTrackerDrag(QStringLiteral("B"));
        QVERIFY(h.signals_().isEmpty()); // a drag starts silently
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 1.7, -0.2);
        // The same position again is neither dropped nor merged with the first: it gives another
        // signal and another message.
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 1.7, -0.2);
        h.bridge->updateTrackerDrag(QStringLiteral("A"), 0.3, 0.3); // not the dragged one
        QCOMPARE(h.signals_(), QStringList({"trackersChanged", "trackersChanged"}));
        QCOMPARE(shown(h).value("nx").toDouble(), 1.0);
        QCOMPARE(shown(h).value("ny").toDouble(), 0.0);

        // Remote control switched off during the drag: it keeps sending.
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["A", "B"]})")));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.25, std::nan(""));
        h.bridge->endTrackerDrag();
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.5, 0.5);
        QVERIFY(h.sync());
        // Three moves: 1.7 and -0.2 limited to 1.0 and 0.0, twice, then 0.25 with NaN taken as
        // 1.0. The update after endTrackerDrag() is missing, as it should be. Remote control is
        // asked only when a drag starts, so the third move was still sent.
        QCOMPARE(moves(h), QList<double>({1.0, 0.0, 1.0, 0.0, 0.25, 1.0}));

        // Not interactive: a new drag does not start.
        h.bridge->startTrackerDrag(QStringLiteral("B"));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.5, 0.5);
        QVERIFY(h.sync());
        QCOMPARE(moves(h).size(), 6);
    }

    // An angle of 120 is one notch and changes the rise by 200; 30 pixels do the same. What is
    // left over is kept, separately for angle and pixels, and counts towards the next step.
    // Several notches at once go out as one message.
    void wheelSendsRise() {
        CanvasHarness h;
        QVERIFY(select_b(h)); // B has rise 600
        const QString b = QStringLiteral("B");
        h.bridge->adjustTrackerRise(b, 120);
        QCOMPARE(h.signals_(), QStringList{"trackersChanged"});
        QCOMPARE(shown(h).value("rise").toLongLong(), 800LL);
        h.bridge->adjustTrackerRise(b, 60);      // half a notch: nothing
        // 60 was kept from the call before; 60 - 120 leaves -60, still short of a notch. The next
        // -60 makes it -120 and sends -200.
        h.bridge->adjustTrackerRise(b, -120);    // remainder -60
        h.bridge->adjustTrackerRise(b, -60);     // -200
        h.bridge->adjustTrackerRise(b, 360);     // one message of 600
        h.bridge->adjustTrackerRise(b, -130);    // -200, keeps -10
        // 45 px are one step of 30 with 15 left. The angle of 9 is ignored, so the angle remainder
        // stays at -10, and the later 15 px complete the second step.
        h.bridge->adjustTrackerRise(b, 9, 45.0); // pixels win: 200, keeps 15 px
        h.bridge->adjustTrackerRise(b, 1);       // angle -9: nothing
        h.bridge->adjustTrackerRise(b, 0, 15.0); // 200
        // This call and the next two bring NaN, infinity and a number far too large for a rise.
        // None of them sends a message or changes the record.
        h.bridge->adjustTrackerRise(b, std::numeric_limits<double>::quiet_NaN());
        h.bridge->adjustTrackerRise(b, 0, std::numeric_limits<double>::infinity());
        h.bridge->adjustTrackerRise(b, 1e300);
        h.bridge->adjustTrackerRise(QStringLiteral("A"), 120); // not selected
        QVERIFY(h.sync());
        QCOMPARE(rises(h), QList<int>({200, -200, 600, -200, 200, 200}));
        // 600 at the start plus 200 - 200 + 600 - 200 + 200 + 200 = 1400. The record follows the
        // sent deltas without waiting for an answer from the server.
        QCOMPARE(shown(h).value("rise").toLongLong(), 1400LL);

        // Another tracker starts with clean remainders; so does a new drag.
        h.bridge->adjustTrackerRise(b, 60);
        h.bridge->startTrackerDrag(b);
        // The drag has cleared the 60 from before it. Had it been kept, this call would complete a
        // notch and send a seventh message.
        h.bridge->adjustTrackerRise(b, 60);
        QVERIFY(h.sync());
        QCOMPARE(rises(h).size(), 6);

        // Not interactive: refused, remainders untouched.
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["B"]})")));
        h.bridge->adjustTrackerRise(b, 120);
        QVERIFY(h.state(json(R"({"trackers": ["B"]})")));
        // The 60 from before the switch-off is still there and completes one notch: 200. Had the
        // refused 120 been counted too, the sum would be 240 and the delta 400.
        h.bridge->adjustTrackerRise(b, 60);
        QVERIFY(h.sync());
        QCOMPARE(rises(h), QList<int>({200, -200, 600, -200, 200, 200, 200}));
        QCOMPARE(shown(h).value("rise").toLongLong(), 1600LL); // never clamped locally
    }

    // A reset sends the negative of the present rise and sets the record to 0. With a rise of 0
    // there is nothing to send and no signal.
    void riseReset() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->resetTrackerRise(QStringLiteral("A")); // not selected
        h.bridge->resetTrackerRise(QStringLiteral("B"));
        QCOMPARE(h.signals_(), QStringList{"trackersChanged"});
        QCOMPARE(shown(h).value("rise").toLongLong(), 0LL);
        h.clear_signals();
        h.bridge->resetTrackerRise(QStringLiteral("B")); // already 0: silent
        QVERIFY(h.signals_().isEmpty());
        QVERIFY(h.state(
            json(R"({"trackers": ["A", "B", "C"], "tracker_rises": {"A": 300, "B": -400}})")));
        // The tracker in focus: hover counts before the selection.
        h.bridge->setTrackerHover(QStringLiteral("A"));
        h.bridge->resetActiveTrackerRise();
        h.bridge->setTrackerHover(QString());
        h.bridge->resetActiveTrackerRise();
        QVERIFY(h.sync());
        QCOMPARE(rises(h), QList<int>({-600, -300, 400}));

        // A rise beyond the range of the rise message is taken back as far as
        // the message goes, never as a wrapped-around number.
        QVERIFY(h.state(json(R"({"trackers": ["B"], "tracker_rises": {"B": 5000000000}})")));
        h.bridge->resetTrackerRise(QStringLiteral("B"));
        QCOMPARE(shown(h).value("rise").toLongLong(), 0LL);
        QVERIFY(h.sync());
        // -5000000000 doesn't fit into 32 bits and is limited to -2147483648; cut down to its
        // lower 32 bits it would be -705032704. The record shows 0 even though the message could
        // not take back the whole rise.
        QCOMPARE(rises(h).last(), std::numeric_limits<int>::min());
    }

    // While free move is on, updateFreeMovePosition() changes only the record, and tickFreeMove()
    // sends the position. The caller's ticks thus set the rate of the messages, however often the
    // position changes.
    void freeMove() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("A")); // not selected
        h.bridge->updateFreeMovePosition(0.1, 0.1);    // off: nothing
        h.bridge->tickFreeMove();
        QVERIFY(h.signals_().isEmpty());

        h.bridge->toggleFreeMove(QStringLiteral("B"));
        QCOMPARE(h.signals_(), QStringList({"trackersChanged", "freeMoveActiveChanged"}));
        QCOMPARE(h.bridge->freeMoveActive(), true);
        QCOMPARE(shown(h).value("free_move").toBool(), true);
        h.bridge->tickFreeMove(); // the record's position
        h.clear_signals();
        h.bridge->updateFreeMovePosition(0.2, 1.5);
        QCOMPARE(h.signals_(), QStringList{"trackersChanged"});
        QCOMPARE(shown(h).value("ny").toDouble(), 1.0);
        // Two ticks without a move between them send the same position twice.
        h.bridge->tickFreeMove();
        h.bridge->tickFreeMove();
        // A state keeps the flag on the rebuilt record.
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["A", "B"]})")));
        QCOMPARE(shown(h).value("free_move").toBool(), true);
        h.bridge->tickFreeMove(); // remote control off: nothing
        QVERIFY(h.state(json(R"({"trackers": ["A", "B"]})")));
        h.bridge->tickFreeMove();
        QVERIFY(h.sync());
        // Four moves: the record's own position from the first tick, then (0.2, 1.0) from the two
        // ticks before remote control went off and the one after it came back. The 1.5 was limited
        // to 1.0, and the tick in between sent nothing.
        QCOMPARE(moves(h), QList<double>({0.5, 0.5, 0.2, 1.0, 0.2, 1.0, 0.2, 1.0}));

        // A drag moves the free-move position too.
        h.bridge->startTrackerDrag(QStringLiteral("B"));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.6, 0.7);
        h.bridge->tickFreeMove();
        h.clear_signals();
        h.bridge->exitFreeMove(QStringLiteral("escape"));
        QCOMPARE(h.signals_(), QStringList({"trackersChanged", "freeMoveActiveChanged"}));
        QCOMPARE(shown(h).value("free_move").toBool(), false);
        h.clear_signals();
        // Free move is already off: leaving it again and a late tick are both silent.
        h.bridge->exitFreeMove();
        h.bridge->tickFreeMove();
        QVERIFY(h.signals_().isEmpty());
        QVERIFY(h.sync());
        // Skips the first four moves. The drag sent (0.6, 0.7) once by itself, and the tick after
        // it sent the same position because the drag had updated it.
        QCOMPARE(moves(h).mid(8), QList<double>({0.6, 0.7, 0.6, 0.7}));
    }

    void selectionChangeEndsFreeMoveAndDrag() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("B"));
        h.bridge->startTrackerDrag(QStringLiteral("B"));
        h.clear_signals();
        h.bridge->selectTrackerIndex(0);
        QCOMPARE(h.signals_(),
                 QStringList({"trackersChanged", "freeMoveActiveChanged"}) + SELECTION_SIGNALS);
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.1, 0.1); // the drag has ended
        // Starting the drag had put the hover on B. If it were still there, this reset would send
        // -600 for B; for A with a rise of 0 it sends nothing.
        h.bridge->resetActiveTrackerRise(); // hover went with it: the selected A (rise 0)
        QVERIFY(h.sync());
        QVERIFY(moves(h).isEmpty());
        QVERIFY(rises(h).isEmpty());
    }

    // The setup leaves something behind in each part of the local state: free move, drag, hover, a
    // wheel remainder of 60 and remote control switched off. The loss of the connection has to
    // clear all of it.
    void connectionLoss() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("B"));
        h.bridge->startTrackerDrag(QStringLiteral("B"));
        h.bridge->adjustTrackerRise(QStringLiteral("B"), 60);
        QVERIFY(h.state(json(R"({"remote_enabled": false, "trackers": ["A", "B"]})")));
        h.clear_signals();
        h.server.close_connection();
        // The session reports the loss first, and the bridge hears of it through a queued signal.
        // Both are waited for before the signals are compared.
        QTRY_VERIFY_WITH_TIMEOUT(!h.session.is_connected(), 3000);
        QTRY_COMPARE_WITH_TIMEOUT(h.bridge->statusText(), QStringLiteral("Disconnected."), 3000);
        QVERIFY(h.bridge->trackers().isEmpty());
        QVERIFY(h.bridge->trackerOptions().isEmpty());
        QCOMPARE(h.bridge->selectedTrackerName(), QString());
        QCOMPARE(h.bridge->freeMoveActive(), false);
        QCOMPARE(h.bridge->remoteEnabled(), true);
        QCOMPARE(h.bridge->hasFrame(), false);
        // The log-in ends first, then the connection.
        QCOMPARE(h.signals_(),
                 QStringList({"trackersChanged", "freeMoveActiveChanged"}) + SELECTION_SIGNALS +
                     QStringList({"trackersInteractiveChanged", "remoteEnabledChanged",
                                  "trackersInteractiveChanged", "statusChanged", "trackersChanged",
                                  "trackerOptionsChanged"}));

        // A new connection starts clean: no drag, hover or wheel remainder.
        QVERIFY(select_b(h));
        h.bridge->updateTrackerDrag(QStringLiteral("B"), 0.9, 0.9);
        h.bridge->resetActiveTrackerRise();                   // the selected B (rise 600)
        h.bridge->adjustTrackerRise(QStringLiteral("B"), 60); // remainder started afresh
        QVERIFY(h.sync());
        QVERIFY(moves(h).isEmpty());
        // Only the reset of 600 was sent. The wheel turn of 60 is half a notch; with the 60 from
        // the old connection it would have sent 200.
        QCOMPARE(rises(h), QList<int>{-600});
    }

    // An open connection is not a log-in. With the server's answers removed, connect_to_server()
    // still succeeds, but the status stays as it was and the bridge does not ask for video. The
    // log-in is what starts both.
    void connectedWithoutLoginChangesNothing() {
        CanvasHarness h;
        h.server.clear_replies(); // no acknowledgement of the log-in
        h.clear_signals();
        QVERIFY(h.session.connect_to_server(QStringLiteral("127.0.0.1"), h.server.port(), 2.0,
                                            QStringLiteral("pw"), QStringLiteral("Bob")));
        QVERIFY(h.signals_().isEmpty());
        QCOMPARE(h.bridge->statusText(), QStringLiteral("Waiting for remote canvas..."));
        QVERIFY(h.sync());
        QVERIFY(h.sent("video_subscribe").isEmpty());
    }

    // The signal is emitted by hand while the connection stays up, which shows the log-in's share
    // of the clean-up alone: free move and selection end, but the records stay and the status
    // doesn't change. connectionLoss() covers the rest.
    void loginLostOnItsOwn() {
        CanvasHarness h;
        QVERIFY(select_b(h));
        h.bridge->toggleFreeMove(QStringLiteral("B"));
        h.clear_signals();
        Q_EMIT h.session.authenticated_changed(false);
        QCOMPARE(h.signals_(), QStringList({"trackersChanged", "freeMoveActiveChanged"}) +
                                   SELECTION_SIGNALS + QStringList({"trackersInteractiveChanged"}));
        QCOMPARE(h.bridge->trackerOptions(), QStringList({"A", "B", "C"}));
        QCOMPARE(h.bridge->selectedTrackerName(), QString());
    }
};

// The test class with its Q_OBJECT is declared in a .cpp, so its moc output is included right
// below. Without that the class would lack its meta-object, and with it the list of test slots.
SW_TEST_GUILESS_MAIN(TestClientCanvasBridge)
#include "test_client_canvas_bridge.moc"
