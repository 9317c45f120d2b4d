#pragma once

#include "cloud/CloudApi.h"
#include "session/ReconnectPacing.h"
#include "session/SessionPrompts.h"
#include "session/SessionState.h"

#include <QObject>
#include <QPointer>

class clientcomm;
class NetworkWatch;
class ResumeWatch;
class QTimer;

// One login of this client from start to end: the login loop, the setup steps after it, the link to the
// site's client handler with its supervision and reconnects, and the choice of location. It owns the
// cloud client, the link and the SessionState; it asks the person through SessionPrompts and tells the
// windows what happened through its signals. Everything runs on the event-loop thread, and every step
// that waits (a request, the session key, an answer of the person) runs a nested event loop in which
// any other slot here may run: the steps read what they need again after each wait.
class Session : public QObject
{
    Q_OBJECT

public:
    // Result codes of c_initConnection.
    enum ConnectResult { Accepted = 0, LinkFailed = 1, LoggedInElsewhere = 2 };
    // Answers of the handler to "connect" (res_login).
    enum LoginAnswer { LoginAccepted = 0, LoginRefused = 1, AlreadyLoggedIn = 2, LoginLinkFailure = 3 };

    Session(SessionPrompts &prompts, QObject *parent = nullptr);
    ~Session() override;

    const SessionState &state() const { return m_state; }
    // Tests and the entry point set up a run through this; windows only read.
    SessionState &state() { return m_state; }
    CloudApi &cloud() { return m_cloud; }
    clientcomm *link() const;

    // Everything the login needs from the installation file; empty when usable, else what is wrong.
    static QString installationProblem();
    // The credentials of the flood test (option "f").
    void setFloodLogin(const QString &user, const QString &password, const QString &customerCode);
    void SetReceiveOnly(bool recvmode);
    void setTestMode(QString ip, QString port, QString alwaysFail);
    void setAutoRelog() { m_state.autoRelog = true; }
    void setIgnoreAutoLogin() { m_state.ignoreAutoLogin = true; }
    // Replaces the supervision timers' intervals (tests shorten them).
    void setSupervisionIntervals(int pingMs, int reconnectMs);
    // False when the administrator fixed the location ("disable_loc").
    static bool locationChangeAllowed();

    // Keeps the login for the next start: the user's name, and the refresh ticket in the keychain.
    // Without a keychain to keep it the next start asks again, and the person is told so.
    void rememberLogin(const QString &user);

    // Sends an alert of this group from the current location; true when the service took it.
    bool sendAlert(const alert_group &group, const QString &message);

public slots:
    void start();

    // The login loop and the opening of the link.
    void c_connectScript(bool changeUser, bool isReconnect);
    int c_initConnection(bool isReconnect);
    void establishConnections();
    void disestablishConnections();
    static QString SysVarQuery(QString search);

    // The setup steps and the link's events.
    void configureScript();
    void finishConnectScript();
    // Setup step 4. A failed request hands nothing on: what the client knows stays as it is.
    void fetchActiveAlerts();
    // Fetches the location's alert groups; the bar builds itself from groupsReady.
    void dimUI();
    void Connected();
    void ConnFail(QString reason);
    void clearError();
    void reconnectTimerOut();
    void ForceReconnect();
    void Ping();
    // The machine came back from sleep, or the network changed: the link is taken for dead and the
    // first attempt to reach the handler again is made at once.
    void reconnectNow(const QString &why);

    // The location.
    void pickLocation(bool forced, bool displayChanged);
    bool locationValidate(QString siteID, QString locationID);
    void locationPicked(site chosenSite, location chosenLocation);
    void locationNotPicked();
    void setLocation();

    // The tray's "Exit Application": at once before the first setup, else after the person confirms.
    void requestExit();

signals:
    void setupStarted();
    void receiveOnlyStarted();
    void groupsReady(QList<alert_group> groups);
    void setupCompleted();
    // Setup step 4: the cloud's active alerts are asked for (alerts may arrive while the answer is
    // awaited), then, when the service answered, handed on for the offline check and the history.
    void activeAlertsRequested();
    void activeAlertsFetched(QList<alert_info> history_events);
    // Setup step 5: the cloud names a newer version this account may install.
    void updateOffered();
    void LocationSet();
    void linkOpened();
    void linkDown(QString reason); // a failure episode began, for this reason
    void linkStillDown(QString reason); // an attempt of the episode failed, for this reason
    void linkUp(); // the link reported health: any episode is over
    void reconnectFailing(); // the third attempt of an episode failed: time to tell the person
    void alertReceived(alert_info alert, bool mini);
    void setLoadIcon(bool state);
    void tick(); // one supervision step ran (every 2.5 s)
    void exitRequested(bool failure);
    void restartRequested(bool allowRelog);

private:
    enum LoginType { ReceiveOnly = 0, Automatic = 1, Directory = 2, LoginBox = 3, Reconnect = 4, Flood = 5 };

    void fatal(const QString &details);
    bool useStoredLocationWithoutAsking();
    int forceLogout(bool isReconnect, bool adFailExit);
    void replaceLink();
    bool cloudLogin(bool haveRefreshTicket, const SessionPrompts::LoginAnswer &working);
    // Arms the reconnect timer with the pacing's next wait.
    void scheduleReconnect();
    void networkChanged();

    SessionPrompts &m_prompts;
    SessionState m_state;
    CloudApi m_cloud;
    QPointer<clientcomm> currentComm; // replaced at every fresh connection, kept across reconnects
    QTimer *pingTimer = nullptr; // 2.5 s supervision tick
    QTimer *reconnectTimer = nullptr; // single-shot, during a failure episode
    ReconnectPacing m_pacing; // 10 s give or take 2 s between attempts
    ResumeWatch *m_resume = nullptr;
    NetworkWatch *m_network = nullptr;
    bool m_reconnected = false; // this setup pass follows a reconnect: the handler knows the location
    bool m_attemptRunning = false; // c_initConnection is waiting; no second attempt may start inside it
    bool m_locationDialogOpen = false;
    bool m_locationRequested = false;
    int m_groupFetch = 0; // counts group fetches, so that an outrun one is dropped
};
