#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Where windows go relative to the bar and the screen. Pure geometry, so it can be checked against
// any screen layout; MainWindow feeds it the real screens.
namespace Placement {
// Beside the bar, on the side that faces the centre of the bar's screen.
QPoint relative(const QRect &bar, const QRect &screen, int width, int height);
// Centred on the primary screen.
QPoint center(const QRect &primaryScreen, int width, int height);
// The bar's position pulled back inside the available area (inclusive right and bottom edges).
QPoint keepInside(const QRect &bar, const QRect &available);
// The bottom-right corner of the available area, measured from the origin.
QPoint resetCorner(const QSize &bar, const QRect &available);
// Presses this close to the left edge grab the bar.
inline bool inGrip(int x)
{
    return x <= 15;
}
} // namespace Placement
