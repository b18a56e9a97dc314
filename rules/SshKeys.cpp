#include "SshKeys.h"

#include <QByteArray>
#include <QDir>
#include <QtEndian>

namespace platform::ssh {

namespace {

// "A", "A and B", "A, B and C".
QString listed(const QStringList& items) {
    if (items.size() < 2)
        return items.join(QString());
    return items.first(items.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
           items.last();
}

// The cipher an OpenSSH private key names after its magic: "none" for a key kept in the clear.
KeyLock openSshLock(QByteArrayView text) {
    static const QByteArray begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    static const QByteArray end = "-----END OPENSSH PRIVATE KEY-----";
    const qsizetype from = text.indexOf(begin) + begin.size();
    const qsizetype to = text.indexOf(end);
    if (to < from)
        return KeyLock::Unknown;
    const QByteArray blob = QByteArray::fromBase64(text.sliced(from, to - from).toByteArray());
    static const QByteArray magic("openssh-key-v1\0", 15);
    if (!blob.startsWith(magic) || blob.size() < magic.size() + 4)
        return KeyLock::Unknown;
    const quint32 length = qFromBigEndian<quint32>(blob.constData() + magic.size());
    const QByteArray cipher = blob.mid(magic.size() + 4, qsizetype(length));
    if (cipher.size() != qsizetype(length) || cipher.isEmpty())
        return KeyLock::Unknown;
    return cipher == "none" ? KeyLock::Open : KeyLock::Passphrase;
}

// Why the password did not go to the server.
QString passwordUnsent(const LoginTried& tried) {
    if (!tried.passwordSet)
        return QStringLiteral("no password is set");
    const bool offersPassword =
        tried.serverMethods.contains(QStringLiteral("password")) ||
        tried.serverMethods.contains(QStringLiteral("keyboard-interactive"));
    if (!tried.serverMethods.isEmpty() && !offersPassword)
        return QStringLiteral("%1 takes no password (it offers %2), so the password was not sent")
            .arg(tried.hostAndPort, tried.serverMethods);
    return QStringLiteral("the password was not sent");
}

} // namespace

QStringList DefaultKeyFileNames() {
    return {QStringLiteral("id_ed25519"), QStringLiteral("id_ecdsa"), QStringLiteral("id_rsa")};
}

QString KeyFileProblem(const QString& shownPath, unsigned owner, unsigned user, unsigned mode) {
    if (owner != user)
        return QStringLiteral("%1 belongs to another user, so it was not offered").arg(shownPath);
    if (mode & 077)
        return QStringLiteral("%1 is open to others (mode %2), so it was not offered; "
                              "chmod 600 %1 closes it")
            .arg(shownPath)
            .arg(mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

KeyLock LockOf(QByteArrayView text) {
    if (text.contains("-----BEGIN OPENSSH PRIVATE KEY-----"))
        return openSshLock(text);
    if (text.contains("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        return KeyLock::Passphrase;
    if (text.startsWith("PuTTY-User-Key-File-"))
        return text.contains("Encryption: none") ? KeyLock::Open : KeyLock::Passphrase;
    // RSA, DSA and EC keys in PEM, and the unencrypted PKCS#8 form.
    if (text.contains("-----BEGIN ") && text.contains(" PRIVATE KEY-----"))
        return text.contains("Proc-Type: 4,ENCRYPTED") ? KeyLock::Passphrase : KeyLock::Open;
    return KeyLock::Unknown;
}

QString ShownPath(const QString& path, const QString& home) {
    const QString clean = QDir::cleanPath(path);
    const QString base = QDir::cleanPath(home);
    if (!base.isEmpty() && base != QStringLiteral("/") && clean.startsWith(base + u'/'))
        return QStringLiteral("~") + clean.mid(base.size());
    return QDir::toNativeSeparators(path);
}

QString LoginDeniedText(const LoginTried& tried) {
    QStringList refused;
    QStringList said;
    if (tried.agentKeys == 1)
        refused << QStringLiteral("the key of the agent");
    else if (tried.agentKeys > 1)
        refused << QStringLiteral("the %1 keys of the agent").arg(tried.agentKeys);
    else if (tried.agentKeys == 0)
        said << QStringLiteral("the agent holds no keys");
    refused << tried.keyFiles;
    if (tried.passwordSent)
        refused << QStringLiteral("the password");

    QString text = refused.isEmpty()
                       ? QStringLiteral("Login denied: no key was offered")
                       : QStringLiteral("Login denied: the server refused ") + listed(refused);
    if (!tried.passwordSent)
        said.prepend(passwordUnsent(tried));
    for (const QString& s : said + tried.passedOver)
        text += QStringLiteral("; ") + s;
    return text;
}

} // namespace platform::ssh
