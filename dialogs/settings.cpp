#include "dialogs/settings.h"

#include "core/ConfigStore.h"
#include "core/EventWait.h"
#include "dialogs/FramelessWindow.h"
#include "dialogs/advanced_options.h"
#include "records/StoredLocation.h"
#include "session/Session.h"
#include "ui_settings.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMovie>
#include <QPointer>
#include <QTimer>

// The icons are compiled into the GUI library; a dialog may be the first window that needs them.
static void initIconResources()
{
    Q_INIT_RESOURCE(icons);
}

namespace {

const QString fieldNormal = QStringLiteral("background-color:#ffffff;");
const QString fieldMissing = QStringLiteral("background-color:#ffff99;");

} // namespace

settings::settings(QWidget *parent, Card card, Session *session)
    : QDialog(parent)
    , ui(new Ui::settings)
    , m_session(session)
{
    initIconResources();
    ui->setupUi(this);
    setMinimumSize(230, 200);

    const QString version = appVersion + QLatin1String("-C");
    const QString grey = QStringLiteral("QLabel { color:#cccccc; }");
    ui->versionLabel->setText(version);
    ui->versionLabel->setStyleSheet(grey);
    ui->versionLabel_2->setText(version);
    ui->versionLabel_2->setStyleSheet(QStringLiteral("QLabel { color:#dddddd; }"));
    ui->versionLabel_3->setText(version);
    ui->versionLabel_3->setStyleSheet(grey);

    titleFont.setPixelSize(22);
    FramelessWindow::setUp(this);

    const QList<QWidget *> startHidden = { ui->lblClientLoginFail, ui->lblClientLoginFail_2, ui->lblCUserNo,
        ui->lblCPassNo, ui->lblCCustNo, ui->lblBadIP, ui->lblBadPort, ui->lblConnFail, ui->UpdateFailLabel,
        ui->updateDoneLabel, ui->lblLogoutLoginFail, ui->txtPasswordBox, ui->lblExitPasswordWrong,
        ui->lblOptionsPasswordWrong };
    for (QWidget *widget : startHidden)
        widget->hide();
    // A refused password's line goes as soon as the person types again.
    connect(ui->txtPasswordBox, &QLineEdit::textEdited, ui->lblExitPasswordWrong, &QWidget::hide);
    connect(ui->txtPasswordBox2, &QLineEdit::textEdited, ui->lblOptionsPasswordWrong, &QWidget::hide);

    if (configSettings->value(ConfigKey::ReceiveOnly).toBool()) {
        QFont small = ui->recvOnlyLabel->font();
        small.setPixelSize(12);
        ui->recvOnlyLabel->setFont(small);
    } else {
        ui->recvOnlyLabel->hide();
    }

    qDebug() << "Card number" << card;

    loadingMovie = new QMovie(QStringLiteral(":/icons/loading.gif"), QByteArray(), this);
    for (QLabel *loading : { ui->LI_loadLabel, ui->aL_loadLabel, ui->LI_loadLabel_2 }) {
        loading->setMovie(loadingMovie);
        loading->hide();
    }
    loadingMovie->start();

    // The form opens on card 8; making another card current prepares it a second time through the
    // page-change notification, which is harmless.
    changeCard(card);
    ui->stackedWidget->setCurrentIndex(card);
}

settings::~settings() = default;

const SessionState &settings::session() const
{
    static const SessionState none;
    return m_session ? m_session->state() : none;
}

void settings::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void settings::reject()
{
    // A forced location choice has no way out: closing it would leave the client without a location.
    if (choiceForced)
        return;
    comClose();
}

void settings::mousePressEvent(QMouseEvent *event)
{
    if (!draggable) {
        QDialog::mousePressEvent(event);
        return;
    }
    dragOffset = event->localPos().toPoint();
}

void settings::mouseMoveEvent(QMouseEvent *event)
{
    if (!draggable) {
        QDialog::mouseMoveEvent(event);
        return;
    }
    move(event->globalPos() - dragOffset);
}

void settings::setCard(settings::Card CardNum)
{
    ui->stackedWidget->setCurrentIndex(CardNum);
}

void settings::on_stackedWidget_currentChanged(int arg1)
{
    changeCard(arg1);
}

