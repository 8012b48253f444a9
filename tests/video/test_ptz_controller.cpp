// PtzController on its real worker thread, driven through a scripted back-end
// (exact signal orders, configuration conversions, close) and, end to end,
// against the simulated ONVIF camera (a camera that never answers, a refused
// password, nothing secret in the log).

#include "support/fake_onvif_camera.h"
#include "support/log_capture.h"
#include "support/process_load.h"
#include "support/signal_recorder.h"
#include "support/test_main.h"
#include "support/wait_until.h"
#include "video/ptz/ptz_controller.h"
#include "video/video.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

using spotwarden::testing::FakeOnvifCamera;
using spotwarden::testing::LogCapture;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::wait_until;
using spotwarden::video::NotImplementedError;
using spotwarden::video::PtzBackend;
using spotwarden::video::PtzBackendError;
using spotwarden::video::PtzController;
using spotwarden::video::PtzPreset;
namespace logging = spotwarden::logging;

namespace {

/// What the scripted back-end does and what it was asked, shared between
/// the test's thread and the worker's thread.
struct Script {
    // Mutable because recorded() is const and still has to lock. It is a plain, non-recursive
    // mutex, so code that already holds it must not call record(), recorded() or fail_with().
    mutable std::mutex mutex;
    // set by the test
    enum class Fail { None, BackendError, OtherError, NotImplemented };
    // Selects what ScriptedBackend::connect() throws. The three failures differ because the
    // controller words them differently: a PtzBackendError text becomes the status as it stands,
    // while another exception gets the prefix "PTZ connect failed: ".
    Fail connect_fails = Fail::None;
    QString connect_error = QStringLiteral("ONVIF connection failed: camera says no");
    bool disconnect_fails = false;
    // One text serves both moves and stops. A successful stop emits no signal, so tests also set
    // this to make a stop that wrongly reached the back-end show up as a status.
    QString move_error;       ///< non-empty: continuous_move/stop fail with it
    QString presets_error;    ///< non-empty: get_presets fails with it
    QString goto_error;       ///< non-empty: goto_preset fails with it
    QString set_preset_error; ///< non-empty: set_preset fails with it
    // Appears in the status in brackets, as in "Stored preset 'Stage' (tok-new).". Cleared, the
    // status reads "(ok)" instead.
    QString set_preset_result = QStringLiteral("tok-new");
    /// Moves and stops take this long, like a camera that answers slowly.
    int move_ms = 0;
    /// Moves and stops take their time even when the thread is asked to stop.
    bool ignores_cut = false;
    // Two entries, because Rig::connect_ok() waits for the exact text "Loaded 2 camera
    // preset(s).". A test that wants another count has to change the list after connect_ok().
    QList<PtzPreset> presets{PtzPreset(QStringLiteral("1"), QStringLiteral("Stage left")),
                             PtzPreset(QStringLiteral("2"), QStringLiteral("Stage right"))};
    // recorded
    QStringList calls;
    // Counted in the factory that Rig hands to the controller, so 0 means that the controller gave
    // up before it asked for a back-end at all.
    int made = 0;
    QString host, username, password;
    // No row of port_conversion expects -1, so a factory that never ran cannot pass for a
    // converted port.
    std::int64_t port = -1;

    // Takes the lock itself, so the back-end methods call it before they lock the mutex for their
    // own reads.
    void record(const QString& call) {
        std::lock_guard lock(mutex);
        calls << call;
    }
    // Returns a copy made under the lock, so a test can look through the list while the worker
    // goes on adding to it.
    QStringList recorded() const {
        std::lock_guard lock(mutex);
        return calls;
    }
};

// The back-end the controller gets from Rig's factory. Each call writes itself into the shared
// Script and then fails or answers as the Script says, so tests can compare both the order of
// calls and the signals that result from them.
class ScriptedBackend : public PtzBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<Script> s) : _s(std::move(s)) {}
    void connect() override {
        // Recorded before the outcome is chosen, so a failed connect is in the list too. The lock
        // follows on the next line because record() needs the mutex free.
        _s->record(QStringLiteral("connect"));
        std::lock_guard lock(_s->mutex);
        switch (_s->connect_fails) {
        case Script::Fail::BackendError:
            throw PtzBackendError(_s->connect_error);
        case Script::Fail::OtherError:
            // Not a PtzBackendError, so it takes the controller's path for unexpected exceptions:
            // "PTZ connect failed: socket exploded".
            throw std::runtime_error("socket exploded");
        case Script::Fail::NotImplemented:
            throw NotImplementedError();
        case Script::Fail::None:
            break;
        }
    }
    void disconnect() override {
        // Recorded before the possible throw, so an attempted disconnect is visible even when it
        // fails.
        _s->record(QStringLiteral("disconnect"));
        if (_s->disconnect_fails) {
            throw std::runtime_error("disconnect exploded");
        }
    }
    void continuous_move(double p, double t, double z) override {
        // The wait comes before the recording. A move that is cut short throws here and so never
        // enters the list, which is how tests tell a completed move from an abandoned one.
        take_time("ONVIF move failed: request cancelled");
        // QString::arg writes doubles in their short form, so 5.0 is recorded as "5" and 0.5 as
        // "0.5". The expected texts in the tests rely on this.
        _s->record(QStringLiteral("move %1 %2 %3").arg(p).arg(t).arg(z));
        fail_with(_s->move_error);
    }
    void stop() override {
        take_time("ONVIF stop failed: request cancelled");
        _s->record(QStringLiteral("stop"));
        fail_with(_s->move_error);
    }
    QList<PtzPreset> get_presets() override {
        _s->record(QStringLiteral("get_presets"));
        // Has to come before the lock below, since fail_with() locks the same mutex and gives it
        // back when it returns.
        fail_with(_s->presets_error);
        std::lock_guard lock(_s->mutex);
        return _s->presets;
    }
    void goto_preset(const QString& token) override {
        _s->record(QStringLiteral("goto_preset [%1]").arg(token));
        fail_with(_s->goto_error);
    }
    QString set_preset(const QString& name, const std::optional<QString>& token) override {
        // An absent token is written as none without brackets and a given one in brackets, so a
        // token whose text is "none" would still read differently: "[none]".
        _s->record(
            QStringLiteral("set_preset [%1] %2")
                .arg(name, token ? QStringLiteral("[%1]").arg(*token) : QStringLiteral("none")));
        fail_with(_s->set_preset_error);
        std::lock_guard lock(_s->mutex);
        return _s->set_preset_result;
    }

