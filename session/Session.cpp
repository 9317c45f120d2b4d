#include "session/Session.h"

#include "cloud/NetworkAccess.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "link/clientcomm.h"
#include "records/OutgoingAlert.h"
#include "records/StoredLocation.h"
#include "session/NetworkWatch.h"
#include "session/RefreshTicketStore.h"
#include "session/ResumeWatch.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace {

// Pause between receive-only login attempts: there is nobody to ask, so the loop must not spin.
constexpr int receiveOnlyRetryMs = 10000;
// Pause between failed passes of the flood test: a service that refuses at once (an untrusted
// certificate, say) must not be hammered with a new connection per millisecond.
constexpr int failedPassPauseMs = 1000;
constexpr int keyWaitMs = 10000;
constexpr int pingIntervalMs = 2500;
constexpr int reconnectIntervalMs = 10000;

const QString notResponding = QStringLiteral("Not responding");

bool configBool(const QString &key)
{
    return configSettings->value(key).toBool();
}

} // namespace

Session::Session(SessionPrompts &prompts, QObject *parent)
    : QObject(parent)
    , m_prompts(prompts)
    , m_pacing(reconnectIntervalMs)
{
    m_state.instanceId = QUuid::createUuid().toString(QUuid::WithBraces);

    pingTimer = new QTimer(this);
    pingTimer->setInterval(pingIntervalMs);
    connect(pingTimer, &QTimer::timeout, this, &Session::Ping);
    reconnectTimer = new QTimer(this);
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &Session::reconnectTimerOut);

    m_resume = new ResumeWatch(this);
    connect(m_resume, &ResumeWatch::goingToSleep, this, [this] { pingTimer->stop(); });
    connect(m_resume, &ResumeWatch::resumed, this, [this](qint64 awayMs) {
        reconnectNow(QStringLiteral("System resumed after %1 s").arg(awayMs / 1000.0, 0, 'f', 1));
    });
    m_resume->watchLoginManager();
    m_network = new NetworkWatch(this);
    connect(m_network, &NetworkWatch::changed, this, &Session::networkChanged);
    m_network->start();
}

Session::~Session()
{
    // The link goes with the session; its signals must not reach a half-destroyed one.
    if (currentComm)
        disconnect(currentComm, nullptr, this, nullptr);
}

clientcomm *Session::link() const
{
    return currentComm;
}

QString Session::installationProblem()
{
    // Passwords and tickets travel to this address: it must be HTTPS.
    const QString api = configSettings->value(ConfigKey::Api).toString();
    const QUrl apiUrl(api, QUrl::StrictMode);
    if (api.isEmpty() || !apiUrl.isValid() || apiUrl.scheme() != QLatin1String("https")
        || apiUrl.host().isEmpty() || !api.endsWith(QLatin1String("/api/")))
        return QStringLiteral("setting s_api");
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]*$"));
    const QString key = configSettings->value(ConfigKey::LinkKey).toString();
    if (key.size() != 32 || !hex.match(key).hasMatch())
        return QStringLiteral("setting s_linkkey");
    const QString iv = configSettings->value(ConfigKey::LinkIv).toString();
    if (iv.size() != 16 || !hex.match(iv).hasMatch())
        return QStringLiteral("setting s_linkiv");
    return QString();
}

void Session::setFloodLogin(const QString &user, const QString &password, const QString &customerCode)
{
    m_state.floodMode = true;
    m_cloud.setCredentials({ user, password, customerCode });
}

void Session::SetReceiveOnly(bool recvmode)
{
    qDebug() << "Receive Only set to" << recvmode;
    m_state.receiveOnlyMode = recvmode;
}

void Session::setTestMode(QString ip, QString port, QString alwaysFail)
{
    m_state.testMode = true;
    SetReceiveOnly(true);
    qDebug() << ip << port << alwaysFail;
    m_state.testAlwaysFail = QStringtoBool(alwaysFail);
    configSettings->setValue(ConfigKey::ServerIp, ip);
    configSettings->setValue(ConfigKey::ServerPort, port);
}

void Session::setSupervisionIntervals(int pingMs, int reconnectMs)
{
    pingTimer->setInterval(pingMs);
    m_pacing.setBase(reconnectMs);
}

bool Session::locationChangeAllowed()
{
    return !configBool(ConfigKey::DisableLocation);
}

