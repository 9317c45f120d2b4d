#pragma once

#include "session/SessionPrompts.h"

#include <QObject>
#include <QPointer>
#include <functional>

class QWidget;
class Session;
class settings;

// The session's questions asked through the settings dialog's cards: each question is a dialog of its
// own, placed by the host window (in the middle of the screen, or beside the bar).
class DialogPrompts : public QObject, public SessionPrompts
{
    Q_OBJECT

public:
    using Placement = std::function<QPoint(int width, int height)>;

    DialogPrompts(QWidget *host, Placement center, Placement besideBar);
    ~DialogPrompts() override;

    // The dialogs read the session's values (passwords, lists); set before the session starts.
    void setSession(Session *session) { m_session = session; }

    void openLoginBox() override;
    bool loginBoxOpen() const override;
    LoginAnswer askLogin() override;
    void loginFailed() override;
    void closeLoginBox() override;
    void autoLoginFailed() override;
    void loginNotRemembered() override;
    bool askForceLogout() override;
    void forceLogoutFailed(const QString &handlerText) override;
    void forceLogoutFinished() override;
    void askLocation(const LocationQuestion &question, std::function<void(site, location)> picked,
        std::function<void()> refused) override;
    void showFatal(const QString &details) override;
    bool confirmExit() override;

signals:
    // The login box is on screen, asking the person: the client has started properly.
    void loginBoxShown();

private:
    settings *create(int card);

    QWidget *m_host;
    Placement m_center;
    Placement m_besideBar;
    Session *m_session = nullptr;
    QPointer<settings> m_loginBox;
    QPointer<settings> m_forceLogoutQuestion;
    QPointer<settings> m_exitQuestion;
};
