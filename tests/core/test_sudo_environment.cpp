// Started as root for another user with that user's environment kept, the
// per-user environment becomes a real root login's before Qt reads it; the
// display stays reachable; every other start keeps its environment as it is.

#include "core/app_paths.h"
#include "core/platform.h"
#include "core/sudo_environment.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/test_main.h"

#include <QDir>
#include <QStandardPaths>
#include <QTest>

#include <optional>

namespace platform = spotwarden::platform;
namespace paths = spotwarden::app_paths;
using spotwarden::core::log_sudo_environment;
using spotwarden::core::settle_sudo_environment;
using spotwarden::testing::LogCapture;
using spotwarden::testing::TempUserHome;

namespace {

/// Every variable a row sets or the settling may touch.
const QList<QByteArray> kVariables = {
    "HOME",
    "SUDO_USER",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "XAUTHORITY",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "QML_DISK_CACHE_PATH",
    "MESA_SHADER_CACHE_DIR",
    "MESA_GLSL_CACHE_DIR",
    "__GL_SHADER_DISK_CACHE_PATH",
    "FONTCONFIG_FILE",
    "FONTCONFIG_PATH",
    "FONTCONFIG_SYSROOT",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "DBUS_SESSION_BUS_ADDRESS",
};

/// "NAME=value" sets, "NAME" alone means unset.
using EnvList = QStringList;

// Takes a snapshot of the listed variables as one string, in the order of `kVariables`. An unset
// variable shows as its bare name and one set to nothing as "NAME=", so the two compare as
// different.
QString environmentNow() {
    QStringList now;
    for (const QByteArray& name : kVariables) {
        now << (qEnvironmentVariableIsSet(name.constData())
                    ? QString::fromLatin1(name) + "=" + qEnvironmentVariable(name.constData())
                    : QString::fromLatin1(name));
    }
    return now.join('\n');
}

/// A desktop session's variables, as "sudo -E" keeps them for "ann".
EnvList annSession() {
    // XAUTHORITY is left out on purpose of the rows: those that need it add it through with(). One
    // entry of XDG_DATA_DIRS lies below /home/ann, the other four are system directories.
    return {"SUDO_USER=ann",
            "HOME=/home/ann",
            "DISPLAY=:0",
            "WAYLAND_DISPLAY=wayland-0",
            "XDG_RUNTIME_DIR=/run/user/1000",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
            "XDG_CONFIG_HOME=/home/ann/.config",
            "XDG_CACHE_HOME=/home/ann/.cache",
            "XDG_DATA_HOME=/home/ann/.local/share",
            "XDG_STATE_HOME=/home/ann/.local/state",
            "QML_DISK_CACHE_PATH=/home/ann/qmlc",
            "MESA_SHADER_CACHE_DIR=/home/ann/.cache/mesa",
            "FONTCONFIG_FILE=/home/ann/.config/fontconfig/fonts.conf",
            "XDG_DATA_DIRS=/usr/share/gnome:/home/ann/.local/share/flatpak/exports/share:"
            "/var/lib/flatpak/exports/share:/usr/local/share/:/usr/share/",
            "XDG_CONFIG_DIRS=/etc/xdg/xdg-gnome:/etc/xdg"};
}

// Overlays `more` on `list`: each entry first drops whatever has the same name, then goes to the
// end. Names are compared whole, so with(annSession(), {"DISPLAY"}) turns "DISPLAY=:0" into a bare
// "DISPLAY", which apply() unsets, and leaves WAYLAND_DISPLAY alone.
EnvList with(EnvList list, const EnvList& more) {
    for (const QString& entry : more) {
        const QString name = entry.section('=', 0, 0);
        list.removeIf([&](const QString& e) { return e.section('=', 0, 0) == name; });
        list << entry;
    }
    return list;
}

} // namespace

// Each test fakes the user database with accounts() or its own callbacks, sets the variables with
// apply(), calls settle_sudo_environment(), and then looks at both the returned value and the
// process environment. The class is defined in a .cpp file with Q_OBJECT, so the .moc include at
// the end is needed for its meta-object.
class TestSudoEnvironment : public QObject {
    Q_OBJECT

