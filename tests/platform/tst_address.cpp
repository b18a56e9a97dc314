// Where the published address comes from: this machine, a UPnP and NAT-PMP router, web
// services and STUN servers, the router, the web and the bad STUN servers played by
// tests/common/addressserver.py on 127.0.0.1, the good STUN server by coturn. CTest runs this in
// a network namespace of its own where the machine allows one (tests/common/own-network.sh).

#include "AddressAgreement.h"
#include "AddressLookup.h"
#include "AddressServer.h"
#include "StunClient.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <sys/stat.h>

using namespace std::chrono_literals;
using platform::AddressSource;

namespace {

bool inOwnNetwork() {
    return qEnvironmentVariableIntValue("VANTRELL_TEST_NETNS") == 1;
}

platform::AddressAnswer lookUp(AddressSource source, const QString& url = {},
                               std::chrono::milliseconds timeout = 2s,
                               platform::AddressFamily family = platform::AddressFamily::Any) {
    platform::AddressQuery query;
    query.source = source;
    query.routerURL = query.webURL = query.stunServer = url;
    query.timeout = timeout;
    query.family = family;
    return platform::FindAddress(query);
}

// The address coturn listens on and answers with: a public one, given to the namespace's
// loopback so that nothing outside can be reached.
const QString StunAddress = QStringLiteral("203.0.113.50");

// Debian's coturn as a plain STUN server on StunAddress and a free port, until the object goes.
class Coturn {
public:
    ~Coturn() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    bool start() {
        QUdpSocket probe;
        if (!probe.bind(QHostAddress(StunAddress), 0))
            return false;
        m_port = probe.localPort();
        probe.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("turnserver"),
                        {"--stun-only", "-L", StunAddress, "-p", QString::number(m_port),
                         "--no-cli", "--no-tls", "--no-dtls", "-n", "--log-file", "stdout",
                         "--simple-log", "--db", m_folder.filePath("turndb"), "--pidfile",
                         m_folder.filePath("turn.pid")});
        if (!m_process.waitForStarted())
            return false;
        // Ready once it answers.
        return QTest::qWaitFor(
            [this] {
                return !platform::AskStun(server(), platform::AddressFamily::IPv4, {}, 300ms)
                            .address.isEmpty();
            },
            10000);
    }

    QString server() const { return StunAddress + QStringLiteral(":%1").arg(m_port); }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    quint16 m_port = 0;
};

// A row of a lookup's table: what the source is asked, and the address or part of the error.
QTestData& row(const char* name, const QString& url, const char* address, const char* error = "") {
    return QTest::newRow(name) << url << QString(address) << QString(error);
}

void lookupColumns() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");
}

bool ip(const QStringList& args) {
    return QProcess::execute(QStringLiteral("ip"), args) == 0;
}

// A folder for SSL_CERT_DIR with a certificate under the hash of its subject, as `openssl rehash`
// files it; with a pipe under that name first, the certificate under the next.
bool fileHashed(const QString& folder, const QString& pem, bool pipe) {
    QProcess openssl;
    openssl.start("openssl", {"x509", "-subject_hash", "-noout", "-in", pem});
    const QString name = openssl.waitForFinished() ? QString(openssl.readAll().trimmed()) : "";
    return !name.isEmpty() && QFile::copy(pem, folder + u'/' + name + (pipe ? ".1" : ".0")) &&
           (!pipe || ::mkfifo(QFile::encodeName(folder + u'/' + name + ".0"), 0600) == 0);
}

} // namespace

class AddressTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void webService_data();
    void webService();
    void hostileAnswers_data();
    void hostileAnswers();
    void routerByDescription_data();
    void routerByDescription();
    void routerBySearch();
    void natPmpAndStun();
    void agreement_data();
    void agreement();
    void defaultSourcesByOperator();
    void globalIPv6OfThisMachine();

private:
    void expect(AddressSource source);

    AddressServer m_server;
    std::unique_ptr<Coturn> m_stun;
};

