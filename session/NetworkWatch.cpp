/*
 * Reports when the machine's usable network has really changed. On Linux a netlink socket wakes
 * drain(), which throws the messages away and restarts a timer; once they stop, settle() compares
 * a fresh text snapshot with the last one and emits changed() if they differ. start() has to run
 * first, as it takes the snapshot to compare with and opens the socket. On other systems it
 * returns false and no notices arrive.
 */
#include "session/NetworkWatch.h"

#include <QDebug>
#include <QFile>
#include <QNetworkInterface>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {
// Long enough for an interface's burst of messages (link, addresses, routes) to end.
constexpr int settleMs = 300;
} // namespace

NetworkWatch::NetworkWatch(QObject *parent)
    : QObject(parent)
    , m_settle(new QTimer(this))
{
    m_settle->setSingleShot(true);
    m_settle->setInterval(settleMs);
    connect(m_settle, &QTimer::timeout, this, &NetworkWatch::settle);
}

NetworkWatch::~NetworkWatch()
{
#ifdef Q_OS_LINUX
    if (m_socket >= 0)
        ::close(m_socket);
#endif
}

bool NetworkWatch::start()
{
    // Calling start() again renews this baseline but keeps the open socket.
    m_seen = snapshot();
#ifdef Q_OS_LINUX
    if (m_socket >= 0)
        return true;
    // The kernel's routing messages: links, addresses and routes, as they change.
    m_socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_socket < 0) {
        qDebug() << "No notice of network changes: the supervision tick checks the network";
        return false;
    }
    // Zeroed, so the port id is 0 and the kernel assigns one on bind.
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups
        = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(m_socket);
        m_socket = -1;
        qDebug() << "No notice of network changes: the supervision tick checks the network";
        return false;
    }
    m_notifier = new QSocketNotifier(m_socket, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NetworkWatch::drain);
    return true;
#else
    return false;
#endif
}

void NetworkWatch::drain()
{
#ifdef Q_OS_LINUX
    // What the messages say is read again from the system once they stop: only that it moved matters.
    char buffer[8192];
    // The socket is non-blocking, so recv fails once the queue is empty and ends the loop; a
    // blocking one would hang the thread here.
    while (::recv(m_socket, buffer, sizeof buffer, 0) > 0) { }
#endif
    // Starting a running timer begins its wait again: messages at 0, 100 and 200 ms lead to one
    // settle() at about 500 ms.
    m_settle->start();
}

void NetworkWatch::settle()
{
    const QString now = snapshot();
    // An interface that drops and returns with the same addresses and routes within the wait
    // raises no signal.
    if (now == m_seen)
        return;
    m_seen = now;
    qDebug().noquote() << "Network changed:" << (now.isEmpty() ? QStringLiteral("none") : now);
    emit changed();
}

QString NetworkWatch::snapshot()
{
    QStringList parts;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        QStringList addresses;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            // An interface with nothing but link-local addresses is still listed, with nothing
            // after its "=".
            if (!entry.ip().isLinkLocal())
                addresses << entry.ip().toString();
        }
        // Sorted here and again at the end, so a different listing order alone never counts as a
        // change.
        addresses.sort();
        parts << iface.name() + QLatin1Char('=') + addresses.join(QLatin1Char(','));
    }
#ifdef Q_OS_LINUX
    // The default routes: a new gateway on the same interface sends the traffic elsewhere too.
    QFile routes(QStringLiteral("/proc/net/route"));
    if (routes.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = routes.readAll().split('\n');
        for (const QByteArray &line : lines) {
            // The columns begin with interface, destination and gateway, and an all-zero
            // destination marks a default route. The heading line doesn't match, and the empty
            // last line has too few fields.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 2 && fields.at(1) == "00000000")
                parts << QStringLiteral("default=") + QString::fromLatin1(fields.at(0) + '/' + fields.at(2));
        }
    }
#endif
    parts.sort();
    return parts.join(QLatin1Char(' '));
}
