#pragma once

#include "records/AlertRecords.h"

#include <QString>
#include <functional>

// What the session asks the person. The dialogs implement it; tests answer it without widgets.
// Every call except askLocation returns only once it has an answer; other slots run meanwhile.
class SessionPrompts
{
public:
    struct LoginAnswer
    {
        bool cancelled = true;
        QString user;
        QString password;
        QString customerCode;
        bool remember = false;
    };

    // The lists to choose from are the session's; this says how to ask.
    struct LocationQuestion
    {
        QString currentSiteId; // preselected unless the choice is forced
        bool forced = false; // the person must choose; there is no way out
        bool displayChanged = false; // say first that the current location is no longer valid
    };

    virtual ~SessionPrompts() = default;

    // The login box: made ready before the first pass that may need it, asked on every such pass, told
    // when the answer did not log in, closed once a login succeeded or was cancelled.
    virtual void openLoginBox() = 0;
    virtual bool loginBoxOpen() const = 0;
    virtual LoginAnswer askLogin() = 0;
    virtual void loginFailed() = 0;
    virtual void closeLoginBox() = 0;

    // The notice that the automatic or directory login did not work; returns once dismissed.
    virtual void autoLoginFailed() = 0;

    // The notice that the login just made was not remembered (no keychain could keep it); returns at
    // once, while the setup goes on.
    virtual void loginNotRemembered() = 0;

    // The account is logged in elsewhere: true to log that session out. The question stays open while
    // the logout is tried: forceLogoutFailed shows the handler's answer on it, forceLogoutFinished closes it.
    virtual bool askForceLogout() = 0;
    virtual void forceLogoutFailed(const QString &handlerText) = 0;
    virtual void forceLogoutFinished() = 0;

    // Opens the location chooser and returns at once. Exactly one of the two answers follows: picked
    // with the choice, or refused when the chooser closed without one.
    virtual void askLocation(const LocationQuestion &question, std::function<void(site, location)> picked,
        std::function<void()> refused)
        = 0;

    // The fatal-error page with these details; returns once the person closed it.
    virtual void showFatal(const QString &details) = 0;

    // Asks whether to end the program (the exit password, when the service set one, is checked there);
    // true to end it.
    virtual bool confirmExit() = 0;
};