void AddressTest::initTestCase() {
    QVERIFY2(m_server.start({.https = true, .badStun = true}), qPrintable(m_server.errorString()));
    if (inOwnNetwork() && ip({"addr", "add", StunAddress + "/32", "dev", "lo"})) {
        m_stun = std::make_unique<Coturn>();
        QVERIFY2(m_stun->start(), "coturn did not start");
    }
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

void AddressTest::webService_data() {
    lookupColumns();
    QTest::addColumn<QString>("authorities"); // "folder": SSL_CERT_DIR alone; "folder, pipe"
    const QString https = m_server.httpsUrl("say/203.0.113.7");
    row("bare", m_server.say("203.0.113.7\n"), "203.0.113.7") << QString();
    row("white space around", m_server.say(" \t203.0.113.8\r\n\r\n"), "203.0.113.8") << QString();
    row("IPv6", m_server.say("2001:DB8:0::7"), "2001:db8::7") << QString();
    QString keyed = m_server.url("nowhere?key=secret");
    row("not found", keyed.replace("//", "//me:secret@"), "", "HTTP 404") << QString();
    row("untrusted certificate", https, "", "certificate") << QString();
    row("trusted through a hashed folder", https, "203.0.113.7") << "folder";
    // Before, OpenSSL opened the pipe in the middle of the handshake and waited for ever.
    row("a pipe among the hashed files", https, "203.0.113.7") << "folder, pipe";
    row("silent", m_server.url("silent"), "", "time") << QString();
    row("not the web", "ftp://127.0.0.1/ip", "", "must start with https:// or http://")
        << QString();
}

void AddressTest::webService() {
    QFETCH(QString, authorities);
    const QByteArray file = qgetenv("SSL_CERT_FILE"), folder = qgetenv("SSL_CERT_DIR");
    const auto restore = qScopeGuard([&] {
        qputenv("SSL_CERT_FILE", file);
        qputenv("SSL_CERT_DIR", folder);
    });
    QTemporaryDir hashed;
    if (!authorities.isEmpty()) {
        const QString certificate = QFileInfo(qEnvironmentVariable("VANTRELL_ADDRESS_SERVER"))
                                        .dir()
                                        .filePath("selfsigned.pem");
        QVERIFY(fileHashed(hashed.path(), certificate, authorities.endsWith("pipe")));
        qputenv("SSL_CERT_FILE", "/nonexistent/ca-certificates.crt");
        qputenv("SSL_CERT_DIR", QFile::encodeName(hashed.path()));
    }
    expect(AddressSource::Web);
}

// Whatever a source answers, only one address in its usual form counts, and no answer makes
// the program hold more than a little of it.
void AddressTest::hostileAnswers_data() {
    QTest::addColumn<AddressSource>("source");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");
    const auto web = [this](const char* name, const QString& text, const char* error) {
        QTest::newRow(name) << AddressSource::Web << m_server.say(text) << QString()
                            << QString(error);
    };
    const QString notAnAddress = QStringLiteral("is not an address");
    web("HTML page", "<!DOCTYPE html><style>a::before{}</style><p>Your IP: 203.0.113.8</p>",
        "is not an address (\"<!DOCTYPE html><style>a::before{}</style...\")");
    web("zero-padded", "010.001.002.003", "is not an address (\"010.001.002.003\")");
    web("octal part", "203.0.113.07", "is not an address");
    web("hexadecimal part", "0xcb.0.113.7", "is not an address");
    web("short form", "203.113.7", "is not an address");
    web("part too large", "203.0.113.256", "is not an address");
    web("two addresses", "203.0.113.7 198.51.100.9", "is not an address");
    web("with a port", "203.0.113.7:80", "is not an address");
    web("IPv6 with a zone", "fe80::1%eth0", "is not an address");
    web("IPv6 with a padded IPv4 end", "::ffff:010.1.2.3", "is not an address");
    web("control characters", QString("203.0.113.7\x01"),
        "is not an address (\"203.0.113.7\u00b7\")");
    web("empty", " \n", "is empty");
    web("longer than an address", QString(5000, '1'), "longer than an address (more than 4 KB)");
    QTest::newRow("endless") << AddressSource::Web << m_server.url("endless") << QString()
                             << "longer than an address (more than 4 KB)";
    QTest::newRow("router, zero-padded")
        << AddressSource::Router << m_server.router("010.001.002.003") << QString()
        << "the answer from the router is not an address";
    QTest::newRow("router, IPv6") << AddressSource::Router << m_server.router("2001:db8::1")
                                  << QString() << "where IPv4 was asked for";
    QTest::newRow("router, endless description")
        << AddressSource::Router << m_server.url("endless") << QString()
        << "longer than a router's (more than 256 KB)";
    QTest::newRow("router, endless answer")
        << AddressSource::Router << m_server.router("endless") << QString()
        << "the router's answer is longer than any address (more than 16 KB)";
    const auto stun = [this](const char* name, const char* kind, const char* address,
                             const char* error) {
        QTest::newRow(name) << AddressSource::Stun << m_server.badStun(kind) << QString(address)
                            << QString(error);
    };
    stun("STUN, another transaction", "other", "", "answered another request than ours");
    stun("STUN, no STUN at all", "garbage", "", "answered something that is not STUN");
    stun("STUN, huge", "huge", "", "answered with 3012 bytes, more than any STUN answer");
    stun("STUN, IPv6 for IPv4", "v6", "", "where IPv4 was asked for");
    // Whether a well-formed answer is worth publishing is judged afterwards.
    stun("STUN, private", "private", "192.168.1.2", "");
}

void AddressTest::hostileAnswers() {
    QFETCH(AddressSource, source);
    QFETCH(QString, url);
    QFETCH(QString, address);
    QFETCH(QString, error);
    const platform::AddressAnswer answer = lookUp(source, url, 2s, platform::AddressFamily::IPv4);
    QCOMPARE(answer.address, address);
    QVERIFY2(answer.error.contains(error), qPrintable(answer.error));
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

void AddressTest::natPmpAndStun() {
    if (!inOwnNetwork() || !m_stun)
        QSKIP("NAT-PMP's port and the STUN server's address are set up only in a network "
              "namespace of the test's own");
    QCOMPARE(lookUp(AddressSource::Stun, m_stun->server()).address, StunAddress);

    const QString gateway = m_server.router("203.0.113.9");
    const platform::AddressAnswer none = lookUp(AddressSource::NatPmp, gateway);
    QCOMPARE(none.address, QString());
    QVERIFY2(none.error.contains("NAT-PMP"), qPrintable(none.error));
    {
        AddressServer router;
        QVERIFY2(router.start({.natPmpAddress = "203.0.113.9"}), qPrintable(router.errorString()));
        QCOMPARE(router.natPmpError(), QString());
        QCOMPARE(lookUp(AddressSource::NatPmp, gateway).address, QString("203.0.113.9"));
    }
    // An answer too short to hold an address is no answer; before, it gave one that the router
    // never sent.
    AddressServer router;
    QVERIFY2(router.start({.natPmpAddress = "short:203.0.113.9"}),
             qPrintable(router.errorString()));
    QCOMPARE(lookUp(AddressSource::NatPmp, gateway).address, QString("203.0.113.9"));
}

// The real sources feed the agreement rule, each row through other answers: the router's two
// protocols, several web services and STUN servers good and bad. The rule's own cases are
// tables in tests/rules/tst_agreement.cpp.
void AddressTest::agreement_data() {
    QTest::addColumn<QString>("router"); // the UPnP gateway's address; empty: none
    QTest::addColumn<QString>("natpmp"); // the NAT-PMP answer; empty: none
    // What each web service says; "by name ..." asked as localhost rather than 127.0.0.1.
    QTest::addColumn<QStringList>("web");
    QTest::addColumn<QStringList>("stun"); // "coturn" or a bad stand-in's kind
    QTest::addColumn<QString>("published");
    QTest::addColumn<QString>("said"); // part of what the rule makes of it
    const QString ok = StunAddress;
    const QStringList coturn{"coturn"};
    QTest::newRow("all agree") << ok << ok << QStringList{ok} << coturn << ok
                               << "3 independent sources agree on " + ok;
    QTest::newRow("bad STUN servers count neither way")
        << ok << "" << QStringList{ok} << QStringList{"garbage", "other"} << ok
        << "2 independent sources agree";
    QTest::newRow("one operator's services count once")
        << ""
        << "" << QStringList{ok, ok} << QStringList{"garbage"} << ""
        << "No second, independent source confirms";
    // Before, two names of one server counted as two sources.
    QTest::newRow("one server under two names counts once")
        << ""
        << "" << QStringList{ok, "by name " + ok} << QStringList{"garbage"} << ""
        << "No second, independent source confirms";
    QTest::newRow("the router's two protocols count once")
        << ok << ok << QStringList{"try again later"} << QStringList{"garbage"} << ""
        << "No second, independent source confirms";
    QTest::newRow("carrier-grade NAT") << "100.64.1.1"
                                       << "" << QStringList{ok} << coturn << ok
                                       << "The router's own public address is in 100.64.0.0/10";
    QTest::newRow("double NAT") << "192.168.0.2"
                                << "192.168.0.2" << QStringList{ok} << coturn << ok
                                << "this network sits behind another router (double NAT)";
    QTest::newRow("nothing public")
        << "10.0.0.1"
        << "" << QStringList{"192.168.1.2"} << QStringList{"private"} << ""
        << "No source gave a public address";
}

// Out of the box Auto asks two STUN servers and two web services: four names, three operators.
// Before, a STUN server and a web service of one operator counted twice.
void AddressTest::defaultSourcesByOperator() {
    QStringList operators;
    for (const platform::SourceAnswer& s :
         platform::AgreementSources(platform::AddressFamily::IPv4, {}))
        if (!operators.contains(s.operatorKey))
            operators << s.operatorKey;
    QCOMPARE(operators, (QStringList{"router", "google.com", "cloudflare.com", "ipify.org"}));
}

void AddressTest::agreement() {
    QFETCH(QString, router);
    QFETCH(QString, natpmp);
    QFETCH(QStringList, web);
    QFETCH(QStringList, stun);
    QFETCH(QString, published);
    QFETCH(QString, said);
    if (!inOwnNetwork() || !m_stun)
        QSKIP("needs a network namespace of the test's own for coturn's address and NAT-PMP");
    AddressServer gateway;
    QVERIFY2(gateway.start({.natPmpAddress = natpmp}), qPrintable(gateway.errorString()));

    platform::AgreementSettings settings;
    settings.routerURL =
        router.isEmpty() ? QStringLiteral("http://127.0.0.1:1/desc.xml") : gateway.router(router);
    for (const QString& text : web)
        settings.webURLs += (text.startsWith("by name ")
                                 ? m_server.say(text.mid(8)).replace("127.0.0.1", "localhost")
                                 : m_server.say(text)) +
                            ' ';
    for (const QString& kind : stun)
        settings.stunServers +=
            (kind == "coturn" ? m_stun->server() : m_server.badStun(kind)) + ' ';
    settings.timeout = 2s;
    QList<platform::SourceAnswer> sources =
        platform::AgreementSources(platform::AddressFamily::IPv4, settings);
    QCOMPARE(sources.size(), 2 + web.size() + stun.size());
    platform::AskAll(sources);
    const platform::Agreement agreement = platform::Agree(sources);
    const QString explained = agreement.Explained();
    QCOMPARE(agreement.address, published);
    QVERIFY2(explained.contains(said), qPrintable(explained));
    // Every source has its say, in one line.
    QVERIFY2(explained.contains("the router (UPnP)") ||
                 explained.contains("no answer from the router"),
             qPrintable(explained));
    QVERIFY2(explained.contains("NAT-PMP"), qPrintable(explained));
    QVERIFY(!explained.contains('\n'));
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

    // The kernel makes a temporary address beside one that asks for it. An address checked
    // for duplicates for a long time stays unconfirmed meanwhile.
    const auto sysctl = [](const char* device, const char* name, const char* value) {
        QFile file(QStringLiteral("/proc/sys/net/ipv6/conf/%1/%2").arg(device, name));
        return file.open(QIODevice::WriteOnly) && file.write(value) > 0;
    };
    QVERIFY(sysctl("v0", "use_tempaddr", "2"));
    QVERIFY(ip({"addr", "del", "2001:db8::5/64", "dev", "v0"}));
    QVERIFY(ip({"addr", "add", "2001:db8:1::5/64", "dev", "v0", "mngtmpaddr", "nodad", "valid_lft",
                "3600", "preferred_lft", "3600"}));
    QVERIFY(ip({"addr", "add", "2001:db8:3::7/64", "dev", "v0", "nodad", "preferred_lft", "0"}));
    QVERIFY(ip({"link", "add", "v2", "type", "veth", "peer", "name", "v3"}));
    QVERIFY(sysctl("v2", "dad_transmits", "200"));
    QVERIFY(ip({"link", "set", "v2", "up"}) && ip({"link", "set", "v3", "up"}));
    QVERIFY(ip({"addr", "add", "2001:db8:2::9/64", "dev", "v2"}));
    QTRY_VERIFY(
        QNetworkInterface::interfaceFromName("v2").flags().testFlag(QNetworkInterface::IsRunning));
    QCOMPARE(lookUp(AddressSource::Local6).address, QString("2001:db8:1::5"));
    QVERIFY(ip({"addr", "add", "2001:db8:4::4/64", "dev", "v0", "nodad", "valid_lft", "7200",
                "preferred_lft", "7200"}));
    QTRY_COMPARE(lookUp(AddressSource::Local6).address, QString("2001:db8:4::4"));

    platform::AddressQuery temporary;
    temporary.source = AddressSource::Local6;
    temporary.temporaryIPv6 = true;
    // Once the kernel has checked it for duplicates.
    QString chosen;
    QTRY_VERIFY2((chosen = platform::AskAddressSource(temporary).address).startsWith("2001:db8:1:"),
                 qPrintable(chosen));
    QVERIFY2(chosen != "2001:db8:1::5", qPrintable(chosen));
}

QTEST_MAIN(AddressTest)
#include "tst_address.moc"