void Session::fatal(const QString &details)
{
    qDebug() << "Fatal error" << details;
    m_prompts.showFatal(details);
    emit exitRequested(true);
}

bool Session::sendAlert(const alert_group &group, const QString &message)
{
    const alert_info alert = outgoingAlert(
        m_state.client.clientId, m_state.client.clientName, m_state.currentLocation, group, message);
    return m_cloud.initAlertGroup(alert, m_state.client.systemId);
}

void Session::requestExit()
{
    // Before the first setup has completed there is nothing to confirm.
    if (m_state.firstConnect || m_prompts.confirmExit())
        emit exitRequested(false);
}

// ---- The login loop

void Session::start()
{
    qDebug() << "Cloud connnect script error - start";
    // Without these the client can neither log in nor open its link; say which one is wrong.
    const QString problem = installationProblem();
    if (!problem.isEmpty()) {
        qDebug().noquote() << "Installation problem:" << problem;
        fatal(problem);
        return;
    }
    m_cloud.setBaseUrl(configSettings->value(ConfigKey::Api).toString());
    NetworkAccess::setCaFile(NetworkAccess::resolveCaFile(
        configSettings->value(ConfigKey::CaFile).toString(), installationConfigFile()));
    c_connectScript(false, false);
    qDebug() << "Initialization was completed.";
}

void Session::c_connectScript(bool changeUser, bool isReconnect)
{
    Q_UNUSED(changeUser)
    const bool adLogin = configBool(ConfigKey::AdLogin);
    const bool adFailExit = adLogin && configBool(ConfigKey::AdFailExit);

    int type;
    if (isReconnect)
        type = Reconnect;
    else if (configBool(ConfigKey::ReceiveOnly))
        type = ReceiveOnly;
    else if (userSettings->value(ConfigKey::AutoLogon).toBool() && !m_state.ignoreAutoLogin)
        type = Automatic;
    else if (adLogin && !m_state.ignoreAutoLogin)
        type = Directory;
    else
        type = m_state.floodMode ? Flood : LoginBox;
    qDebug() << "Login type chosen" << type;
    qDebug() << "Flood mode on?" << m_state.floodMode;

    if (type != ReceiveOnly && type != Reconnect && !m_prompts.loginBoxOpen())
        m_prompts.openLoginBox();

    SessionPrompts::LoginAnswer working;
    working.cancelled = false;

    for (;;) {
        qDebug() << "Login Loop start!" << type;
        bool haveRefreshTicket = false;

        if (type == ReceiveOnly) {
            m_state.receiveOnlyMode = true;
            emit receiveOnlyStarted();
        }

        if (type == Automatic) {
            const QString ticket = RefreshTicketStore::load();
            working.user = userSettings->value(ConfigKey::ClientName).toString();
            working.customerCode = configSettings->value(ConfigKey::CustomerId).toString();
            if (ticket.isEmpty()) {
                type = LoginBox; // nothing to log in with: ask, without a request to the cloud
            } else {
                m_cloud.refreshTicket = ticket;
                haveRefreshTicket = true;
            }
        }

        if (type == Directory) {
            const QString name = SysVarQuery(QStringLiteral("USERNAME"));
            const QString computer = SysVarQuery(QStringLiteral("COMPUTERNAME"));
            const QString domain = SysVarQuery(QStringLiteral("USERDOMAIN"));
            if (name.isEmpty() || computer == domain) {
                if (adFailExit) {
                    emit exitRequested(false);
                    return;
                }
                m_prompts.autoLoginFailed();
            }
            type = LoginBox;
        }

        if (type == LoginBox) {
            // The box can vanish during a wait (a notice card closed by other means).
            if (!m_prompts.loginBoxOpen())
                m_prompts.openLoginBox();
            const SessionPrompts::LoginAnswer answer = m_prompts.askLogin();
            working = answer;
            qDebug() << "Login result" << (answer.cancelled ? 1 : 0) << answer.user << answer.customerCode
                     << answer.remember;
            if (answer.cancelled) {
                if (m_state.firstConnect) {
                    // After "Change User" the box was opened to log in again: a cancel starts over
                    // rather than leaving the workstation without a client.
                    if (m_state.autoRelog)
                        emit restartRequested(true);
                    else
                        emit exitRequested(false);
                    return;
                }
                m_prompts.closeLoginBox();
                return;
            }
        }

        if (type == Reconnect) {
            // No cloud login: the tickets and credentials of the last login stay in use.
            if (m_prompts.loginBoxOpen())
                m_prompts.closeLoginBox();
            reconnectTimer->stop();
            configureScript();
            return;
        }

        if (type == Flood) {
            const CloudCredentials &given = m_cloud.credentials();
            working.user = given.user;
            working.password = given.password;
            working.customerCode = given.customerCode;
        }

        if (!cloudLogin(haveRefreshTicket, working)) {
            qDebug() << "API login failure!!";
            if (type == Automatic) {
                m_prompts.autoLoginFailed();
                type = LoginBox;
            } else if (type == ReceiveOnly) {
                EventWait::pause(receiveOnlyRetryMs);
            } else {
                if (m_prompts.loginBoxOpen())
                    m_prompts.loginFailed();
                // Nobody paces the flood test's passes: a service that refuses at once must not
                // be hammered. The login box is paced by the person.
                if (type == Flood)
                    EventWait::pause(failedPassPauseMs);
            }
            continue;
        }

        if (m_prompts.loginBoxOpen())
            m_prompts.closeLoginBox();
        if (type == LoginBox) {
            configSettings->setValue(ConfigKey::CustomerId, working.customerCode);
            userSettings->setValue(ConfigKey::AutoLogon, working.remember);
            if (working.remember) {
                qDebug() << "Saving auto login";
                rememberLogin(working.user);
            }
        }
        reconnectTimer->stop();
        configureScript();
        return;
    }
}

