/*
 * Keeps one popup window per screen for a single alert and makes the copies act as one. addCopy()
 * connects each window's signals here, so closing a copy leads to dismiss() and touching one stops
 * the flashing of the rest. dismiss() ends the chat and emits closed() but leaves the windows up;
 * they go when finishDismiss() is called, which also schedules this object's deletion. m_copies
 * pairs a screen with a guarded pointer, so a window destroyed elsewhere reads as null and is
 * skipped.
 */
#include "alerts/AllScreensPopup.h"

#include "alerts/ChatTranscript.h"
#include "alerts/alert_popup.h"

#include <QDebug>
#include <QScreen>
#include <QWidget>
#include <utility>

AllScreensPopup::AllScreensPopup(QWidget *host, alert_info alert, QPixmap icon, bool old, bool noFlash,
    const AlertChatSettings &chat, QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_alert(std::move(alert))
    , m_icon(std::move(icon))
    , m_old(old)
    , m_noFlash(noFlash)
{
    // Without chat m_chat stays null, which is what startChat(), dismiss() and the destructor test
    // for.
    if (!m_alert.chat)
        return;
    m_chat = new AlertChat(m_alert.initid, chat, this);
    // A copy opened later shows what the others show: as many messages as a transcript keeps.
    m_chat->keepShown(ChatTranscript::MaxMessages);
    // The alert's own message comes back as this client's when this client raised it.
    m_chat->expectOwn(m_chat->makeJsonMessage(m_alert.message, m_alert.time));
}

AllScreensPopup::~AllScreensPopup()
{
    // After a dismissal this is the second endPubnub() call, so that method must bear being
    // repeated. The copies below are deleted while m_chat still exists, because QObject deletes
    // its children only after this body has run.
    if (m_chat)
        m_chat->endPubnub();
    // Copies not torn down yet (the host going away first) go with the alert.
    for (const auto &copy : qAsConst(m_copies))
        delete copy.second.data();
}

alert_popup *AllScreensPopup::addCopy(QScreen *screen, const std::function<QPoint(const QSize &)> &place)
{
    // A copy on a later screen flashes only while the others still do.
    auto *popup = new alert_popup(m_host, m_alert, m_icon, m_old, m_noFlash || m_flashingStopped, m_chat);
    m_copies.append({ screen, popup });
    connect(popup, &alert_popup::closed, this, &AllScreensPopup::copyClosed);
    connect(popup, &alert_popup::flashingStopped, this, &AllScreensPopup::stopFlashingEverywhere);
    // The window is made before it is placed because place() needs its size to work out the
    // corner.
    const QPoint position = place(popup->size());
    popup->move(position);
    popup->show();
    qDebug() << "Alert popup copy" << m_alert.initid << (screen ? screen->name() : QString()) << position;
    return popup;
}

void AllScreensPopup::removeCopy(QScreen *screen)
{
    for (int i = 0; i < m_copies.size(); ++i) {
        if (m_copies.at(i).first != screen)
            continue;
        // Taken off the list and disconnected before the teardown, so that nothing the window
        // emits on its way out can reach copyClosed() and dismiss the alert on the other screens.
        const QPointer<alert_popup> popup = m_copies.takeAt(i).second;
        if (popup) {
            disconnect(popup, nullptr, this, nullptr);
            popup->finishDismiss();
        }
        return;
    }
}

void AllScreensPopup::moveCopy(QScreen *from, QScreen *to, const QPoint &position)
{
    for (auto &copy : m_copies) {
        if (copy.first != from)
            continue;
        // Just the screen and the position change: the same window carries on with its contents
        // and connections.
        copy.first = to;
        if (copy.second)
            copy.second->move(position);
        return;
    }
}

void AllScreensPopup::startChat()
{
    if (m_chat)
        m_chat->initPubnub();
}

QList<QScreen *> AllScreensPopup::screens() const
{
    QList<QScreen *> list;
    for (const auto &copy : m_copies)
        list << copy.first;
    return list;
}

alert_popup *AllScreensPopup::copyOn(QScreen *screen) const
{
    for (const auto &copy : m_copies) {
        if (copy.first == screen)
            return copy.second;
    }
    // Null also comes back from the loop above, when the screen has an entry but its window is
    // already gone.
    return nullptr;
}

void AllScreensPopup::copyClosed()
{
    dismiss();
}

void AllScreensPopup::dismiss()
{
    if (m_dismissed)
        return;
    // Set before the signal goes out and never cleared, so a second copy closing, or a receiver
    // calling dismiss() again, emits nothing more.
    m_dismissed = true;
    qDebug() << "Alert popup dismiss on every screen" << m_alert.initid;
    if (m_chat)
        m_chat->endPubnub();
    emit closed(this);
}

void AllScreensPopup::finishDismiss()
{
    // The member list is emptied before the first window is torn down, so code running during the
    // teardown sees no copies and the destructor finds none left to delete.
    for (const auto &copy : std::exchange(m_copies, {})) {
        if (!copy.second)
            continue;
        disconnect(copy.second, nullptr, this, nullptr);
        copy.second->finishDismiss();
    }
    deleteLater();
}

void AllScreensPopup::stopFlashingEverywhere()
{
    m_flashingStopped = true;
    for (const auto &copy : qAsConst(m_copies)) {
        if (copy.second)
            copy.second->stopFlashing();
    }
}
