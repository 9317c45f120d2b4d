#include "core/ConfigStore.h"
#include "session/RefreshTicketStore.h"
#include "support/LogCapture.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QtTest>
#include <signal.h>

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
    void lateAnswerIsIgnored_data();
    void lateAnswerIsIgnored();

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
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(RefreshTicketStore::store(ticket), m_keyring);
    // Without a keychain nothing waits for an answer that cannot come.
    if (!m_keyring)
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));

    // The ticket never reaches the native store in the clear, nor the log.
    QVERIFY(!nativeStoreBytes().contains(ticket.toUtf8()));
    QVERIFY(!log.contains(ticket));

    if (m_keyring) {
        QCOMPARE(storedRaw(), RefreshTicketStore::marker());
        QCOMPARE(RefreshTicketStore::load(), ticket);
        // The ticket really sits in the session's keyring, where the platform's own tools find it.
        QProcess lookup;
        lookup.start(QStringLiteral("secret-tool"),
            { QStringLiteral("lookup"), QStringLiteral("user"), QStringLiteral("u_rt"),
                QStringLiteral("server"), ApplicationName });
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

// Holds the session's keyring daemon stopped, so that it answers only after it is let go: a keyring
// that answers after the time limit.
class StalledKeyring
{
public:
    StalledKeyring()
    {
        QProcess owner;
        owner.start(QStringLiteral("dbus-send"),
            { QStringLiteral("--session"), QStringLiteral("--print-reply"),
                QStringLiteral("--dest=org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                QStringLiteral("org.freedesktop.DBus.GetConnectionUnixProcessID"),
                QStringLiteral("string:org.freedesktop.secrets") });
        if (!owner.waitForFinished(10000))
            return;
        const QString reply = QString::fromUtf8(owner.readAllStandardOutput());
        const QRegularExpressionMatch pid = QRegularExpression(QStringLiteral("uint32 (\\d+)")).match(reply);
        m_pid = pid.hasMatch() ? pid.captured(1).toLongLong() : 0;
        if (m_pid > 0 && ::kill(pid_t(m_pid), SIGSTOP) != 0)
            m_pid = 0;
    }
    ~StalledKeyring() { release(); }
    bool stalled() const { return m_pid > 0; }
    void release()
    {
        if (m_pid > 0)
            ::kill(pid_t(m_pid), SIGCONT);
        m_pid = 0;
    }

private:
    qint64 m_pid = 0;
};

void TestRefreshTicket::lateAnswerIsIgnored_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("load") << QStringLiteral("load");
    QTest::newRow("store") << QStringLiteral("store");
    QTest::newRow("forget") << QStringLiteral("forget");
}

// A keychain job that outlives its time limit still gets its answer later; that answer must reach
// nothing that is gone and must not undo what the caller already decided.
void TestRefreshTicket::lateAnswerIsIgnored()
{
    if (!m_keyring)
        QSKIP("needs a keyring that can be held up");
    QFETCH(QString, operation);

    const QString before = QStringLiteral("ticket-before-the-stall");
    const QString during = QStringLiteral("ticket-during-the-stall");
    QVERIFY(RefreshTicketStore::store(before));

    LogCapture log;
    {
        StalledKeyring keyring;
        QVERIFY(keyring.stalled());
        RefreshTicketStore::setTimeLimit(300);
        const auto restore = qScopeGuard([] { RefreshTicketStore::setTimeLimit(15000); });
        if (operation == QLatin1String("load")) {
            QCOMPARE(RefreshTicketStore::load(), QString());
        } else if (operation == QLatin1String("store")) {
            QVERIFY(!RefreshTicketStore::store(during));
            QCOMPARE(storedRaw(), QString());
        } else {
            QVERIFY(RefreshTicketStore::store(QString()));
            QCOMPARE(storedRaw(), QString());
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Keychain answered after the time limit")), 10000);

    // What the caller was told still holds once the keyring has caught up.
    if (operation == QLatin1String("load")) {
        QCOMPARE(storedRaw(), RefreshTicketStore::marker());
        QCOMPARE(RefreshTicketStore::load(), before);
    } else {
        QCOMPARE(storedRaw(), QString());
        QCOMPARE(RefreshTicketStore::load(), QString());
    }
    QVERIFY(!log.contains(before));
    QVERIFY(!log.contains(during));

    // The keychain is usable again.
    QVERIFY(RefreshTicketStore::store(during));
    QCOMPARE(RefreshTicketStore::load(), during);
}

QTEST_GUILESS_MAIN(TestRefreshTicket)
#include "tst_refreshticket.moc"