// One cloud login with the working credentials; on success they become the session's.
bool Session::cloudLogin(bool haveRefreshTicket, const SessionPrompts::LoginAnswer &working)
{
    if (!haveRefreshTicket) {
        m_cloud.refreshTicket.clear();
        m_cloud.getRefreshTicket(working.user, working.password, working.customerCode);
        if (m_cloud.refreshTicket.isEmpty())
            return false;
    }
    if (!m_cloud.getAccessTicket())
        return false;
    m_cloud.setCredentials({ working.user, working.password, working.customerCode });
    m_state.loginUser = working.user;
    m_state.loginCustomerCode = working.customerCode;
    ClientData data;
    if (!m_cloud.getClientData(&data))
        return false;
    m_state.client = data;
    qDebug() << "Client data summary" << data.systemId << (data.adEnabled ? "true" : "false")
             << m_state.handlerAddress << data.webServer << data.apiAddress;
    return true;
}

// The old link, if any, is closed and deleted: left open it would go on acknowledging alerts that
// nobody shows.
void Session::replaceLink()
{
    if (currentComm) {
        disestablishConnections();
        currentComm->Disconnect();
        currentComm->deleteLater();
        if (!m_state.firstConnect)
            qDebug() << "Delete old clientcomm";
    } else {
        disestablishConnections();
    }
    qDebug() << "New clientcomm c_initConnection";
    currentComm = new clientcomm(this, m_state.handlerAddress,
        configSettings->value(ConfigKey::LinkKey).toString().toUtf8(),
        configSettings->value(ConfigKey::LinkIv).toString().toUtf8());
    currentComm->setIdentity(m_state.client.clientId, m_state.instanceId);
    currentComm->setSmallPopupCheck(
        [] { return userSettings && userSettings->value(ConfigKey::SmallPopup).toBool(); });
    establishConnections();
}

