/*
 * Computes window positions from plain rectangles; the functions keep no state and do not call
 * each other.
 */
#include "app/Placement.h"

QPoint Placement::relative(const QRect &bar, const QRect &screen, int width, int height)
{
    const QPoint c = screen.center();
    // On a screen 1920 wide the centre is 959. A bar at x 1500, 300 wide, puts a 400 wide window
    // at 1400, so their right edges meet.
    const int x = bar.x() < c.x() ? bar.x() : bar.x() + bar.width() - width;
    const int y = bar.y() < c.y() ? bar.y() + bar.height() : bar.y() - height;
    return QPoint(x, y);
}

QPoint Placement::center(const QRect &primaryScreen, int width, int height)
{
    const QPoint c = primaryScreen.center();
    return QPoint(int(c.x() - 0.5 * width), int(c.y() - 0.5 * height));
}

QPoint Placement::keepInside(const QRect &bar, const QRect &available)
{
    int x = bar.x();
    int y = bar.y();
    // With bottom() at 1079, a bar 40 high at y 1060 moves up to 1039.
    if (y < available.top())
        y = available.top();
    else if (y + bar.height() > available.bottom())
        y = available.bottom() - bar.height();
    if (x < available.left())
        x = available.left();
    else if (x + bar.width() > available.right())
        x = available.right() - bar.width();
    return QPoint(x, y);
}

QPoint Placement::resetCorner(const QSize &bar, const QRect &available)
{
    return QPoint(available.width() - bar.width(), available.height() - bar.height());
}
