// The login loop and the opening of the link to the site's client handler.
#include "app/AppGlobals.h"
#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "app/MainWindow.h"
#include "session/RefreshTicketStore.h"
#include "app/SessionGlobals.h"
#include "cloud/CloudGlobals.h"
#include "dialogs/settings.h"
#include "link/clientcomm.h"

#include <QDebug>
#include <QJsonObject>
#include <QMenu>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

// Logs the user in and opens the link to the handler. start checks the installation settings and
// enters c_connectScript, which loops until the cloud has granted tickets and client data, then
// calls configureScript. Once a location is known, finishConnectScript calls c_initConnection,
// which opens the link, announces the client and uses forceLogout when another session is in the
// way. The waits in between let other events run, so the dialog and link are held by guarded
// pointers and tested again afterwards.
QPointer<settings> loginDialog;
QPointer<clientcomm> currentComm;

namespace {

// The type is also the state of the login loop: Automatic and Directory can turn into LoginBox,
// while the others stay as chosen.
enum LoginType { ReceiveOnly = 0, Automatic = 1, Directory = 2, LoginBox = 3, Reconnect = 4, Flood = 5 };

// Pause between receive-only login attempts: there is nobody to ask, so the loop must not spin.
constexpr int receiveOnlyRetryMs = 10000;

bool configBool(const QString &key)
{
    return configSettings->value(key).toBool();
}

} // namespace

// Returns the name of the first setting that fails, or an empty string when all three pass.
QString MainWindow::installationProblem()
{
    const QString api = configSettings->value(ConfigKey::Api).toString();
    const QUrl apiUrl(api, QUrl::StrictMode);
    // The final slash is required: a value ending in "/api" is refused even if the rest is a valid
    // URL.
    if (api.isEmpty() || !apiUrl.isValid() || apiUrl.host().isEmpty() || !api.endsWith(QLatin1String("/api/")))
        return QStringLiteral("setting s_api");
    static const QRegularExpression hex(QStringLiteral("^[0-9A-F]*$"));
    const QString key = configSettings->value(ConfigKey::LinkKey).toString();
    // The pattern alone would accept an empty string, so the length is tested too. Lower-case
    // digits fail; 32 digits stand for 16 bytes.
    if (key.size() != 32 || !hex.match(key).hasMatch())
        return QStringLiteral("setting s_linkkey");
    const QString iv = configSettings->value(ConfigKey::LinkIv).toString();
    if (iv.size() != 16 || !hex.match(iv).hasMatch())
        return QStringLiteral("setting s_linkiv");
    return QString();
}

void MainWindow::start()
{
    qDebug() << "Cloud connnect script error - start";
    // Without these the client can neither log in nor open its link; say which one is wrong.
    const QString problem = installationProblem();
    if (!problem.isEmpty()) {
        qDebug().noquote() << "Installation problem:" << problem;
        fatalErrorExit(problem);
        return;
    }
    // Must come before c_connectScript, whose login requests go through cloudApi.
    cloudApi.setBaseUrl(configSettings->value(ConfigKey::Api).toString());
    c_connectScript(false, false);
    qDebug() << "Initialization was completed.";
}