int Session::c_initConnection(bool isReconnect)
{
    qDebug() << "Init Connection!";
    // One attempt at a time: a nested one would abort the socket the outer one waits on.
    if (m_attemptRunning) {
        qDebug() << "Connection attempt already running";
        return LinkFailed;
    }
    m_attemptRunning = true;
    struct Running
    {
        bool &flag;
        ~Running() { flag = false; }
    } running { m_attemptRunning };

    if (!isReconnect)
        replaceLink();

    const QPointer<clientcomm> comm = currentComm;
    if (!comm)
        return LinkFailed;

    // Listen before connecting: the session key may be read as soon as the socket is open.
    int keyAnswer = -1;
    EventWait keyWait;
    keyWait.on(comm.data(), &clientcomm::keyResult, [&](int r) { keyAnswer = r; });
    keyWait.timeout(keyWaitMs);
    if (!comm->AttemptConnect())
        return LinkFailed;
    pingTimer->start();
    m_resume->restart();
    m_state.errorActive = false;
    keyWait.exec();
    if (!comm || keyAnswer != 0)
        return LinkFailed;

    int result = LinkFailed;
    for (;;) {
        int answer = -1;
        EventWait wait;
        wait.on(comm.data(), &clientcomm::res_login, [&](int r) { answer = r; });
        wait.on(comm.data(), &clientcomm::ConnGeneralFailN);
        comm->sendJson(QStringLiteral("connect"),
            QJsonObject { { QStringLiteral("locationID"), m_state.currentLocation.id },
                { QStringLiteral("version"), appVersion } });
        wait.exec();
        if (!comm || !comm->isConnectedToServer()) {
            result = LinkFailed;
            break;
        }
        qDebug() << "Connection result " << answer;

        if (answer == LoginAccepted) {
            result = Accepted;
            break;
        }
        if (answer == LoginLinkFailure) {
            result = LinkFailed;
            break;
        }
        if (answer != AlreadyLoggedIn)
            continue; // refused: announce again

        const bool adLogin = configBool(ConfigKey::AdLogin);
        const bool adFailExit = adLogin && configBool(ConfigKey::AdFailExit);
        qDebug() << false << false << adFailExit << isReconnect;
        if (!((adLogin && adFailExit) || isReconnect) && !m_prompts.askForceLogout()) {
            qDebug() << "Force logout declined!";
            m_state.ignoreAutoLogin = true;
            result = LoggedInElsewhere;
            break;
        }

        const int forced = forceLogout(isReconnect, adFailExit);
        if (forced >= 0) {
            result = forced;
            break;
        }
        // The other session could not be logged out: announce this one again.
    }
    m_prompts.forceLogoutFinished();
    return result;
}

// Asks the handler to log the other session of this account out. Returns the result for
// c_initConnection, or -1 when the client should announce itself again.
int Session::forceLogout(bool isReconnect, bool adFailExit)
{
    qDebug() << "Attempting force logout";
    const QPointer<clientcomm> comm = currentComm;
    if (!comm)
        return LinkFailed;
    QString result;
    EventWait wait;
    wait.on(comm.data(), &clientcomm::ForceLogoutDone, [&](const QString &r) { result = r; });
    wait.on(comm.data(), &clientcomm::ConnGeneralFailN);
    comm->sendJson(QStringLiteral("forceLogoutRequest"), QJsonObject());
    wait.exec();
    if (!comm || !comm->isConnectedToServer())
        return LinkFailed;
    qDebug() << "Force logout result" << result;
    if (result.isEmpty())
        return Accepted;
    if (isReconnect)
        return LoggedInElsewhere;
    m_prompts.forceLogoutFailed(result);
    if (adFailExit) {
        m_prompts.forceLogoutFinished();
        emit exitRequested(false);
        return LinkFailed;
    }
    return -1;
}

void Session::establishConnections()
{
    if (!currentComm)
        return;
    clientcomm *comm = currentComm;
    connect(comm, &clientcomm::ConnOpen, this, &Session::Connected);
    connect(comm, &clientcomm::ForceReconnect, this, &Session::ForceReconnect);
    connect(comm, &clientcomm::incomingAlert, this, &Session::alertReceived);
    connect(comm, &clientcomm::ForceLogout, this, [this] { emit restartRequested(false); });
    connect(comm, &clientcomm::setLoadIcon, this, &Session::setLoadIcon);
    connect(comm, &clientcomm::clearError, this, &Session::clearError);
    connect(comm, &clientcomm::ConnGeneralFail, this, &Session::ConnFail);
    // The handler may name this account's client id; the cloud's operations must use it from then on.
    connect(comm, &clientcomm::clientIdChanged, this,
        [this](const QString &id) { m_state.client.clientId = id; });
    connect(comm, &clientcomm::clientIdConfirmed, this, [this](const QString &id) {
        if (!m_state.floodMode)
            userSettings->setValue(ConfigKey::ClientId, id);
    });
    qDebug() << "Cconnections established";
}

void Session::disestablishConnections()
{
    if (currentComm)
        disconnect(currentComm, nullptr, this, nullptr);
    qDebug() << "Cconnections disestablished";
}

QString Session::SysVarQuery(QString search)
{
    const QString wanted = search.toUpper() + QLatin1Char('=');
    const QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    for (const QString &entry : environment) {
        if (entry.contains(wanted))
            return entry.split(QLatin1Char('=')).value(1);
    }
    return QString();
}

