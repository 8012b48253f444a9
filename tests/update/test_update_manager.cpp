// UpdateManager against a real HTTPS server on 127.0.0.1: check outcomes and
// their signal order, the state file, the QML properties and trusted links.

#include "core/app_paths.h"

#include "core/logger.h"
#include "support/file_size_limit.h"
#include "support/https_manifest_server.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"
#include "support/temp_home.h"
#include "support/test_main.h"
#include "update/update_manager.h"
#include "update/update_manager_rules.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

using spotwarden::core::JsonValue;
using spotwarden::core::ReleaseConfig;
using spotwarden::core::UpdateManager;
using spotwarden::core::UpdateSnapshot;
using spotwarden::testing::FileSizeLimit;
using spotwarden::testing::HttpResponse;
using spotwarden::testing::HttpsManifestServer;
using spotwarden::testing::LogCapture;
using spotwarden::testing::readFile;
using spotwarden::testing::ScopedTrustedCa;
using spotwarden::testing::SignalRecorder;
using spotwarden::testing::TempUserHome;
using spotwarden::testing::TestCertificates;
using spotwarden::testing::writeFile;
namespace um = spotwarden::core::update_manager;

Q_DECLARE_METATYPE(UpdateSnapshot)
Q_DECLARE_METATYPE(HttpResponse)

namespace {

const QString kWebsite = QStringLiteral("https://www.example.com");
const QString kDownloads = QStringLiteral("https://downloads.example.com/client");
const QString kLatestText =
    QStringLiteral("You are running the latest version available to this channel.");
const QString kInvalidJson = QStringLiteral("Update manifest returned invalid JSON.");

ReleaseConfig config(const QString& manifest, const QString& downloads = kDownloads,
                     const QString& website = kWebsite) {
    return ReleaseConfig(website, downloads, manifest, QString());
}

QStringList expected_names(bool manual, bool request_sent) {
    QStringList names{QStringLiteral("um.stateChanged")};
    if (request_sent) {
        names << QStringLiteral("um.stateChanged") << QStringLiteral("um.stateChanged");
    }
    if (manual) {
        names << QStringLiteral("um.operationFinished");
    }
    return names;
}

} // namespace

/// Stands in for the desktop's browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }
};

class TestUpdateManager : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TempUserHome> _home;
    std::unique_ptr<TestCertificates> _certs;
    std::unique_ptr<ScopedTrustedCa> _trust;
    std::unique_ptr<HttpsManifestServer> _server;
    std::unique_ptr<LogCapture> _log;
    QString _state_path;

    std::unique_ptr<UpdateManager> make(const QString& manifest,
                                        const QString& downloads = kDownloads,
                                        const QString& website = kWebsite) {
        return std::make_unique<UpdateManager>(config(manifest, downloads, website),
                                               QStringLiteral("client"));
    }

    /// Runs one check and waits until `count` signals were recorded, then a
    /// little longer to catch any extra one.
    static void run_check(UpdateManager& m, SignalRecorder& rec, bool manual, int count) {
        rec.watch(&m, QStringLiteral("um"));
        if (manual) {
            m.manualCheck();
        } else {
            m.startupCheck();
        }
        QTRY_VERIFY_WITH_TIMEOUT(rec.count() >= count, 10000);
        QTest::qWait(20);
    }

    QString runtime_dir() const { return QFileInfo(_state_path).absolutePath(); }

