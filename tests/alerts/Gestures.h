#pragma once

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

// What a person does to the small alert windows, as the events the widgets get.
namespace Gestures {

// A press on the grip, a move with the button held, and the release where the pointer stopped:
// the events a person's drag gives the widget under the pointer (passed on to the window).
inline void drag(QWidget *grip, const QPoint &at, const QPoint &by)
{
    const QPoint to = grip->mapToGlobal(at + by);
    QTest::mousePress(grip, Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent move(QEvent::MouseMove, at + by, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(grip, &move);
    QTest::mouseRelease(grip, Qt::LeftButton, Qt::NoModifier, grip->mapFromGlobal(to));
}

inline void deliverDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace Gestures