// ---- The setup steps

void Session::configureScript()
{
    m_state.setupRunning = true;
    if (!m_state.receiveOnlyMode) {
        emit setupStarted();
        qDebug() << "Load icon call - setup started";
    }
    qDebug() << "1. Ask for locations";
    m_cloud.getSitesAndLocations(m_state.client.systemId, &m_state.siteList, &m_state.locationList);

    if (m_state.receiveOnlyMode) {
        // Nobody is asked for a location here; a location stored for this computer or user serves.
        useStoredLocationWithoutAsking();
        finishConnectScript();
    } else {
        qDebug() << "2. User set location";
        pickLocation(false, false);
    }
}

bool Session::useStoredLocationWithoutAsking()
{
    if (!m_state.currentSite.sclih.isEmpty())
        return true;
    for (const QString &text : { configSettings->value(ConfigKey::StaticLocationGuid).toString(),
             userSettings->value(ConfigKey::RememberedLocation).toString() }) {
        const StoredLocation stored = StoredLocation::parse(text);
        if (!stored.valid() || !locationValidate(stored.siteId, stored.locationId))
            continue;
        for (const site &s : qAsConst(m_state.siteList)) {
            if (s.id == stored.siteId) {
                m_state.currentSite = s;
                break;
            }
        }
        m_state.currentLocation = stored.toLocation();
        qDebug().noquote() << "Using stored location" << m_state.currentSite.name
                           << m_state.currentLocation.name;
        return true;
    }
    return false;
}

void Session::rememberLogin(const QString &user)
{
    userSettings->setValue(ConfigKey::ClientName, user);
    if (RefreshTicketStore::store(m_cloud.refreshTicket))
        return;
    // The login goes on; the next start asks for it again, and the person knows why.
    userSettings->setValue(ConfigKey::AutoLogon, false);
    m_prompts.loginNotRemembered();
}

void Session::fetchActiveAlerts()
{
    emit activeAlertsRequested();
    bool answered = false;
    const QList<alert_info> alerts
        = m_cloud.getActiveAlerts(m_state.client.clientId, m_state.client.systemId, &answered);
    if (!answered) {
        qDebug() << "Active alerts not fetched: the history stays as it was";
        return;
    }
    emit activeAlertsFetched(alerts);
}

void Session::finishConnectScript()
{
    // Whatever this pass does, the reconnect it followed is behind it.
    const bool reconnected = m_reconnected;
    m_reconnected = false;

    const QString newAddress = m_state.currentSite.sclih;
    qDebug() << m_state.handlerAddress << newAddress;

    if (newAddress == m_state.handlerAddress) {
        if (newAddress.isEmpty()) {
            m_state.setupRunning = false;
            fatal(QStringLiteral("No SCLH Addr"));
            return;
        }
        if (!reconnected && currentComm)
            currentComm->sendJson(QStringLiteral("location"),
                QJsonObject { { QStringLiteral("locationID"), m_state.currentLocation.id } }, true);
    } else {
        m_state.handlerAddress = newAddress;
        qDebug() << m_state.handlerAddress;
        qDebug() << newAddress;
        const int result = c_initConnection(false);
        qDebug() << "Connection result ->" << result;
        if (result == LinkFailed) {
            ConnFail(notResponding);
            m_state.setupRunning = false;
            return;
        }
        if (result == LoggedInElsewhere) {
            // This link was refused: the next pass must open and announce one again.
            m_state.handlerAddress.clear();
            qDebug() << "Restart login procedure";
            c_connectScript(true, !m_state.firstConnect);
            m_state.setupRunning = false;
            return;
        }
    }

    qDebug() << "3. Ask for groups";
    qDebug() << "web url" << m_state.client.webServer;
    dimUI();
    m_state.setupRunning = false;
    m_state.firstConnect = false;

    qDebug() << "4. Get history";
    fetchActiveAlerts();

    qDebug() << "5. Check to update";
    if (m_state.client.updateAvailable)
        emit updateOffered();

    qDebug() << "Setup completed";
    qDebug() << "Load icon call - setup completed";
    emit setupCompleted();
    if (m_state.testMode)
        emit exitRequested(m_state.testAlwaysFail);
}