private Q_SLOTS:
    void initTestCase() {
        // The state file lives below a throw-away home; no proxy.
        _home = std::make_unique<TempUserHome>();
        QVERIFY(_home->isValid());
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            _home->setEnv(name, std::nullopt);
        }
        _home->setEnv("TZ", QByteArray("XXX-02:30"));
        tzset();
        _state_path = spotwarden::app_paths::get_update_state_path();
        QCOMPARE(_state_path, _home->dataDir() + QStringLiteral("/runtime/update_state.json"));

        _certs = std::make_unique<TestCertificates>();
        QVERIFY2(_certs->ok(), qPrintable(_certs->error()));
        _trust = std::make_unique<ScopedTrustedCa>(_certs->ca());
        _server = std::make_unique<HttpsManifestServer>(_certs->server());
        QVERIFY(_server->listen());
        _log = std::make_unique<LogCapture>();
    }

    void cleanupTestCase() {
        _log.reset();
        _server.reset();
        _trust.reset();
        _certs.reset();
        _home.reset();
    }

    void init() {
        // A fresh state directory for every test.
        QFileInfo runtime(runtime_dir());
        if (runtime.isFile()) {
            QFile::remove(runtime.filePath());
        }
        QDir(runtime_dir()).removeRecursively();
        QVERIFY(QDir().mkpath(runtime_dir()));
        _server->clear_requests();
        _log->clear();
    }

    // ------------------------------------------------------------ outcomes

    void outcomes_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message"); // "a…b": starts with a, contains b
        QTest::addColumn<QString>("severity");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("download");

        const QString failed = QStringLiteral("Update check failed");
        const QString updates = QStringLiteral("Updates");
        const QString info = QStringLiteral("info");
        const QString warning = QStringLiteral("warning");
        const auto ok = [](const QByteArray& body) {
            HttpResponse r;
            r.body = body;
            return r;
        };
        const QByteArray newer =
            "{\"version\": \"1.0.1\", \"release_date\": \"2026-11-30T09:00:00Z\", "
            "\"download_url\": \"https://downloads.example.com/client/1.0.1.dmg\", "
            "\"notes_url\": \"https://www.example.com/notes/1.0.1\", \"other\": [1, 2]}";
        const QString newer_download =
            QStringLiteral("https://downloads.example.com/client/1.0.1.dmg");
        const QString available = QStringLiteral("Version 1.0.1 is available.");

        for (const bool manual : {true, false}) {
            const char* kind = manual ? "manual" : "startup";
            QTest::addRow("newer version, %s", kind)
                << ok(newer) << manual << updates << available << info << true << "1.0.1" << true
                << newer_download;
            QTest::addRow("same version, %s", kind)
                << ok("{\"version\": \"1.0.0\"}") << manual << updates << kLatestText << info
                << true << "1.0.0" << false << kDownloads;
            HttpResponse missing;
            missing.status = 404;
            missing.body = "no such manifest";
            QTest::addRow("404, %s", kind)
                << missing << manual << failed
                << QStringLiteral("Update check failed: …server replied: Not Found") << warning
                << true << "" << false << "";
            QTest::addRow("broken JSON, %s", kind)
                << ok("{\"version\": ") << manual << failed << kInvalidJson << warning << false
                << "" << false << "";
        }
        HttpResponse error;
        error.status = 500;
        QTest::newRow("500") << error << true << failed
                             << QStringLiteral(
                                    "Update check failed: …server replied: Internal Server Error")
                             << warning << true << "" << false << "";
        QTest::newRow("whole number beyond 64 bits")
            << ok("{\"version\":100000000000000000000}") << true << updates
            << QStringLiteral("Version 100000000000000000000 is available.") << info << true
            << "100000000000000000000" << true << kDownloads;
        QTest::newRow("empty body is an empty manifest")
            << ok("") << true << updates << kLatestText << info << true << "" << false
            << kDownloads;
        QTest::newRow("scalar JSON is an empty manifest")
            << ok("\"1.0.1\"") << true << updates << kLatestText << info << true << "" << false
            << kDownloads;
        QTest::newRow("array is an empty manifest")
            << ok("[{\"version\": \"9\"}]") << true << updates << kLatestText << info << true << ""
            << false << kDownloads;
        QTest::newRow("blanks only") << ok(" \r\n ") << true << failed << kInvalidJson << warning
                                     << false << "" << false << "";
        QTest::newRow("bad UTF-8") << ok("{\"version\": \"1.0.1\xff\"}") << true << failed
                                   << kInvalidJson << warning << false << "" << false << "";

        const QString too_large =
            QStringLiteral("Update check failed: The update manifest is larger than 1 MiB.");
        QByteArray big = "{\"version\": \"1.0.1\", \"pad\": \"";
        big += QByteArray(UpdateManager::MANIFEST_MAX_BYTES - big.size() - 2, 'x');
        big += "\"}";
        QCOMPARE(big.size(), UpdateManager::MANIFEST_MAX_BYTES);
        QTest::newRow("exactly 1 MiB is read") << ok(big) << true << updates << available << info
                                               << true << "1.0.1" << true << kDownloads;
        HttpResponse announced = ok(big + ' ');
        QTest::newRow("over 1 MiB, announced")
            << announced << true << failed << too_large << warning << true << "" << false << "";
        HttpResponse streamed = ok(QByteArray(3 * UpdateManager::MANIFEST_MAX_BYTES, ' '));
        streamed.content_length = false;
        QTest::newRow("over 1 MiB, streamed until close")
            << streamed << false << failed << too_large << warning << true << "" << false << "";
        QTest::newRow("server never answers")
            << HttpResponse::silent() << true << failed
            << QStringLiteral("Update check failed: The update server did not answer within 0.3 s.")
            << warning << true << "" << false << "";
    }
    void outcomes() {
        QFETCH(HttpResponse, response);
        QFETCH(bool, manual);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(QString, severity);
        QFETCH(bool, checked);
        QFETCH(QString, latest);
        QFETCH(bool, available);
        QFETCH(QString, download);

        _server->set_response("/outcome.json", response);
        auto m = make(_server->url(QStringLiteral("/outcome.json")));
        // Short for the silent server, roomy for the large bodies.
        const bool silent = response.mode == HttpResponse::Mode::Silent;
        m->_set_request_timeout(std::chrono::milliseconds(silent ? 300 : 8000));
        SignalRecorder rec;
        run_check(*m, rec, manual, manual ? 4 : 3);

        // Busy on, busy off, the outcome, and for a manual check its report.
        QCOMPARE(rec.names(), expected_names(manual, true));
        QVERIFY(!m->busy());
        const UpdateSnapshot& s = m->snapshot();
        const bool prefix = message.contains(QChar(0x2026));
        if (prefix) {
            const QStringList parts = message.split(QChar(0x2026));
            QVERIFY2(s.message.startsWith(parts[0]) && s.message.contains(parts[1]),
                     qPrintable(s.message));
        } else {
            QCOMPARE(s.message, message);
        }
        QCOMPARE(s.severity, severity);
        QCOMPARE(!s.last_checked_at.isEmpty(), checked);
        QCOMPARE(s.latest_version, latest);
        QCOMPARE(s.update_available, available);
        QCOMPARE(s.download_url, download);
        if (manual) {
            const auto finished = rec.records().back();
            QCOMPARE(finished.args, (QVariantList{title, s.message, severity}));
        }
        // Every reply that was read is remembered, exactly as the snapshot says.
        QCOMPARE(readFile(_state_path), QByteArray::fromStdString(um::_json_text(JsonValue{
                                            {"download_url", s.download_url.toStdString()},
                                            {"last_checked_at", s.last_checked_at.toStdString()},
                                            {"latest_version", s.latest_version.toStdString()},
                                            {"message", s.message.toStdString()},
                                            {"notes_url", s.notes_url.toStdString()},
                                            {"release_date", s.release_date.toStdString()},
                                            {"severity", s.severity.toStdString()},
                                            {"update_available", s.update_available},
                                        })));
        // Only failures of the transfer are logged.
        const bool transfer_failed = title == QLatin1String("Update check failed") && checked;
        QCOMPARE(_log->matching(QStringLiteral("WARNING core.update_manager Update check network "
                                               "error: "))
                     .size(),
                 transfer_failed ? 1 : 0);
        // One plain GET that says it wants JSON.
        const auto requests = _server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, QByteArray("/outcome.json"));
        QCOMPARE(requests[0].headers.value("content-type"), QByteArray("application/json"));
    }

    void refusedBeforeRequest_data() {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("configured");
        const QString https = QStringLiteral("Update manifest URL must use HTTPS.");
        const QString not_configured = QStringLiteral("Update checks are not configured yet.");
        for (const bool manual : {true, false}) {
            const char* kind = manual ? "manual" : "startup";
            QTest::addRow("not configured, %s", kind)
                << QString() << manual << "Updates" << not_configured << false;
            QTest::addRow("blank address, %s", kind)
                << QStringLiteral(" \t ") << manual << "Updates" << not_configured << false;
            QTest::addRow("scheme in capitals, %s", kind)
                << QStringLiteral("HTTPS://127.0.0.1:%1/outcome.json").arg(_server->port())
                << manual << "Update check failed" << https << true;
        }
        QTest::newRow("mixed-case scheme")
            << QStringLiteral("Https://127.0.0.1:%1/outcome.json").arg(_server->port()) << true
            << "Update check failed" << https << true;
        QTest::newRow("http")
            << QStringLiteral("http://127.0.0.1:%1/outcome.json").arg(_server->port()) << true
            << "Update check failed" << https << true;
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/outcome.json") << true
                                   << "Update check failed" << https << true;
    }
    void refusedBeforeRequest() {
        QFETCH(QString, manifest);
        QFETCH(bool, manual);
        QFETCH(QString, title);
        QFETCH(QString, message);
        QFETCH(bool, configured);
        auto m = make(manifest);
        const UpdateSnapshot before = m->snapshot();
        SignalRecorder rec;
        run_check(*m, rec, manual, manual ? 2 : 1);
        QCOMPARE(rec.names(), expected_names(manual, false));
        if (manual) {
            QCOMPARE(rec.records().back().args, (QVariantList{title, message, "warning"}));
        }
        QVERIFY(!m->busy());
        QCOMPARE(m->backendConfigured(), configured);
        UpdateSnapshot expected = before;
        if (configured) {
            expected.message = message;
            expected.severity = QStringLiteral("warning");
        }
        QCOMPARE(m->snapshot(), expected);
        QVERIFY(!QFile::exists(_state_path));
        QVERIFY(_server->requests().isEmpty());
        QVERIFY(_log->lines().isEmpty());
    }

    void passwordOfManifestAddressNotShown() {
        // Qt's error text names the address; its password must not reach the
        // log, the status text or the state file.
        auto m = make(
            QStringLiteral("https://user:s3cr%40t@127.0.0.1:%1/missing.json").arg(_server->port()));
        SignalRecorder rec;
        run_check(*m, rec, true, 4);
        const QString message = m->snapshot().message;
        QVERIFY2(message.startsWith(QStringLiteral("Update check failed: ")) &&
                     message.contains(QStringLiteral("user@127.0.0.1")),
                 qPrintable(message));
        const QString everything = message + _log->lines().join(QLatin1Char('\n')) +
                                   QString::fromUtf8(readFile(_state_path)) +
                                   rec.records().back().args.value(1).toString();
        QVERIFY2(!everything.contains(QStringLiteral("s3cr")), qPrintable(everything));
        QCOMPARE(_server->requests().size(), 1);
    }

    void failedCheckKeepsLastResult() {
        _server->set_response("/m.json", {200, "{\"version\": \"2.0\", \"notes_url\": "
                                               "\"https://www.example.com/notes\"}"});
        auto m = make(_server->url(QStringLiteral("/m.json")));
        {
            SignalRecorder rec;
            run_check(*m, rec, false, 3);
        }
        const UpdateSnapshot found = m->snapshot();
        QVERIFY(found.update_available);

        HttpResponse error;
        error.status = 500;
        _server->set_response("/m.json", error);
        {
            SignalRecorder rec;
            run_check(*m, rec, true, 4);
        }
        UpdateSnapshot s = m->snapshot();
        QVERIFY(s.message.startsWith(QStringLiteral("Update check failed: ")));
        QCOMPARE(m->statusText(), QStringLiteral("Version 2.0 is available."));
        QVERIFY(m->updateAvailable());
        QCOMPARE(s.latest_version, found.latest_version);
        QCOMPARE(s.notes_url, QStringLiteral("https://www.example.com/notes"));
        QVERIFY(s.last_checked_at >= found.last_checked_at);

        // Invalid JSON leaves even the time of the last check alone.
        _server->set_response("/m.json", {200, "not json"});
        const QString checked = s.last_checked_at;
        {
            SignalRecorder rec;
            run_check(*m, rec, true, 4);
        }
        QCOMPARE(m->snapshot().message, kInvalidJson);
        QCOMPARE(m->snapshot().last_checked_at, checked);
        QVERIFY(m->updateAvailable());
    }

    void overlappingChecks() {
        _server->set_response("/m.json", {200, "{\"version\": \"1.0.0\"}"});
        auto m = make(_server->url(QStringLiteral("/m.json")));
        SignalRecorder rec;
        rec.watch(m.get(), QStringLiteral("um"));
        m->manualCheck();
        m->manualCheck();
        QVERIFY(m->busy());
        QTRY_VERIFY_WITH_TIMEOUT(rec.count() >= 6, 10000);
        QTest::qWait(20);
        // Busy turns on once and off with the first reply; each reply reports.
        QCOMPARE(rec.names(),
                 (QStringList{"um.stateChanged", "um.stateChanged", "um.stateChanged",
                              "um.operationFinished", "um.stateChanged", "um.operationFinished"}));
        QCOMPARE(_server->requests().size(), 2);
        QVERIFY(!m->busy());
    }

    void destroyedWhileChecking() {
        // Quitting while a request is out: nothing reports into a dead manager.
        _server->set_response("/silent.json", HttpResponse::silent());
        auto m = make(_server->url(QStringLiteral("/silent.json")));
        SignalRecorder rec;
        rec.watch(m.get(), QStringLiteral("um"));
        m->manualCheck();
        QVERIFY(m->busy());
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests().size(), 1, 10000);
        m.reset();
        QTest::qWait(50);
        QCOMPARE(rec.names(), QStringList{"um.stateChanged"}); // busy on, nothing after
        QVERIFY(!QFile::exists(_state_path));
    }

    void refusedCertificates_data() {
        QTest::addColumn<QString>("which");
        QTest::newRow("signed by another CA") << "foreign";
        QTest::newRow("for another host name") << "wrong_host";
    }
    void refusedCertificates() {
        QFETCH(QString, which);
        HttpsManifestServer server(which == QLatin1String("foreign") ? _certs->foreign()
                                                                     : _certs->wrong_host());
        QVERIFY(server.listen());
        server.set_response("/m.json", {200, "{\"version\": \"9.0\"}"});
        auto m = make(server.url(QStringLiteral("/m.json")));
        SignalRecorder rec;
        run_check(*m, rec, true, 4);
        QCOMPARE(rec.names(), expected_names(true, true));
        const UpdateSnapshot& s = m->snapshot();
        QVERIFY2(s.message.startsWith(QStringLiteral("Update check failed: SSL handshake failed")),
                 qPrintable(s.message));
        QCOMPARE(s.severity, QStringLiteral("warning"));
        QVERIFY(!s.update_available);
        QVERIFY(server.requests().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(server.failed_handshakes() >= 1, 5000);
    }

    // ---------------------------------------------------------- state file

    void stateFileLayout() {
        auto m = make(_server->url());
        const JsonValue manifest = {
            {"version", "1.0.1-b\xc3\xaata \xe2\x9c\x93 \xf0\x9f\x9a\x80"},
            {"release_date", "2026-11-30T09:00:00Z"},
            {"download_url", "https://downloads.example.com/a/b?x=1&y=\"q\"\\"},
            {"notes_url", "https://www.example.com/n\xc3\xb6tes"},
        };
        m->_finalize_manifest(manifest);
        const QString checked = m->snapshot().last_checked_at;
        QVERIFY(!checked.isEmpty());
        const QByteArray expected =
            "{\n"
            "  \"download_url\": \"https://downloads.example.com/a/b?x=1&y=\\\"q\\\"\\\\\",\n"
            "  \"last_checked_at\": \"" +
            checked.toLatin1() +
            "\",\n"
            "  \"latest_version\": \"1.0.1-b\\u00eata \\u2713 \\ud83d\\ude80\",\n"
            "  \"message\": \"Version 1.0.1-b\\u00eata \\u2713 \\ud83d\\ude80 is available.\",\n"
            "  \"notes_url\": \"https://www.example.com/n\\u00f6tes\",\n"
            "  \"release_date\": \"2026-11-30T09:00:00Z\",\n"
            "  \"severity\": \"info\",\n"
            "  \"update_available\": true\n"
            "}";
        QCOMPARE(readFile(_state_path), expected);
        // A later manager reads back exactly what was written.
        auto again = make(_server->url());
        QCOMPARE(again->snapshot(), m->snapshot());
    }

    void loadState_data() {
        QTest::addColumn<QByteArray>("file"); // null: no file
        QTest::addColumn<bool>("configured");
        QTest::addColumn<UpdateSnapshot>("expected");
        UpdateSnapshot fresh;
        fresh.message = QStringLiteral("No update check performed yet.");
        UpdateSnapshot unconfigured; // its default message
        QTest::newRow("no file") << QByteArray() << true << fresh;
        QTest::newRow("no file, not configured") << QByteArray() << false << unconfigured;
        QTest::newRow("array") << QByteArray("[1, 2]") << true << fresh;
        QTest::newRow("not JSON") << QByteArray("{\"message\": ") << true << fresh;
        QTest::newRow("empty message") << QByteArray("{\"message\": \"\"}") << true << fresh;
        QTest::newRow("stored message wins unconfigured")
            << QByteArray("{\"message\": \"Earlier text\"}") << false << [] {
                   UpdateSnapshot s;
                   s.message = QStringLiteral("Earlier text");
                   return s;
               }();
        QTest::newRow("as stored, no checks")
            << QByteArray("{\"latest_version\": \"1.0.0\", \"update_available\": true, "
                          "\"release_date\": \" not a date \", \"download_url\": "
                          "\"https://old.example.org/x\", "
                          "\"notes_url\": \"n\", \"message\": \" m \", \"severity\": \"error\", "
                          "\"last_checked_at\": \"yesterday\", \"unknown\": 1}")
            << true << [] {
                   UpdateSnapshot s;
                   s.latest_version = QStringLiteral("1.0.0");
                   s.update_available = true;
                   s.release_date = QStringLiteral(" not a date ");
                   s.download_url = QStringLiteral("https://old.example.org/x");
                   s.notes_url = QStringLiteral("n");
                   s.message = QStringLiteral(" m ");
                   s.severity = QStringLiteral("error");
                   s.last_checked_at = QStringLiteral("yesterday");
                   return s;
               }();
        QTest::newRow("other types")
            << QByteArray("{\"latest_version\": 2, \"update_available\": \"false\", "
                          "\"message\": true, \"notes_url\": 0, \"download_url\": [], "
                          "\"release_date\": {}, "
                          "\"severity\": null}")
            << true << [] {
                   UpdateSnapshot s;
                   s.latest_version = QStringLiteral("2");
                   s.update_available = true; // a non-empty text counts
                   s.message = QStringLiteral("True");
                   return s;
               }();
        QTest::newRow("whole numbers of any length")
            << QByteArray("{\"latest_version\": 100000000000000000000, \"update_available\": "
                          "18446744073709551616, \"message\": " +
                          QByteArray(400, '9') + "}")
            << true << [] {
                   UpdateSnapshot s;
                   s.latest_version = QStringLiteral("100000000000000000000");
                   s.update_available = true;
                   s.message = QString(400, QLatin1Char('9'));
                   return s;
               }();
        QTest::newRow("zero is not available")
            << QByteArray("{\"update_available\": 0}") << true << fresh;
    }
    void loadState() {
        QFETCH(QByteArray, file);
        QFETCH(bool, configured);
        QFETCH(UpdateSnapshot, expected);
        if (!file.isNull()) {
            QVERIFY(writeFile(_state_path, file));
        }
        auto m = make(configured ? _server->url() : QString());
        QCOMPARE(m->snapshot(), expected);
        // Reading never writes.
        QCOMPARE(readFile(_state_path), file.isNull() ? QByteArray() : file);
        QCOMPARE(QFile::exists(_state_path), !file.isNull());
    }

    void writeFailureStillEndsTheCheck_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("message");
        QTest::newRow("applied manifest") << HttpResponse{200, "{\"version\": \"1.0.1\"}"}
                                          << QStringLiteral("Version 1.0.1 is available.");
        QTest::newRow("invalid JSON") << HttpResponse{200, "{"} << kInvalidJson;
        HttpResponse missing;
        missing.status = 404;
        QTest::newRow("network error") << missing << QString();
    }
    void writeFailureStillEndsTheCheck() {
        QFETCH(HttpResponse, response);
        QFETCH(QString, message);
        _server->set_response("/m.json", response);
        auto m = make(_server->url(QStringLiteral("/m.json")));
        // A plain file where the runtime directory should be.
        QVERIFY(QDir(runtime_dir()).removeRecursively());
        QVERIFY(writeFile(runtime_dir(), "in the way"));

        SignalRecorder rec;
        run_check(*m, rec, true, 4);
        QCOMPARE(rec.names(), expected_names(true, true));
        if (!message.isEmpty()) {
            QCOMPARE(m->snapshot().message, message);
        }
        QCOMPARE(rec.records().back().args.value(1).toString(), m->snapshot().message);
        QVERIFY(QFileInfo(runtime_dir()).isFile());
        const QStringList errors =
            _log->matching(QStringLiteral("ERROR core.update_manager Could not save the update "
                                          "state to "));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors[0].contains(_state_path));
    }

    void fullDiskKeepsTheEarlierState() {
        // A check that cannot save its outcome says so in the log and shows
        // it; the state saved before stays whole for the next start.
        const QByteArray earlier = QByteArray::fromStdString(um::_json_text(JsonValue{
            {"latest_version", "1.0.1"},
            {"message", "Version 1.0.1 is available."},
            {"update_available", true},
        }));
        QVERIFY(writeFile(_state_path, earlier));
        auto m = make(_server->url());
        const UpdateSnapshot before = m->snapshot();
        QCOMPARE(before.latest_version, QStringLiteral("1.0.1"));
        {
            FileSizeLimit full(16);
            QVERIFY(full.ok());
            m->_finalize_manifest(JsonValue{{"version", "1.0.0"}});
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, m->_persist_state());
        }
        QCOMPARE(m->snapshot().latest_version, QStringLiteral("1.0.0"));
        QCOMPARE(m->snapshot().message, kLatestText);
        QCOMPARE(_log->matching(QStringLiteral("ERROR core.update_manager Could not save the "
                                               "update state to "))
                     .size(),
                 1);
        QCOMPARE(readFile(_state_path), earlier);
        QCOMPARE(
            QDir(runtime_dir())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{QFileInfo(_state_path).fileName()});
        QCOMPARE(make(_server->url())->snapshot(), before);

        // With room again the outcome is saved.
        m->_persist_state();
        QCOMPARE(make(_server->url())->snapshot(), m->snapshot());
    }

    void constructor_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("stored");
        QTest::newRow("client") << "client"
                                << "client";
        QTest::newRow("trimmed") << " beta\t"
                                 << "beta";
        QTest::newRow("blank") << "   "
                               << "server";
        QTest::newRow("empty") << ""
                               << "server";
    }
    void constructor() {
        QFETCH(QString, channel);
        QFETCH(QString, stored);
        SignalRecorder rec;
        UpdateManager m(config(QStringLiteral("  ") + _server->url() + QStringLiteral(" ")),
                        channel);
        QCOMPARE(m.channel(), stored);
        QCOMPARE(m.manifest_url(), _server->url());
        QCOMPARE(m.state_path(), _state_path);
        QVERIFY(!m.busy());
        QVERIFY(!QFile::exists(_state_path));
        QCOMPARE(UpdateManager(config({})).channel(), QStringLiteral("server"));
        QVERIFY(_server->requests().isEmpty());
    }

    void setBusy() {
        auto m = make(_server->url());
        SignalRecorder rec;
        rec.watch(m.get(), QStringLiteral("um"));
        m->_set_busy(false);
        QCOMPARE(rec.count(), 0);
        m->_set_busy(true);
        m->_set_busy(true);
        QCOMPARE(rec.names(), QStringList{"um.stateChanged"});
        QVERIFY(m->busy());
        m->_set_busy(false);
        QCOMPARE(rec.count(), 2);
    }

    // ------------------------------------------------------ QML interface

    void qmlInterface() {
        const QMetaObject& mo = UpdateManager::staticMetaObject;
        QStringList properties;
        for (int i = mo.propertyOffset(); i < mo.propertyCount(); ++i) {
            const QMetaProperty p = mo.property(i);
            properties << QString::fromLatin1(p.name());
            QVERIFY(!p.isWritable());
            if (p.name() == QByteArray("currentVersion")) {
                QVERIFY(p.isConstant());
            } else {
                QCOMPARE(p.notifySignal().name(), QByteArray("stateChanged"));
            }
        }
        QCOMPARE(properties,
                 (QStringList{"busy", "backendConfigured", "currentVersion", "latestVersion",
                              "lastCheckedText", "releaseDateText", "statusText", "updateAvailable",
                              "notesUrl", "downloadUrl"}));
        for (const char* slot :
             {"manualCheck()", "startupCheck()", "openDownloadPage()", "openReleaseNotes()"}) {
            const int index = mo.indexOfSlot(slot);
            QVERIFY2(index >= 0 && mo.method(index).access() == QMetaMethod::Public, slot);
        }
        // QML handlers receive the arguments by these names.
        const int finished = mo.indexOfSignal("operationFinished(QString,QString,QString)");
        QVERIFY(finished >= 0);
        QCOMPARE(mo.method(finished).parameterNames(),
                 (QList<QByteArray>{"title", "message", "severity"}));
        QVERIFY(mo.indexOfSignal("stateChanged()") >= 0);
    }

    void properties() {
        {
            auto m = make(_server->url());
            QCOMPARE(m->currentVersion(), QStringLiteral("1.0.0"));
            QCOMPARE(m->latestVersion(), QStringLiteral("1.0.0"));
            QCOMPARE(m->lastCheckedText(), QStringLiteral("Never"));
            QCOMPARE(m->releaseDateText(), QStringLiteral("Never"));
            QCOMPARE(m->statusText(), QStringLiteral("No update check performed yet."));
            QVERIFY(!m->updateAvailable());
            QCOMPARE(m->notesUrl(), QString());
            QCOMPARE(m->downloadUrl(), kDownloads);
            QVERIFY(m->backendConfigured());
            QCOMPARE(make(_server->url(), QString())->downloadUrl(), QString());
            QCOMPARE(make(_server->url(), QStringLiteral("not even a link"))->downloadUrl(),
                     QStringLiteral("not even a link"));
        }
        {
            auto m = make(QString());
            QVERIFY(!m->backendConfigured());
            QCOMPARE(m->statusText(), QStringLiteral("Update manifest URL is not configured."));
        }
        QVERIFY(writeFile(
            _state_path,
            "{\"latest_version\": \"1.0.0\", \"update_available\": true, "
            "\"message\": \"Earlier text\", \"last_checked_at\": "
            "\"2026-12-16T10:00:00.250000+00:00\", "
            "\"release_date\": \"2026-12-01\", \"notes_url\": \"https://old.example.org/notes\", "
            "\"download_url\": \"https://old.example.org/get\"}"));
        auto m = make(_server->url());
        // Shown as stored until the next check applies a manifest.
        QVERIFY(m->updateAvailable());
        QCOMPARE(m->statusText(), QStringLiteral("Version 1.0.0 is available."));
        QCOMPARE(m->latestVersion(), QStringLiteral("1.0.0"));
        QCOMPARE(m->lastCheckedText(), QStringLiteral("2026-12-16 12:30")); // zone UTC+02:30
        QCOMPARE(m->releaseDateText(), QStringLiteral("2026-12-01 00:00"));
        QCOMPARE(m->notesUrl(), QStringLiteral("https://old.example.org/notes"));
        QCOMPARE(m->downloadUrl(), QStringLiteral("https://old.example.org/get"));
    }

    void applyManifest_data() {
        QTest::addColumn<JsonValue>("manifest");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("download");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QString>("release");
        const auto v = [](const JsonValue& version) { return JsonValue{{"version", version}}; };
        QTest::newRow("1.0.1") << v("1.0.1") << "1.0.1" << true << kDownloads << ""
                               << "";
        QTest::newRow("1.0.0.1") << v("1.0.0.1") << "1.0.0.1" << true << kDownloads << ""
                                 << "";
        QTest::newRow("1.0.1-beta") << v("1.0.1-beta") << "1.0.1-beta" << true << kDownloads << ""
                                    << "";
        QTest::newRow("1.0.0") << v("1.0.0") << "1.0.0" << false << kDownloads << ""
                               << "";
        QTest::newRow("1.0") << v("1.0") << "1.0" << false << kDownloads << ""
                             << "";
        QTest::newRow("blanks kept") << v(" 1.0.1 ") << " 1.0.1 " << true << kDownloads << ""
                                     << "";
        QTest::newRow("whole number") << v(2) << "2" << true << kDownloads << ""
                                      << "";
        QTest::newRow("true") << v(true) << "True" << false << kDownloads << ""
                              << "";
        QTest::newRow("zero") << v(0) << "" << false << kDownloads << ""
                              << "";
        QTest::newRow("links on allowed hosts")
            << JsonValue{{"download_url", " https://Downloads.example.com/x.dmg "},
                         {"notes_url", "https://127.0.0.1:1/notes"},
                         {"release_date", "someday"}}
            << "" << false << "https://Downloads.example.com/x.dmg"
            << "https://127.0.0.1:1/notes"
            << "someday";
        QTest::newRow("untrusted download does not fall back")
            << JsonValue{{"download_url", "https://evil.example.org/x.dmg"},
                         {"notes_url", "http://www.example.com/notes"}}
            << "" << false << ""
            << ""
            << "";
        QTest::newRow("empty download falls back")
            << JsonValue{{"download_url", ""}, {"notes_url", false}} << "" << false << kDownloads
            << ""
            << "";
    }
    void applyManifest() {
        QFETCH(JsonValue, manifest);
        QFETCH(QString, latest);
        QFETCH(bool, available);
        QFETCH(QString, download);
        QFETCH(QString, notes);
        QFETCH(QString, release);
        auto m = make(_server->url());
        SignalRecorder rec;
        rec.watch(m.get(), QStringLiteral("um"));
        m->_finalize_manifest(manifest);
        QCOMPARE(rec.names(), QStringList{"um.stateChanged"});
        const UpdateSnapshot& s = m->snapshot();
        QCOMPARE(s.latest_version, latest);
        QCOMPARE(s.update_available, available);
        QCOMPARE(s.message,
                 available ? QStringLiteral("Version ") + latest + QStringLiteral(" is available.")
                           : kLatestText);
        QCOMPARE(s.severity, QStringLiteral("info"));
        QCOMPARE(s.download_url, download);
        QCOMPARE(s.notes_url, notes);
        QCOMPARE(s.release_date, release);
        QVERIFY(um::_parse_dt(s.last_checked_at).has_value());
        QVERIFY(QFile::exists(_state_path));
    }

    // -------------------------------------------------------- trusted links

    void validatedLink_data() {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("validated");
        const auto same = [](const char* name, const char* link) {
            QTest::newRow(name) << QString::fromUtf8(link) << QString::fromUtf8(link);
        };
        const auto refused = [](const char* name, const char* link) {
            QTest::newRow(name) << QString::fromUtf8(link) << QString();
        };
        same("website host", "https://www.example.com/notes");
        same("downloads host", "https://downloads.example.com/other/path");
        same("manifest host", "https://updates.example.net/notes");
        same("case kept", "HTTPS://WWW.Example.COM/Notes?Q=1#Frag");
        same("explicit port", "https://www.example.com:8443/x");
        same("user information", "https://user:pw@www.example.com/x");
        QTest::newRow("trimmed") << "  https://www.example.com/n \t"
                                 << "https://www.example.com/n";
        refused("empty", "");
        refused("blank", "   ");
        refused("http", "http://www.example.com/notes");
        refused("sub-domain", "https://evil.www.example.com/");
        refused("parent domain", "https://example.com/");
        refused("suffix", "https://www.example.com.evil.net/");
        refused("host as user name", "https://www.example.com@evil.net/");
        refused("no host", "https:///notes");
        refused("no scheme", "www.example.com/notes");
        refused("other scheme", "javascript:alert(1)");
        refused("bad port", "https://www.example.com:99999/");
        refused("ipv6 not allowed", "https://[::1]/");
    }
    void validatedLink() {
        QFETCH(QString, raw);
        QFETCH(QString, validated);
        auto m = make(QStringLiteral("https://updates.example.net/m.json"));
        QCOMPARE(m->_validated_external_url(raw), validated);
    }

    void allowedHosts_data() {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("downloads");
        QTest::addColumn<QString>("website");
        QTest::addColumn<QStringList>("hosts");
        QTest::newRow("all three")
            << "https://Updates.Example.net:8443/m.json" << kDownloads << kWebsite
            << QStringList{"updates.example.net", "downloads.example.com", "www.example.com"};
        QTest::newRow("not configured") << "" << kDownloads << kWebsite
                                        << QStringList{"downloads.example.com", "www.example.com"};
        QTest::newRow("scheme not examined")
            << "http://plain.example.org/m"
            << " ftp://files.example.org "
            << "" << QStringList{"plain.example.org", "files.example.org"};
        QTest::newRow("no host, no entry") << "just text"
                                           << ""
                                           << "https://[::1]:5/" << QStringList{"::1"};
    }
    void allowedHosts() {
        QFETCH(QString, manifest);
        QFETCH(QString, downloads);
        QFETCH(QString, website);
        QFETCH(QStringList, hosts);
        auto m = make(manifest, downloads, website);
        QCOMPARE(m->_allowed_hosts(), QSet<QString>(hosts.begin(), hosts.end()));
    }

    void downloadPage_data() {
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("page");
        QTest::newRow("host only") << kWebsite << "https://www.example.com/download";
        QTest::newRow("trailing slashes") << "https://www.example.com///"
                                          << "https://www.example.com/download";
        QTest::newRow("with path") << " https://www.example.com/en/ "
                                   << "https://www.example.com/en/download";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("slashes only") << " // "
                                      << "";
    }
    void downloadPage() {
        QFETCH(QString, website);
        QFETCH(QString, page);
        QCOMPARE(make(_server->url(), kDownloads, website)->_download_page_url(), page);
    }

    void openLinks_data() {
        QTest::addColumn<QString>("website");
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<bool>("notes"); // open the notes, else the download page
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("warning");
        const QString no_page = QStringLiteral("Download page is not available.");
        const QString untrusted =
            QStringLiteral("Release notes URL is not trusted for this release channel.");
        QTest::newRow("download page")
            << kWebsite << QByteArray() << false << "https://www.example.com/download"
            << "";
        QTest::newRow("download page, not the manifest link")
            << "https://www.example.com/"
            << QByteArray("{\"download_url\": "
                          "\"https://downloads.example.com/client/x.dmg\"}")
            << false << "https://www.example.com/download"
            << "";
        QTest::newRow("no website") << "" << QByteArray() << false << "" << no_page;
        QTest::newRow("website over http")
            << "http://www.example.com" << QByteArray() << false << "" << no_page;
        QTest::newRow("notes") << kWebsite
                               << QByteArray("{\"notes_url\": \" https://www.example.com/n?a=1 \"}")
                               << true << "https://www.example.com/n?a=1"
                               << "";
        QTest::newRow("no notes") << kWebsite << QByteArray() << true << "" << untrusted;
        QTest::newRow("notes on a host no longer named")
            << kWebsite << QByteArray("{\"notes_url\": \"https://old.example.org/notes\"}") << true
            << "" << untrusted;
    }
    void openLinks() {
        QFETCH(QString, website);
        QFETCH(QByteArray, state);
        QFETCH(bool, notes);
        QFETCH(QString, opened);
        QFETCH(QString, warning);
        if (!state.isNull()) {
            QVERIFY(writeFile(_state_path, state));
        }
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
        auto m = make(_server->url(), kDownloads, website);
        SignalRecorder rec;
        rec.watch(m.get(), QStringLiteral("um"));
        if (notes) {
            m->openReleaseNotes();
        } else {
            m->openDownloadPage();
        }
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        if (opened.isEmpty()) {
            QVERIFY(catcher.urls.isEmpty());
            QCOMPARE(rec.names(), QStringList{"um.operationFinished"});
            QCOMPARE(rec.records()[0].args, (QVariantList{"Updates", warning, "warning"}));
        } else {
            QCOMPARE(catcher.urls, QList<QUrl>{QUrl(opened)});
            QCOMPARE(rec.count(), 0);
        }
        QVERIFY(_server->requests().isEmpty());
    }
};

SW_TEST_MAIN(TestUpdateManager)
#include "test_update_manager.moc"
