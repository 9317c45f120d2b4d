#pragma once

#include "records/AlertRecords.h"

#include <QDialog>
#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QScopedPointer>

class QMovie;
class Session;
struct SessionState;

class QLabel;
class QLineEdit;

namespace Ui {
class settings;
}

// The client's one general-purpose dialog: a small frameless window whose stacked cards serve as
// login box, user options, location chooser, exit confirmation, fatal-error page, update prompts and
// the password gate of the advanced options. Each use creates a dialog for one card number; the
// creator places and shows it and listens to its signals.
//
// The card numbers are what callers pass; they must not change.
//
// The end of a dialog is announced through its destroyed notification: comClose() sends it at once
// (listeners treat it as "dialog finished") and schedules the deletion, which sends it once more, so
// listeners must take it twice. close() ends it the same way; only Escape is ignored, and on a forced
// location choice a close as well. A chosen location is announced through LocationSet before the page
// goes, so that its end is no refusal.
//
// The passwords, lists and tickets it shows or checks are the session's.
class settings : public QDialog
{
    Q_OBJECT

public:
    enum Card {
        UserOptions = 0,
        Login = 1,
        ConnectionInfo = 2,
        LocationsChanged = 3,
        Exit = 4,
        Location = 5,
        Fatal = 6,
        AlreadyLoggedIn = 7,
        BootConnectionFail = 8,
        AutoLoginFail = 9,
        ReconnectError = 10,
        UpdateNoPermission = 11,
        UpdateOffer = 12,
        UpdateProgress = 13,
        About = 14,
        AdvancedPassword = 15,
        SelectServer = 16,
        CloudLogin = 17,
    };

    settings(QWidget *parent, Card card, Session *session);
    ~settings() override;

    int currentCardNumber() const { return currentCard; }
    bool isDraggable() const { return draggable; }
    bool advancedOptionsOpen() const { return advancedOpen; }

signals:
    void LocationSet(site chosenSite, location chosenLocation);
    void RequestReboot();
    void doUpdate();
    void RequestExit(bool failure);
    void comAck();
    void c_loginResult(int result, QString user, QString password, QString customer, bool remember);
    void forceLogoutResult(bool logout);

public slots:
    void setCard(settings::Card CardNum);
    void comClose();
    void setFatalError(QString details);
    void setExitWithPassword();
    void setProgress(int amount, QString text);
    void updateOK();
    void updateNotOK(QString detail);
    // The update card as a notice of what the last update did: installed, or not with the reason.
    void updateResult(bool installed, QString detail);
    void forceLogoutFailed(QString Result);
    void removeLoggedInOptions();

    void clientloginWrong();
    void populateDropDowns(QString current_site, bool Forced, bool displayChanges);

    // Closing the window ends the dialog as its own buttons do.
    void reject() override;

protected:
    // Escape leaves the dialog open: it ends only through its own buttons.
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void on_stackedWidget_currentChanged(int arg1);
    void on_btnCommonCancel_clicked();

    // Cloud login (17).
    void on_btnCLogOK_clicked();
    void on_txtCUser_returnPressed();
    void on_txtCPass_returnPressed();
    void on_txtCCust_returnPressed();
    void on_btnCLogCancel_clicked();
    void loginCancel();

    // User options (0) and the advanced options' password gate (15).
    void on_btnUserOK_clicked();
    void on_btnAdvancedSettings_clicked();
    void on_btnPasswordBack_clicked();
    void on_btnPasswordOk_clicked();
    void on_txtPasswordBox2_returnPressed();
    void advOptionsClosed();

    // Location (5) and the changed-list notice (3).
    void dimLocations(QString siteID);
    void on_cmbSites_currentIndexChanged(int index);
    void on_cmbLocations_currentIndexChanged(int index);
    void on_btnLocationOK_clicked();
    void on_btnLocationCancel_clicked();
    void on_btnResetLocation_clicked();

    // Exit (4) and the fatal page (6).
    void on_btnExitNo_clicked();
    void on_btnExitYes_clicked();
    void on_txtPasswordBox_returnPressed();
    void ExitYes();
    void on_btnExitNo_2_clicked();

    // Logged in elsewhere (7) and the automatic-login notice (9).
    void on_alreadyLoggedIn_Dismiss_clicked();
    void on_alreadyLoggedIn_Logout_clicked();
    void on_autoLoginFail_Dismiss_clicked();

    // Updates (11 to 13).
    void on_NewUpdateNo_dismiss_clicked();
    void on_updateInstall_clicked();
    void on_updateNotNow_clicked();
    void on_UpdateOKButton_clicked();

private:
    void changeCard(int card);
    const SessionState &session() const;
    void loadUserOptions();
    void preloadCloudLogin();
    void submitCloudLogin();
    void checkAdvancedPassword();
    void refusePassword(QLineEdit *field, QLabel *line);
    // Hides the window without deleting the dialog or telling the listeners of its end.
    void takeDown();

    QPoint dragOffset;
    QScopedPointer<Ui::settings> ui;
    int currentCard = -1;
    bool draggable = false;
    bool exitNeedsPassword = false;
    bool dropDownsReady = false;
    bool choiceForced = false; // a location must be chosen: only OK ends this dialog
    bool advancedOpen = false;
    QFont titleFont;
    QMovie *loadingMovie = nullptr;
    QPointer<Session> m_session;
};
