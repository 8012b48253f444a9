// spotwarden-client: the start-up sequence of the operator client. Every step
// is a call into another module; the order is what matters here.
//
// Exit status: 0 after a normal quit and for a second launch (which asks the
// running client to come to the front and shows no window); 1 when an error
// escapes start-up, logged at CRITICAL by the unhandled-error handler.
//
// SIGTERM and SIGINT (a logout, a service manager, Ctrl+C in a terminal) ask
// the event loop to quit, exactly like closing the main window: the bridges
// shut down, the session marker is removed and the instance lock released.
//
// Started as root for another user (sudo) with that user's HOME and XDG
// variables kept, the environment is first made a real root login's for what
// Qt and its libraries keep per user (core/sudo_environment).

#include "core/log_config.h"
#include "core/logger.h"
#include "core/platform.h"
#include "core/product_identity.h"
#include "core/single_instance.h"
#include "core/sudo_environment.h"
#include "main_assets.h"
#include "ui/qml_shell/client_workspace.h"
#include "ui/qml_shell/registry.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QLocale>
#include <QSocketNotifier>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>

namespace qml_registry = spotwarden::ui::registry;
using spotwarden::core::SingleInstanceGuard;
using spotwarden::ui::ClientWorkspace;

namespace {

/// The window icon's file, in the assets directory found from the program's
/// own location (see main_assets.h). Computed when asked, not during static
/// initialisation.
QString app_icon_path() {
    const QString assets = spotwarden::main_assets::find_assets_dir(
        QFileInfo(spotwarden::platform::executable_path()).absolutePath());
    return assets + QStringLiteral("/spotwarden_icon.png");
}

spotwarden::logging::Logger& logger() {
    return spotwarden::logging::get_logger("__main__");
}

// The application object is handed this argument list: one program name, in
// storage that outlives the application.
int qt_argc = 1;
char qt_program_name[] = "spotwarden-client";
char* qt_argv[] = {qt_program_name, nullptr};

// Quit on SIGTERM/SIGINT: the handler only writes to a pipe; the event loop
// reads it and quits.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(quit_pipe[1], &byte, 1);
}

void quit_on_termination_signals(QCoreApplication* app) {
    if (::pipe(quit_pipe) != 0) {
        logger().warning("Cannot watch for termination signals: %s", std::strerror(errno));
        return;
    }
    ::fcntl(quit_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(quit_pipe[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(quit_pipe[1], F_SETFL, O_NONBLOCK);
    auto* notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app] {
        logger().info("Termination signal received, quitting");
        app->quit();
    });
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void run(int argc, char** argv) {
    // A peer that goes away mid-write (the running client's activation
    // socket, a server) gives an error on that write, never a fatal signal.
    std::signal(SIGPIPE, SIG_IGN);
    // 1. The application object, created here unless a host made one.
    QCoreApplication* app = QCoreApplication::instance();
    std::unique_ptr<QApplication> owned_app;
    std::optional<spotwarden::core::SudoEnvironment> sudo_environment;
    if (app == nullptr) {
        // Started as root for another user: what Qt and its libraries keep
        // per user goes to root's home, not the user's, so the environment
        // is settled before any of them reads it. (A host that made the
        // application owns its environment.)
        sudo_environment = spotwarden::core::settle_sudo_environment();
        owned_app = std::make_unique<QApplication>(qt_argc, qt_argv);
        app = owned_app.get();
    }
    const bool created_app = owned_app != nullptr;
    // 2-4. Names (the per-user directories derive from them) and locale.
    QCoreApplication::setApplicationName(
        QString::fromUtf8(spotwarden::product_identity::CLIENT_PUBLIC_NAME));
    QCoreApplication::setOrganizationName(QStringLiteral("Spotwarden"));
    QLocale::setDefault(QLocale(QLocale::English));
    // 5. Verbose when any argument, the program path included, is exactly
    // "--verbose" or "-v".
    bool verbose = false;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        }
    }
    // 6-8. Logging, the unhandled-error handler, the start line. An error
    // while logging is set up (no usable directory at all) meets the handler
    // all the same: it is reported on standard error and the program ends
    // with status 1, as for any later error.
    try {
        spotwarden::log_config::setup_logging(verbose);
    } catch (...) {
        spotwarden::log_config::install_excepthook();
        throw;
    }
    spotwarden::log_config::install_excepthook();
    logger().info("Spotwarden client starting");
    if (sudo_environment) {
        spotwarden::core::log_sudo_environment(*sudo_environment);
    }
    // 9. Window icon (a missing file gives an empty icon and no message).
    const QString icon_path = app_icon_path();
    const QIcon window_icon(icon_path);
    QGuiApplication::setWindowIcon(window_icon);
    if (!window_icon.availableSizes().isEmpty()) {
        logger().debug("Window icon loaded from %s", icon_path);
    }
    // 10-11. One client per user: a second launch brings the first to the
    // front and ends here.
    auto* guard = new SingleInstanceGuard(QStringLiteral("client"), app);
    if (!guard->acquire_or_notify()) {
        return;
    }
    // A termination signal from here on waits in the pipe until the loop runs.
    if (created_app) {
        quit_on_termination_signals(app);
    }
    // 12-15. Session marker, fonts and typography, workspace, main window.
    spotwarden::log_config::write_session_marker();
    qml_registry::setup();
    auto workspace = std::make_unique<ClientWorkspace>(app);
    workspace->build_engine();
    // 16-17. Wiring before the loop.
    QObject::connect(guard, &SingleInstanceGuard::activationRequested, workspace.get(),
                     [ws = workspace.get()] {
                         spotwarden::log_config::run_guarded([ws] { ws->raise_and_activate(); });
                     });
    QObject::connect(app, &QCoreApplication::aboutToQuit, workspace.get(), [ws = workspace.get()] {
        spotwarden::log_config::run_guarded([ws] { ws->shutdown(); });
    });
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        spotwarden::log_config::run_guarded(
            [] { spotwarden::log_config::remove_session_marker(); });
    });
    QObject::connect(app, &QCoreApplication::aboutToQuit, guard, [guard] {
        spotwarden::log_config::run_guarded([guard] { guard->release(); });
    });
    // 18. The event loop, when this start-up made the application. A host
    // that made the application runs its own loop: the workspace then lives
    // until that loop ends.
    if (created_app) {
        QCoreApplication::exec();
    } else {
        ClientWorkspace* hosted = workspace.release();
        QObject::connect(app, &QCoreApplication::aboutToQuit, hosted, &QObject::deleteLater);
    }
    // 19. The workspace goes first, then (with the application) the guard.
}

} // namespace

int main(int argc, char** argv) {
    run(argc, argv);
    return 0;
}