private:
    /// Waits move_ms as a camera call does: refused at once, or cut short,
    /// when the thread is asked to stop (the camera then never sees it).
    void take_time(const char* cancelled) {
        // Both settings are copied under the lock and the waiting is done without it, so the
        // test's thread can call recorded() while a slow move is under way.
        int ms = 0;
        bool stubborn = false;
        {
            std::lock_guard lock(_s->mutex);
            ms = _s->move_ms;
            stubborn = _s->ignores_cut;
        }
        QDeadlineTimer until(ms);
        // The body runs at least once, so a pending interruption is noticed even with move_ms at
        // 0, when the deadline has already passed on entry.
        do {
            if (!stubborn && QThread::currentThread()->isInterruptionRequested()) {
                throw PtzBackendError(cancelled);
            }
            // Sleeps in steps of at most 10 ms, so an interruption is noticed within about that
            // time. The last step is cut to what is left: with 3 ms remaining it sleeps 3 ms, not
            // 10.
            QThread::msleep(std::min<qint64>(10, until.remainingTime()));
        } while (!until.hasExpired());
    }
    // An empty text means success. When it throws, the lock guard releases the mutex as the
    // exception leaves the function.
    void fail_with(const QString& error) {
        std::lock_guard lock(_s->mutex);
        if (!error.isEmpty()) {
            throw PtzBackendError(error);
        }
    }
    // Shared with the Rig and the factory, so the Script stays valid for a back-end that is still
    // in a call when the controller has been destroyed.
    std::shared_ptr<Script> _s;
};

/// Signals as readable texts: "connected(false)", "presets[1:Stage left]",
/// "status(PTZ disabled.)".
QStringList texts(const SignalRecorder& rec) {
    QStringList out;
    // Arguments are read with value(0), which gives an invalid QVariant when there is none. A
    // signal without arguments would then read as false or empty text instead of going out of
    // range.
    for (const auto& r : rec.records()) {
        if (r.name == QLatin1String("connected_changed")) {
            out << QStringLiteral("connected(%1)")
                       .arg(r.args.value(0).toBool() ? QStringLiteral("true")
                                                     : QStringLiteral("false"));
        } else if (r.name == QLatin1String("presets_changed")) {
            QStringList items;
            // Each preset arrives as a map and is reduced to token:name. An empty list leaves
            // nothing between the brackets, which is the text NO_PRESETS stands for.
            for (const QVariant& v : r.args.value(0).toList()) {
                const QVariantMap m = v.toMap();
                items << m.value(QStringLiteral("token")).toString() + QLatin1Char(':') +
                             m.value(QStringLiteral("name")).toString();
            }
            out << QStringLiteral("presets[%1]").arg(items.join(QLatin1Char(',')));
        } else if (r.name == QLatin1String("status_changed")) {
            out << QStringLiteral("status(%1)").arg(r.args.value(0).toString());
        } else {
            // A signal of another name is kept under that name, so it makes an exact comparison
            // fail instead of vanishing.
            out << r.name;
        }
    }
    return out;
}

/// Records the controller's three signals for the host.
void watch(SignalRecorder& rec, PtzController* ctl) {
    rec.watch(ctl, {},
              {QStringLiteral("status_changed"), QStringLiteral("connected_changed"),
               QStringLiteral("presets_changed")});
}

// Builds the two-level map that configure() reads: "backend" picks the kind and the nested "onvif"
// map holds host, port, username and password.
QVariantMap onvif_cfg(const QVariantMap& onvif) {
    return {{QStringLiteral("backend"), QStringLiteral("onvif")}, {QStringLiteral("onvif"), onvif}};
}

// Port 8080 differs from the fallback of 80, so "cam.local:8080" in a status proves that the
// configured port was used.
const QVariantMap GOOD_CFG = onvif_cfg(
    {{QStringLiteral("host"), QStringLiteral("cam.local")}, {QStringLiteral("port"), 8080}});

/// A controller on a scripted back-end, with its signals recorded.
struct Rig {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<PtzController> ctl;
    SignalRecorder rec;

    Rig() {
        // The factory captures this local copy by value, so it holds its own share of the Script
        // and does not depend on the Rig's address.
        std::shared_ptr<Script> s = script;
        ctl = std::make_unique<PtzController>(
            [s](const QString& host, std::int64_t port, const QString& user, const QString& pw) {
                {
                    std::lock_guard lock(s->mutex);
                    ++s->made;
                    s->host = host;
                    s->port = port;
                    s->username = user;
                    s->password = pw;
                }
                // Built after the inner block has released the mutex. Each call gives a new
                // back-end, but they share one Script, so the list of calls runs on across
                // reconnects.
                return std::make_unique<ScriptedBackend>(s);
            });
        watch(rec, ctl.get());
    }
    // Closes the controller while the recorder is still alive. Members are destroyed in reverse
    // order, so rec goes before ctl. The pointer is null in tests that have already reset it.
    ~Rig() {
        if (ctl) {
            ctl->close();
        }
    }
    /// Waits until `n` signals have arrived, then a little longer to catch
    /// any that should not come, and returns them all as texts.
    QStringList settle(int n) {
        // The result is ignored on purpose: if fewer signals arrive within 5 s, the caller's
        // comparison fails and prints what did come. With n = 0 this returns at once and only the
        // 30 ms below watch for stray signals.
        wait_until([&] { return rec.count() >= n; }, 5000);
        QTest::qWait(30);
        return texts(rec);
    }
    /// Runs a request and returns exactly the signals it produced.
    QStringList run(const std::function<void()>& request, int expected) {
        // Signals of earlier requests must have arrived before this, or they would be counted as
        // part of the new request. That is why tests call settle(1) after configure() and before
        // run().
        rec.clear();
        request();
        return settle(expected);
    }
    // Waits for the last signal of a successful connect and then clears the recorder. The Script's
    // calls are not cleared, so "connect" and "get_presets" stay at the front and tests skip them
    // with mid(2).
    void connect_ok() {
        ctl->configure(GOOD_CFG);
        ctl->connect_backend();
        QVERIFY(wait_until([&] {
            return texts(rec).contains(QStringLiteral("status(Loaded 2 camera preset(s).)"));
        }));
        rec.clear();
    }
};