void settings::changeCard(int card)
{
    ui->lblVLogo->hide();
    currentCard = card;
    draggable = false;

    switch (card) {
    case UserOptions:
        ui->lblTitle->setText(QStringLiteral("User Options"));
        loadUserOptions();
        draggable = true;
        break;
    case Login:
        ui->lblVLogo->show();
        ui->lblTitle->setText(QStringLiteral("    Sentrel Login"));
        draggable = true;
        break;
    case ConnectionInfo:
        ui->lblTitle->setText(QStringLiteral("Connection Info"));
        draggable = true;
        break;
    case LocationsChanged:
        ui->lblTitle->setText(QStringLiteral("WARNING"));
        ui->btnCommonCancel->hide();
        break;
    case Exit:
        ui->lblTitle->setText(QStringLiteral("WARNING"));
        if (!session().client.exitPassword.isEmpty())
            setExitWithPassword();
        break;
    case Location:
        ui->lblTitle->setText(QStringLiteral("Set Location"));
        if (!userSettings->value(ConfigKey::RememberedLocation).toString().isEmpty())
            ui->chkLocationRemember->setChecked(true);
        break;
    case Fatal:
        ui->lblTitle->setText(QStringLiteral("WARNING"));
        break;
    case AlreadyLoggedIn:
        ui->lblTitle->setText(QStringLiteral("Attention"));
        break;
    case BootConnectionFail:
        ui->lblTitle->setText(QStringLiteral("Connection Fail"));
        break;
    case AutoLoginFail:
        ui->lblTitle->setText(QStringLiteral("Autologin Error"));
        ui->btnCommonCancel->hide();
        break;
    case ReconnectError:
        ui->lblTitle->setText(QStringLiteral("Reconnect Error"));
        break;
    case UpdateNoPermission:
    case UpdateProgress:
        ui->lblTitle->setText(QStringLiteral("Software Update"));
        break;
    case UpdateOffer:
        ui->lblTitle->setText(QStringLiteral("Software Update"));
        ui->btnCommonCancel->hide();
        break;
    case About:
        ui->lblTitle->setText(QStringLiteral("About"));
        break;
    case AdvancedPassword:
        ui->lblTitle->setText(QStringLiteral("Advanced"));
        break;
    case SelectServer:
        break;
    case CloudLogin:
        ui->lblVLogo->show();
        ui->lblTitle->setText(QStringLiteral("    Sentrel Login"));
        preloadCloudLogin();
        draggable = true;
        break;
    default:
        break;
    }

    titleFont.setBold(true);
    ui->lblTitle->setFont(titleFont);
}

void settings::comClose()
{
    qDebug() << "Closing card";
    // Off the screen before anyone hears of the end: a listener may run a nested wait, during which
    // a dialog still shown could be answered again.
    takeDown();
    // Listeners learn of the end now, not when the deferred deletion runs (which announces it again).
    const QPointer<settings> self(this);
    emit destroyed(this);
    if (self)
        deleteLater();
}

void settings::takeDown()
{
    // hide(), not close(): a close event ends in reject(), which would end the dialog once more.
    hide();
}

void settings::on_btnCommonCancel_clicked()
{
    switch (currentCard) {
    case CloudLogin:
        loginCancel();
        break;
    case AutoLoginFail: {
        QPointer<settings> self(this);
        emit comAck();
        if (self)
            emit RequestExit(false);
        break;
    }
    default:
        comClose();
        break;
    }
}

// ---- Cloud login (17) ----

void settings::preloadCloudLogin()
{
    ui->chkCRemLogin->setChecked(userSettings->value(ConfigKey::AutoLogon).toBool());
    if (!userSettings->value(ConfigKey::LoggedOnce).toBool()
        && configSettings->value(ConfigKey::AutoLogin).toBool())
        ui->chkCRemLogin->setChecked(true);
    ui->txtCCust->setText(configSettings->value(ConfigKey::CustomerId).toString());
}

