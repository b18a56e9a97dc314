// Where the published address comes from: this machine, a UPnP router and a web service, the
// last two played by tests/common/addressserver.py on 127.0.0.1. CTest runs this in a network
// namespace of its own where the machine allows one (tests/common/own-network.sh).

#include "AddressServer.h"
#include "AddressLookup.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QtTest>

using namespace std::chrono_literals;
using platform::AddressSource;

namespace {

bool inOwnNetwork() {
    return qEnvironmentVariableIntValue("VANTRELL_TEST_NETNS") == 1;
}

platform::AddressAnswer lookUp(AddressSource source, const QString& url = {},
                               std::chrono::milliseconds timeout = 2s) {
    platform::AddressQuery query{source, url, url, timeout};
    return platform::FindAddress(query);
}

// A row of a lookup's table: what the source is asked, and the address or part of the error.
void row(const char* name, const QString& url, const char* address, const char* error = "") {
    QTest::newRow(name) << url << QString(address) << QString(error);
}

void lookupColumns() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");
}

bool ip(const QStringList& args) {
    return QProcess::execute(QStringLiteral("ip"), args) == 0;
}

} // namespace

class AddressTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void unreachableAddressesAreMarked_data();
    void unreachableAddressesAreMarked();
    void webService_data();
    void webService();
    void routerByDescription_data();
    void routerByDescription();
    void routerBySearch();
    void globalIPv6OfThisMachine();

private:
    void expect(AddressSource source);

    AddressServer m_server;
};

void AddressTest::initTestCase() {
    QVERIFY2(m_server.start({.https = true}), qPrintable(m_server.errorString()));
}

void AddressTest::expect(AddressSource source) {
    QFETCH(QString, url);
    QFETCH(QString, address);
    QFETCH(QString, error);
    const platform::AddressAnswer answer = lookUp(source, url);
    QCOMPARE(answer.address, address);
    QVERIFY2(answer.error.contains(error), qPrintable(answer.error));
    QVERIFY2(!answer.error.contains("secret"), qPrintable(answer.error));
}

void AddressTest::unreachableAddressesAreMarked_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("hint"); // empty: the internet can reach it
    const char* const rows[][2] = {
        {"203.0.113.7", ""},
        {"10.1.2.3", "a private address"},
        {"172.31.255.255", "a private address"},
        {"172.32.0.1", ""},
        {"192.168.1.20", "a private address"},
        {"100.64.0.1", "carrier-grade NAT"},
        {"100.127.255.255", "carrier-grade NAT"},
        {"100.128.0.1", ""},
        {"127.0.1.1", "loopback"},
        {"169.254.10.1", "link-local"},
        {"0.0.0.0", "no address"},
        {"2001:db8::7", ""},
        {"::1", "loopback"},
        {"fe80::1", "link-local"},
        {"fd12:3456::1", "unique local"},
        {"fc00::1", "unique local"},
        {"::ffff:192.168.1.1", "a private address"},
        {"router", "not an IP address"},
    };
    for (const auto& [address, hint] : rows)
        QTest::newRow(address) << QString(address) << QString(hint);
}

void AddressTest::unreachableAddressesAreMarked() {
    QFETCH(QString, address);
    QFETCH(QString, hint);
    const QString reason = platform::UnreachableReason(address);
    QVERIFY2(hint.isEmpty() ? reason.isEmpty() : reason.contains(hint), qPrintable(reason));
}

void AddressTest::webService_data() {
    lookupColumns();
    row("bare", m_server.say("203.0.113.7\n"), "203.0.113.7");
    row("in a page", m_server.say("<p>Your IP: 203.0.113.8.</p>"), "203.0.113.8");
    row("IPv6", m_server.say("2001:DB8:0::7"), "2001:db8::7");
    row("times and bad quads first",
        m_server.say("12:30:45 aa:bb:cc:dd:ee:ff 10.0.0.300 1.2.3 198.51.100.9"), "198.51.100.9");
    row("no address", m_server.say("try again later"), "", "holds no IP address");
    QString keyed = m_server.url("nowhere?key=secret");
    row("not found", keyed.replace("//", "//me:secret@"), "", "404");
    row("untrusted certificate", m_server.httpsUrl("say/203.0.113.7"), "", "certificate");
    row("silent", m_server.url("silent"), "", "time");
    row("not the web", "ftp://127.0.0.1/ip", "", "must start with https:// or http://");
}

void AddressTest::webService() {
    expect(AddressSource::Web);
}

void AddressTest::routerByDescription_data() {
    lookupColumns();
    row("public", m_server.router("203.0.113.9"), "203.0.113.9");
    // Whether an answer is worth publishing is for the upload to judge.
    row("not connected", m_server.router("0.0.0.0"), "0.0.0.0");
    row("refuses", m_server.router("fault"), "", "did not tell its external address (Action");
    row("not a gateway", m_server.say("<root><device/></root>"), "", "not an internet gateway");
    row("nothing listens", "http://127.0.0.1:1/desc.xml", "", "no answer from the router");
    row("with a password", "http://me:secret@127.0.0.1:1/desc.xml?key=secret", "",
        "no answer from the router at http://127.0.0.1:1/desc.xml");
    row("silent", m_server.url("silent"), "", "the router gave no answer within 2 seconds");
    row("not http", "https://127.0.0.1/desc.xml", "", "must start with http://");
}

void AddressTest::routerByDescription() {
    expect(AddressSource::Router);
}

void AddressTest::routerBySearch() {
    if (!inOwnNetwork())
        QSKIP("an SSDP search is multicast: it is tried only in a network namespace of the "
              "test's own, which ctest makes (tests/common/own-network.sh) where unshare -n "
              "and iproute2 allow it");
    AddressServer gateway;
    QVERIFY2(gateway.start({.ssdpAddress = "203.0.113.10"}), qPrintable(gateway.errorString()));
    if (!gateway.ssdpError().isEmpty())
        QSKIP(
            qPrintable("multicast on the loopback is not available here: " + gateway.ssdpError()));
    const platform::AddressAnswer answer = lookUp(AddressSource::Router, {}, 5s);
    QCOMPARE(answer.error, QString());
    QCOMPARE(answer.address, QString("203.0.113.10"));
}

void AddressTest::globalIPv6OfThisMachine() {
    if (!inOwnNetwork())
        QSKIP("needs a network namespace of the test's own to give the machine addresses");
    QCOMPARE(lookUp(AddressSource::Local6).error,
             QString("this machine has no global IPv6 address"));

    if (!ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}))
        QSKIP("no virtual network interfaces here (veth)");
    QVERIFY(ip({"addr", "add", "fd00::9/64", "dev", "v0", "nodad"}));
    QVERIFY(ip({"link", "set", "v0", "up"}) && ip({"link", "set", "v1", "up"}));
    QTRY_VERIFY(
        QNetworkInterface::interfaceFromName("v0").flags().testFlag(QNetworkInterface::IsRunning));
    QCOMPARE(lookUp(AddressSource::Local6).address, QString()); // unique local, link-local
    QVERIFY(ip({"addr", "add", "2001:db8::5/64", "dev", "v0", "nodad"}));
    QTRY_COMPARE(lookUp(AddressSource::Local6).address, QString("2001:db8::5"));
}

QTEST_MAIN(AddressTest)
#include "tst_address.moc"
