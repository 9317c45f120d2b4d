#include "core/ConfigStore.h"
#include "session/RefreshTicketStore.h"
#include "support/LogCapture.h"

#include <QtTest>

// Runs twice: inside a private D-Bus session with an unlocked keyring (SENTREL_EXPECT_KEYRING=1), and
// with no session bus at all.
class TestRefreshTicket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void storeAndLoad();
    void plainTicketIsAcceptedAndProtectedAtNextWrite();
    void forgetting();

private:
    bool m_keyring = false;
};

static QString storedRaw()
{
    userSettings->sync();
    return userSettings->value(ConfigKey::RefreshTicket).toString();
}

static QByteArray nativeStoreBytes()
{
    userSettings->sync();
    QFile file(userSettings->fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestRefreshTicket::initTestCase()
{
    m_keyring = qEnvironmentVariableIntValue("SENTREL_EXPECT_KEYRING") == 1;
    initConfigStores();
}

void TestRefreshTicket::init()
{
    userSettings->remove(ConfigKey::RefreshTicket);
}

void TestRefreshTicket::storeAndLoad()
{
    const QString ticket = QStringLiteral("rt-7f3e9a1c-4b2d-48e6-9c0a-1d2e3f405162");
    LogCapture log;
    QCOMPARE(RefreshTicketStore::store(ticket), m_keyring);

    // The ticket never reaches the native store in the clear, nor the log.
    QVERIFY(!nativeStoreBytes().contains(ticket.toUtf8()));
    QVERIFY(!log.contains(ticket));

    if (m_keyring) {
        QCOMPARE(storedRaw(), RefreshTicketStore::marker());
        QCOMPARE(RefreshTicketStore::load(), ticket);
        // The ticket really sits in the session's keyring, where the platform's own tools find it.
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("user"),
                                                     QStringLiteral("u_rt"), QStringLiteral("server"), ApplicationName});
        QVERIFY(lookup.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(lookup.readAllStandardOutput()).trimmed(), ticket);
    } else {
        QCOMPARE(storedRaw(), QString());
        QCOMPARE(RefreshTicketStore::load(), QString());
        QCOMPARE(log.count(QStringLiteral("Refresh ticket not remembered")), 1);
    }
}

void TestRefreshTicket::plainTicketIsAcceptedAndProtectedAtNextWrite()
{
    const QString old = QStringLiteral("plain-ticket-from-an-older-client");
    userSettings->setValue(ConfigKey::RefreshTicket, old);
    QCOMPARE(RefreshTicketStore::load(), old);

    const QString renewed = QStringLiteral("renewed-ticket-0001");
    RefreshTicketStore::store(renewed);
    QVERIFY(!nativeStoreBytes().contains(old.toUtf8()));
    QVERIFY(!nativeStoreBytes().contains(renewed.toUtf8()));
    QCOMPARE(RefreshTicketStore::load(), m_keyring ? renewed : QString());
}

void TestRefreshTicket::forgetting()
{
    RefreshTicketStore::store(QStringLiteral("to-be-forgotten"));
    QVERIFY(RefreshTicketStore::store(QString()));
    QCOMPARE(storedRaw(), QString());
    QCOMPARE(RefreshTicketStore::load(), QString());
}

QTEST_GUILESS_MAIN(TestRefreshTicket)
#include "tst_refreshticket.moc"
