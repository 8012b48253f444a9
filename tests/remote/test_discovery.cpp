// Server adverts, the discovery scanner and the broadcaster, over loopback
// with real datagrams (127.0.0.x only).

#include "core/platform_socket.h"

#include "remote/discovery.h"
#include "support/log_capture.h"
#include "support/process_load.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

#include <nlohmann/json.hpp>
#include <thread>

using namespace spotwarden::remote;
using namespace spotwarden::remote::protocol;
using spotwarden::core::Socket;
using spotwarden::testing::LogCapture;

Q_DECLARE_METATYPE(JsonValue)

namespace {

// Aborts the run on text that does not decode, so a typo in a fixture cannot pass as "no advert".
// The "port infinite" row therefore also needs decode_json to accept the bare word Infinity, which
// standard JSON does not have.
JsonValue parse(const QByteArray& text) {
    auto v = decode_json(text);
    if (!v) {
        qFatal("bad fixture: %s", text.constData());
    }
    return *v;
}

// Goes through to_dict(), so the magic, port and version are the ones a real server would send;
// only host and name vary.
JsonValue advert_json(const char* host, const char* name = "Stage left") {
    return ServerAdvert(QString::fromUtf8(host), QString::fromUtf8(name)).to_dict();
}

/// Sends datagrams to 127.0.0.1 from an unbound UDP socket.
class Sender {
public:
    // Never bound, so the system picks the source port at the first send. The adverts thus come
    // from loopback, whatever host they name.
    Sender() : _sock(Socket::udp()) {}
    void send(int port, const QByteArray& payload) {
        const auto to =
            spotwarden::core::ipv4_address("127.0.0.1", static_cast<std::uint16_t>(port));
        // A failed QVERIFY returns from send() only: the failure is recorded, but the calling test
        // runs on and may then fail a second time while it waits for the datagram.
        QVERIFY(
            _sock.send_to(payload.constData(), static_cast<std::size_t>(payload.size()), *to).ok());
    }
    void send(int port, const JsonValue& advert) { send(port, encode_json(advert)); }

private:
    Socket _sock;
};

/// Polls until `count` adverts are listed or a second has passed.
std::vector<ServerAdvert> poll_until(LanDiscoveryScanner& scanner, std::size_t count) {
    // Measures real time, not the clock handed to the scanner, so the limit also works in tests
    // where that clock stands still.
    QElapsedTimer t;
    t.start();
    std::vector<ServerAdvert> got;
    while (t.elapsed() < 1000) {
        // poll() returns the whole list of live adverts, not just the new ones, so `count` is a
        // total. When time runs out the last, shorter list is returned and the caller's comparison
        // has to catch it.
        got = scanner.poll(0.01);
        if (got.size() >= count) {
            break;
        }
    }
    return got;
}

// Keeps the order of the list, so comparing the result with a literal checks the scanner's sorting
// as well as its contents.
QStringList hosts(const std::vector<ServerAdvert>& adverts) {
    QStringList out;
    for (const auto& a : adverts) {
        out << a.host();
    }
    return out;
}

/// A UDP receiver on an ephemeral loopback port that collects datagrams.
class Receiver {
public:
    // Binding happens here, before any broadcaster starts, so a datagram sent before the first
    // next() waits in the socket buffer instead of being lost.
    Receiver() : _sock(Socket::udp()) {
        _sock.bind("127.0.0.1", 0);
        // Puts a bound on receive_from() should it find nothing to read after the socket was
        // reported readable.
        _sock.set_receive_timeout(0.02);
    }
    int port() const { return _sock.local_port(); }
    /// The next datagram within `timeout_ms`, or none.
    std::optional<QByteArray> next(int timeout_ms, sockaddr_in* from = nullptr) {
        // A time-out and an error both count as "none". With timeout_ms = 0 this only looks at
        // what has already arrived, which is how the tests drain the buffer.
        if (_sock.wait_readable(timeout_ms / 1000.0) != 1) {
            return std::nullopt;
        }
        char buf[4096];
        const auto r = _sock.receive_from(buf, sizeof buf, from);
        if (!r.ok()) {
            return std::nullopt;
        }
        return QByteArray(buf, static_cast<qsizetype>(r.bytes));
    }
    /// Counts the datagrams that arrive within `ms`.
    int count_for(int ms) {
        QElapsedTimer t;
        t.start();
        int n = 0;
        while (t.elapsed() < ms) {
            // Time passes between the loop check and this subtraction: with ms = 500, a check at
            // 499 may be followed by a reading of 501, giving -1. The lower bound of 1 keeps a
            // negative wait from reaching wait_readable().
            if (next(static_cast<int>(std::max<qint64>(1, ms - t.elapsed())))) {
                ++n;
            }
        }
        return n;
    }

private:
    Socket _sock;
};

} // namespace

