// What visitors see at the page's address, judged against what was uploaded, and the line that
// says so.
#include "PageCheck.h"

#include <QCryptographicHash>
#include <QtTest>

using platform::PageAnswer;
using platform::PageSight;

namespace {

QByteArray hashOf(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

const QByteArray Uploaded = "<p>203.0.113.8 on Dec 07 2026 at 10:42</p>\r\n";
const QByteArray Older = "<p>203.0.113.7 on Dec 03 2026 at 10:42</p>\r\n";
const QString Url = QStringLiteral("https://example.org/ip.htm");

} // namespace

class PageCheckTest : public QObject {
    Q_OBJECT

private slots:
    void judgesWhatVisitorsSee_data();
    void judgesWhatVisitorsSee();
    void addressesAreFoundWhole_data();
    void addressesAreFoundWhole();
    void pageAddresses_data();
    void pageAddresses();
};

void PageCheckTest::judgesWhatVisitorsSee_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // How the answer came: "redirected to URL", "cached", "timed out", "tls", "failed",
    // separated by "; ". (A loop, an endless body and a slow drip are in tst_upload, against a
    // real web server.)
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("said"); // how the line starts
    QTest::addColumn<bool>("anotherLook");
    QTest::addColumn<bool>("notOurs");
    const QString other = Url + QStringLiteral(" shows another page: the upload folder or file "
                                               "name may not be the ones the web server shows, or "
                                               "something else writes that page");
    const QString missing = QStringLiteral("nothing at ") + Url +
                            QStringLiteral(" (HTTP 404): the "
                                           "upload folder");
    QTest::newRow("the bytes uploaded") << 200 << Uploaded << ""
                                        << "seen at " + Url << false << false;
    QTest::newRow("the bytes uploaded, after a redirect")
        << 200 << Uploaded << "redirected to https://www.example.org/ip.htm"
        << "seen at " + Url << false << false;
    QTest::newRow("an older page of ours")
        << 200 << Older << ""
        << Url + " shows the page of 3 Dec 2026 10:42: a cache in front of the site, or the upload "
                 "folder is not the one the web server shows"
        << true << true;
    QTest::newRow("another page") << 200 << QByteArray("<h1>Welcome</h1>") << "" << other << false
                                  << true;
    QTest::newRow("another page, from a cache")
        << 200 << QByteArray("<h1>Welcome</h1>") << "cached" << other << true << true;
    // Nothing a host adds on its own is ignored: a banner makes another page of it.
    QTest::newRow("the page with a host's banner")
        << 200 << Uploaded + "<script src=\"/banner.js\"></script>"
        << "" << other << false << true;
    QTest::newRow("404") << 404 << QByteArray("Not Found") << "" << missing << false << true;
    QTest::newRow("404 from a cache") << 404 << QByteArray() << "cached" << missing << true << true;
    QTest::newRow("redirected to a login page")
        << 200 << QByteArray("<form>Who are you?</form>")
        << "redirected to https://panel.example.org/Login?next=/ip.htm"
        << Url + " leads to a login page (https://panel.example.org/Login?next=/ip.htm): visitors "
                 "cannot see the page without logging in"
        << false << false;
    QTest::newRow("a password form where the page should be")
        << 200 << QByteArray("<form><input TYPE=\"password\" name=pw></form>") << ""
        << Url + " shows a login form" << false << false;
    QTest::newRow("redirected elsewhere, no login")
        << 200 << QByteArray("<h1>Parked</h1>") << "redirected to https://parking.example/" << other
        << false << true;
    QTest::newRow("a password asked for")
        << 401 << QByteArray() << "" << Url + " asks for a password (HTTP 401)" << false << false;
    QTest::newRow("no answer") << 0 << QByteArray() << "timed out"
                               << "no answer from " + Url + " within 10 s" << false << false;
    QTest::newRow("a certificate for another name")
        << 0 << QByteArray() << "tls"
        << "browsers refuse the secure connection to " + Url + ": the client's words" << false
        << false;
    QTest::newRow("connection refused")
        << 0 << QByteArray() << "failed"
        << "unable to reach " + Url + ": the client's words" << false << false;
}

