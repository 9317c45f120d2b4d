#pragma once

#include "SoakSampler.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <QVector>
#include <functional>

class MainWindow;
class QTimer;
class SandboxProcess;
class alert_popup;

// Drives the client in this process as its sandbox and its users would for a while: an alert every
// 2 s across the groups (in turn through the handler's link and through the cloud, as raised at the
// Library), each popup closed by a click on its cross after a short, varied while (longer for an
// alert with chat, where people talk), a chat message every 5 s from another person in an open
// chat, the link dropped every 5 minutes, a 401 from the cloud every 10 minutes and the chat service
// silent for 20 s every 15 minutes. It keeps what it sent and what the client showed, for the checks
// at the end.
class SoakDriver : public QObject
{
    Q_OBJECT
public:
    struct Alert
    {
        QString initid;
        QString group;
        bool silent = false;
        bool chat = false;
        bool viaCloud = false;
        double sentAt = 0;
    };
    struct Message
    {
        QString channel;
        QString tag; // unique in every transcript
        double sentAt = 0;
        int shown = -1; // times found in the transcript when its popup was closed; -1: never looked
    };

    // How long it drives and how often it disturbs; the defaults are the hour-long soak's.
    struct Schedule
    {
        int drivenSeconds = 3600;
        int dropEverySeconds = 300;
        int unauthorizedEverySeconds = 600;
        int outageEverySeconds = 900;
        quint32 seed = 20240611;
    };

    SoakDriver(MainWindow &window, SandboxProcess &sandbox, SoakSampler &sampler, const Schedule &schedule,
        QObject *parent = nullptr);

    void start();
    // Stops sending; finished() follows once every popup is closed (or after three minutes).
    void stop();
    // Closes the soak's own connections to the sandbox (and the thread that serves them), so that
    // what is left open afterwards is the client's.
    void closeConnections();

    const QVector<Alert> &alerts() const { return m_alerts; }
    const QVector<Message> &messages() const { return m_messages; }
    const QHash<QString, int> &popupsShown() const { return m_popupsShown; }
    // Ids shown as "Event happened earlier": found by the check after a reconnect, opened from its notice.
    const QSet<QString> &shownAsEarlier() const { return m_shownAsEarlier; }
    const QVector<SoakEvent> &events() const { return m_events; }
    const QVector<double> &reconnectSeconds() const { return m_reconnectSeconds; }
    int alertTicksHeld() const { return m_ticksHeld; }
    int alertsNotDelivered() const { return m_notDelivered; }
    int chatTicksWithoutChat() const { return m_chatTicksIdle; }
    int chatsUnreachable() const { return m_chatsUnreachable.size(); }
    int offlineNotices() const { return m_offlineNotices; }
    int popupsClosed() const { return m_popupsClosed; }
    int openPopups() const;

signals:
    void finished();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void request(const QByteArray &verb, const QString &path, const QJsonObject &body,
        const std::function<void(int status, const QJsonObject &)> &done = {});
    bool linkUp() const;
    double now() const { return m_clock.elapsed() / 1000.0; }
    void sendAlert();
    void sendChatMessage();
    void dropLink();
    void cloudUnauthorized();
    void chatOutage();
    void popupShown(alert_popup *popup);
    void closeWhenRead(QPointer<alert_popup> popup, double deadline);
    void mark(const QString &kind);

    MainWindow &m_window;
    SandboxProcess &m_sandbox;
    SoakSampler &m_sampler;
    const Schedule m_schedule;
    QRandomGenerator m_random;
    QNetworkAccessManager *m_net;
    QString m_base;
    QElapsedTimer m_clock;
    QTimer *m_alertTimer;
    QTimer *m_chatTimer;
    bool m_stopping = false;
    bool m_linkPaused = false; // a drop was asked for and the link has not come back since
    double m_droppedAt = 0;

    int m_next = 0; // alerts sent and asked for
    int m_nextMessage = 0;
    int m_ticksHeld = 0;
    int m_notDelivered = 0;
    int m_chatTicksIdle = 0;
    int m_offlineNotices = 0;
    int m_popupsClosed = 0;
    QVector<Alert> m_alerts;
    QVector<Message> m_messages;
    QHash<QString, int> m_popupsShown; // by initid, as they open
    QSet<QString> m_shownAsEarlier;
    QHash<QString, double> m_closeAt; // open popups with chat: when their person means to close them
    QHash<QString, QPointer<alert_popup>> m_open; // by initid
    QSet<QString> m_closing; // popups waiting for the messages sent to them before being closed
    QSet<QString> m_chatsUnreachable;
    QVector<SoakEvent> m_events;
    QVector<double> m_reconnectSeconds;
};