void MainWindow::c_connectScript(bool changeUser, bool isReconnect)
{
    Q_UNUSED(changeUser)
    const bool adLogin = configBool(ConfigKey::AdLogin);
    const bool adFailExit = adLogin && configBool(ConfigKey::AdFailExit);

    int type;
    // The order sets the priority: a reconnect wins even on a receive-only client. ignoreAutoLogin
    // is set when the user declines to log out another session; without it the stored login would
    // run into the same conflict unasked.
    if (isReconnect)
        type = Reconnect;
    else if (configBool(ConfigKey::ReceiveOnly))
        type = ReceiveOnly;
    else if (userSettings->value(ConfigKey::AutoLogon).toBool() && !ignoreAutoLogin)
        type = Automatic;
    else if (adLogin && !ignoreAutoLogin)
        type = Directory;
    else
        type = floodMode ? Flood : LoginBox;
    qDebug() << "Login type chosen" << type;
    qDebug() << "Flood mode on?" << floodMode;

    // The dialog is made for Automatic as well, though it may never be shown: showNotice returns
    // without a word if there is no dialog.
    if (type != ReceiveOnly && type != Reconnect && !m_loginBoxOpen) {
        loginDialog = new settings(this, 17);
        loginDialog->move(positionCenter(loginDialog->width(), loginDialog->height()));
        m_loginBoxOpen = true;
    }

    QString user, password, customer;
    bool remember = false;

    // Shows a notice card of the login dialog and waits until the user dismisses it.
    auto showNotice = [this](int card) {
        if (!loginDialog)
            return;
        EventWait wait;
        // Registered before the card is shown, so that a quick acknowledgement is not missed.
        wait.on(loginDialog.data(), &settings::comAck);
        loginDialog->setCard(card);
        loginDialog->show();
        wait.exec();
    };

    for (;;) {
        qDebug() << "Login Loop start!" << type;
        // Reset on each pass, so after a stored ticket has failed the next pass asks for a new one
        // with the entered password.
        bool haveRefreshTicket = false;

        if (type == ReceiveOnly) {
            // Set before configureScript runs, which reads it to avoid asking for a location. On
            // repeated passes removing an absent action does nothing.
            receiveOnlyMode = true;
            m_trayMenu->removeAction(m_actionChangeUser);
            m_trayMenu->removeAction(m_actionHistory);
            m_trayMenu->removeAction(m_actionResetPosition);
        }

        if (type == Automatic) {
            const QString ticket = RefreshTicketStore::load();
            // The stored ticket takes the place of a password, which stays empty on this path;
            // getRefreshTicket is skipped below.
            user = userSettings->value(ConfigKey::ClientName).toString();
            customer = configSettings->value(ConfigKey::CustomerId).toString();
            if (ticket.isEmpty()) {
                type = LoginBox; // nothing to log in with: ask, without a request to the cloud
            } else {
                cloudApi.refreshTicket = ticket;
                haveRefreshTicket = true;
            }
        }

        if (type == Directory) {
            const QString name = SysVarQuery(QStringLiteral("USERNAME"));
            const QString computer = SysVarQuery(QStringLiteral("COMPUTERNAME"));
            const QString domain = SysVarQuery(QStringLiteral("USERDOMAIN"));
            // For a local Windows account USERDOMAIN equals the computer name, so "PC7" and "PC7"
            // means no domain login. Unless adFailExit ends the program, either outcome continues
            // with the login box.
            if (name.isEmpty() || computer == domain) {
                if (adFailExit) {
                    AppExit(false);
                    return;
                }
                showNotice(9);
            }
            type = LoginBox;
        }

        if (type == LoginBox) {
            if (!loginDialog) {
                // The box can vanish during a wait (a notice card closed by other means).
                loginDialog = new settings(this, 17);
                loginDialog->move(positionCenter(loginDialog->width(), loginDialog->height()));
                m_loginBoxOpen = true;
            }
            // Starts at the cancel value, so a wait that ends without a login result is treated as
            // a cancel.
            int result = 1;
            EventWait wait;
            wait.on(loginDialog.data(), &settings::c_loginResult,
                    [&](int r, const QString &u, const QString &p, const QString &c, bool rem) {
                        result = r;
                        user = u;
                        password = p;
                        customer = c;
                        remember = rem;
                    });
            loginDialog->setCard(17);
            loginDialog->show();
            wait.exec();
            qDebug() << "Login result" << result << user << customer << remember;
            if (result == 1) {
                if (firstConnect) {
                    // After "Change User" the box was opened to log in again: a cancel starts over
                    // rather than leaving the workstation without a client.
                    if (autoRelog)
                        RebootApp_AllowRelog();
                    else
                        AppExit(false);
                    return;
                }
                // After a completed setup a cancel only closes the box; the login data and the
                // link in use stay untouched.
                if (loginDialog) {
                    loginDialog->comClose();
                    loginDialog->deleteLater();
                }
                m_loginBoxOpen = false;
                return;
            }
        }

        // Makes no cloud request: the tickets already held stay in use and setup simply runs
        // again. The timer is stopped first so that no retry starts during setup.
        if (type == Reconnect) {
            user = loginUser;
            password = loginPassword;
            customer = loginCustomerCode;
            if (m_loginBoxOpen && loginDialog) {
                loginDialog->comClose();
                loginDialog->deleteLater();
            }
            m_loginBoxOpen = false;
            reconnectTimer->stop();
            configureScript();
            return;
        }

        if (type == Flood) {
            user = loginUser;
            password = loginPassword;
            customer = loginCustomerCode;
        }

        bool ok = true;
        if (!haveRefreshTicket) {
            // Success is read from the ticket field, so it is emptied first; a ticket left from an
            // earlier login would otherwise hide a failure.
            cloudApi.refreshTicket.clear();
            cloudApi.getRefreshTicket(user, password, customer);
            ok = !cloudApi.refreshTicket.isEmpty();
        }
        if (ok)
            ok = cloudApi.getAccessTicket();
        // The login data is kept for Reconnect and Flood as soon as an access ticket is granted,
        // even if getClientData then fails.
        if (ok) {
            loginUser = user;
            loginPassword = password;
            loginCustomerCode = customer;
            ok = cloudApi.getClientData();
        }

        // Each failure leads to another pass: Automatic shows a notice and falls back to the box,
        // receive-only waits 10 seconds and tries again, and the box reports the wrong login and
        // stays open.
        if (!ok) {
            qDebug() << "API login failure!!";
            if (type == Automatic) {
                showNotice(9);
                type = LoginBox;
            } else if (type == ReceiveOnly) {
                EventWait::pause(receiveOnlyRetryMs);
            } else if (loginDialog) {
                loginDialog->clientloginWrong();
            }
            continue;
        }

        if (m_loginBoxOpen && loginDialog) {
            loginDialog->comClose();
            loginDialog->deleteLater();
        }
        m_loginBoxOpen = false;
        // Only a login typed into the box changes the stored choice. Automatic later needs all of
        // it: customer, client name, the flag and the ticket.
        if (type == LoginBox) {
            configSettings->setValue(ConfigKey::CustomerId, customer);
            userSettings->setValue(ConfigKey::AutoLogon, remember);
            if (remember) {
                qDebug() << "Saving auto login";
                RefreshTicketStore::store(cloudApi.refreshTicket);
                userSettings->setValue(ConfigKey::ClientName, user);
            }
        }
        reconnectTimer->stop();
        configureScript();
        return;
    }
}