void PageCheckTest::judgesWhatVisitorsSee() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, how);
    QFETCH(QString, said);
    QFETCH(bool, anotherLook);
    QFETCH(bool, notOurs);

    PageAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.finalUrl = Url;
    answer.seconds = 10;
    for (const QString& part : how.split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
        if (part.startsWith(QLatin1String("redirected to "))) {
            answer.finalUrl = part.mid(14);
            answer.redirects = 1;
        }
        answer.cached |= part == QLatin1String("cached");
        answer.timedOut |= part == QLatin1String("timed out");
        answer.tlsFailed |= part == QLatin1String("tls");
        if (part != QLatin1String("cached") && !part.startsWith(QLatin1String("redirected")))
            answer.error = QStringLiteral("the client's words");
    }
    const QList<platform::KnownPage> known{
        {hashOf(Older), QDateTime(QDate(2026, 12, 3), QTime(10, 42)), "203.0.113.7"},
        {hashOf(Uploaded), QDateTime(QDate(2026, 12, 7), QTime(10, 42)), "203.0.113.8"},
    };
    const PageSight sight = platform::JudgePage(answer, hashOf(Uploaded), known);
    // Said as of another year, so that the older page's date carries its own.
    const QString line = sight.Said(Url, QDateTime(QDate(2027, 1, 2), QTime(9, 0)));
    QVERIFY2(line.startsWith(said), qPrintable(line));
    QCOMPARE(sight.WorthAnotherLook(), anotherLook);
    QCOMPARE(sight.NotOurs(), notOurs);
    QCOMPARE(sight.Seen(), said.startsWith(QLatin1String("seen at")));
    if (sight.Seen() || sight.kind == PageSight::Kind::OlderPage)
        QCOMPARE(sight.shown.address,
                 QString::fromLatin1(sight.Seen() ? "203.0.113.8" : "203.0.113.7"));
}

void PageCheckTest::addressesAreFoundWhole_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("shown");
    QTest::newRow("in a paragraph") << QByteArray("<p>203.0.113.7</p>") << "203.0.113.7" << true;
    QTest::newRow("after a colon") << QByteArray("IP:203.0.113.7") << "203.0.113.7" << true;
    QTest::newRow("inside a longer address")
        << QByteArray("203.0.113.75") << "203.0.113.7" << false;
    QTest::newRow("going on as a version number")
        << QByteArray("203.0.113.7.5") << "203.0.113.7" << false;
    QTest::newRow("later, whole") << QByteArray("203.0.113.75 or 203.0.113.7") << "203.0.113.7"
                                  << true;
    QTest::newRow("IPv6 in a longer one") << QByteArray("2001:db8::1f") << "2001:db8::1" << false;
    QTest::newRow("IPv6 whole") << QByteArray("[2001:db8::1]") << "2001:db8::1" << true;
}

void PageCheckTest::addressesAreFoundWhole() {
    QFETCH(QByteArray, text);
    QFETCH(QString, address);
    QFETCH(bool, shown);
    QCOMPARE(platform::ShowsAddress(text, address), shown);
}

void PageCheckTest::pageAddresses_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("forPeople");
    QTest::newRow("https") << "https://example.org/ip.htm" << true << "https://example.org/ip.htm";
    QTest::newRow("http, spaces around")
        << " http://example.org:8080/ip.htm " << true << "http://example.org:8080/ip.htm";
    QTest::newRow("with a login") << "https://me:secret@example.org/ip.htm" << true
                                  << "https://example.org/ip.htm";
    QTest::newRow("ftp") << "ftp://example.org/ip.htm" << false << "ftp://example.org/ip.htm";
    QTest::newRow("no host") << "https:///ip.htm" << false << "https:///ip.htm";
}

void PageCheckTest::pageAddresses() {
    QFETCH(QString, typed);
    QFETCH(bool, opens);
    QFETCH(QString, forPeople);
    QCOMPARE(platform::IsPageUrl(typed), opens);
    QCOMPARE(platform::PageUrlForPeople(typed), forPeople);
}

QTEST_GUILESS_MAIN(PageCheckTest)
#include "tst_pagecheck.moc"
