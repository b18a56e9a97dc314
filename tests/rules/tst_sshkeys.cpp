// How an SSH login with keys is planned and told: which key files ssh would refuse, which need
// a passphrase, and what a refused login says it tried.
#include "SshKeys.h"

#include <QtEndian>
#include <QtTest>

using namespace platform::ssh;

Q_DECLARE_METATYPE(platform::ssh::KeyLock)

namespace {

// An OpenSSH private key file around the given cipher name, as far as its cipher goes.
QByteArray openSshKey(const QByteArray& cipher, bool whole = true) {
    QByteArray blob("openssh-key-v1\0", 15);
    char length[4];
    qToBigEndian<quint32>(quint32(cipher.size()), length);
    blob += QByteArray(length, 4) + (whole ? cipher : cipher.left(2));
    if (whole)
        blob += QByteArray("\0\0\0\x06"
                           "bcrypt",
                           10);
    return "-----BEGIN OPENSSH PRIVATE KEY-----\n" + blob.toBase64() +
           "\n-----END OPENSSH PRIVATE KEY-----\n";
}

} // namespace

class SshKeysTest : public QObject {
    Q_OBJECT

private slots:
    void keyFilesSshWouldRefuse_data() {
        QTest::addColumn<unsigned>("owner");
        QTest::addColumn<unsigned>("mode");
        QTest::addColumn<QString>("said"); // empty: used
        const QString open = "~/.ssh/id_rsa is open to others (mode %1), so it was not offered; "
                             "chmod 600 ~/.ssh/id_rsa closes it";
        QTest::newRow("the user's, 0600") << 1000u << 0100600u << "";
        QTest::newRow("the user's, read-only") << 1000u << 0100400u << "";
        QTest::newRow("readable by the group") << 1000u << 0100640u << open.arg("0640");
        QTest::newRow("readable by all") << 1000u << 0100644u << open.arg("0644");
        QTest::newRow("writable by others") << 1000u << 0100602u << open.arg("0602");
        QTest::newRow("another user's") << 0u << 0100600u
                                        << "~/.ssh/id_rsa belongs to another user, so it was not "
                                           "offered";
    }
    void keyFilesSshWouldRefuse() {
        QFETCH(unsigned, owner);
        QFETCH(unsigned, mode);
        QFETCH(QString, said);
        QCOMPARE(KeyFileProblem("~/.ssh/id_rsa", owner, 1000, mode), said);
    }

    void keysThatNeedAPassphrase_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<KeyLock>("lock");
        QTest::newRow("OpenSSH, in the clear") << openSshKey("none") << KeyLock::Open;
        QTest::newRow("OpenSSH, encrypted") << openSshKey("aes256-ctr") << KeyLock::Passphrase;
        QTest::newRow("OpenSSH, cut short") << openSshKey("aes256-ctr", false) << KeyLock::Unknown;
        QTest::newRow("OpenSSH, CR LF")
            << openSshKey("none").replace("\n", "\r\n") << KeyLock::Open;
        QTest::newRow("PEM RSA") << QByteArray("-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"
                                               "-----END RSA PRIVATE KEY-----\n")
                                 << KeyLock::Open;
        QTest::newRow("PEM RSA, encrypted")
            << QByteArray("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                          "DEK-Info: AES-128-CBC,00\n\nMIIE\n-----END RSA PRIVATE KEY-----\n")
            << KeyLock::Passphrase;
        QTest::newRow("PKCS#8") << QByteArray("-----BEGIN PRIVATE KEY-----\nMC4\n"
                                              "-----END PRIVATE KEY-----\n")
                                << KeyLock::Open;
        QTest::newRow("PKCS#8, encrypted")
            << QByteArray("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n"
                          "-----END ENCRYPTED PRIVATE KEY-----\n")
            << KeyLock::Passphrase;
        QTest::newRow("PuTTY") << QByteArray("PuTTY-User-Key-File-3: ssh-ed25519\n"
                                             "Encryption: none\n")
                               << KeyLock::Open;
        QTest::newRow("PuTTY, encrypted") << QByteArray("PuTTY-User-Key-File-3: ssh-ed25519\n"
                                                        "Encryption: aes256-cbc\n")
                                          << KeyLock::Passphrase;
        QTest::newRow("a public key")
            << QByteArray("ssh-ed25519 AAAAC3Nz me@host\n") << KeyLock::Unknown;
        QTest::newRow("empty") << QByteArray() << KeyLock::Unknown;
    }
    void keysThatNeedAPassphrase() {
        QFETCH(QByteArray, file);
        QFETCH(KeyLock, lock);
        QCOMPARE(LockOf(file), lock);
    }

