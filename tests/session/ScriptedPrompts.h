#pragma once

#include "session/SessionPrompts.h"

#include <QQueue>
#include <QStringList>

// Answers the session's questions the way a test scripted them, and writes down what was asked, in
// order: "login", "loginFailed", "closeLoginBox", "autoLoginFailed", "loginNotRemembered", "forceLogout",
// "forceLogoutFailed:<text>", "forceLogoutFinished", "location", "fatal:<details>", "exit".
class ScriptedPrompts : public SessionPrompts
{
public:
    QQueue<LoginAnswer> logins; // askLogin takes the next one; none left: cancelled
    QQueue<bool> forceLogoutAnswers; // askForceLogout takes the next one; none left: no
    bool exitAnswer = true;

    QStringList asked;
    LocationQuestion lastLocation;
    std::function<void(site, location)> pick; // answers of the open location question
    std::function<void()> refuse;

    static LoginAnswer login(
        const QString &user, const QString &password, const QString &customer, bool remember = false)
    {
        return LoginAnswer { false, user, password, customer, remember };
    }

    void openLoginBox() override { m_boxOpen = true; }
    bool loginBoxOpen() const override { return m_boxOpen; }
    LoginAnswer askLogin() override
    {
        asked << QStringLiteral("login");
        return logins.isEmpty() ? LoginAnswer() : logins.dequeue();
    }
    void loginFailed() override { asked << QStringLiteral("loginFailed"); }
    void closeLoginBox() override
    {
        asked << QStringLiteral("closeLoginBox");
        m_boxOpen = false;
    }
    void autoLoginFailed() override { asked << QStringLiteral("autoLoginFailed"); }
    void loginNotRemembered() override { asked << QStringLiteral("loginNotRemembered"); }
    bool askForceLogout() override
    {
        asked << QStringLiteral("forceLogout");
        m_questionOpen = true;
        return !forceLogoutAnswers.isEmpty() && forceLogoutAnswers.dequeue();
    }
    void forceLogoutFailed(const QString &handlerText) override
    {
        asked << QStringLiteral("forceLogoutFailed:") + handlerText;
    }
    void forceLogoutFinished() override
    {
        // Said after every announcement; only a question that is open needs closing.
        if (m_questionOpen)
            asked << QStringLiteral("forceLogoutFinished");
        m_questionOpen = false;
    }
    void askLocation(const LocationQuestion &question, std::function<void(site, location)> picked,
        std::function<void()> refused) override
    {
        asked << QStringLiteral("location");
        lastLocation = question;
        pick = std::move(picked);
        refuse = std::move(refused);
    }
    void showFatal(const QString &details) override { asked << QStringLiteral("fatal:") + details; }
    bool confirmExit() override
    {
        asked << QStringLiteral("exit");
        return exitAnswer;
    }

private:
    bool m_boxOpen = false;
    bool m_questionOpen = false;
};
