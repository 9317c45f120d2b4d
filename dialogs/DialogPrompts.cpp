/*
 * Puts the session's questions to the person as cards of the settings dialog. The login,
 * forced-logout and exit questions wait in a nested event loop, so the caller gets a return value
 * while the rest of the program keeps running; the location question returns at once and answers
 * through callbacks. The login box and the forced-logout page are kept between calls, so that a
 * failure can be shown on the page already open.
 */
#include "dialogs/DialogPrompts.h"

#include "core/EventWait.h"
#include "dialogs/settings.h"

#include <QDebug>
#include <QMessageBox>
#include <memory>

DialogPrompts::DialogPrompts(QWidget *host, Placement center, Placement besideBar)
    : QObject(host)
    , m_host(host)
    , m_center(std::move(center))
    , m_besideBar(std::move(besideBar))
{ }

DialogPrompts::~DialogPrompts() = default;

// The header only forward-declares settings and cannot name its nested Card type, so the card
// travels as an int. The page gets the session pointer as it is now, so setSession() has to come
// first.
settings *DialogPrompts::create(int card)
{
    return new settings(m_host, settings::Card(card), m_session);
}

void DialogPrompts::openLoginBox()
{
    // Created but not shown; loginBoxOpen() is true from here on, as it tests only the pointer.
    m_loginBox = create(settings::CloudLogin);
    m_loginBox->move(m_center(m_loginBox->width(), m_loginBox->height()));
}

bool DialogPrompts::loginBoxOpen() const
{
    return !m_loginBox.isNull();
}

SessionPrompts::LoginAnswer DialogPrompts::askLogin()
{
    if (!m_loginBox)
        openLoginBox();
    LoginAnswer answer;
    EventWait wait;
    // Connected before the box is shown, so no answer is missed. If the box is destroyed instead,
    // the loop ends too and the answer keeps its initial values. The references to locals hold
    // because the connection ends with the wait.
    wait.on(m_loginBox.data(), &settings::c_loginResult,
        [&](int result, const QString &user, const QString &password, const QString &customer,
            bool remember) {
            answer.cancelled = result == 1;
            answer.user = user;
            answer.password = password;
            answer.customerCode = customer;
            answer.remember = remember;
        });
    // A box kept from before may still show the card set by autoLoginFailed().
    m_loginBox->setCard(settings::CloudLogin);
    m_loginBox->show();
    qDebug() << "Login box shown";
    emit loginBoxShown();
    wait.exec();
    return answer;
}

void DialogPrompts::loginFailed()
{
    if (m_loginBox)
        m_loginBox->clientloginWrong();
}

void DialogPrompts::closeLoginBox()
{
    if (m_loginBox)
        m_loginBox->comClose();
    // Dropped at once, whatever comClose() does with the box, so the next question builds a new
    // one.
    m_loginBox = nullptr;
}

void DialogPrompts::autoLoginFailed()
{
    if (!m_loginBox)
        openLoginBox();
    EventWait wait;
    wait.on(m_loginBox.data(), &settings::comAck);
    m_loginBox->setCard(settings::AutoLoginFail);
    m_loginBox->show();
    wait.exec();
}

void DialogPrompts::loginNotRemembered()
{
    // Said without stopping anything: the setup goes on behind it, and alerts come in meanwhile.
    auto *notice = new QMessageBox(QMessageBox::Information, QStringLiteral("Sentrel"),
        QStringLiteral("This login could not be remembered on this computer."), QMessageBox::Ok);
    notice->setInformativeText(QStringLiteral(
        "You will be asked to log in at the next start. Remembering a login needs the desktop's keyring."));
    notice->setObjectName(QStringLiteral("loginNotRememberedNotice"));
    // The notice has no parent, so closing it is what frees it.
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setWindowFlag(Qt::WindowStaysOnTopHint);
    notice->setModal(false);
    notice->show();
}

bool DialogPrompts::askForceLogout()
{
    // A repeated question reuses the page where it stands, until forceLogoutFinished() drops it.
    if (!m_forceLogoutQuestion) {
        m_forceLogoutQuestion = create(settings::AlreadyLoggedIn);
        m_forceLogoutQuestion->move(
            m_besideBar(m_forceLogoutQuestion->width(), m_forceLogoutQuestion->height()));
    }
    bool logOut = false;
    EventWait wait;
    wait.on(m_forceLogoutQuestion.data(), &settings::forceLogoutResult, [&](bool yes) { logOut = yes; });
    m_forceLogoutQuestion->show();
    wait.exec();
    return logOut;
}

void DialogPrompts::forceLogoutFailed(const QString &handlerText)
{
    if (m_forceLogoutQuestion)
        m_forceLogoutQuestion->forceLogoutFailed(handlerText);
}

void DialogPrompts::forceLogoutFinished()
{
    if (m_forceLogoutQuestion)
        m_forceLogoutQuestion->comClose();
    m_forceLogoutQuestion = nullptr;
}

void DialogPrompts::askLocation(const LocationQuestion &question, std::function<void(site, location)> picked,
    std::function<void()> refused)
{
    settings *page = create(settings::Location);
    page->move(m_besideBar(page->width(), page->height()));
    page->populateDropDowns(question.currentSiteId, question.forced, question.displayChanged);
    page->show();
    // The page announces its end twice (by hand, then when deleted), and a choice is no refusal.
    auto answered = std::make_shared<bool>(false);
    connect(page, &settings::LocationSet, this, [answered, picked](const site &s, const location &l) {
        if (*answered)
            return;
        *answered = true;
        // The flag is set by now, so a page deleted while this runs does not also report a
        // refusal.
        picked(s, l);
    });
    connect(page, &QObject::destroyed, this, [answered, refused] {
        if (*answered)
            return;
        *answered = true;
        refused();
    });
}

void DialogPrompts::showFatal(const QString &details)
{
    // The page may delete itself when closed; hold it by a guarded pointer.
    const QPointer<settings> page = create(settings::Fatal);
    page->setFatalError(details);
    page->move(m_center(page->width(), page->height()));
    page->exec();
    if (page)
        page->deleteLater();
}

bool DialogPrompts::confirmExit()
{
    // The loop below lets other events run, so a second exit request can arrive while the question
    // exists; it gets false and opens no second page.
    if (m_exitQuestion)
        return false;
    m_exitQuestion = create(settings::Exit);
    m_exitQuestion->move(m_besideBar(m_exitQuestion->width(), m_exitQuestion->height()));
    bool confirmed = false;
    EventWait wait;
    wait.on(m_exitQuestion.data(), &settings::RequestExit, [&](bool) { confirmed = true; });
    m_exitQuestion->show();
    wait.exec();
    return confirmed;
}
