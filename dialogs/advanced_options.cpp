/*
 * Shows the installation's administrator switches as check boxes and writes them back on OK. One
 * table pairs stored keys with their boxes, and both loading and saving run over it, so the two
 * cannot drift apart. Some click handlers grey out a dependent box while the box it depends on is
 * off. configSettings must exist before the window is built, and both buttons emit closed() before
 * the window closes itself.
 */
#include "dialogs/advanced_options.h"

#include "core/ConfigStore.h"
#include "dialogs/FramelessWindow.h"
#include "ui_advanced_options.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>

namespace {

// A stored key and the check box that shows it. The box is a pointer to member, applied to the
// form of the window at hand, so one table serves every instance.
struct Switch
{
    const QString &key;
    QCheckBox *Ui::advanced_options::*box;
};

// The switches in the order they are read and written.
const Switch switches[] = {
    { ConfigKey::AutoLogin, &Ui::advanced_options::chkDefaultAutoLogin },
    { ConfigKey::AdLogin, &Ui::advanced_options::chkADLogin },
    { ConfigKey::StaticLocation, &Ui::advanced_options::chkStaticLocation },
    { ConfigKey::DisableLocation, &Ui::advanced_options::chkStaticLocation_2 },
    { ConfigKey::AdFailExit, &Ui::advanced_options::chkExitOnFailure },
    { ConfigKey::ReceiveOnly, &Ui::advanced_options::chkRecvOnly },
    { ConfigKey::NoReceiveOnly, &Ui::advanced_options::chkNoRecvOnly },
    { ConfigKey::NoConnFail, &Ui::advanced_options::chkNoConnFail },
};

} // namespace

advanced_options::advanced_options(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::advanced_options)
{
    ui->setupUi(this);
    // On a 1920 by 1080 screen at the origin, a 400 by 300 window goes to x = 959 - 200 = 759 and
    // y = 539 - 150 = 389.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(width() / 2, height() / 2));

    QFont heading = ui->label_21->font();
    heading.setPixelSize(22);
    heading.setBold(true);
    ui->label_21->setFont(heading);
    FramelessWindow::setUp(this);
    // The receive-only switches stay loaded and saved, but are not offered here.
    ui->groupBox_3->hide();
    ui->chkADLogin->setEnabled(true);

    for (const Switch &entry : switches)
        (ui.data()->*entry.box)->setChecked(configSettings->value(entry.key).toBool());

    // setChecked() emits no clicked(), so the click handlers do not run during loading; the
    // dependent boxes get their enabled state here instead.
    ui->chkNoConnFail->setEnabled(configSettings->value(ConfigKey::ReceiveOnly).toBool());
    ui->chkStaticLocation_2->setEnabled(configSettings->value(ConfigKey::StaticLocation).toBool());
}

advanced_options::~advanced_options() = default;

void advanced_options::on_chkExitOnFailure_clicked(bool checked)
{
    if (!checked)
        return;
    const QMessageBox::StandardButton answer = QMessageBox::warning(this, QStringLiteral("Advanced Setting"),
        QStringLiteral(
            "Warning: If an auto login fails while this setting is set to true, the client will NOT be able "
            "to be opened unless the settings are manually edited or the client is reinstalled! \n "
            "Do you wish to continue? "),
        QMessageBox::Yes | QMessageBox::No);
    // Only a clear Yes keeps the tick; dismissing the warning takes it back.
    if (answer != QMessageBox::Yes)
        ui->chkExitOnFailure->setChecked(false);
}

void advanced_options::on_chkStaticLocation_clicked(bool checked)
{
    // Unticking also clears the dependent box, so that OK does not save a tick the person can no
    // longer change.
    ui->chkStaticLocation_2->setEnabled(checked);
    if (!checked)
        ui->chkStaticLocation_2->setChecked(false);
}

void advanced_options::on_chkStaticLocation_2_clicked(bool checked)
{
    // Hiding the location button only makes sense once a fixed location has been stored.
    if (checked && configSettings->value(ConfigKey::StaticLocationGuid).toString().isEmpty())
        QMessageBox::warning(this, QStringLiteral("Location not set"),
            QStringLiteral("A location for this client must be set with the Global Location option "
                           "enabled BEFORE this option can be used."),
            QMessageBox::Ok);
}

void advanced_options::on_chkRecvOnly_clicked(bool checked)
{
    ui->chkNoConnFail->setEnabled(checked);
    if (!checked)
        ui->chkNoConnFail->setChecked(false);
}

void advanced_options::on_chkNoRecvOnly_clicked(bool checked)
{
    if (checked)
        QMessageBox::information(this, QStringLiteral("FYI"),
            QStringLiteral("Advanced Options can still be opened in Receive Only mode."), QMessageBox::Ok);
}

void advanced_options::on_btnAdvBack_clicked()
{
    // A receiver of closed() may delete this window, so it is closed only if it still exists.
    QPointer<advanced_options> self(this);
    emit closed();
    if (self)
        close();
}

void advanced_options::on_btnAdvOK_clicked()
{
    for (const Switch &entry : switches)
        configSettings->setValue(entry.key, (ui.data()->*entry.box)->isChecked());
    // Written out before closed() is emitted, so a receiver that reads the file finds the new
    // values.
    configSettings->sync();
    QPointer<advanced_options> self(this);
    emit closed();
    if (self)
        close();
}
