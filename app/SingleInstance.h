#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>

// Keeps one client per user. A second start hands its command line (each argument as UTF-8 followed
// by a line feed) to the instance listening under the key and ends; the listener only logs it, with
// the flood credentials withheld. Each connection is read on its own until the sender hangs up, so
// starts that come close together all get through whole.
// The local socket is open to the current user only, so no other account can reach a user's client.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when a running instance took the arguments. Blocks for at most 30 s to connect and 30 s
    // to write, before the event loop runs.
    bool hasPrevious(const QString &key, const QStringList &arguments);
    void listen(const QString &key);

signals:
    void newInstance();

private:
    void newConnection();

    QLocalServer m_server;
};