void settings::submitCloudLogin()
{
    for (QLineEdit *field : { ui->txtCUser, ui->txtCPass, ui->txtCCust })
        field->setStyleSheet(fieldNormal);
    for (QLabel *marker : { ui->lblCUserNo, ui->lblCPassNo, ui->lblCCustNo, ui->lblClientLoginFail_2 })
        marker->hide();

    const QString user = ui->txtCUser->text();
    const QString password = ui->txtCPass->text();
    const QString customer = ui->txtCCust->text();

    // Spaces count as text: only a field with no characters at all is missing.
    bool missing = false;
    if (user.isEmpty()) {
        ui->txtCUser->setStyleSheet(fieldMissing);
        ui->lblCUserNo->show();
        missing = true;
    }
    if (password.isEmpty()) {
        ui->txtCPass->setStyleSheet(fieldMissing);
        ui->lblCPassNo->show();
        missing = true;
    }
    if (customer.isEmpty()) {
        ui->txtCCust->setStyleSheet(fieldMissing);
        ui->lblCCustNo->show();
        missing = true;
    }
    if (missing)
        return;

    qDebug() << "No errors" << user;
    ui->LI_loadLabel_2->show();
    emit c_loginResult(0, user, password, customer, ui->chkCRemLogin->isChecked());
}

void settings::on_btnCLogOK_clicked()
{
    submitCloudLogin();
}

void settings::on_txtCUser_returnPressed()
{
    submitCloudLogin();
}

void settings::on_txtCPass_returnPressed()
{
    submitCloudLogin();
}

void settings::on_txtCCust_returnPressed()
{
    submitCloudLogin();
}

void settings::on_btnCLogCancel_clicked()
{
    loginCancel();
}

void settings::loginCancel()
{
    emit c_loginResult(1, QString(), QString(), QString(), false);
}

void settings::clientloginWrong()
{
    ui->LI_loadLabel_2->hide();
    ui->lblClientLoginFail_2->setText(QStringLiteral("Login failed"));
    ui->lblClientLoginFail_2->setStyleSheet(QStringLiteral("color:#ff0000;"));
    ui->lblClientLoginFail_2->show();
}

// ---- User options (0) and the advanced options (15) ----

void settings::loadUserOptions()
{
    ui->chkSmallNote->setChecked(userSettings->value(ConfigKey::SmallPopup).toBool());
    const bool autoLogon = userSettings->value(ConfigKey::AutoLogon).toBool();
    qDebug() << "Autologon status =" << autoLogon;
    ui->chkLoginRemember_2->setChecked(autoLogon);
    ui->chkMuteSound->setChecked(userSettings->value(ConfigKey::Muted).toBool());
    ui->chkFlash->setChecked(userSettings->value(ConfigKey::Flashing).toBool());
    // Offered only where the installation shows popups on every screen; ticked until unticked.
    ui->chkAllScreens->setVisible(configSettings->value(ConfigKey::AllScreens).toBool());
    ui->chkAllScreens->setChecked(userSettings->value(ConfigKey::UserAllScreens, true).toBool());
}

void settings::removeLoggedInOptions()
{
    ui->chkLoginRemember_2->hide();
}

void settings::on_btnUserOK_clicked()
{
    // Storing the ticket waits for the keychain; a second click meanwhile must not save twice.
    ui->btnUserOK->setEnabled(false);
    QPointer<settings> self(this);

    userSettings->setValue(ConfigKey::SmallPopup, ui->chkSmallNote->isChecked());
    const bool remember = ui->chkLoginRemember_2->isChecked();
    userSettings->setValue(ConfigKey::AutoLogon, remember);
    const bool muted = ui->chkMuteSound->isChecked();
    const bool flashing = ui->chkFlash->isChecked();
    const bool allScreensOffered = configSettings->value(ConfigKey::AllScreens).toBool();
    const bool allScreens = ui->chkAllScreens->isChecked();
    if (remember) {
        qDebug() << "Saving auto login";
        // Unchecking leaves a stored ticket in place; the login loop decides by "u_autologon".
        if (m_session)
            m_session->rememberLogin(session().loginUser);
        else
            userSettings->setValue(ConfigKey::ClientName, session().loginUser);
    }
    userSettings->setValue(ConfigKey::Muted, muted);
    userSettings->setValue(ConfigKey::Flashing, flashing);
    // Not offered, not touched: a person's choice survives the installation turning it off and on.
    if (allScreensOffered)
        userSettings->setValue(ConfigKey::UserAllScreens, allScreens);
    if (self)
        comClose();
}

void settings::on_btnAdvancedSettings_clicked()
{
    if (currentCard == UserOptions)
        setCard(AdvancedPassword);
}

void settings::on_btnPasswordBack_clicked()
{
    setCard(UserOptions);
}

void settings::on_btnPasswordOk_clicked()
{
    checkAdvancedPassword();
}

void settings::on_txtPasswordBox2_returnPressed()
{
    checkAdvancedPassword();
}

