#pragma once

#include <QFont>

class QWidget;

// The look every window of the client shares: no frame, above all other windows, and Arial in pixel
// sizes (the forms are laid out for its metrics).
namespace FramelessWindow {

// A top-level window with a see-through background, so that the form draws its own rounded face.
void setUp(QWidget *window);

QFont arial(int pixelSize, bool bold = false);

} // namespace FramelessWindow