// Returns 0 when the client is announced, 1 when the link failed, and 2 when the other session
// remains. finishConnectScript answers 1 with ConnFail and 2 with a new login; reconnectTimerOut
// retries after both.
int MainWindow::c_initConnection(bool isReconnect)
{
    qDebug() << "Init Connection!";
    // A reconnect keeps the link object and its signal connections. Otherwise a new object is
    // made, since the handler address is given to it on construction, and its signals must be
    // connected afresh.
    if (!isReconnect) {
        if (firstConnect) {
            disestablishConnections();
        } else {
            if (currentComm) {
                currentComm->Disconnect();
                currentComm->deleteLater();
            }
            qDebug() << "Delete old clientcomm";
            disestablishConnections();
        }
        qDebug() << "New clientcomm c_initConnection";
        currentComm = new clientcomm(this, handlerAddress);
        establishConnections();
    }

    // The waits below may replace currentComm. This copy stays with the link the call began with
    // and turns null if that is deleted.
    const QPointer<clientcomm> comm = currentComm;
    if (!comm)
        return 1;

    // Listen before connecting: the session key may be read as soon as the socket is open.
    int keyAnswer = -1;
    // If 10 seconds pass without an answer, keyAnswer is still -1 and counts as a failure like any
    // other value but 0.
    EventWait keyWait;
    keyWait.on(comm.data(), &clientcomm::keyResult, [&](int r) { keyAnswer = r; });
    keyWait.timeout(10000);
    if (!comm->AttemptConnect())
        return 1;
    // With errorActive cleared on the next line, ConnFail accepts a new failure instead of
    // ignoring it.
    pingTimer->start();
    errorActive = false;
    keyWait.exec();
    if (!comm || keyAnswer != 0)
        return 1;

    for (;;) {
        int answer = -1;
        EventWait wait;
        wait.on(comm.data(), &clientcomm::res_login, [&](int r) { answer = r; });
        // A failing link must end the wait too, as no login answer would come then.
        wait.on(comm.data(), &clientcomm::ConnGeneralFailN);
        comm->sendJson(QStringLiteral("connect"),
                       QJsonObject{{QStringLiteral("locationID"), currentLocation.id},
                                   {QStringLiteral("version"), appVersion}});
        wait.exec();
        // Tested before the answer: after a link failure answer is still -1, which would be taken
        // for a refusal and announced again on a dead link.
        if (!comm || !comm->isConnectedToServer())
            return 1;
        qDebug() << "Connection result " << answer;

        if (answer == 0)
            return 0;
        if (answer == 3)
            return 1;
        if (answer != 2)
            continue; // refused: announce again

        const bool adLogin = configBool(ConfigKey::AdLogin);
        const bool adFailExit = adLogin && configBool(ConfigKey::AdFailExit);
        qDebug() << false << false << adFailExit << isReconnect;
        // Nobody is asked on a reconnect or when a failed directory login ends the program; the
        // other session is then logged out straight away.
        if (!((adLogin && adFailExit) || isReconnect)) {
            loginDialog = new settings(this, 7);
            const QPointer<settings> prompt = loginDialog;
            prompt->move(positionRelative(prompt->width(), prompt->height()));
            // Only a clear yes counts: a prompt that goes away unanswered leaves this false and
            // the login is declined.
            bool logOut = false;
            EventWait ask;
            ask.on(prompt.data(), &settings::forceLogoutResult, [&](bool yes) { logOut = yes; });
            prompt->show();
            ask.exec();
            if (prompt) {
                prompt->close();
                prompt->deleteLater();
            }
            if (!logOut) {
                qDebug() << "Force logout declined!";
                ignoreAutoLogin = true;
                return 2;
            }
        }

        const int forced = forceLogout(isReconnect, adFailExit);
        if (forced >= 0)
            return forced;
        // The other session could not be logged out: announce this one again.
    }
}