const QString DISCONNECTED = QStringLiteral("connected(false)");

/// Connects the controller to the simulated camera (its default user) and
/// waits until the presets are loaded.
bool connect_to(const FakeOnvifCamera& camera, PtzController& ctl, const SignalRecorder& rec) {
    ctl.configure(onvif_cfg({{"host", "127.0.0.1"},
                             {"port", camera.port()},
                             {"username", "admin"},
                             {"password", "secret"}}));
    ctl.connect_backend();
    // The text with 0 is right only for a camera that has no presets yet, so a test that sets
    // presets beforehand has to wait for its own count.
    return wait_until([&] { return texts(rec).contains("status(Loaded 0 camera preset(s).)"); },
                      10000);
}

/// Waits for `n` signals and a little longer for any that should not come.
QStringList settle(const SignalRecorder& rec, int n) {
    wait_until([&] { return rec.count() >= n; }, 5000);
    QTest::qWait(30);
    return texts(rec);
}
const QString NO_PRESETS = QStringLiteral("presets[]");

} // namespace

// Qt Test runs each private slot as a test and takes rows from the slot of the same name ending in
// _data. The numbers of signals waited for come from fixed sequences: configuring while
// unconnected gives 1, or 3 when PTZ is disabled; a successful connect gives 6, a failed one 4,
// and a disconnect 3. A new signal in one of these changes the counts throughout.
class TestPtzController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connect_before_configure_reports_disabled() {
        Rig rig;
        QCOMPARE(rig.run([&] { rig.ctl->connect_backend(); }, 3),
                 (QStringList{DISCONNECTED, NO_PRESETS, QStringLiteral("status(PTZ disabled.)")}));
        // The refusal comes before the factory is called, not from a back-end that failed.
        QCOMPARE(rig.script->made, 0);
    }

    void backend_kind_is_read_loosely_data() {
        QTest::addColumn<QVariantMap>("cfg");
        QTest::addColumn<QStringList>("expected");
        const QStringList disabled{DISCONNECTED, NO_PRESETS,
                                   QStringLiteral("status(PTZ disabled.)")};
        const QStringList configured{QStringLiteral("status(ONVIF configured. Click Connect.)")};
        // Trimmed and compared without regard to case, " OnVIF \t" counts as "onvif". This row
        // gives one signal where the disabled rows give three.
        QTest::newRow("blanks and capitals") << QVariantMap{{"backend", " OnVIF \t"}} << configured;
        QTest::newRow("empty") << QVariantMap{{"backend", ""}} << disabled;
        QTest::newRow("missing") << QVariantMap{} << disabled;
        QTest::newRow("null") << QVariantMap{{"backend", QVariant()}} << disabled;
        QTest::newRow("other") << QVariantMap{{"backend", "visca"}} << disabled;
        QTest::newRow("none") << QVariantMap{{"backend", "none"}} << disabled;
    }
    void backend_kind_is_read_loosely() {
        QFETCH(QVariantMap, cfg);
        QFETCH(QStringList, expected);
        Rig rig;
        // The wait uses the row's own length, so the same body covers both outcomes.
        QCOMPARE(rig.run([&] { rig.ctl->configure(cfg); }, expected.size()), expected);
    }

    void connect_reports_in_order() {
        Rig rig;
        rig.ctl->configure(GOOD_CFG);
        // Takes in the status from configure(), so that run() clears it and the list below starts
        // with the connect itself.
        rig.settle(1);
        // The old state is reset first, even though nothing was connected. Then come the new
        // connection and its status, and last the presets with their count.
        QCOMPARE(rig.run([&] { rig.ctl->connect_backend(); }, 6),
                 (QStringList{DISCONNECTED, NO_PRESETS, QStringLiteral("connected(true)"),
                              QStringLiteral("status(Connected to ONVIF camera cam.local:8080.)"),
                              QStringLiteral("presets[1:Stage left,2:Stage right]"),
                              QStringLiteral("status(Loaded 2 camera preset(s).)")}));
        // The preset list was read without a call to refresh_presets(): connecting includes it.
        QCOMPARE(rig.script->recorded(), (QStringList{"connect", "get_presets"}));
        // A second connect replaces the connected back-end, never reuses it.
        rig.run([&] { rig.ctl->connect_backend(); }, 6);
        // The old back-end is disconnected before the new one connects, so the two never hold the
        // camera at once.
        QCOMPARE(rig.script->recorded(),
                 (QStringList{"connect", "get_presets", "disconnect", "connect", "get_presets"}));
        QCOMPARE(rig.script->made, 2);
    }

    void failed_connect_reports_the_error_data() {
        QTest::addColumn<int>("fail");
        QTest::addColumn<QString>("status");
        QTest::newRow("back-end error")
            << int(Script::Fail::BackendError) << "ONVIF connection failed: camera says no";
        QTest::newRow("other error")
            << int(Script::Fail::OtherError) << "PTZ connect failed: socket exploded";
        // This exception carries no text of its own, so the status ends right after the colon and
        // the blank.
        QTest::newRow("error without text")
            << int(Script::Fail::NotImplemented) << "PTZ connect failed: ";
    }
    void failed_connect_reports_the_error() {
        QFETCH(int, fail);
        QFETCH(QString, status);
        Rig rig;
        rig.script->connect_fails = Script::Fail(fail);
        rig.ctl->configure(GOOD_CFG);
        rig.settle(1);
        // connected(false) comes twice: once from the reset before the attempt and once for the
        // failure itself.
        QCOMPARE(rig.run([&] { rig.ctl->connect_backend(); }, 4),
                 (QStringList{DISCONNECTED, NO_PRESETS, DISCONNECTED,
                              QStringLiteral("status(%1)").arg(status)}));
        // No back-end is kept: requests that need one are ignored.
        QCOMPARE(rig.run(
                     [&] {
                         rig.ctl->stop();
                         // A stop that succeeds is silent, so it is this call that would give a
                         // kept back-end away, with "Recalled preset 1.".
                         rig.ctl->goto_preset("1");
                     },
                     0),
                 QStringList());
    }

    void configure_while_connected_drops_silently() {
        Rig rig;
        rig.connect_ok();
        // Silent means that no "PTZ disconnected." status comes in between. The host sees the
        // reset and then the status of the new configuration.
        QCOMPARE(rig.run([&] { rig.ctl->configure(GOOD_CFG); }, 3),
                 (QStringList{DISCONNECTED, NO_PRESETS,
                              QStringLiteral("status(ONVIF configured. Click Connect.)")}));
        // On a list, endsWith() compares the whole last entry, so the disconnect really is the
        // latest call and not just the end of some text.
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("disconnect")));
        // Disabling while connected drops the back-end the same way.
        rig.connect_ok();
        QCOMPARE(rig.run(
                     [&] {
                         rig.ctl->configure({{"backend", "none"}});
                     },
                     3),
                 (QStringList{DISCONNECTED, NO_PRESETS, QStringLiteral("status(PTZ disabled.)")}));
    }

    void missing_host_makes_no_backend_data() {
        QTest::addColumn<QVariantMap>("onvif");
        QTest::newRow("missing") << QVariantMap{};
        QTest::newRow("null") << QVariantMap{{"host", QVariant()}};
        QTest::newRow("blank") << QVariantMap{{"host", "  \t "}};
    }
    void missing_host_makes_no_backend() {
        QFETCH(QVariantMap, onvif);
        Rig rig;
        rig.ctl->configure(onvif_cfg(onvif));
        // configure() accepts the missing host and still reports that ONVIF is configured. The
        // host is checked when connecting.
        rig.settle(1);
        QCOMPARE(rig.run([&] { rig.ctl->connect_backend(); }, 3),
                 (QStringList{DISCONNECTED, NO_PRESETS,
                              QStringLiteral("status(ONVIF host/IP is required.)")}));
        // Without a usable host the factory is never called.
        QCOMPARE(rig.script->made, 0);
    }

    void onvif_entry_that_is_not_a_map_counts_as_empty() {
        Rig rig;
        rig.ctl->configure({{"backend", "onvif"}, {"onvif", "cam.local"}});
        rig.settle(1);
        // The text "cam.local" in place of the map is not taken as the host. The entry counts as
        // an empty map and so has no host.
        QCOMPARE(rig.run([&] { rig.ctl->connect_backend(); }, 3).last(),
                 QStringLiteral("status(ONVIF host/IP is required.)"));
    }

    void port_conversion_data() {
        QTest::addColumn<QVariant>("port"); // invalid QVariant: key missing
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("logged");
        QTest::newRow("integer") << QVariant(8080) << qint64(8080) << false;
        QTest::newRow("long integer") << QVariant(qlonglong(554)) << qint64(554) << false;
        QTest::newRow("text") << QVariant("8080") << qint64(8080) << false;
        // Negative numbers come through the conversion unchanged, as does zero further down: it
        // checks the form of the value, not whether it is a usable port.
        QTest::newRow("text with sign and blanks") << QVariant(" -5 ") << qint64(-5) << false;
        QTest::newRow("float truncated") << QVariant(8080.9) << qint64(8080) << false;
        // Truncation goes toward zero, so -3.7 becomes -3 and not -4, as rounding down would give.
        QTest::newRow("negative float toward zero") << QVariant(-3.7) << qint64(-3) << false;
        QTest::newRow("zero goes through") << QVariant(0) << qint64(0) << false;
        QTest::newRow("word") << QVariant("http") << qint64(80) << true;
        // Text has to be a whole number, while a float is truncated. The result of 80 is the
        // fallback here, which the expected log line tells apart from a truncated 80.5.
        QTest::newRow("float text") << QVariant("80.5") << qint64(80) << true;
        // This is a valid QVariant holding a null pointer, so the key is put into the map. The row
        // "missing" uses an invalid QVariant, for which the key is left out.
        QTest::newRow("null") << QVariant::fromValue(nullptr) << qint64(80) << true;
        QTest::newRow("list") << QVariant(QVariantList{8080}) << qint64(80) << true;
        QTest::newRow("NaN") << QVariant(std::nan("")) << qint64(80) << true;
        // An absent port is normal and takes the default of 80 without a log line, unlike a value
        // that cannot be read.
        QTest::newRow("missing") << QVariant() << qint64(80) << false;
    }
    void port_conversion() {
        QFETCH(QVariant, port);
        QFETCH(qint64, expected);
        QFETCH(bool, logged);
        LogCapture log;
        Rig rig;
        QVariantMap onvif{{"host", "cam.local"}};
        if (port.isValid()) {
            onvif.insert(QStringLiteral("port"), port);
        }
        rig.ctl->configure(onvif_cfg(onvif));
        rig.ctl->connect_backend();
        // Five signals are enough: one from configure(), two from the reset, then connected(true)
        // and its status. By then the factory has run and has stored the port.
        QVERIFY(wait_until([&] { return rig.rec.count() >= 5; }));
        QCOMPARE(rig.script->port, expected);
        const QStringList lines = log.matching(QStringLiteral("invalid ONVIF port value"));
        // Exactly one line for a configure and a connect together, so a bad value is not logged
        // twice.
        QCOMPARE(lines.size(), logged ? 1 : 0);
        if (logged) {
            QVERIFY(lines[0].startsWith(
                QStringLiteral("DEBUG video.ptz_controller invalid ONVIF port value, "
                               "defaulting to 80")));
        }
    }

    void credentials_keep_their_blanks_and_the_host_is_trimmed() {
        Rig rig;
        rig.ctl->configure(
            onvif_cfg({{"host", "  cam.local \n"}, {"username", " admin "}, {"password", " pw "}}));
        rig.ctl->connect_backend();
        // One signal from configure() and six from the connect. No port was given, so the status
        // below shows the default of 80.
        const QStringList got = rig.settle(7);
        QVERIFY2(got.contains(QStringLiteral("status(Connected to ONVIF camera cam.local:80.)")),
                 qPrintable(got.join(QLatin1Char('|'))));
        QCOMPARE(rig.script->host, QStringLiteral("cam.local"));
        QCOMPARE(rig.script->username, QStringLiteral(" admin "));
        QCOMPARE(rig.script->password, QStringLiteral(" pw "));
    }

    void preset_wording_keeps_its_plural_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 1;
        QTest::newRow("none") << 0;
    }
    void preset_wording_keeps_its_plural() {
        QFETCH(int, count);
        Rig rig;
        rig.connect_ok();
        // Changed only after connect_ok(), which needs the full list. mid(0, 1) leaves one preset
        // and mid(0, 0) none.
        rig.script->presets = rig.script->presets.mid(0, count);
        QCOMPARE(rig.run([&] { rig.ctl->refresh_presets(); }, 2).last(),
                 QStringLiteral("status(Loaded %1 camera preset(s).)").arg(count));
    }

    void refresh_without_backend_gives_an_empty_list_only() {
        Rig rig;
        // Without a back-end the refresh only empties the host's list. No status explains it and
        // no connected(false) is sent.
        QCOMPARE(rig.run([&] { rig.ctl->refresh_presets(); }, 1), (QStringList{NO_PRESETS}));
    }

    void failing_preset_list_keeps_the_connection() {
        Rig rig;
        rig.connect_ok();
        rig.script->presets_error = QStringLiteral("ONVIF preset list failed: busy");
        // The error text is the only signal: no connected(false), and no empty list that would
        // wipe the presets the host already shows.
        QCOMPARE(rig.run([&] { rig.ctl->refresh_presets(); }, 1),
                 (QStringList{QStringLiteral("status(ONVIF preset list failed: busy)")}));
        rig.script->move_error.clear();
        // A successful stop emits nothing, so its arrival is checked in the Script's calls. It
        // proves that the back-end was kept.
        rig.run([&] { rig.ctl->stop(); }, 0);
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("stop")));
    }

    void requests_without_backend_emit_nothing() {
        Rig rig;
        rig.ctl->configure(GOOD_CFG);
        rig.settle(1);
        QCOMPARE(rig.run(
                     [&] {
                         rig.ctl->continuous_move(0.5, 0.5, 0.0);
                         rig.ctl->stop();
                         // With a back-end, an empty token would bring "Select a preset first.".
                         // Silence here shows that the check for a back-end comes before the
                         // checks of the arguments.
                         rig.ctl->goto_preset("");
                         rig.ctl->goto_preset("1");
                         rig.ctl->store_preset("");
                         rig.ctl->store_preset("x", "1", true);
                     },
                     0),
                 QStringList());
        QCOMPARE(rig.script->recorded(), QStringList());
    }

    void moves_are_passed_on_in_order_and_failures_become_status() {
        Rig rig;
        rig.connect_ok();
        rig.run(
            [&] {
                for (int i = 1; i <= 20; ++i) {
                    // The values run past 1 and the zoom is 5.0, so the last move is recorded as
                    // "move 2 -2 5". The controller passes speeds on unchanged and does not merge
                    // moves that are queued together.
                    rig.ctl->continuous_move(i / 10.0, -i / 10.0, 5.0);
                }
                rig.ctl->stop();
            },
            0);
        QStringList expected;
        for (int i = 1; i <= 20; ++i) {
            expected << QStringLiteral("move %1 %2 5").arg(i / 10.0).arg(-i / 10.0);
        }
        expected << QStringLiteral("stop");
        // Moves and stops that succeed are silent, so no signal tells when the queue is done. The
        // recorded stop does, since it was posted last.
        QVERIFY(wait_until([&] { return rig.script->recorded().endsWith("stop"); }));
        // Skips the "connect" and "get_presets" left by connect_ok().
        QCOMPARE(rig.script->recorded().mid(2), expected);
        rig.script->move_error = QStringLiteral("ONVIF move failed: busy");
        QCOMPARE(rig.run([&] { rig.ctl->continuous_move(1, 0, 0); }, 1),
                 (QStringList{QStringLiteral("status(ONVIF move failed: busy)")}));
        // The stop shows the move's wording because the Script uses one error text for both. The
        // controller adds nothing of its own to it.
        QCOMPARE(rig.run([&] { rig.ctl->stop(); }, 1),
                 (QStringList{QStringLiteral("status(ONVIF move failed: busy)")}));
    }

    void goto_preset_rules() {
        Rig rig;
        rig.connect_ok();
        QCOMPARE(rig.run([&] { rig.ctl->goto_preset(" \t"); }, 1),
                 (QStringList{QStringLiteral("status(Select a preset first.)")}));
        QCOMPARE(rig.run([&] { rig.ctl->goto_preset(QString()); }, 1),
                 (QStringList{QStringLiteral("status(Select a preset first.)")}));
        // The token is trimmed once for both uses: the status names preset 2 and the back-end
        // receives "2" without the blanks.
        QCOMPARE(rig.run([&] { rig.ctl->goto_preset(" 2 "); }, 1),
                 (QStringList{QStringLiteral("status(Recalled preset 2.)")}));
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("goto_preset [2]")));
        rig.script->goto_error = QStringLiteral("ONVIF goto preset failed: nope");
        QCOMPARE(rig.run([&] { rig.ctl->goto_preset("2"); }, 1),
                 (QStringList{QStringLiteral("status(ONVIF goto preset failed: nope)")}));
    }

    void store_preset_token_rules_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("sent");
        // A token is sent only if overwriting is asked for and something is left after trimming.
        // In this row 7 is dropped, so the preset is stored as a new one.
        QTest::newRow("token without overwrite") << "7" << false << "none";
        QTest::newRow("blank token with overwrite") << "  " << true << "none";
        QTest::newRow("token with overwrite") << " 7 " << true << "[7]";
    }
    void store_preset_token_rules() {
        QFETCH(QString, token);
        QFETCH(bool, overwrite);
        QFETCH(QString, sent);
        Rig rig;
        rig.connect_ok();
        // The bracketed token is the one the back-end returned, not the one passed in. After the
        // store the list is read again, which adds the second and third signal.
        QCOMPARE(rig.run([&] { rig.ctl->store_preset(" Stage ", token, overwrite); }, 3),
                 (QStringList{QStringLiteral("status(Stored preset 'Stage' (tok-new).)"),
                              QStringLiteral("presets[1:Stage left,2:Stage right]"),
                              QStringLiteral("status(Loaded 2 camera preset(s).)")}));
        QCOMPARE(rig.script->recorded().mid(2),
                 (QStringList{QStringLiteral("set_preset [Stage] %1").arg(sent), "get_presets"}));
    }

    void store_preset_reports() {
        Rig rig;
        rig.connect_ok();
        QCOMPARE(rig.run([&] { rig.ctl->store_preset("  "); }, 1),
                 (QStringList{QStringLiteral("status(Preset name is required.)")}));
        // An empty token from the back-end reads "ok"; a failing list read
        // after the store gives its text and no list.
        rig.script->set_preset_result.clear();
        rig.script->presets_error = QStringLiteral("ONVIF preset list failed: gone");
        QCOMPARE(rig.run([&] { rig.ctl->store_preset("Stage"); }, 2),
                 (QStringList{QStringLiteral("status(Stored preset 'Stage' (ok).)"),
                              QStringLiteral("status(ONVIF preset list failed: gone)")}));
        // A failing store does not reload the list.
        rig.script->set_preset_error = QStringLiteral("ONVIF set preset failed: full");
        const int calls = rig.script->recorded().size();
        QCOMPARE(rig.run([&] { rig.ctl->store_preset("Stage"); }, 1),
                 (QStringList{QStringLiteral("status(ONVIF set preset failed: full)")}));
        // One more call, the failed set_preset. A reload would have added a get_presets and made
        // it two.
        QCOMPARE(rig.script->recorded().size(), calls + 1);
    }

    void disconnect_reports_even_when_nothing_is_connected() {
        Rig rig;
        const QStringList expected{DISCONNECTED, NO_PRESETS,
                                   QStringLiteral("status(PTZ disconnected.)")};
        QCOMPARE(rig.run([&] { rig.ctl->disconnect_backend(); }, 3), expected);
        rig.connect_ok();
        // The host gets the same three signals whether or not a camera was connected, so it need
        // not keep track of that itself.
        QCOMPARE(rig.run([&] { rig.ctl->disconnect_backend(); }, 3), expected);
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("disconnect")));
        // Dropped: requests that need a back-end are ignored again (a stop
        // that reached a back-end would report its failure).
        rig.script->move_error = QStringLiteral("ONVIF stop failed: gone");
        const int calls = rig.script->recorded().size();
        QCOMPARE(rig.run([&] { rig.ctl->stop(); }, 0), QStringList());
        QCOMPARE(rig.script->recorded().size(), calls);
    }

    void failing_backend_disconnect_still_drops_it() {
        LogCapture log;
        Rig rig;
        rig.connect_ok();
        rig.script->disconnect_fails = true;
        QCOMPARE(
            rig.run([&] { rig.ctl->disconnect_backend(); }, 3),
            (QStringList{DISCONNECTED, NO_PRESETS, QStringLiteral("status(PTZ disconnected.)")}));
        const QStringList lines = log.matching(QStringLiteral("backend.disconnect failed"));
        // The failure is logged at debug level with the exception's text, and the host still gets
        // the usual three signals.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith(QStringLiteral("DEBUG video.ptz_controller")));
        QVERIFY(lines[0].contains(QStringLiteral("disconnect exploded")));
        rig.script->move_error = QStringLiteral("ONVIF stop failed: gone");
        QCOMPARE(rig.run([&] { rig.ctl->stop(); }, 0), QStringList());
        // The disconnect is still the last call, so the back-end was dropped although its
        // disconnect threw.
        QVERIFY(!rig.script->recorded().endsWith(QStringLiteral("stop")));
    }

    void close_disconnects_and_then_nothing_follows() {
        Rig rig;
        rig.connect_ok();
        spotwarden::testing::OwnTimer t; // a busy machine's waits left out
        rig.ctl->close();
        QVERIFY(t.elapsed() < 1000);
        // The close's own disconnect was carried out before the thread ended.
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("disconnect")));
        // connect_ok() cleared the recorder, so these three come from the close alone. They match
        // those of an ordinary disconnect.
        QCOMPARE(rig.settle(3), (QStringList{DISCONNECTED, NO_PRESETS,
                                             QStringLiteral("status(PTZ disconnected.)")}));
        // Requests after close are never carried out and nothing follows.
        const QStringList calls = rig.script->recorded();
        QCOMPARE(rig.run(
                     [&] {
                         rig.ctl->configure(GOOD_CFG);
                         rig.ctl->connect_backend();
                         rig.ctl->refresh_presets();
                         rig.ctl->disconnect_backend();
                     },
                     0),
                 QStringList());
        QCOMPARE(rig.script->recorded(), calls);
        // A second close returns at once.
        t.restart();
        rig.ctl->close();
        // The tight limit shows that a second close does not wait for the worker again.
        QVERIFY(t.elapsed() < 50);
    }

    void close_runs_the_requests_posted_before_it() {
        Rig rig;
        rig.connect_ok();
        // The move and the stop take 400 ms each, about 800 ms together, which fits into the 1.5 s
        // that close() grants.
        rig.script->move_ms = 400;
        QElapsedTimer t;
        t.start();
        rig.ctl->continuous_move(0.5, 0, 0);
        rig.ctl->stop();
        rig.ctl->close();
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        // The move and the Stop reached the back-end before its disconnect;
        // nothing was cut short.
        QCOMPARE(rig.script->recorded().mid(rig.script->recorded().size() - 3),
                 (QStringList{"move 0.5 0 0", "stop", "disconnect"}));
        QCOMPARE(rig.settle(3), (QStringList{DISCONNECTED, NO_PRESETS,
                                             QStringLiteral("status(PTZ disconnected.)")}));
    }

    void close_cuts_off_only_what_outlasts_its_time() {
        Rig rig;
        rig.connect_ok();
        // The first move ends at about 1.0 s. The second would end at 2.0 s, so the limit of 1.5 s
        // falls in the middle of it.
        rig.script->move_ms = 1000;
        rig.rec.clear();
        QElapsedTimer t;
        t.start();
        rig.ctl->continuous_move(0.5, 0, 0);  // done within the time
        rig.ctl->continuous_move(0.25, 0, 0); // still running when the time is up
        rig.ctl->stop();                      // never started
        rig.ctl->close();
        const qint64 took = t.elapsed();
        // The whole 1.5 s were given before the cut, and the cut worker ended
        // by itself soon after.
        QVERIFY2(took >= 1500 && took < 2000, qPrintable(QString::number(took)));
        // The worker's thread is a child of the controller, which lets a test reach it without an
        // accessor.
        QVERIFY(rig.ctl->findChild<QThread*>()->isFinished());
        const QStringList calls = rig.script->recorded();
        // The second move threw before it was recorded and the final disconnect never ran, so the
        // first move stays the last entry.
        QCOMPARE(calls.last(), QStringLiteral("move 0.5 0 0"));
        QVERIFY(!calls.contains(QStringLiteral("move 0.25 0 0")));
        QVERIFY(!calls.contains(QStringLiteral("stop")));
        // Nothing of the cut request, the Stop or the final disconnect
        // reaches the host.
        QCOMPARE(rig.settle(0), QStringList());
    }

    void worker_that_ignores_the_cut_is_left_to_end_on_its_own() {
        Rig rig;
        rig.connect_ok();
        // Longer than the 1.5 s for pending requests plus the 0.5 s for a worker that has been
        // asked to stop. close() returns at about 2.0 s, with some 600 ms of the move still to go.
        rig.script->move_ms = 2600;
        rig.script->ignores_cut = true;
        rig.rec.clear();
        rig.ctl->continuous_move(0.5, 0, 0);
        rig.ctl->stop();
        QElapsedTimer t;
        t.start();
        rig.ctl->close();
        const qint64 took = t.elapsed();
        QVERIFY2(took >= 2000 && took < 2500, qPrintable(QString::number(took)));
        // Not killed: the call goes on and ends by itself; what follows it
        // never runs, and the host hears nothing of either.
        QPointer<QThread> thread = rig.ctl->findChild<QThread*>();
        QVERIFY(thread && thread->isRunning());
        rig.ctl.reset();
        // Destroying a QThread that is still running is fatal in Qt. The object therefore has to
        // outlive the controller and be deleted once the worker has ended, which the 3 s allow
        // for.
        QVERIFY(wait_until([&] { return thread.isNull(); }, 3000));
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("move 0.5 0 0")));
        QCOMPARE(rig.settle(0), QStringList());
    }

    void destroying_an_open_controller_closes_it() {
        Rig rig;
        rig.connect_ok();
        QPointer<QThread> thread = rig.ctl->findChild<QThread*>();
        QVERIFY(thread && thread->isRunning());
        rig.ctl.reset();
        // With a worker that ends in time there is nothing to leave behind: the thread object is
        // already gone when the destructor returns.
        QVERIFY(thread.isNull());
        QVERIFY(rig.script->recorded().endsWith(QStringLiteral("disconnect")));
    }

    void close_follows_application_quit() {
        Rig rig;
        QThread* thread = rig.ctl->findChild<QThread*>();
        QVERIFY(thread->isRunning());
        // The application's quit notice closes the controller.
        QVERIFY(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit",
                                          Qt::DirectConnection));
        // Checked without waiting: the connected slots ran inside the call above, so the thread
        // had ended before the notice returned.
        QVERIFY(thread->isFinished());
    }

    // ------------------------------------------------- against the camera

    void camera_that_never_answers_is_cut_off_at_close() {
        FakeOnvifCamera camera;
        camera.script(FakeOnvifCamera::ALL, FakeOnvifCamera::Script::never());
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        ctl.configure(onvif_cfg({{"host", "127.0.0.1"},
                                 {"port", camera.port()},
                                 {"username", "admin"},
                                 {"password", "secret"}}));
        ctl.connect_backend();
        // The clock may start only once the connect request has reached the camera. Otherwise the
        // close could come before the worker is waiting for an answer.
        QVERIFY(camera.wait_for_requests(1));
        QVERIFY(wait_until([&] { return rec.count() >= 3; }));
        QElapsedTimer t;
        t.start();
        ctl.close();
        const qint64 took = t.elapsed();
        // The waiting call had its 1.5 s, then was abandoned; the worker
        // ended by itself within the 0.5 s that follow.
        QVERIFY2(took >= 1500 && took < 2000, qPrintable(QString::number(took)));
        QVERIFY(ctl.findChild<QThread*>()->isFinished());
        // The list stops after the reset. Neither the failure of the abandoned connect nor a "PTZ
        // disconnected." status reaches the host.
        QCOMPARE(settle(rec, 3), (QStringList{QStringLiteral("status(ONVIF configured. Click "
                                                             "Connect.)"),
                                              DISCONNECTED, NO_PRESETS}));
        camera.close_held_connections();
    }

    void close_lets_a_slow_camera_receive_the_stop_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("delay_ms");
        // The move and the Stop take about 0.5 s each, 1.0 s of the 1.5 s that close() grants.
        QTest::newRow("every answer after 0.5 s") << QString(FakeOnvifCamera::ALL) << 500;
        // Only the move is slow here. It leaves about 0.2 s of the 1.5 s, in which the Stop still
        // has to go out.
        QTest::newRow("the move answered after 1.3 s") << QStringLiteral("ContinuousMove") << 1300;
    }
    void close_lets_a_slow_camera_receive_the_stop() {
        QFETCH(QString, operation);
        QFETCH(int, delay_ms);
        FakeOnvifCamera camera;
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        QVERIFY(connect_to(camera, ctl, rec));
        // Slowed only after the connection is up, so connecting is not delayed. Clearing the
        // requests then leaves just what follows to be compared.
        camera.script(operation, FakeOnvifCamera::Script::slow(delay_ms));
        camera.clear_requests();
        rec.clear();
        ctl.continuous_move(0.5, 0, 0);
        ctl.stop();
        ctl.close();
        // The camera received the move, then the Stop: it is not left moving,
        // and no request was refused.
        QCOMPARE(camera.operations(), (QStringList{"ContinuousMove", "Stop"}));
        QVERIFY(!camera.moving());
        QCOMPARE(settle(rec, 3), (QStringList{DISCONNECTED, NO_PRESETS,
                                              QStringLiteral("status(PTZ disconnected.)")}));
    }

    void worker_answers_the_next_request_after_a_silent_camera() {
        FakeOnvifCamera camera;
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        QVERIFY(connect_to(camera, ctl, rec));
        // Only this operation stays unanswered, so the Stop behind it can show when the worker is
        // free again.
        camera.script("GotoPreset", FakeOnvifCamera::Script::never());
        rec.clear();
        QElapsedTimer t;
        t.start();
        ctl.goto_preset("1");
        ctl.stop();
        // Requests run one after another, so the Stop reaches the camera only when the preset call
        // has timed out. The time measured is therefore that timeout.
        QVERIFY(wait_until([&] { return !camera.requests("Stop").isEmpty(); }, 10000));
        const qint64 took = t.elapsed();
        // The lower limit allows 100 ms of timer inaccuracy, the upper one 2 s for the work around
        // the timeout.
        QVERIFY2(took >= spotwarden::video::onvif::CALL_TIMEOUT_MS - 100 &&
                     took < spotwarden::video::onvif::CALL_TIMEOUT_MS + 2000,
                 qPrintable(QString::number(took)));
        QVERIFY(wait_until([&] { return rec.count() >= 1; }));
        const QString status = texts(rec).value(0);
        // Only the beginning is compared, since the camera's port follows and is not fixed.
        QVERIFY2(status.startsWith(QStringLiteral("status(ONVIF goto preset failed: no answer "
                                                  "from the camera at 127.0.0.1:")),
                 qPrintable(status));
        camera.close_held_connections();
    }

    void refused_password_is_readable_and_never_logged() {
        FakeOnvifCamera camera;
        camera.set_credentials(QStringLiteral("admin"), QStringLiteral("right-one"));
        LogCapture log;
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        ctl.configure(onvif_cfg({{"host", "127.0.0.1"},
                                 {"port", QString::number(camera.port())},
                                 {"username", "admin"},
                                 {"password", "Wr0ng-Pa55"}}));
        ctl.connect_backend();
        // One signal from configure(), two from the reset, then connected(false) and the error
        // status.
        QVERIFY(wait_until([&] { return rec.count() >= 5; }, 10000));
        const QStringList got = texts(rec);
        QCOMPARE(got.last(), QStringLiteral("status(ONVIF connection failed: Sender not authorized "
                                            "(check the user name and password))"));
        ctl.close();
        // Joined after the close, so lines logged while shutting down are searched too, along with
        // the texts the host would display.
        const QString all = log.lines().join(QLatin1Char('\n')) + got.join(QLatin1Char('\n'));
        // Besides the password sent and the camera's own, these are names from the authentication
        // part of a request. Finding one would mean that a request had been written out whole.
        for (const char* secret : {"Wr0ng-Pa55", "right-one", "Nonce", "PasswordDigest",
                                   "UsernameToken", "Authorization"}) {
            QVERIFY2(!all.contains(QLatin1String(secret), Qt::CaseInsensitive), secret);
        }
    }

    void connects_end_to_end() {
        FakeOnvifCamera camera;
        camera.set_presets(QStringLiteral("profile_1"),
                           {{QStringLiteral("1"), QStringLiteral("Stage left")}});
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        ctl.configure(onvif_cfg({{"host", "127.0.0.1"},
                                 {"port", camera.port()},
                                 {"username", "admin"},
                                 {"password", "secret"}}));
        ctl.connect_backend();
        // One signal from configure() and the six of a successful connect.
        QVERIFY(wait_until([&] { return rec.count() >= 7; }, 10000));
        QCOMPARE(texts(rec),
                 (QStringList{QStringLiteral("status(ONVIF configured. Click Connect.)"),
                              DISCONNECTED, NO_PRESETS, QStringLiteral("connected(true)"),
                              QStringLiteral("status(Connected to ONVIF camera 127.0.0.1:%1.)")
                                  .arg(camera.port()),
                              QStringLiteral("presets[1:Stage left]"),
                              QStringLiteral("status(Loaded 1 camera preset(s).)")}));
        rec.clear();
        ctl.continuous_move(0.5, 0, 0);
        ctl.stop();
        ctl.goto_preset("1");
        // The move and the Stop are silent, so the single signal belongs to the preset. As
        // requests run in order, both were finished before it came.
        QVERIFY(wait_until([&] { return rec.count() >= 1; }, 10000));
        QCOMPARE(texts(rec), (QStringList{QStringLiteral("status(Recalled preset 1.)")}));
        QCOMPARE(camera.operations().mid(camera.operations().size() - 3),
                 (QStringList{"ContinuousMove", "Stop", "GotoPreset"}));
    }

    void camera_that_closes_idle_connections_answers_every_request() {
        // As many cameras do (after a second or so; sooner here): each
        // request after a pause finds its kept connection closed, and is
        // sent once, on a new one.
        FakeOnvifCamera camera;
        camera.set_idle_close_ms(250);
        PtzController ctl;
        SignalRecorder rec;
        watch(rec, &ctl);
        QVERIFY(connect_to(camera, ctl, rec));
        for (int n = 1; n <= 3; ++n) {
            // Each round waits for one more closed connection, so its store is bound to find the
            // kept connection gone.
            QVERIFY(wait_until([&] { return camera.idle_close_count() >= n; }, 10000));
            rec.clear();
            ctl.store_preset(QStringLiteral("Stage %1").arg(n));
            QVERIFY(wait_until([&] { return rec.count() >= 3; }, 10000));
            // QString::arg replaces both places marked %1, so round 2 expects "Stored preset
            // 'Stage 2' (2).": the camera numbers its new presets from 1.
            QCOMPARE(texts(rec).first(),
                     QStringLiteral("status(Stored preset 'Stage %1' (%1).)").arg(n));
            // The camera keeps what was stored, so the count grows by one a round: 1, 2, 3.
            QCOMPARE(texts(rec).last(),
                     QStringLiteral("status(Loaded %1 camera preset(s).)").arg(n));
        }
        // Exactly three requests for three stores. One sent again after a closed connection would
        // raise this number.
        QCOMPARE(camera.requests(QStringLiteral("SetPreset")).size(), 3);
        QCOMPARE(camera.presets(QStringLiteral("profile_1")).size(), 3);
    }
};

SW_TEST_MAIN(TestPtzController)
#include "test_ptz_controller.moc"