void settings::checkAdvancedPassword()
{
    // Neither the typed text nor the expected password ever reaches the log. Without a password from
    // the service the administrator's options stay closed, rather than open to an empty entry.
    const QString expected = session().client.clientOptionsPassword;
    if (expected.isEmpty() || ui->txtPasswordBox2->text() != expected) {
        qDebug() << "Password error";
        refusePassword(ui->txtPasswordBox2, ui->lblOptionsPasswordWrong);
        return;
    }
    if (advancedOpen)
        return;
    auto *options = new advanced_options(this);
    connect(options, &advanced_options::closed, this, &settings::advOptionsClosed);
    options->show();
    hide();
    advancedOpen = true;
}

// A wrong password: the field is cleared for the next try and a red line under it says why, until
// the person types again.
void settings::refusePassword(QLineEdit *field, QLabel *line)
{
    field->clear();
    field->setFocus();
    line->show();
}

void settings::advOptionsClosed()
{
    advancedOpen = false;
    comClose();
}

// ---- Location (5) and the changed-list notice (3) ----

void settings::populateDropDowns(QString current_site, bool Forced, bool displayChanges)
{
    dropDownsReady = false;
    choiceForced = Forced;
    ui->btnLocationOK->setEnabled(false);

    int match = -1;
    for (const site &entry : session().siteList) {
        ui->cmbSites->addItem(entry.name, entry.id);
        qDebug() << entry.id << current_site;
        if (entry.id == current_site) {
            match = ui->cmbSites->count() - 1;
            qDebug() << "Site index match" << match;
        }
    }
    if (!Forced)
        ui->cmbSites->setCurrentIndex(match);

    dimLocations(ui->cmbSites->currentData().toString());
    ui->cmbLocations->setEnabled(false);

    if (Forced) {
        // A forced choice starts from nothing: the user picks a site, then a location, then OK.
        ui->btnLocationCancel->setEnabled(false);
        ui->cmbSites->setCurrentIndex(-1);
        ui->cmbLocations->setEnabled(false);
        ui->btnLocationOK->setEnabled(false);
        ui->btnCommonCancel->hide();
    } else {
        ui->cmbLocations->setEnabled(true);
    }

    if (displayChanges)
        setCard(LocationsChanged);
    dropDownsReady = true;
}

void settings::dimLocations(QString siteID)
{
    ui->cmbLocations->clear();
    int match = -1;
    for (const location &entry : session().locationList) {
        if (entry.siteid != siteID)
            continue;
        ui->cmbLocations->addItem(entry.name, entry.id);
        if (entry.id == session().currentLocation.id)
            match = ui->cmbLocations->count() - 1;
    }
    ui->cmbLocations->setCurrentIndex(match);
    if (match != -1)
        ui->btnLocationOK->setEnabled(true);
}

void settings::on_cmbSites_currentIndexChanged(int index)
{
    if (!dropDownsReady)
        return;
    dimLocations(ui->cmbSites->itemData(index).toString());
    ui->cmbLocations->setEnabled(true);
    // OK stands for the location shown: a preselected one can be confirmed at once.
    ui->btnLocationOK->setEnabled(ui->cmbLocations->currentIndex() != -1);
}

void settings::on_cmbLocations_currentIndexChanged(int index)
{
    if (dropDownsReady && ui->cmbLocations->isEnabled() && index != -1)
        ui->btnLocationOK->setEnabled(true);
}

void settings::on_btnLocationOK_clicked()
{
    ui->btnLocationOK->setEnabled(false);
    takeDown();

    const QString siteId = ui->cmbSites->currentData().toString();
    const QString locationId = ui->cmbLocations->currentData().toString();
    site chosenSite;
    for (const site &entry : session().siteList) {
        if (entry.id == siteId) {
            chosenSite = entry;
            break;
        }
    }
    location chosenLocation;
    for (const location &entry : session().locationList) {
        if (entry.id == locationId) {
            chosenLocation = entry;
            break;
        }
    }

    // Taken before the signal: its receiver runs the whole setup in nested event loops, during which
    // this dialog may be deleted.
    const QString remembered = ui->chkLocationRemember->isChecked()
        ? StoredLocation::from(chosenSite, chosenLocation).toString()
        : QString();
    const QPointer<settings> self(this);
    emit LocationSet(chosenSite, chosenLocation);
    userSettings->setValue(ConfigKey::RememberedLocation, remembered);
    // Answered: the page goes (its busy animation with it). Its end is no refusal, since the choice
    // was announced first.
    if (self)
        deleteLater();
}

