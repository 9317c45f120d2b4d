// sentrel-screenshots [FOLDER]: renders the client's windows offscreen to PNG files in FOLDER
// (default docs/screenshots/), on sample data and a throw-away configuration.
//
// Adding a view: write a function that builds the window ready to be seen from the sample session
// and returns it, and add one line with its file name to the views table in main().

#include "TestConfig.h"
#include "alerts/AlertBar.h"
#include "alerts/alert_mini_popup.h"
#include "alerts/alert_popup.h"
#include "alerts/error_popup.h"
#include "alerts/history.h"
#include "alerts/sendalert.h"
#include "app/MainWindow.h"
#include "core/ConfigStore.h"
#include "dialogs/advanced_options.h"
#include "dialogs/settings.h"
#include "records/AlertRecords.h"
#include "session/ScriptedPrompts.h"
#include "session/Session.h"
#include "support/SandboxProcess.h"
#include "update/UpdateWait.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFont>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWidget>
#include <functional>
#include <memory>

namespace {

// The third field of a location is the id of its site: Library, Gymnasium and Front Office belong
// to site 12, Cafeteria to site 13, and site 20 has no location. Keep the ids matching when adding
// rows.
void sampleSitesAndLocations(SessionState &state)
{
    state.siteList
        = { { QStringLiteral("12"), QStringLiteral("North Campus"), QStringLiteral("10.0.12.5:4040") },
              { QStringLiteral("13"), QStringLiteral("South Campus"), QStringLiteral("10.0.13.5:4040") },
              { QStringLiteral("20"), QStringLiteral("District Office"), QStringLiteral("10.0.20.5:4040") } };
    state.locationList = { { QStringLiteral("34"), QStringLiteral("Library"), QStringLiteral("12") },
        { QStringLiteral("35"), QStringLiteral("Gymnasium"), QStringLiteral("12") },
        { QStringLiteral("36"), QStringLiteral("Front Office"), QStringLiteral("12") },
        { QStringLiteral("40"), QStringLiteral("Cafeteria"), QStringLiteral("13") } };
    // Taken from the lists filled above, so this has to come last. The first location, Library,
    // carries site id 12, which is the first site, so the current pair agrees.
    state.currentSite = state.siteList.at(0);
    state.currentLocation = state.locationList.at(0);
}

QWidget *loginCard(Session &session)
{
    // This goes to the shared store that main() opened with initConfigStores(), so it stays set
    // for the views that run afterwards.
    configSettings->setValue(ConfigKey::CustomerId, QStringLiteral("1001"));
    auto *dialog = new settings(nullptr, settings::CloudLogin, &session);
    // The field is found by its object name and used directly, so the name here has to follow the
    // one in the dialog; findChild gives null for a name it doesn't find.
    dialog->findChild<QLineEdit *>(QStringLiteral("txtCUser"))->setText(QStringLiteral("jordan.lee"));
    return dialog;
}

QWidget *locationCard(Session &session)
{
    // The session must hold the sample lists before the drop-downs are filled for its current
    // site, id 12.
    sampleSitesAndLocations(session.state());
    auto *dialog = new settings(nullptr, settings::Location, &session);
    dialog->populateDropDowns(session.state().currentSite.id, false, false);
    return dialog;
}

QWidget *optionsCard(Session &session)
{
    userSettings->setValue(ConfigKey::AutoLogon, true);
    userSettings->setValue(ConfigKey::Flashing, true);
    return new settings(nullptr, settings::UserOptions, &session);
}

QWidget *updateOffer(Session &session)
{
    return new settings(nullptr, settings::UpdateOffer, &session);
}

QWidget *updateRefused(Session &session)
{
    auto *dialog = new settings(nullptr, settings::UpdateProgress, &session);
    // The progress is set before the refusal, so the card has been through a running update at 66
    // when updateNotOK() arrives.
    dialog->setProgress(66, QStringLiteral("Finishing"));
    dialog->updateNotOK(QStringLiteral("Other files in the folder"));
    return dialog;
}

QWidget *updateInstalled(Session &session)
{
    auto *dialog = new settings(nullptr, settings::UpdateProgress, &session);
    dialog->updateResult(true, QStringLiteral("Now running version 5.0.0.2."));
    return dialog;
}

QWidget *updateRolledBack(Session &session)
{
    auto *dialog = new settings(nullptr, settings::UpdateProgress, &session);
    dialog->updateResult(false, QStringLiteral("The new version did not start"));
    return dialog;
}

// The session parameter is unnamed because this dialog isn't given one; it is there so that the
// function fits the views table. The two settings written here remain in the shared store for
// later views.
QWidget *advancedOptions(Session &)
{
    configSettings->setValue(ConfigKey::AutoLogin, true);
    configSettings->setValue(ConfigKey::StaticLocation, true);
    return new advanced_options(nullptr);
}

// The demo seed's groups of its front office, with their images copied where the bar looks.
QList<alert_group> demoGroups()
{
    // Lockdown has to stay the first row: the send dialog and the alert popups take their group
    // with demoGroups().first(). One row is silent and one is receive-only, so the bar is drawn
    // with both kinds beside the ordinary groups.
    const struct
    {
        const char *id, *name, *icon;
        bool silent, receiveOnly;
    } rows[] = { { "GRP-LOCKDOWN", "Lockdown", "lockdown.png", false, false },
        { "GRP-MEDICAL", "Medical Emergency", "medical.png", false, false },
        { "GRP-FIRE", "Fire", "fire.png", false, false },
        { "GRP-SILENT", "Silent Panic", "silent.png", true, false },
        { "GRP-WEATHER", "Severe Weather", "weather.png", false, true } };
    QList<alert_group> groups;
    for (const auto &row : rows) {
        alert_group group;
        group.id = QString::fromLatin1(row.id);
        group.name = QString::fromLatin1(row.name);
        group.icon = QString::fromLatin1(row.icon);
        group.silent = row.silent;
        group.receiveonly = row.receiveOnly;
        // Several views call this function in one run. QFile::copy doesn't overwrite an existing
        // file, so the later calls leave the first copy in place and their false result doesn't
        // matter.
        QFile::copy(
            QStringLiteral(SENTREL_DEMO_SEED_DIR "/icons64x64/") + group.icon, configDirPath() + group.icon);
        groups << group;
    }
    return groups;
}

QWidget *buttonBar(Session &)
{
    // The bar reads its own session.
    auto *window = new MainWindow;
    // The sample state goes into the window's own session, not the one main() passes, and must be
    // there before buildBar() is called.
    sampleSitesAndLocations(window->session().state());
    window->session().state().firstConnect = false;
    window->buildBar(demoGroups());
    // As on a workstation with speakers, whatever this machine has.
    window->findChild<AlertBar *>()->showHeard(true);
    return window;
}

// The same bar where no audio output takes sound: the mark beside the status dot.
QWidget *buttonBarNoSound(Session &session)
{
    // Builds a second, separate MainWindow; the call below then replaces the true that buttonBar()
    // gave to showHeard().
    QWidget *window = buttonBar(session);
    window->findChild<AlertBar *>()->showHeard(false);
    return window;
}

QWidget *sendAlertDialog(Session &session)
{
    sampleSitesAndLocations(session.state());
    // demoGroups() has to run before the pixmap is loaded, since it is what puts the icon file
    // into the configuration folder. The group is copied out of the temporary list, so it outlives
    // that list.
    const alert_group lockdown = demoGroups().first();
    auto *dialog = new sendalert(nullptr, lockdown, QPixmap(configDirPath() + lockdown.icon), session);
    dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"))
        ->setPlainText(QStringLiteral("Suspicious person at the north entrance."));
    return dialog;
}

// The same dialog after a paste longer than the limit: what fits is kept, and the dialog says so.
QWidget *sendAlertLimit(Session &session)
{
    QWidget *dialog = sendAlertDialog(session);
    // Replaces the 40 characters set by sendAlertDialog() with 139 in a single change, as a paste
    // does, rather than letting the text grow key by key.
    dialog->findChild<QPlainTextEdit *>(QStringLiteral("txtDetails"))
        ->setPlainText(
            QStringLiteral("Suspicious person at the north entrance, wearing a grey hoodie and carrying "
                           "a large bag; last seen walking towards the gym and the library."));
    return dialog;
}

// An alert as the front office's lockdown button sends it.
alert_info sampleAlert()
{
    // The plain alert that the popup views start from; they receive a copy and change fields
    // freely. The group id is in lower case here and in the history rows, while demoGroups()
    // writes it in upper case.
    alert_info alert;
    alert.alertid = QStringLiteral("58213");
    alert.initid = QStringLiteral("INIT-58213");
    alert.clientname = QStringLiteral("Front Office");
    alert.message = QStringLiteral("Suspicious person at the north entrance.");
    alert.confbridge = QStringLiteral("Conference bridge: 555-0100, code 4711");
    alert.sitename = QStringLiteral("North Campus");
    alert.locationname = QStringLiteral("Library");
    alert.alertgroupid = QStringLiteral("grp-lockdown");
    alert.alertgroupname = QStringLiteral("Lockdown Alert");
    alert.time = QStringLiteral("2026-12-15T14:05:00Z");
    return alert;
}

// Shared by the popup views without chat: the last constructor argument is false here, while
// chatPopup() passes true together with its chat settings.
alert_popup *lockdownPopup(const alert_info &alert, bool old)
{
    const alert_group lockdown = demoGroups().first();
    return new alert_popup(nullptr, alert, QPixmap(configDirPath() + lockdown.icon), old, false);
}

QWidget *alertPopup(Session &)
{
    return lockdownPopup(sampleAlert(), false);
}

QWidget *alertPopupLit(Session &)
{
    alert_popup *popup = lockdownPopup(sampleAlert(), false);
    // Shown here rather than left to main(), which handles pending events just once before taking
    // the picture and would not wait for the flasher. Showing it again there changes nothing.
    popup->show();
    // The first tick of the flasher fills the frame with the group's colour.
    QElapsedTimer clock;
    clock.start();
    // Gives up after 2 seconds and returns the popup as it is, so a flasher that never lights
    // yields an unlit picture instead of a hanging run.
    while (!popup->isLit() && clock.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return popup;
}

QWidget *alertPopupOld(Session &)
{
    // Works on its own copy of the sample: the conference bridge is emptied, and the old flag is
    // passed as true, so the popup is drawn for a past alert without bridge details.
    alert_info alert = sampleAlert();
    alert.confbridge.clear();
    alert.clientname = QStringLiteral("Gymnasium");
    alert.message = QStringLiteral("No additional details were provided.");
    return lockdownPopup(alert, true);
}

// The chat of the sample alert against the sandbox's chat service: the alert's message, a reply from
// another desk and one typed here; then either a message typed while the service is away (not
// sent), or the chat closed by the system.
enum class ChatEnd { Live, NotSent, Closed };
// Publishes the earlier messages first, then opens the popup and types into it, waiting after each
// stage for its text to appear. The stages depend on that order, because the waits look for text
// in the transcript.
QWidget *chatPopup(ChatEnd end)
{
    const bool closed = end == ChatEnd::Closed;
    // One sandbox process serves the three chat views: it is started by the first that finds it
    // not running and reused by the next. Being static, it would otherwise last until after main()
    // has returned and the application object is gone.
    static SandboxProcess sandbox;
    if (sandbox.process().state() == QProcess::NotRunning && !sandbox.start())
        qDebug() << "The sandbox did not start: the chat stays loading";
    alert_info alert = sampleAlert();
    // Gives each ending its own channel, INIT-58213-0 for Live, -1 for NotSent and -2 for Closed,
    // so messages from one picture don't turn up in the next. It must be set before say() is used,
    // which reads it by reference.
    alert.initid = QStringLiteral("INIT-58213-") + QString::number(int(end));
    alert.chat = true;
    const auto say = [&](const QString &name, const QString &text, const QString &time) {
        const QJsonObject message { { QStringLiteral("clientname"), name },
            { QStringLiteral("messagetxt"), text }, { QStringLiteral("timestamp"), time } };
        sandbox.control("POST", QStringLiteral("/chat/publish?channel=") + alert.initid,
            QJsonDocument(message).toJson(QJsonDocument::Compact));
    };
    // Repeats the alert's own sender, text and time, so the transcript opens with the alert
    // itself, followed by the reply 70 seconds later.
    say(alert.clientname, alert.message, alert.time);
    say(QStringLiteral("Library Desk"), QStringLiteral("Doors 1 to 3 are locked, 12 students with us."),
        QStringLiteral("2026-12-15T14:06:10Z"));

    // The two chat values come from the default configuration file, not from the throw-away stores
    // that the views write to.
    const QSettings installation(QStringLiteral(SENTREL_DEFAULT_CONFIG), QSettings::IniFormat);
    const AlertChatSettings chat { alert.clientname, QStringLiteral("CLI-DEMO-0001"),
        QStringLiteral("SYS-DEMO-0001"), sandbox.chatOrigin(),
        installation.value(QStringLiteral("s_chatpub")).toString(),
        installation.value(QStringLiteral("s_chatsub")).toString() };
    const alert_group lockdown = demoGroups().first();
    auto *popup
        = new alert_popup(nullptr, alert, QPixmap(configDirPath() + lockdown.icon), false, true, chat);
    popup->show();
    auto *transcript = popup->findChild<QTextEdit *>(QStringLiteral("AppendBox"));
    // Handles events until the text shows up or 10 seconds have passed, and returns in both cases
    // without reporting which. With no chat service the Live view therefore takes about 20 seconds
    // for its two waits, and its picture is still written.
    const auto waitFor = [transcript](const QString &text) {
        QElapsedTimer clock;
        clock.start();
        while (!transcript->toPlainText().contains(text) && clock.elapsed() < 10000)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    };
    // Matches part of the second published message, so the typed reply isn't sent until the
    // earlier conversation is on screen.
    waitFor(QStringLiteral("12 students"));
    auto *reply = popup->findChild<QLineEdit *>(QStringLiteral("replyTextBox"));
    reply->setText(QStringLiteral("Thank you. Police are on their way."));
    // Emits the line edit's signal by name, which runs whatever is connected to it, as Enter
    // would, without needing keyboard focus.
    QMetaObject::invokeMethod(reply, "returnPressed");
    waitFor(QStringLiteral("on their way"));
    if (end == ChatEnd::NotSent) {
        // The outage begins after the first reply has appeared, so that one counts as sent and
        // just the next message meets the missing service.
        sandbox.control("POST", QStringLiteral("/chat/outage?seconds=1"), QByteArray(""));
        reply->setText(QStringLiteral("Is the nurse on her way to room 4?"));
        QMetaObject::invokeMethod(reply, "returnPressed");
        waitFor(QStringLiteral("Not sent"));
    }
    if (closed) {
        sandbox.control("POST", QStringLiteral("/chat/close?channel=") + alert.initid, QByteArray(""));
        waitFor(QStringLiteral("This chat is closed."));
        // The closed chat is the last picture that needs the service; stopped here, while the
        // application still runs its events.
        sandbox.stop();
    }
    return popup;
}

QWidget *alertPopupChat(Session &)
{
    return chatPopup(ChatEnd::Live);
}

QWidget *alertPopupChatNotSent(Session &)
{
    return chatPopup(ChatEnd::NotSent);
}

QWidget *alertPopupChatClosed(Session &)
{
    return chatPopup(ChatEnd::Closed);
}

QWidget *miniPopup(Session &)
{
    return new alert_mini_popup(nullptr, sampleAlert());
}

QWidget *miniPopupMessage(Session &)
{
    // A default-constructed alert is enough here, as the view shows the text handed to
    // messageOnly().
    auto *popup = new alert_mini_popup(nullptr, alert_info());
    popup->messageOnly(QStringLiteral("Alerts received while offline"));
    return popup;
}

QWidget *historyWindow(Session &)
{
    // The rows run from newest to oldest, and their times have no zone suffix, unlike the one in
    // sampleAlert().
    const struct
    {
        const char *group, *groupName, *client, *time;
    } rows[] = { { "grp-lockdown", "Lockdown", "Front Office", "2026-12-15T14:05:00" },
        { "grp-medical", "Medical Emergency", "Gymnasium", "2026-12-15T11:42:00" },
        { "grp-fire", "Fire", "Cafeteria", "2026-12-14T09:17:00" } };
    QList<alert_info> alerts;
    for (const auto &row : rows) {
        alert_info alert;
        // The client name doubles as the alert's id; the three names differ, so the ids do too.
        alert.initid = QString::fromLatin1(row.client);
        alert.alertgroupid = QString::fromLatin1(row.group);
        alert.alertgroupname = QString::fromLatin1(row.groupName);
        alert.clientname = QString::fromLatin1(row.client);
        alert.time = QString::fromLatin1(row.time);
        alerts << alert;
    }
    // demoGroups() also copies the icons into the folder given as the last argument, so the window
    // finds them there.
    auto *window = new history(nullptr, demoGroups(), configDirPath());
    window->populate(alerts);
    return window;
}

QWidget *errorPopup(Session &)
{
    return new error_popup(nullptr, QStringLiteral("Server not responding"));
}

} // namespace

// Sets up the environment, then the application and the configuration stores, and then builds,
// shows and saves the views one after another. The result is 0 when all pictures were written and
// 1 otherwise.
int main(int argc, char *argv[])
{
    // Has to happen before QApplication is constructed, which is when Qt picks its platform
    // plugin. A value already set by the caller is kept; an empty one counts as unset.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Sample values go to a throw-away configuration, never the user's own.
    QTemporaryDir scratch;
    // Without the temporary folder the run stops here, before any store is opened, so no sample
    // value can land in a real configuration.
    if (!scratch.isValid())
        return 1;
    // Must precede initConfigStores(), so that the stores are opened under the temporary folder,
    // which is removed again when main() returns.
    qputenv("XDG_CONFIG_HOME", scratch.path().toUtf8());

    QApplication app(argc, argv);
    initConfigStores();
    QFont font = QApplication::font();
    // A size in pixels, not points, keeps the text the same height whatever resolution the
    // platform reports.
    font.setPixelSize(13);
    QApplication::setFont(font);

    // With no argument the default is used, relative to the current directory, so the program is
    // then best run from the top of the source tree.
    const QString folder = app.arguments().value(1, QStringLiteral("docs/screenshots"));
    if (!QDir().mkpath(folder)) {
        qDebug() << "Cannot create" << folder;
        return 1;
    }

    // The windows read what a logged-in session knows; this one never starts, so asks nobody.
    ScriptedPrompts prompts;
    // Declared after prompts, so it is destroyed first and the prompts outlive the session that
    // was built on them.
    Session session(prompts);

    // The views run from top to bottom and share one session, one configuration and one sandbox,
    // so what an early view sets is still there for a later one. Keep the closed chat after the
    // other two chats, because it stops the sandbox.
    const std::pair<const char *, std::function<QWidget *(Session &)>> views[] = {
        { "login.png", loginCard },
        { "location.png", locationCard },
        { "options.png", optionsCard },
        { "advanced-options.png", advancedOptions },
        { "bar.png", buttonBar },
        { "bar-no-sound.png", buttonBarNoSound },
        { "send-alert.png", sendAlertDialog },
        { "send-alert-limit.png", sendAlertLimit },
        { "alert-popup.png", alertPopup },
        { "alert-popup-lit.png", alertPopupLit },
        { "alert-popup-old.png", alertPopupOld },
        { "alert-popup-chat.png", alertPopupChat },
        { "alert-popup-chat-not-sent.png", alertPopupChatNotSent },
        { "alert-popup-chat-closed.png", alertPopupChatClosed },
        { "mini-popup.png", miniPopup },
        { "mini-popup-message.png", miniPopupMessage },
        { "history.png", historyWindow },
        { "error-popup.png", errorPopup },
        { "update-offer.png", updateOffer },
        { "update-refused.png", updateRefused },
        { "update-installed.png", updateInstalled },
        { "update-rolled-back.png", updateRolledBack },
        { "update-wait.png", [](Session &) { return UpdateWait::notice(); } },
    };

    int failures = 0;
    // A picture that can't be saved is counted and the loop goes on, so one bad file doesn't cost
    // the remaining ones.
    for (const auto &[fileName, make] : views) {
        // Takes ownership of the window, which is why the views build theirs without a parent. It
        // is destroyed at the end of the round, before the next view is made.
        std::unique_ptr<QWidget> window(make(session));
        window->show();
        QApplication::processEvents();
        const QString path = QDir(folder).filePath(QString::fromLatin1(fileName));
        // grab() renders the widget itself, so no real screen is needed, and save() chooses the
        // PNG format from the file name's extension.
        if (window->grab().save(path)) {
            qDebug().noquote() << "Wrote" << path;
        } else {
            qDebug().noquote() << "Cannot write" << path;
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
