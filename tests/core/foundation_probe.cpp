// Helper program for the foundation tests: runs one start-up scenario in a
// process of its own.
//
//   sw_foundation_probe crash-main      logging set up, an exception escapes main()
//   sw_foundation_probe crash-thread    ... escapes a thread body
//   sw_foundation_probe terminate       ... std::terminate() without an exception
//   sw_foundation_probe guard <id>      prints "acquire_or_notify=true|false"; when
//                                       true, prints "activationRequested" for each
//                                       request until stdin says "quit" or closes
//   sw_foundation_probe save <path> <n> saves <n> bytes "p" to <path> whole; before
//                                       the first flush prints "writing" and waits
//                                       for a line on stdin; prints "saved" at the end
//
// The per-user directories follow HOME / XDG_DATA_HOME / TMPDIR.

#include "core/atomic_file.h"
#include "core/log_config.h"
#include "core/platform.h"
#include "core/product_identity.h"
#include "core/single_instance.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void say(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int guard(QCoreApplication& app, const QString& id) {
    spotwarden::core::SingleInstanceGuard guard(id, &app);
    const bool acquired = guard.acquire_or_notify();
    say(acquired ? "acquire_or_notify=true" : "acquire_or_notify=false");
    if (!acquired) {
        return 0;
    }
    QObject::connect(&guard, &spotwarden::core::SingleInstanceGuard::activationRequested,
                     [] { say("activationRequested"); });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0 || std::string(buf, static_cast<size_t>(n)).find("quit") != std::string::npos) {
            app.quit();
        }
    });
    QTimer::singleShot(20000, &app, &QCoreApplication::quit); // never outlive a broken test
    app.exec();
    guard.release();
    return 0;
}

/// A save held in the middle, for the other side to look at (or kill).
int save(const QString& path, long long bytes) {
    bool first = true;
    spotwarden::platform::set_flush_to_disk([&first](int fd) {
        if (first) {
            first = false;
            say("writing");
            char buf[64];
            const ssize_t ignored = ::read(STDIN_FILENO, buf, sizeof buf);
            (void)ignored;
        }
        return spotwarden::platform::flush_to_disk_now(fd);
    });
    spotwarden::core::write_file_atomically(path, std::string(static_cast<size_t>(bytes), 'p'),
                                            "probe file");
    say("saved");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(spotwarden::product_identity::CLIENT_PUBLIC_NAME);
    QCoreApplication::setOrganizationName(QStringLiteral("Spotwarden"));
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "guard" && argc > 2) {
        return guard(app, QString::fromLocal8Bit(argv[2]));
    }
    if (mode == "save" && argc > 3) {
        return save(QString::fromLocal8Bit(argv[2]), std::stoll(argv[3]));
    }
    spotwarden::log_config::setup_logging(false);
    spotwarden::log_config::install_excepthook();
    if (mode == "crash-main") {
        throw std::runtime_error("boom from main");
    }
    if (mode == "crash-thread") {
        std::thread worker([] { throw std::logic_error("boom from a thread"); });
        worker.join();
    }
    if (mode == "terminate") {
        std::terminate();
    }
    return 0;
}