void Session::dimUI()
{
    const int fetch = ++m_groupFetch;
    const QList<alert_group> groups = m_cloud.getAlertGroups(m_state.client.clientId,
        m_state.currentLocation.id, m_state.client.systemId, m_state.receiveOnlyMode);
    // A fetch that started while this one waited is newer: it is in charge of the bar.
    if (fetch != m_groupFetch)
        return;
    m_state.alertGroups = groups;
    emit groupsReady(m_state.alertGroups);
}

// ---- The link's events

void Session::Connected()
{
    qDebug() << "Server connection open.";
    emit linkOpened();
}

void Session::ConnFail(QString reason)
{
    qDebug() << "Registered connection fail";
    if (m_state.errorActive) {
        // The episode goes on; whoever shows its reason shows the latest one.
        qDebug() << "....... ignored";
        emit linkStillDown(reason);
        return;
    }
    if (m_state.firstConnect && reason != notResponding) {
        qDebug() << "....... ignored";
        return;
    }
    m_state.errorActive = true;
    qDebug() << "Active error" << true;
    emit linkDown(reason);
    emit setLoadIcon(true);
    m_state.reconnectAttempts = 0;
    scheduleReconnect();
}

void Session::clearError()
{
    qDebug() << "Clear Connection Error";
    m_state.errorActive = false;
    emit setLoadIcon(false);
    emit linkUp();
}

void Session::reconnectTimerOut()
{
    reconnectTimer->stop();
    if (!m_state.errorActive)
        return;
    if (m_attemptRunning) {
        // An attempt is waiting for its answer; try again after it rather than inside it (soon,
        // when the next one was meant to be at once).
        if (m_pacing.atOnce())
            reconnectTimer->start(500);
        else
            scheduleReconnect();
        return;
    }
    if (currentComm && !currentComm->isConnectedToNetwork()) {
        // Nothing to reach the handler over; the network's return starts the next attempt at once.
        qDebug() << "Reconnect Timer Out: no network";
        scheduleReconnect();
        return;
    }
    qDebug() << "Reconnect Timer Out";
    const int result = c_initConnection(true);
    qDebug() << "Connection result" << result;
    if (result == Accepted) {
        m_reconnected = true;
        configureScript();
        return;
    }
    if (result == LoggedInElsewhere && currentComm) {
        currentComm->sendJson(QStringLiteral("forceLogout"), QJsonObject());
        // Not accepted: the link goes, or the client would look connected without being heard, and
        // no further attempt would be made. The next attempt opens a new one.
        qDebug() << "Closing the refused link";
        currentComm->Disconnect();
        // The attempt opened a connection, which ended the episode; refused, it goes on.
        m_state.errorActive = true;
    }

    if (m_state.reconnectAttempts == 2 && !m_prompts.loginBoxOpen() && !configBool(ConfigKey::NoConnFail)) {
        emit reconnectFailing();
        emit setLoadIcon(false);
    }
    ++m_state.reconnectAttempts;
    scheduleReconnect();
}

void Session::scheduleReconnect()
{
    const int waitMs = m_pacing.nextWaitMs();
    qDebug() << "Next reconnect attempt in" << waitMs << "ms";
    reconnectTimer->start(waitMs);
}

void Session::reconnectNow(const QString &why)
{
    // Before the first connection there is nothing to reconnect: the login goes on as it is.
    if (m_state.firstConnect || !currentComm)
        return;
    qDebug().noquote() << why << "- reconnecting at once";
    m_state.errorActive = true;
    m_pacing.tryAtOnce();
    // Aborting the socket now would pull it from under an attempt that waits on it; the attempt
    // fails or succeeds by itself and the next one follows it.
    if (!m_attemptRunning)
        currentComm->Disconnect();
    if (!pingTimer->isActive())
        pingTimer->start();
    scheduleReconnect();
}

void Session::networkChanged()
{
    if (m_state.firstConnect || !currentComm)
        return;
    // The supervision's own check, now rather than at its next tick: it logs a loss or a restore and
    // treats the link accordingly.
    currentComm->runConnTest();
    if (currentComm && currentComm->isConnectedToNetwork())
        reconnectNow(QStringLiteral("Network changed"));
}

