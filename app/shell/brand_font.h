// The brand font (Space Grotesk), loaded once from the program's font folder; the system's bold
// font stands in when it is missing.
#pragma once

#include <QFont>

namespace pelmar::app {

QFont brandFont(int pixelSize, bool bold = true);
// Starts reading the font's file on a thread of its own, so that the first window does not wait
// for it; the first brandFont() takes what it read (and reads it itself when this was not called).
void startLoadingBrandFont();

} // namespace pelmar::app
