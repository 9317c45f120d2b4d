#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimer;

// Tells at once when the network this machine uses changes: an interface comes or goes, an address or
// the default route changes. A link to the handler made over the old network is as good as dead, and
// waiting for the next reconnect tick would leave the workstation deaf for up to ten seconds more.
// Where the platform gives no notice, changed() never comes and the supervision tick's network check
// still finds a loss and a restore within a few seconds.
class NetworkWatch : public QObject
{
    Q_OBJECT
public:
    explicit NetworkWatch(QObject *parent = nullptr);
    ~NetworkWatch() override;

    // False where the platform gives no notice of changes.
    bool start();
    // The network as this client sees it: the interfaces that are up (loopback aside), their addresses
    // and the default routes. Two equal texts mean nothing that matters changed.
    static QString snapshot();

signals:
    void changed();

private:
    void drain();
    void settle();

    int m_socket = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_settle = nullptr; // one change comes as a burst of messages
    QString m_seen;
};