void Session::ForceReconnect()
{
    qDebug() << "Forcing a reconnect";
    m_state.errorActive = true;
    if (m_attemptRunning) {
        // Aborting the socket now would pull it from under the attempt that waits on it.
        scheduleReconnect();
        return;
    }
    if (currentComm)
        currentComm->Disconnect();
    reconnectTimerOut();
}

void Session::Ping()
{
    qDebug() << "Ping out";
    if (m_resume->tick(pingTimer->interval())) {
        // Back from being away: the link is being replaced; its missed pulses say nothing.
        emit tick();
        return;
    }
    if (currentComm)
        currentComm->runConnTest();
    emit tick();
}

// ---- The location

void Session::pickLocation(bool forced, bool displayChanged)
{
    if (m_locationDialogOpen) {
        // The person is choosing already; that choice, not this pass, decides.
        m_reconnected = false;
        return;
    }

    if (!m_locationRequested) {
        qDebug() << "Checking for stored location";
        const QString storedText = configBool(ConfigKey::StaticLocation)
            ? configSettings->value(ConfigKey::StaticLocationGuid).toString()
            : userSettings->value(ConfigKey::RememberedLocation).toString();

        site workingSite = m_state.currentSite;
        location workingLocation = m_state.currentLocation;
        bool usedStored = false;
        const StoredLocation stored = StoredLocation::parse(storedText);
        if (stored.valid() && m_state.firstConnect) {
            qDebug() << "Trying stored location";
            workingSite.id = stored.siteId;
            workingSite.name = stored.siteName;
            workingLocation = stored.toLocation();
            for (const site &s : qAsConst(m_state.siteList)) {
                if (s.id == workingSite.id) {
                    workingSite.sclih = s.sclih;
                    break;
                }
            }
            usedStored = true;
        }

        if (locationValidate(workingSite.id, workingLocation.id)) {
            locationPicked(workingSite, workingLocation);
            return;
        }
        if (!(m_state.firstConnect && !usedStored)) {
            qDebug() << "Current location invalid";
            displayChanged = true;
        }
        forced = true;
    }

    // The person answers later, in a pass of their own.
    m_reconnected = false;
    m_locationDialogOpen = true;
    SessionPrompts::LocationQuestion question;
    question.currentSiteId = m_state.currentSite.id;
    question.forced = forced;
    question.displayChanged = displayChanged;
    const QPointer<Session> self(this);
    m_prompts.askLocation(
        question,
        [self](const site &s, const location &l) {
            if (self)
                self->locationPicked(s, l);
        },
        [self] {
            if (self)
                self->locationNotPicked();
        });
}

bool Session::locationValidate(QString siteID, QString locationID)
{
    if (m_state.siteList.isEmpty() || m_state.locationList.isEmpty()) {
        qDebug() << "Empty site and location lists...";
        if (!m_cloud.getSitesAndLocations(m_state.client.systemId, &m_state.siteList, &m_state.locationList))
            qDebug() << "Sites and locations query failed!";
    }
    bool siteFound = false;
    for (const site &s : qAsConst(m_state.siteList))
        siteFound = siteFound || s.id == siteID;
    bool locationFound = false;
    for (const location &l : qAsConst(m_state.locationList))
        locationFound = locationFound || l.id == locationID;
    return siteFound && locationFound;
}

void Session::locationPicked(site chosenSite, location chosenLocation)
{
    m_state.currentSite = chosenSite;
    m_state.currentLocation = chosenLocation;
    configSettings->setValue(ConfigKey::StaticLocationGuid,
        configBool(ConfigKey::StaticLocation) ? StoredLocation::from(chosenSite, chosenLocation).toString()
                                              : QString());
    emit setLoadIcon(false);
    qDebug() << "Load icon call - set location picked";
    qDebug() << "Location set complete" << chosenSite.name << chosenLocation.name;
    m_locationDialogOpen = false;
    m_locationRequested = false;
    emit LocationSet();
    finishConnectScript();
}

void Session::locationNotPicked()
{
    m_locationDialogOpen = false;
    qDebug() << "Load icon call - set location refused";
    m_locationRequested = false;
    m_state.setupRunning = false;
}

void Session::setLocation()
{
    if (!locationChangeAllowed()) {
        qDebug() << "Location changes are disabled";
        return;
    }
    if (m_state.setupRunning) {
        qDebug() << "Connect script is in use";
        return;
    }
    qDebug() << "User wants to set location";
    m_locationRequested = true;
    m_reconnected = false;
    configureScript();
}