    std::unique_ptr<TempUserHome> env;

    void apply(const EnvList& given) {
        // Everything is unset first, so nothing from the machine running the test, or from an
        // earlier apply() or settling in the same test, shows through. settling() relies on this
        // when it applies three times.
        for (const QByteArray& name : kVariables) {
            env->setEnv(name.constData(), std::nullopt);
        }
        for (const QString& entry : given) {
            const QByteArray name = entry.section('=', 0, 0).toLatin1();
            if (entry.contains('=')) {
                // Only the first '=' separates name from value, so
                // "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus" keeps its second one.
                // "SUDO_USER=" passes an empty value, which is not the same as the unset case
                // below.
                env->setEnv(name.constData(), entry.section('=', 1).toUtf8());
            } else {
                env->setEnv(name.constData(), std::nullopt);
            }
        }
    }

    /// The effective user `uid`; "ann" lives in /home/ann, root in `rootHome`.
    static void accounts(long long uid, std::optional<QString> rootHome = QString("/root")) {
        // The three callbacks answer for the effective user id, the home of a user name, and the
        // home of a user id. They capture by value because they are called after this function has
        // returned. The process itself need not be root, as the id is only reported.
        platform::set_user_accounts(
            {[uid] { return std::optional<long long>(uid); },
             [](const QString& name) {
                 return name == "ann" ? std::optional<QString>("/home/ann") : std::nullopt;
             },
             [rootHome](long long id) { return id == 0 ? rootHome : std::nullopt; }});
    }

private Q_SLOTS:
    void init() {
        env = std::make_unique<TempUserHome>();
        QVERIFY(env->isValid());
    }
    void cleanup() {
        // The accounts are set for the whole process, so they are put back after every test and
        // every data row, also when a check failed halfway.
        platform::reset_user_accounts();
        env.reset();
    }

