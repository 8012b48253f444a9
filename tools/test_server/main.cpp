// spotwarden-test-server: a tracking server to try the client with. It
// advertises itself, accepts log-ins with the password given here, serves a
// few wandering trackers and streams a painted picture. Ends on Ctrl+C or
// SIGTERM.
//
// Commands on standard input, one a line, change the trackers mid-session
// (DemoTrackingServer::run_command): "trackers <name>,<name>,..." serves
// these trackers in this order (a name that changes at its place is a
// rename), "hold <tracker>=<owner>" has an operator at another desk hold a
// tracker and "hold <tracker>=" frees it.

#include "support/demo_tracking_server.h"

#include <QCommandLineParser>
#include <QDir>
#include <QGuiApplication>
#include <QHostAddress>
#include <QSocketNotifier>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Read end at index 0, write end at index 1. It is global because a signal handler takes no
// argument through which the pipe could be passed.
int signal_pipe[2] = {-1, -1};

// Runs in signal context, where Qt calls, allocation and stdio are not allowed, so it only writes
// one byte to the pipe. The event loop sees the read end become readable and does the actual
// quitting in normal context.
void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    // Must come before the QGuiApplication, which picks its platform plugin while it is
    // constructed. The offscreen plugin lets the server run on a machine with no display; a value
    // already in the environment wins.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("spotwarden-test-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A tracking server to try Spotwarden Client with: wandering trackers, "
                       "locks, server state reports and a painted live picture."));
    parser.addHelpOption();
    const QCommandLineOption password_opt(
        QStringLiteral("password"), QStringLiteral("Password a log-in must carry (default: none)."),
        QStringLiteral("text"));
    const QCommandLineOption port_opt(QStringLiteral("port"),
                                      QStringLiteral("Control port (default 43992)."),
                                      QStringLiteral("port"), QStringLiteral("43992"));
    const QCommandLineOption address_opt(
        QStringLiteral("advertise-address"),
        QStringLiteral("Interface address to listen on and advertise (default 127.0.0.1)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption name_opt(
        QStringLiteral("name"), QStringLiteral("Server name in the advert."),
        QStringLiteral("name"), QStringLiteral("Spotwarden Test Server"));
    const QCommandLineOption frames_opt(
        QStringLiteral("frames"),
        QStringLiteral("Folder of JPEG files (*.jpg, *.jpeg) sent in turn, in name order, as the "
                       "live picture instead of the painted one."),
        QStringLiteral("folder"));
    const QCommandLineOption fps_opt(QStringLiteral("fps"),
                                     QStringLiteral("Video frames per second (default about 15)."),
                                     QStringLiteral("rate"), QStringLiteral("15"));
    const QCommandLineOption trackers_opt(
        QStringLiteral("trackers"),
        QStringLiteral("Number of trackers, named Spot 1, Spot 2, ... (default 3, at most 1000)."),
        QStringLiteral("count"), QStringLiteral("3"));
    const QCommandLineOption hold_opt(
        QStringLiteral("hold"),
        QStringLiteral("Tracker held by an operator at another desk, as tracker=owner (may be "
                       "given more than once)."),
        QStringLiteral("tracker=owner"));
    parser.addOption(frames_opt);
    parser.addOption(fps_opt);
    parser.addOption(trackers_opt);
    parser.addOption(hold_opt);
    parser.addOption(password_opt);
    parser.addOption(port_opt);
    parser.addOption(address_opt);
    parser.addOption(name_opt);
    // Ends the process itself on --help or an unknown option, so the code below sees only options
    // declared above.
    parser.process(app);

    bool port_ok = false;
    const uint port = parser.value(port_opt).toUInt(&port_ok);
    // toUInt also refuses a negative number or stray text. Port 0 passes this test, and the
    // start-up line prints server->port() rather than the number asked for.
    if (!port_ok || port > 65535) {
        std::fprintf(stderr, "Invalid --port: %s\n", qPrintable(parser.value(port_opt)));
        return 2;
    }
    const QString address = parser.value(address_opt).trimmed();
    const QHostAddress host(address);
    if (host.protocol() != QAbstractSocket::IPv4Protocol || host == QHostAddress::AnyIPv4 ||
        host == QHostAddress::Broadcast) {
        std::fprintf(
            stderr,
            "Invalid --advertise-address (the IPv4 address of an interface is needed): %s\n",
            qPrintable(address));
        return 2;
    }

    bool fps_ok = false;
    const double fps = parser.value(fps_opt).toDouble(&fps_ok);
    if (!fps_ok || !(fps >= 0.1 && fps <= 240)) {
        std::fprintf(stderr, "Invalid --fps (0.1 to 240): %s\n", qPrintable(parser.value(fps_opt)));
        return 2;
    }
    QStringList frame_files;
    if (parser.isSet(frames_opt)) {
        const QDir folder(parser.value(frames_opt));
        // The order is by text, not by number: 10.jpg is sent before 2.jpg, so numbered frames
        // need leading zeros. The name filters ignore case, so .JPG files match as well.
        for (const QString& name :
             folder.entryList({QStringLiteral("*.jpg"), QStringLiteral("*.jpeg")},
                              QDir::Files | QDir::Readable, QDir::Name)) {
            frame_files << folder.filePath(name);
        }
        if (frame_files.isEmpty()) {
            std::fprintf(stderr, "No JPEG files (*.jpg, *.jpeg) in --frames %s\n",
                         qPrintable(parser.value(frames_opt)));
            return 2;
        }
    }

    bool count_ok = false;
    const int tracker_count = parser.value(trackers_opt).toInt(&count_ok);
    if (!count_ok || tracker_count < 1 || tracker_count > 1000) {
        std::fprintf(stderr, "Invalid --trackers (1 to 1000): %s\n",
                     qPrintable(parser.value(trackers_opt)));
        return 2;
    }
    QList<QStringList> holds;
    for (const QString& hold : parser.values(hold_opt)) {
        // Splits at the first '=', so an owner may contain one but a tracker name may not. For
        // "Spot 2=desk B" eq is 6, which gives "Spot 2" and "desk B". A missing '=' (-1), an empty
        // tracker (0) and an empty owner ('=' in last place) are all refused.
        const qsizetype eq = hold.indexOf(QLatin1Char('='));
        if (eq <= 0 || eq == hold.size() - 1) {
            std::fprintf(stderr, "Invalid --hold (tracker=owner): %s\n", qPrintable(hold));
            return 2;
        }
        holds << QStringList{hold.left(eq), hold.mid(eq + 1)};
    }

    spotwarden::testing::DemoTrackingServer::Options options;
    // The list must hold just the names made below, whatever Options starts with.
    options.trackers.clear();
    for (int i = 1; i <= tracker_count; ++i) {
        options.trackers << QStringLiteral("Spot %1").arg(i);
    }
    // Without --fps the interval that Options starts with stays in force. Otherwise the rate
    // becomes whole milliseconds: 24 gives 41.67, rounded to 42, and the highest rate, 240, gives
    // 4.
    if (parser.isSet(fps_opt)) {
        options.frame_interval_ms = std::max(1, int(std::lround(1000.0 / fps)));
    }
    options.frame_files = frame_files;
    options.password = parser.value(password_opt);
    // Cannot cut the number short, as anything above 65535 was refused earlier.
    options.port = static_cast<std::uint16_t>(port);
    // Someone starting the server wants to hear at once that the port is taken.
    options.port_wait = std::chrono::milliseconds{0};
    options.address = address;
    options.name = parser.value(name_opt);

    std::unique_ptr<spotwarden::testing::DemoTrackingServer> server;
    // Holds are placed after construction, which hands over the tracker names, and before start(),
    // so they are in place when the server begins to serve. An exception from any of the three
    // steps ends with status 1; bad arguments give 2.
    try {
        server = std::make_unique<spotwarden::testing::DemoTrackingServer>(options);
        for (const QStringList& hold : holds) {
            server->hold(hold.at(0), hold.at(1));
        }
        server->start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Cannot start the test server on %s:%u: %s\n", qPrintable(address),
                     port, e.what());
        return 1;
    }
    QObject::connect(server.get(), &spotwarden::testing::DemoTrackingServer::operator_logged_in,
                     [](int connection, const QString& name) {
                         std::printf("Connection %d logged in as \"%s\"\n", connection,
                                     qPrintable(name));
                         // Into a pipe or file stdout is buffered in blocks, so without the flush
                         // a script watching the output would not see the log-in in time.
                         std::fflush(stdout);
                     });

    // The handlers are installed only once the pipe and its notifier exist, so on_signal never
    // writes to descriptor -1. If pipe() fails, both signals keep their default action and end the
    // process at once, without server->stop().
    if (::pipe(signal_pipe) == 0) {
        QSocketNotifier* notifier =
            new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
    }

    // Commands on standard input; a line longer than any command is dropped.
    // Started in the background of a terminal, the server reads nothing
    // rather than being stopped for reading.
    std::signal(SIGTTIN, SIG_IGN);
    // Holds bytes rather than text, because a read may end in the middle of a line or of a UTF-8
    // character. Decoding waits for the newline.
    QByteArray pending;
    auto* commands = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    QObject::connect(commands, &QSocketNotifier::activated, &app, [&, commands] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so an enabled notifier would fire
            // without pause. A background read with SIGTTIN ignored fails and ends here as well.
            // The notifier is not enabled again, but the server goes on running.
            commands->setEnabled(false); // end of input, or none to read
            return;
        }
        pending.append(chunk, n);
        qsizetype end = 0;
        // One read can bring several commands, or only the end of one. Each complete line is run
        // in order and removed with its newline; the rest waits for the next read.
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            if (!line.trimmed().isEmpty()) {
                // Replies go to stderr, which leaves stdout to the start-up and log-in lines.
                std::fprintf(stderr, "%s\n", qPrintable(server->run_command(line)));
            }
            pending.remove(0, end + 1);
        }
        // Checked after the loop, so only the unfinished line counts towards the limit, not
        // complete commands from the same read.
        if (pending.size() > 65536) {
            std::fprintf(stderr, "Command line too long: dropped\n");
            pending.clear();
        }
    });

    // Printed only after start() has returned without an exception, so a script can wait for this
    // line before it connects.
    std::printf("Spotwarden test server \"%s\" on %s:%u%s\n", qPrintable(options.name),
                qPrintable(address), static_cast<unsigned>(server->port()),
                options.password.isEmpty() ? " (no password)" : " (password required)");
    std::fflush(stdout);
    const int rc = app.exec();
    // Stops the server while the application object still exists; server is also declared after
    // app and so is destroyed before it.
    server->stop();
    return rc;
}