void settings::on_btnLocationCancel_clicked()
{
    comClose();
}

void settings::on_btnResetLocation_clicked()
{
    setCard(Location);
}

// ---- Exit (4) and the fatal page (6) ----

void settings::setExitWithPassword()
{
    ui->txtPasswordBox->show();
    ui->btnExitYes->setText(QStringLiteral("OK"));
    ui->btnExitNo->setText(QStringLiteral("CANCEL"));
    ui->btnExitNo->setStyleSheet(QStringLiteral("text-align:center"));
    ui->lblExitWarning->setText(QStringLiteral(
        "Sentrel cannot be closed \r\n without a password. \r\n Please enter the exit \r\n password below:"));
    exitNeedsPassword = true;
}

void settings::on_btnExitNo_clicked()
{
    comClose();
}

void settings::on_btnExitYes_clicked()
{
    ExitYes();
}

void settings::on_txtPasswordBox_returnPressed()
{
    ExitYes();
}

void settings::ExitYes()
{
    // A wrong password is never logged; the person is told, and types it again.
    if (exitNeedsPassword && ui->txtPasswordBox->text() != session().client.exitPassword) {
        refusePassword(ui->txtPasswordBox, ui->lblExitPasswordWrong);
        return;
    }
    emit RequestExit(false);
}

void settings::setFatalError(QString details)
{
    ui->errorDetails->setText(details);
}

void settings::on_btnExitNo_2_clicked()
{
    comClose();
}

// ---- Logged in elsewhere (7) and the automatic-login notice (9) ----

void settings::on_alreadyLoggedIn_Dismiss_clicked()
{
    emit forceLogoutResult(false);
}

void settings::on_alreadyLoggedIn_Logout_clicked()
{
    ui->aL_loadLabel->show();
    emit forceLogoutResult(true);
}

void settings::forceLogoutFailed(QString Result)
{
    ui->aL_loadLabel->hide();
    if (Result.isEmpty())
        return;
    // The handler's words, shown as typed: no markup of theirs is rendered here.
    ui->lblLogoutLoginFail->setTextFormat(Qt::PlainText);
    ui->lblLogoutLoginFail->setText(Result);
    ui->lblLogoutLoginFail->show();
}

void settings::on_autoLoginFail_Dismiss_clicked()
{
    emit comAck();
}

// ---- Updates (11 to 13) ----

void settings::on_NewUpdateNo_dismiss_clicked()
{
    emit destroyed(this);
    takeDown();
}

void settings::on_updateInstall_clicked()
{
    setCard(UpdateProgress);
    QPointer<settings> self(this);
    emit doUpdate();
    if (self)
        comClose();
}

void settings::on_updateNotNow_clicked()
{
    takeDown();
}

void settings::setProgress(int amount, QString text)
{
    ui->progressBar->setValue(amount);
    ui->statusLabel->setText(text);
    // Long steps follow on this thread; give the change a moment to be painted.
    EventWait::pause(50);
}

void settings::updateOK()
{
    ui->updateDoneLabel->show();
    ui->UpdateOKButton->setEnabled(true);
}

void settings::updateNotOK(QString detail)
{
    ui->UpdateFailLabel->show();
    ui->statusLabel->setText(detail);
    ui->updateDoneLabel->setText(QStringLiteral(" Please contact your administrator."));
    ui->updateDoneLabel->show();
    ui->UpdateOKButton->setEnabled(true);
    ui->progressBar->setValue(0);
    // The failure notice sits on the emptied bar; its percentage would show through.
    ui->progressBar->setTextVisible(false);
}

void settings::updateResult(bool installed, QString detail)
{
    ui->label_15->setText(
        installed ? QStringLiteral("Update installed.") : QStringLiteral("Update not installed."));
    ui->progressBar->hide();
    ui->statusLabel->setText(detail);
    ui->UpdateFailLabel->setVisible(!installed);
    ui->updateDoneLabel->setText(
        installed ? QString() : QStringLiteral(" Please contact your administrator."));
    ui->updateDoneLabel->setVisible(!installed);
    ui->UpdateOKButton->setEnabled(true);
}

void settings::on_UpdateOKButton_clicked()
{
    QPointer<settings> self(this);
    emit RequestReboot();
    if (self)
        comClose();
}