    void pathsAsTheUserKnowsThem_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("home");
        QTest::addColumn<QString>("shown");
        QTest::newRow("in the home") << "/home/me/.ssh/id_ed25519"
                                     << "/home/me"
                                     << "~/.ssh/id_ed25519";
        QTest::newRow("home with a slash") << "/home/me/k"
                                           << "/home/me/"
                                           << "~/k";
        QTest::newRow("a longer name beside") << "/home/meg/k"
                                              << "/home/me"
                                              << "/home/meg/k";
        QTest::newRow("elsewhere") << "/etc/keys/k"
                                   << "/home/me"
                                   << "/etc/keys/k";
        QTest::newRow("the root as home") << "/k"
                                          << "/"
                                          << "/k";
    }
    void pathsAsTheUserKnowsThem() {
        QFETCH(QString, path);
        QFETCH(QString, home);
        QFETCH(QString, shown);
        QCOMPARE(ShownPath(path, home), shown);
    }

    // The message of a refused login names everything that was tried, then why the password
    // was not, then what was passed over.
    void refusedLoginSaysWhatWasTried_data() {
        QTest::addColumn<int>("agentKeys");
        QTest::addColumn<QStringList>("keyFiles");
        QTest::addColumn<QStringList>("passedOver");
        QTest::addColumn<QString>("password"); // "none", "unsent" or "sent"
        QTest::addColumn<QString>("methods");
        QTest::addColumn<QString>("said");
        const QString ed = "~/.ssh/id_ed25519";
        QTest::newRow("the agent's and a file, no password")
            << 2 << QStringList{ed} << QStringList{} << "none"
            << "publickey"
            << "Login denied: the server refused the 2 keys of the agent and ~/.ssh/id_ed25519; "
               "no password is set";
        QTest::newRow("one key of the agent, two files, the password")
            << 1 << QStringList{ed, "~/.ssh/id_rsa"} << QStringList{} << "sent"
            << "publickey,password"
            << "Login denied: the server refused the key of the agent, ~/.ssh/id_ed25519, "
               "~/.ssh/id_rsa and the password";
        QTest::newRow("keys only, a password set")
            << -1 << QStringList{} << QStringList{} << "unsent"
            << "publickey"
            << "Login denied: no key was offered; 127.0.0.1:22 takes no password (it offers "
               "publickey), so the password was not sent";
        QTest::newRow("an empty agent")
            << 0 << QStringList{ed} << QStringList{} << "none"
            << "publickey"
            << "Login denied: the server refused ~/.ssh/id_ed25519; no password is set; the "
               "agent holds no keys";
        QTest::newRow("a key passed over")
            << -1 << QStringList{}
            << QStringList{"~/.ssh/id_rsa is open to others (mode 0644), so it was not offered"}
            << "none"
            << "publickey"
            << "Login denied: no key was offered; no password is set; ~/.ssh/id_rsa is open to "
               "others (mode 0644), so it was not offered";
        QTest::newRow("methods unknown")
            << -1 << QStringList{ed} << QStringList{} << "unsent"
            << ""
            << "Login denied: the server refused ~/.ssh/id_ed25519; the password was not sent";
    }
    void refusedLoginSaysWhatWasTried() {
        QFETCH(int, agentKeys);
        QFETCH(QStringList, keyFiles);
        QFETCH(QStringList, passedOver);
        QFETCH(QString, password);
        QFETCH(QString, methods);
        QFETCH(QString, said);
        LoginTried tried;
        tried.agentKeys = agentKeys;
        tried.keyFiles = keyFiles;
        tried.passedOver = passedOver;
        tried.passwordSet = password != "none";
        tried.passwordSent = password == "sent";
        tried.serverMethods = methods;
        tried.hostAndPort = "127.0.0.1:22";
        QCOMPARE(LoginDeniedText(tried), said);
    }
};

QTEST_GUILESS_MAIN(SshKeysTest)
#include "tst_sshkeys.moc"
