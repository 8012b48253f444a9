// Discovery on the fixed discovery port (run under a CTest resource lock).

#include "remote/discovery.h"
#include "support/port_wait.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QTest>

using namespace spotwarden::remote;
using namespace spotwarden::remote::protocol;

// A live round trip in one process over loopback: a broadcaster sends one advert and a scanner
// must report it back unchanged.
class TestDiscoveryPort : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void defaultScannerHearsDefaultBroadcaster() {
        // Another socket may hold the fixed discovery port for a moment.
        spotwarden::testing::wait_for_udp_port(DISCOVERY_PORT);
        LanDiscoveryScanner scanner;
        QCOMPARE(scanner.port(), DISCOVERY_PORT);
        QCOMPARE(scanner.ttl_s(), 3.0);
        const ServerAdvert advert(QStringLiteral("127.0.0.1"), QStringLiteral("Front of house"));
        LanDiscoveryBroadcaster broadcaster(advert, 1.0, {}, QStringLiteral("127.0.0.1"));
        QCOMPARE(broadcaster.port(), DISCOVERY_PORT);
        broadcaster.start();
        std::vector<ServerAdvert> got;
        QElapsedTimer t;
        t.start();
        // Stops at the first poll that returns something, or after 2000 ms, so an advert that
        // never arrives fails the size check instead of hanging.
        while (got.empty() && t.elapsed() < 2000) {
            got = scanner.poll(0.01);
        }
        // The size is checked first because QCOMPARE leaves the test function on failure, so
        // front() is not reached with an empty vector.
        QCOMPARE(got.size(), std::size_t{1});
        QCOMPARE(got.front(), advert);
        broadcaster.stop();
        scanner.close();
    }
};

SW_TEST_GUILESS_MAIN(TestDiscoveryPort)
#include "test_discovery_port.moc"