// Asks the handler to log the other session of this account out. Returns the result for
// c_initConnection, or -1 when the client should announce itself again.
int MainWindow::forceLogout(bool isReconnect, bool adFailExit)
{
    qDebug() << "Attempting force logout";
    const QPointer<clientcomm> comm = currentComm;
    if (!comm)
        return 1;
    // Stays empty on success; any text is the reason for the failure.
    QString result;
    EventWait wait;
    wait.on(comm.data(), &clientcomm::ForceLogoutDone, [&](const QString &r) { result = r; });
    wait.on(comm.data(), &clientcomm::ConnGeneralFailN);
    comm->sendJson(QStringLiteral("forceLogoutRequest"), QJsonObject());
    wait.exec();
    // Must precede the test of result, since a lost link also leaves it empty and would pass for a
    // successful logout.
    if (!comm || !comm->isConnectedToServer())
        return 1;
    qDebug() << "Force logout result" << result;
    // Success ends c_initConnection with 0 directly, without a second announcement.
    if (result.isEmpty())
        return 0;
    // No dialog on a reconnect: reconnectTimerOut takes the 2, sends a forceLogout message and
    // tries again later.
    if (isReconnect)
        return 2;
    if (loginDialog)
        loginDialog->forceLogoutFailed(result);
    if (adFailExit) {
        AppExit(false);
        return 1;
    }
    return -1;
}

// Needed once for each new link object; connecting the same one twice would run every slot twice
// per signal.
void MainWindow::establishConnections()
{
    if (!currentComm)
        return;
    clientcomm *comm = currentComm;
    connect(comm, &clientcomm::ConnOpen, this, &MainWindow::Connected);
    connect(comm, &clientcomm::ForceReconnect, this, &MainWindow::ForceReconnect);
    connect(comm, &clientcomm::ForceLogout, this, &MainWindow::RebootApp_NoRelog);
    connect(comm, &clientcomm::setLoadIcon, this, &MainWindow::setLoadIcon);
    connect(comm, &clientcomm::clearError, this, &MainWindow::clearError);
    connect(comm, &clientcomm::ConnGeneralFail, this, &MainWindow::ConnFail);
    qDebug() << "Cconnections established";
}

// Cuts only the connections that end at this window, so late signals of an old link cannot disturb
// the new one. The object itself is not deleted here.
void MainWindow::disestablishConnections()
{
    if (currentComm)
        disconnect(currentComm, nullptr, this, nullptr);
    qDebug() << "Cconnections disestablished";
}

QString MainWindow::SysVarQuery(QString search)
{
    // The equals sign is part of the search: "USERNAME" looks for "USERNAME=", and the entry
    // "USERNAME=desk1" returns "desk1". An unknown variable gives an empty string, which the
    // directory login takes as no domain user.
    const QString wanted = search.toUpper() + QLatin1Char('=');
    const QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    for (const QString &entry : environment) {
        if (entry.contains(wanted))
            return entry.split(QLatin1Char('=')).value(1);
    }
    return QString();
}