    void settling_data() {
        QTest::addColumn<long long>("uid");
        QTest::addColumn<EnvList>("given");
        QTest::addColumn<bool>("applies");
        // Holds only the differences from `given`; settling() lays them over it with with(). A
        // bare name here means the variable must end up unset.
        QTest::addColumn<EnvList>("expected"); // beside `given`; only when it applies
        QTest::addColumn<QStringList>("changed");

        // These bare names serve twice: as "unset" entries in `expected`, and as the names
        // reported in `changed`. Their order matters, because the lists are compared element by
        // element.
        const QStringList perUser = {
            "XDG_CONFIG_HOME",     "XDG_CACHE_HOME",        "XDG_DATA_HOME",  "XDG_STATE_HOME",
            "QML_DISK_CACHE_PATH", "MESA_SHADER_CACHE_DIR", "FONTCONFIG_FILE"};
        const EnvList rootsOwn = EnvList{"HOME=/root"} + perUser;
        // The list of annSession() without /home/ann/.local/share/flatpak/exports/share. The
        // remaining four entries keep their order and their trailing slashes.
        const QString dataDirs = "XDG_DATA_DIRS=/usr/share/gnome:"
                                 "/var/lib/flatpak/exports/share:/usr/local/share/:/usr/share/";

        // SUDO_USER names ann here too, but the effective user is 1000, so it alone is not enough
        // to make the settling apply.
        QTest::newRow("plain user")
            << 1000LL << annSession() << false << EnvList{} << QStringList{};
        // The bare SUDO_USER unsets it. Without it even the variables still pointing into
        // /home/ann, such as XDG_CONFIG_HOME, must stay as they are.
        QTest::newRow("real root login")
            << 0LL << with(annSession(), {"SUDO_USER", "HOME=/root", "XDG_CACHE_HOME=/root/.cache"})
            << false << EnvList{} << QStringList{};
        // The user is 0 in these rows, yet none of the names leads to another user's home:
        // accounts() knows "ann" alone. The session must then be left untouched.
        for (const char* name : {"root", "ROOT", " Root ", "", "nobody-here"}) {
            QTest::addRow("SUDO_USER \"%s\"", name)
                << 0LL << with(annSession(), {QString("SUDO_USER=") + name}) << false << EnvList{}
                << QStringList{};
        }

        // X clients look for the cookie in $HOME/.Xauthority when XAUTHORITY is unset. Moving HOME
        // to /root would lose it, so XAUTHORITY has to be pinned to ann's file, and it comes first
        // in `changed`.
        QTest::newRow("sudo -E, no XAUTHORITY")
            << 0LL << annSession() << true
            << rootsOwn + EnvList{"XAUTHORITY=/home/ann/.Xauthority", dataDirs}
            << QStringList{"XAUTHORITY", "HOME"} + perUser + QStringList{"XDG_DATA_DIRS"};
        // A path already given wins over ~/.Xauthority. It stays the same, so `changed` does not
        // name it.
        QTest::newRow("sudo -E, XAUTHORITY set")
            << 0LL << with(annSession(), {"XAUTHORITY=/run/user/1000/gdm/Xauthority"}) << true
            << rootsOwn + EnvList{"XAUTHORITY=/run/user/1000/gdm/Xauthority", dataDirs}
            << QStringList{"HOME"} + perUser + QStringList{"XDG_DATA_DIRS"};
        // With no DISPLAY there is no X cookie to keep reachable, so XAUTHORITY stays unset and
        // out of `changed`.
        QTest::newRow("sudo -E, Wayland only")
            << 0LL << with(annSession(), {"DISPLAY"}) << true
            << rootsOwn + EnvList{"XAUTHORITY", dataDirs}
            << QStringList{"HOME"} + perUser + QStringList{"XDG_DATA_DIRS"};
        // The blanks around the name are ignored when looking up the user, and settling() expects
        // the reported user to be plain "ann". The variable itself keeps its padding.
        QTest::newRow("SUDO_USER padded")
            << 0LL << with(annSession(), {"SUDO_USER= ann\t"}) << true
            << rootsOwn + EnvList{"XAUTHORITY=/home/ann/.Xauthority", dataDirs}
            << QStringList{"XAUTHORITY", "HOME"} + perUser + QStringList{"XDG_DATA_DIRS"};
        // sudo's own default: HOME already root's, the rest of the session
        // left behind.
        QTest::newRow("sudo, env reset")
            << 0LL << EnvList{"SUDO_USER=ann", "HOME=/root", "DISPLAY=:0", "XAUTHORITY=/x"} << true
            << EnvList{} << QStringList{};
        // The search lists lose what lies in the user's homes (the one of
        // the user database and the one given) and relative entries, by
        // whole components.
        QTest::newRow("search lists")
            << 0LL
            << EnvList{"SUDO_USER=ann", "HOME=/srv/ann-home/",
                       "XDG_DATA_DIRS=/home/ann:/home/annex/share:share:/home/ann/../bob/share:"
                       "/srv/ann-home/.local/share:/usr/share",
                       "XDG_CONFIG_DIRS=/home/ann/.config/xdg"}
            << true
            << EnvList{"HOME=/root",
                       "XDG_DATA_DIRS=/home/annex/share:/home/ann/../bob/share:/usr/share",
                       "XDG_CONFIG_DIRS"}
            << QStringList{"HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"};
    }
    void settling() {
        QFETCH(long long, uid);
        QFETCH(EnvList, given);
        QFETCH(bool, applies);
        QFETCH(EnvList, expected);
        QFETCH(QStringList, changed);
        accounts(uid);
        apply(given);
        const QString before = environmentNow();

        const auto settled = settle_sudo_environment();

        // An empty result means the settling does not apply. That differs from applying with
        // nothing to do, as in the "sudo, env reset" row, where a value comes back with an empty
        // `changed`.
        QCOMPARE(settled.has_value(), applies);
        // The return is needed as well as the comparison: `settled` is empty here and must not be
        // dereferenced below.
        if (!applies) {
            QCOMPARE(environmentNow(), before);
            return;
        }
        QCOMPARE(settled->user, "ann");
        QCOMPARE(settled->home, "/root");
        QCOMPARE(settled->changed, changed);
        // The wanted state is built by really setting it and taking a snapshot, so both sides of
        // the later comparison pass through environmentNow(). This overwrites what the first
        // settling left behind.
        apply(with(given, expected));
        // Ties the row's two columns together: `changed` may be empty only if `expected` makes no
        // difference to `given`, and the other way round.
        QCOMPARE(before == environmentNow(), changed.isEmpty());
        const QString wanted = environmentNow();
        // Back to the starting point, so that a second settling produces the environment to
        // compare with `wanted`.
        apply(given);
        QVERIFY(settle_sudo_environment());
        QCOMPARE(environmentNow(), wanted);
        // Settled once, it stays as it is.
        QVERIFY(settle_sudo_environment()->changed.isEmpty());
    }

