/*
 * Helpers for the common window look: one changes a given widget, the other only builds a font.
 */
#include "dialogs/FramelessWindow.h"

#include <QWidget>

namespace FramelessWindow {

void setUp(QWidget *window)
{
    // Replaces the whole flag set; Qt hides a visible window when its flags change, so call this
    // before show().
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
}

QFont arial(int pixelSize, bool bold)
{
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace FramelessWindow