// Scanners and receivers take a free port from the system, and the only broadcaster left on the
// default discovery port is never started. The tests therefore need neither that port nor a real
// network.
class TestDiscovery : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ------------------------------------------------------------ ServerAdvert

    void advertWireForm() {
        // Only the host is given, so the byte comparison below fixes the default of each other
        // field along with the order of the keys.
        const ServerAdvert a(QStringLiteral("10.0.0.5"));
        QCOMPARE(
            encode_json(a.to_dict()),
            QByteArray(R"({"magic":"spotwarden-discovery-v1","host":"10.0.0.5",)"
                       R"("name":"Spotwarden Server","control_port":43992,)"
                       R"("protocol_version":2,"remote_enabled":true,"app_version":"1.0.0"})"));
        // Name, numbers, flag and version text all differ from their defaults, so a field that
        // from_dict() lost and refilled with its default would break the round trip. The non-ASCII
        // name checks the encoding too.
        const ServerAdvert b(QStringLiteral("h"), QStringLiteral("B\u00fchne"), 1, 3, false,
                             QStringLiteral("2.1"));
        QCOMPARE(ServerAdvert::from_dict(b.to_dict()), std::optional<ServerAdvert>(b));
        QVERIFY(!(a == b));
    }

    // Each row: the advert JSON; the expected record as "host|name|port|version|enabled|app",
    // or empty when it is no advert; the debug lines expected.
    void fromDict_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("logged");
        // Ends in a comma, so a row has to add at least one more member after it to be valid JSON.
        const QByteArray m = R"("magic":"spotwarden-discovery-v1",)";
        // Starts with the separator, so "h" + dflt reads "h|Spotwarden Server|43992|2|1|". The
        // last field is empty: an advert without app_version yields empty text, not the "1.0.0"
        // that a newly built ServerAdvert carries.
        const QString dflt = QStringLiteral("|Spotwarden Server|43992|2|1|");
        QTest::newRow("minimal") << "{" + m + R"("host":"h"})"
                                 << "h" + dflt << QStringList();
        // Blanks and line ends around the magic are ignored, but its case is not, as the next row
        // shows.
        QTest::newRow("magic with line end")
            << QByteArray(R"({"magic":" spotwarden-discovery-v1\n","host":"h"})") << "h" + dflt
            << QStringList();
        QTest::newRow("magic case differs")
            << QByteArray(R"({"magic":"Spotwarden-Discovery-v1","host":"h"})") << QString()
            << QStringList();
        QTest::newRow("no magic") << QByteArray(R"({"host":"h"})") << QString() << QStringList();
        QTest::newRow("no host") << "{" + m + R"("name":"x"})" << QString() << QStringList();
        QTest::newRow("blank host") << "{" + m + R"("host":" \t "})" << QString() << QStringList();
        QTest::newRow("host trimmed") << "{" + m + R"("host":" 10.0.0.2 "})"
                                      << "10.0.0.2" + dflt << QStringList();
        QTest::newRow("port text") << "{" + m + R"("host":"h","control_port":" 43992 "})"
                                   << "h" + dflt << QStringList();
        // Numbers are cut towards zero, so 1.9 becomes port 1, and true counts as 1. Neither is a
        // parse failure, so nothing is logged.
        QTest::newRow("port 1.9") << "{" + m + R"("host":"h","control_port":1.9})"
                                  << QStringLiteral("h|Spotwarden Server|1|2|1|") << QStringList();
        QTest::newRow("port true") << "{" + m + R"("host":"h","control_port":true})"
                                   << QStringLiteral("h|Spotwarden Server|1|2|1|") << QStringList();
        // from_dict() converts but does not check the range: -5 and 70000 both come through
        // unchanged. Code that connects to control_port() cannot take a valid port for granted.
        QTest::newRow("port negative")
            << "{" + m + R"("host":"h","control_port":-5})"
            << QStringLiteral("h|Spotwarden Server|-5|2|1|") << QStringList();
        QTest::newRow("port above range")
            << "{" + m + R"("host":"h","control_port":70000})"
            << QStringLiteral("h|Spotwarden Server|70000|2|1|") << QStringList();
        // Values that cannot become an integer do not reject the advert. The field takes its
        // default and exactly this one line is logged.
        const QStringList port_line{
            QStringLiteral("DEBUG remote.protocol Could not parse control_port, using default")};
        QTest::newRow("port null") << "{" + m + R"("host":"h","control_port":null})"
                                   << "h" + dflt << port_line;
        QTest::newRow("port array") << "{" + m + R"("host":"h","control_port":[1]})"
                                    << "h" + dflt << port_line;
        QTest::newRow("port word") << "{" + m + R"("host":"h","control_port":"12a"})"
                                   << "h" + dflt << port_line;
        QTest::newRow("port infinite") << "{" + m + R"("host":"h","control_port":Infinity})"
                                       << "h" + dflt << port_line;
        // 99999999999 does not fit in 32 bits and is handled like unreadable text, whereas the
        // 70000 above fits and is kept.
        QTest::newRow("port beyond width") << "{" + m + R"("host":"h","control_port":99999999999})"
                                           << "h" + dflt << port_line;
        QTest::newRow("version word")
            << "{" + m + R"("host":"h","protocol_version":"two"})"
            << "h" + dflt
            << QStringList{QStringLiteral(
                   "DEBUG remote.protocol Could not parse protocol_version, using default")};
        // remote_enabled follows the truth value of the JSON: false, 0, null and empty text switch
        // it off. Text that is not empty switches it on, even the word "false" in the last of
        // these rows.
        QTest::newRow("remote false")
            << "{" + m + R"("host":"h","remote_enabled":false})"
            << QStringLiteral("h|Spotwarden Server|43992|2|0|") << QStringList();
        QTest::newRow("remote 0") << "{" + m + R"("host":"h","remote_enabled":0})"
                                  << QStringLiteral("h|Spotwarden Server|43992|2|0|")
                                  << QStringList();
        QTest::newRow("remote null")
            << "{" + m + R"("host":"h","remote_enabled":null})"
            << QStringLiteral("h|Spotwarden Server|43992|2|0|") << QStringList();
        QTest::newRow("remote empty text")
            << "{" + m + R"("host":"h","remote_enabled":""})"
            << QStringLiteral("h|Spotwarden Server|43992|2|0|") << QStringList();
        QTest::newRow("remote word false") << "{" + m + R"("host":"h","remote_enabled":"false"})"
                                           << "h" + dflt << QStringList();
        // A blank name is treated like a missing one and gets the default, while a blank host
        // rejects the whole advert.
        QTest::newRow("name blank") << "{" + m + R"("host":"h","name":"   "})"
                                    << "h" + dflt << QStringList();
        QTest::newRow("name trimmed")
            << "{" + m + R"("host":"h","name":" Stage \u00e9 "})"
            << QStringLiteral("h|Stage \u00e9|43992|2|1|") << QStringList();
        QTest::newRow("app version kept") << "{" + m + R"("host":"h","app_version":" 1.2.3 "})"
                                          << "h" + dflt + "1.2.3" << QStringList();
        // Numbers are accepted where text is expected and are written out: 5 becomes "5" and 2.5
        // becomes "2.5".
        QTest::newRow("numbers as text") << "{" + m + R"("host":5,"name":2.5})"
                                         << QStringLiteral("5|2.5|43992|2|1|") << QStringList();
    }
    void fromDict() {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        QFETCH(QStringList, logged);
        // Has to exist before from_dict() runs, because it lowers the log level to debug and
        // collects the lines compared at the end.
        LogCapture capture;
        const auto a = ServerAdvert::from_dict(parse(json));
        if (expected.isEmpty()) {
            QVERIFY(!a.has_value());
        } else {
            // Returns from the test when there is no advert, which keeps the dereferences below
            // valid.
            QVERIFY(a.has_value());
            const QString got = QStringList{a->host(),
                                            a->name(),
                                            QString::number(a->control_port()),
                                            QString::number(a->protocol_version()),
                                            QString::number(a->remote_enabled() ? 1 : 0),
                                            a->app_version()}
                                    .join(QLatin1Char('|'));
            QCOMPARE(got, expected);
        }
        // Compares the complete list, so the rows with an empty list also prove that nothing was
        // logged.
        QCOMPARE(capture.lines(), logged);
    }

    // Valid JSON of another type has to give "no advert" as well, rather than an exception from
    // looking up a key.
    void fromDictOfNonObjects() {
        QVERIFY(!ServerAdvert::from_dict(JsonValue::array()).has_value());
        QVERIFY(!ServerAdvert::from_dict(JsonValue("x")).has_value());
    }

    // ------------------------------------------------------------ scanner

    void scannerCachesOneEntryPerHostSortedAsText() {
        // This clock never moves, so no entry can expire however long the datagrams take to
        // arrive.
        double now = 100.0;
        LanDiscoveryScanner scanner(3.0, 0, [&] { return now; });
        QVERIFY(scanner.port() > 0);
        Sender sender;
        sender.send(scanner.port(), advert_json("10.0.0.9", "nine"));
        sender.send(scanner.port(), advert_json("10.0.0.10", "ten"));
        sender.send(scanner.port(), advert_json("10.0.0.9", "nine again"));
        // Another server advertising a host that is not its own address.
        sender.send(scanner.port(), advert_json("192.168.1.20", "elsewhere"));
        std::vector<ServerAdvert> got;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1000) {
            got = scanner.poll(0.05);
            if (got.size() == 3 && got[1].name() == QLatin1String("nine again")) {
                break;
            }
        }
        QCOMPARE(hosts(got), (QStringList{"10.0.0.10", "10.0.0.9", "192.168.1.20"}));
        QCOMPARE(got[1].name(), QStringLiteral("nine again"));
    }

    // A flood of adverts from distinct hosts: the list stays bounded, the
    // hosts heard from most recently stay, and the drop is logged once.
    void scannerKeepsAtMostTheCapOfHosts() {
        double now = 100.0;
        // Every reading moves the clock on by 0.1 ms, so adverts stamped by separate readings
        // never tie for "most recent". It takes 30000 readings to use up the time to live of 3 s,
        // which leaves ample room before entries would expire by age.
        LanDiscoveryScanner scanner(3.0, 0, [&] { return now += 1e-4; });
        Sender sender;
        LogCapture capture;
        // 44 hosts more than fit, so hosts 0 to 43 have to be pushed out.
        const int total = int(LanDiscoveryScanner::MAX_ENTRIES) + 44;
        auto host = [](int i) { return QStringLiteral("10.1.%1.%2").arg(i / 200).arg(i % 200); };
        std::vector<ServerAdvert> got;
        for (int i = 0; i < total; ++i) {
            sender.send(scanner.port(), advert_json(host(i).toUtf8().constData()));
            if (i % 20 == 19 || i == total - 1) {
                // In small batches, so the socket buffer drops nothing.
                const std::size_t want =
                    std::min<std::size_t>(i + 1, LanDiscoveryScanner::MAX_ENTRIES);
                QElapsedTimer t;
                t.start();
                // The size alone says nothing once the list is full, since it then stays at the
                // cap. Waiting for the newest host of the batch shows that the whole batch has
                // been read before more is sent.
                do {
                    got = scanner.poll(0.01);
                } while (t.elapsed() < 1000 &&
                         !(got.size() == want && hosts(got).contains(host(i))));
            }
        }
        QCOMPARE(got.size(), LanDiscoveryScanner::MAX_ENTRIES);
        const QStringList kept = hosts(got);
        for (int i = 0; i < total; ++i) {
            QVERIFY2(kept.contains(host(i)) == (i >= total - int(LanDiscoveryScanner::MAX_ENTRIES)),
                     qPrintable(host(i)));
        }
        // A host already listed refreshes its entry and drops nobody.
        sender.send(scanner.port(), advert_json(host(total - 1).toUtf8().constData(), "again"));
        // The list is already full, so this returns after a single poll, perhaps before the new
        // datagram was read. The loop below does the real waiting, for the changed name.
        got = poll_until(scanner, 1);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 1000 &&
               std::none_of(got.begin(), got.end(), [](const ServerAdvert& a) {
                   return a.name() == QLatin1String("again");
               })) {
            got = scanner.poll(0.01);
        }
        QCOMPARE(hosts(got), kept);
        // 44 hosts were dropped but only one line may appear; a line per drop would let a flood of
        // adverts fill the log.
        QCOMPARE(capture.matching(QStringLiteral("servers advertise themselves")).size(), 1);
    }

    void scannerSkipsBadDatagrams() {
        LanDiscoveryScanner scanner(3.0, 0);
        Sender sender;
        LogCapture capture;
        // A name of 3000 characters pushes the advert past the scanner's receive limit, and what
        // is left of the JSON has no end and cannot be parsed.
        QByteArray oversized =
            encode_json(advert_json("10.0.0.1", QByteArray(3000, 'x').constData()));
        sender.send(scanner.port(), oversized);                     // cut at 2048 bytes
        sender.send(scanner.port(), QByteArray("not json"));        // parse error
        sender.send(scanner.port(), QByteArray("\xff\xfe\x00", 3)); // not UTF-8
        sender.send(scanner.port(), QByteArray());                  // empty
        sender.send(scanner.port(), QByteArray("[1,2]"));           // no object
        sender.send(scanner.port(), QByteArray(R"({"magic":"other","host":"10.0.0.2"})"));
        sender.send(scanner.port(), QByteArray(R"({"magic":"spotwarden-discovery-v1"})"));
        sender.send(scanner.port(), QByteArray(10000, '[')); // deep nesting
        // The valid advert goes last. Datagrams over loopback arrive in order, so once this host
        // is listed all the bad ones have been handled and the log is complete.
        sender.send(scanner.port(), advert_json("10.0.0.3"));
        // Five of the bad datagrams fail to decode: the cut one, the plain words, the invalid
        // UTF-8, the empty one and the deep nesting. The array, the foreign magic and the missing
        // host decode well and are dropped later, without that message.
        const auto got = poll_until(scanner, 1);
        QCOMPARE(hosts(got), QStringList{"10.0.0.3"});
        // Decoding failures leave a debug line each, nothing louder.
        QCOMPARE(capture.matching(QStringLiteral("Failed to decode JSON payload")).size(), 5);
        for (const QString& line : capture.lines()) {
            QVERIFY2(line.startsWith(QStringLiteral("DEBUG ")), qPrintable(line));
        }
    }

    void scannerExpiresAfterTheTimeToLive() {
        double now = 100.0;
        LanDiscoveryScanner scanner(2.5, 0, [&] { return now; });
        Sender sender;
        sender.send(scanner.port(), advert_json("10.0.0.1"));
        // The clock must stay at 100.0 until the advert has been read here, as the ages below are
        // counted from that moment.
        QCOMPARE(poll_until(scanner, 1).size(), std::size_t{1});
        now = 102.5; // aged exactly the time to live: alive
        QCOMPARE(scanner.poll().size(), std::size_t{1});
        // The age is now 2.5001 s against a limit of 2.5 s. An entry goes only when its age
        // exceeds the limit, not when it reaches it.
        now = 102.5001;
        QCOMPARE(scanner.poll().size(), std::size_t{0});
        now = 100.0; // removed, not just hidden
        QCOMPARE(scanner.poll().size(), std::size_t{0});
    }

    void scannerTimeToLiveIsAtLeastOneSecond() {
        double now = 0.0;
        LanDiscoveryScanner scanner(0.5, 0, [&] { return now; });
        // The requested 0.5 s is raised to 1.0 s. The poll at now = 1.0 tells the two apart: with
        // 0.5 s the entry would already be gone.
        QCOMPARE(scanner.ttl_s(), 1.0);
        Sender sender;
        sender.send(scanner.port(), advert_json("10.0.0.1"));
        QCOMPARE(poll_until(scanner, 1).size(), std::size_t{1});
        now = 1.0;
        QCOMPARE(scanner.poll().size(), std::size_t{1});
        now = 1.01;
        QCOMPARE(scanner.poll().size(), std::size_t{0});
    }

    void zeroBudgetHandlesOneDatagramPerPoll() {
        LanDiscoveryScanner scanner(3.0, 0);
        Sender sender;
        for (const char* host : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
            sender.send(scanner.port(), advert_json(host));
        }
        QTest::qWait(50); // all three are waiting in the socket buffer
        // Even without a time budget a poll reads one waiting datagram, so a caller that always
        // passes 0 still makes progress. The sizes 1, 2 and 3 are running totals, and a negative
        // budget behaves like zero.
        QCOMPARE(scanner.poll(0.0).size(), std::size_t{1});
        QCOMPARE(scanner.poll(0.0).size(), std::size_t{2});
        QCOMPARE(scanner.poll(-1.0).size(), std::size_t{3});
    }

    void pollReturnsPromptlyWhenNothingWaits() {
        LanDiscoveryScanner scanner(3.0, 0);
        spotwarden::testing::OwnTimer t; // a busy machine's waits left out
        // The 5 s are an upper limit for a busy socket, not a waiting time: the first receive that
        // finds nothing ends the poll.
        QVERIFY(scanner.poll(5.0).empty());
        QVERIFY2(t.elapsed() < 500, "an empty poll waits one receive time-out only");
    }

    void closedScannerKeepsItsCache() {
        double now = 0.0;
        LanDiscoveryScanner scanner(3.0, 0, [&] { return now; });
        // Saved now because port() returns 0 once the scanner is closed.
        const int port = scanner.port();
        Sender sender;
        sender.send(port, advert_json("10.0.0.1"));
        QCOMPARE(poll_until(scanner, 1).size(), std::size_t{1});
        scanner.close();
        QCOMPARE(scanner.port(), 0);
        sender.send(port, advert_json("10.0.0.2")); // nobody listens any more
        QCOMPARE(hosts(scanner.poll(0.05)), QStringList{"10.0.0.1"});
        scanner.close();
        // A closed scanner still ages its entries: 4.0 s exceeds the time to live of 3.0 s, so the
        // cached host disappears. The second close() above must do no harm.
        now = 4.0;
        QVERIFY(scanner.poll().empty());
    }

    void scannerFailsWhenThePortIsTaken() {
        Socket holder = Socket::udp(); // bound without SO_REUSEADDR
        holder.bind("0.0.0.0", 0);
        // The constructor reports a port it cannot bind by throwing, so a scanner that exists has
        // had a working socket.
        QVERIFY_THROWS_EXCEPTION(std::system_error, LanDiscoveryScanner(3.0, holder.local_port()));
    }

    // ------------------------------------------------------------ broadcaster

    void broadcasterSettings_data() {
        QTest::addColumn<double>("interval");
        QTest::addColumn<QString>("bind_ip");
        QTest::addColumn<QString>("address"); // "<none>" for no value
        QTest::addColumn<double>("expected_interval");
        QTest::addColumn<QString>("expected_bind");
        QTest::addColumn<QString>("expected_destination");
        QTest::newRow("defaults") << 1.0 << QString() << "<none>" << 1.0 << QString()
                                  << "255.255.255.255";
        // An interval below 0.2 s is raised to 0.2 s. The address here is empty text, unlike the
        // missing value in the row above, and both lead to the general broadcast address.
        QTest::newRow("short interval")
            << 0.05 << QString() << "" << 0.2 << QString() << "255.255.255.255";
        QTest::newRow("trimmed") << 2.0 << " 127.0.0.2 "
                                 << " 127.0.0.1 " << 2.0 << "127.0.0.2"
                                 << "127.0.0.1";
        QTest::newRow("blank address") << 0.5 << "0.0.0.0"
                                       << "   " << 0.5 << "0.0.0.0"
                                       << "255.255.255.255";
    }
    void broadcasterSettings() {
        QFETCH(double, interval);
        QFETCH(QString, bind_ip);
        QFETCH(QString, address);
        QFETCH(double, expected_interval);
        QFETCH(QString, expected_bind);
        QFETCH(QString, expected_destination);
        const std::optional<QString> addr =
            address == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(address);
        // Never started, so no row sends anything to the real broadcast address.
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), interval, bind_ip, addr);
        QCOMPARE(b.interval_s(), expected_interval);
        QCOMPARE(b.bind_ip(), expected_bind);
        QCOMPARE(b.destination(), expected_destination);
        QCOMPARE(b.port(), DISCOVERY_PORT);
        QVERIFY(!b.is_running());
    }

    void firstAdvertGoesOutAtOnceThenOnePerInterval() {
        Receiver rx;
        const ServerAdvert advert(QStringLiteral("10.1.2.3"), QStringLiteral("Main"));
        // The requested 0.05 s is below the minimum, which is what the 180 ms check further down
        // relies on. The receiver is declared first so that it outlives the sending thread.
        LanDiscoveryBroadcaster b(advert, 0.05, {}, QStringLiteral("127.0.0.1"), rx.port());
        spotwarden::testing::OwnTimer t; // a busy machine's waits left out
        b.start();
        QVERIFY(b.is_running());
        const auto first = rx.next(150);
        QVERIFY(first.has_value());
        QVERIFY2(t.elapsed() < 150, "the first advert does not wait for an interval");
        QCOMPARE(*first, encode_json(advert.to_dict())); // no line end
        const auto second = rx.next(1000);
        QVERIFY(second.has_value());
        // The timer started before the first send, so the second advert is due at 200 ms or later;
        // the 20 ms below that are tolerance.
        QVERIFY2(t.elapsed() >= 180, "the interval is at least 0.2 s");
        b.stop();
        QVERIFY(!b.is_running());
    }

    void stopThenStartLeavesOneSender() {
        Receiver rx;
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 0.2, {},
                                  QStringLiteral("127.0.0.1"), rx.port());
        b.start();
        b.start(); // does nothing while running
        for (int i = 0; i < 5; ++i) {
            b.stop();
            b.start();
        }
        // Each start() above sends an advert at once, so several may be queued. They are cleared
        // first, or they would be counted as the work of extra senders.
        while (rx.next(0)) {
        }
        // One sender: a datagram every 0.2 s, so 3 (at most 4) in 0.5 s.
        // Every leftover thread would add its own.
        QTest::qWait(10);
        const int n = rx.count_for(500);
        QVERIFY2(n >= 2 && n <= 4, qPrintable(QString::number(n)));
    }

    void stopDuringPauseSendsNothingMore() {
        Receiver rx;
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 5.0, {},
                                  QStringLiteral("127.0.0.1"), rx.port());
        b.stop(); // before any start: harmless
        b.start();
        // Once the first advert has arrived, the thread is at or about to enter its 5 s pause,
        // which is the state stop() has to interrupt.
        QVERIFY(rx.next(500).has_value());
        spotwarden::testing::OwnTimer t; // a busy machine's waits left out
        b.stop();
        QVERIFY2(t.elapsed() < 150, "stop ends the pause at once");
        b.stop();
        QVERIFY(!rx.next(300).has_value());
        // A fresh start sends again from a new socket.
        b.start();
        QVERIFY(rx.next(500).has_value());
    }

    void updatedAdvertGoesOutWithTheNextDatagram() {
        Receiver rx;
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h"), QStringLiteral("Old")), 0.2, {},
                                  QStringLiteral("127.0.0.1"), rx.port());
        b.start();
        // Takes the advert with the old name out of the buffer, so the next one to arrive must
        // carry the update.
        QVERIFY(rx.next(500).has_value());
        const ServerAdvert fresh(QStringLiteral("h"), QStringLiteral("New"));
        b.update_advert(fresh);
        // 100 ms is well inside the pause of 200 ms, so a datagram seen here could only come from
        // update_advert() sending by itself.
        QVERIFY2(!rx.next(100).has_value(), "an update does not send early");
        const auto next = rx.next(500);
        QVERIFY(next.has_value());
        QCOMPARE(*next, encode_json(fresh.to_dict()));
        QCOMPARE(b.advert(), fresh);
    }

    void broadcastersFromSeveralHostsReachTheScanner() {
        LanDiscoveryScanner scanner(3.0, 0);
        std::vector<std::unique_ptr<LanDiscoveryBroadcaster>> servers;
        for (const char* source : {"127.0.0.3", "127.0.0.2"}) {
            servers.push_back(std::make_unique<LanDiscoveryBroadcaster>(
                ServerAdvert(QString::fromLatin1(source),
                             QStringLiteral("S ") + QLatin1String(source)),
                1.0, QString::fromLatin1(source), QStringLiteral("127.0.0.1"), scanner.port()));
            servers.back()->start();
        }
        const auto got = poll_until(scanner, 2);
        QCOMPARE(hosts(got), (QStringList{"127.0.0.2", "127.0.0.3"}));
        QCOMPARE(got[0].name(), QStringLiteral("S 127.0.0.2"));
    }

    void broadcasterSendsFromItsBindAddress() {
        Receiver rx;
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 1.0,
                                  QStringLiteral(" 127.0.0.2 "), QStringLiteral("127.0.0.1"),
                                  rx.port());
        b.start();
        sockaddr_in from{};
        QVERIFY(rx.next(500, &from).has_value());
        // to_string() gives the address and port joined by a colon; only the part before it is
        // compared, since the source port is chosen by the system.
        QCOMPARE(QString::fromStdString(spotwarden::core::to_string(from)).section(':', 0, 0),
                 QStringLiteral("127.0.0.2"));
    }

    void failedBindIsLoggedAndSendingGoesOn() {
        Receiver rx;
        // Declared before the broadcaster and so destroyed after it: the sending thread has ended
        // by the time the log sink is removed.
        LogCapture capture;
        // A documentation address that no interface here owns.
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 1.0,
                                  QStringLiteral("192.0.2.1"), QStringLiteral("127.0.0.1"),
                                  rx.port());
        b.start();
        // The bind is tried before the first send, so once a datagram has arrived the message
        // checked below has already been logged.
        QVERIFY(rx.next(500).has_value());
        const QStringList lines = capture.matching(QStringLiteral("could not bind"));
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith(QStringLiteral(
            "DEBUG remote.discovery Discovery broadcaster could not bind 192.0.2.1")));
    }

    void failedSendIsLoggedEveryInterval() {
        LogCapture capture;
        // Port 0 is no destination: every send fails.
        LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 0.2, {},
                                  QStringLiteral("127.0.0.1"), 0);
        b.start();
        // Two messages prove that a failed send does not end the loop. At 0.2 s per interval they
        // should take about 0.2 s, so 2 s leaves room for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(
            capture.matching(QStringLiteral("Failed to send discovery broadcast")).size() >= 2,
            2000);
        b.stop();
        QVERIFY(capture.matching(QStringLiteral("Failed to send discovery broadcast"))
                    .first()
                    .startsWith(QStringLiteral("DEBUG remote.discovery ")));
    }

    void destroyingARunningBroadcasterStopsIt() {
        Receiver rx;
        {
            LanDiscoveryBroadcaster b(ServerAdvert(QStringLiteral("h")), 0.2, {},
                                      QStringLiteral("127.0.0.1"), rx.port());
            b.start();
            QVERIFY(rx.next(500).has_value());
        }
        // Removes adverts sent before the destructor finished, which would otherwise look like
        // signs of a living thread.
        while (rx.next(0)) {
        }
        // 400 ms covers two intervals of 0.2 s, so a thread that survived the destructor would
        // have sent something by then.
        QVERIFY(!rx.next(400).has_value());
    }
};

SW_TEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