    // When root's home is unknown the settling still applies, but has no directory to offer. HOME
    // must then be unset rather than stay at /home/ann, and the reported home is empty.
    void rootWithoutHomeInTheDatabase() {
        accounts(0, std::nullopt);
        apply(annSession());
        const auto settled = settle_sudo_environment();
        QVERIFY(settled);
        QVERIFY(!qEnvironmentVariableIsSet("HOME"));
        QVERIFY(!qEnvironmentVariableIsSet("XDG_CACHE_HOME"));
        QVERIFY(settled->home.isEmpty());
    }

    void logsOneLineOfWhatChanged() {
        accounts(0);
        apply(annSession());
        // Capturing starts before the settling, so the exact comparison below also fails if
        // settle_sudo_environment() logs a line of its own.
        LogCapture log;
        const auto settled = settle_sudo_environment();
        QVERIFY(settled);
        log_sudo_environment(*settled);
        // The names in the message follow the order of `changed`, the same as in the "sudo -E, no
        // XAUTHORITY" row.
        QCOMPARE(log.lines(),
                 QStringList{"INFO core.sudo_environment Running as root for user ann: Qt and its "
                             "libraries keep their per-user caches and settings in root's home "
                             "/root, not in the user's (changed: XAUTHORITY, HOME, "
                             "XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_STATE_HOME, "
                             "QML_DISK_CACHE_PATH, MESA_SHADER_CACHE_DIR, FONTCONFIG_FILE, "
                             "XDG_DATA_DIRS); the display's cookie is still read from "
                             "/home/ann/.Xauthority"});
        log.clear();
        // Nothing changed: nothing to say.
        log_sudo_environment(*settle_sudo_environment());
        QVERIFY(log.lines().isEmpty());
    }

    void dataDirectoryFallbackIsRootsOwn() {
        // The user's folder cannot be made (a plain file where Library
        // belongs): the data directory falls back to Qt's location, which
        // after settling is the one of root's home, as for a root login.
        const QString annHome = env->root() + "/ann";
        // Both homes lie below the temporary root, since this test works with real files. The
        // fixed paths of accounts() would not do, hence the separate callbacks.
        const QString rootHome = env->root() + "/roothome";
        QVERIFY(spotwarden::testing::writeFile(annHome + "/Library", "a plain file"));
        platform::set_user_accounts({[] { return std::optional<long long>(0); },
                                     [annHome](const QString& name) {
                                         return name == "ann" ? std::optional(annHome)
                                                              : std::nullopt;
                                     },
                                     [rootHome](long long id) {
                                         return id == 0 ? std::optional(rootHome) : std::nullopt;
                                     }});
        // XDG_DATA_HOME points into ann's home on purpose: if it survived the settling, the
        // fallback would land there instead of in root's home.
        apply({"SUDO_USER=ann", "HOME=" + annHome, "XDG_DATA_HOME=" + annHome + "/.local/share"});

        // Has to come before get_user_data_dir(), whose fallback depends on the settled
        // environment.
        QVERIFY(settle_sudo_environment());

        QCOMPARE(paths::get_user_data_dir(), rootHome + "/.local/share/Spotwarden");
        // The right path alone is not enough: nothing may have been created in ann's home on the
        // way to it either.
        QVERIFY(!QFileInfo::exists(annHome + "/.local"));
    }
};

SW_TEST_GUILESS_MAIN(TestSudoEnvironment)
#include "test_sudo_environment.moc"
