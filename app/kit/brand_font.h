// The brand font (Space Grotesk), loaded once from the program's font folder; the system's bold
// font stands in when it is missing.
#pragma once

#include <QFont>
#include <QStringList>

namespace pelmar::app {

QFont brandFont(int pixelSize, bool bold = true);
// Starts reading the font's file on a thread of its own, so that the first window does not wait
// for it; the first brandFont() takes what it read (and reads it itself when this was not called).
void startLoadingBrandFont();
// The folders the program at `programPath` reads the font from, in order, all found from where the
// program is: its own "fonts" folder (the build tree's programs), the installed data folder beside
// its own, and for a program of the build tree alone (the tests), the build's copy of the faces.
QStringList brandFontFolders(const QString &programPath);

} // namespace pelmar::app
