#pragma once

#include "chat/AlertChat.h"
#include "records/AlertRecords.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <functional>

class QScreen;
class QWidget;
class alert_popup;

// One alert's popup on every screen: a copy of the popup per screen, and one chat for all of them.
//
// What it guarantees:
// - One alert, one dismissal: the cross of any copy (or a close asked by the system) dismisses the
//   alert, and every copy goes with it; closed() is emitted once.
// - A screen taken away takes only its copy; the alert stays on the other screens. The last copy is
//   never taken: it moves to a remaining screen, so an alert is never lost from sight.
// - One chat: the chat belongs to this object, every copy draws it and sends through it, so each
//   message shows once in every copy and a reply typed in any copy is sent once. A copy added later
//   shows the chat as it stands.
// - Touching any copy stops the flashing of all of them.
class AllScreensPopup : public QObject
{
    Q_OBJECT
public:
    // The copies are the host's children, as single popups are.
    AllScreensPopup(QWidget *host, alert_info alert, QPixmap icon, bool old, bool noFlash,
        const AlertChatSettings &chat, QObject *parent = nullptr);
    ~AllScreensPopup() override;

    // Shows a copy on this screen, its top-left corner where place puts a window of its size.
    alert_popup *addCopy(QScreen *screen, const std::function<QPoint(const QSize &)> &place);
    // Takes this screen's copy away without dismissing the alert.
    void removeCopy(QScreen *screen);
    // The copy of a screen that went away moves to another screen, to this place.
    void moveCopy(QScreen *from, QScreen *to, const QPoint &position);
    // Starts the chat, once the first copies show.
    void startChat();

    const alert_info &alert() const { return m_alert; }
    // The screens with a copy, in the order the copies were made.
    QList<QScreen *> screens() const;
    alert_popup *copyOn(QScreen *screen) const;
    int copies() const { return m_copies.size(); }
    AlertChat *chat() const { return m_chat; }

signals:
    // The alert was dismissed; the creator updates its records and calls finishDismiss().
    void closed(AllScreensPopup *popups);

public slots:
    void dismiss();
    // Tears every copy down, and then this object.
    void finishDismiss();

private:
    void copyClosed();
    void stopFlashingEverywhere();

    QWidget *m_host;
    alert_info m_alert;
    QPixmap m_icon;
    bool m_old;
    bool m_noFlash;
    AlertChat *m_chat = nullptr;
    QList<QPair<QScreen *, QPointer<alert_popup>>> m_copies;
    bool m_dismissed = false;
    bool m_flashingStopped = false;
};
