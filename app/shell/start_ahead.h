// Work of the program's start done on a thread of its own (a std::jthread, joined at the end of
// its scope) while the start goes on, for what the first window would otherwise wait for.
#pragma once

namespace pelmar::app {

// Reads the system's font configuration (fontconfig's files and caches), which Qt reads when its
// font database is first used. Run before Qt sets up. Fontconfig is the library Qt's font
// database is built on, loaded with Qt; without it nothing is read.
void readFontConfiguration();

// Connects to the desktop's session bus: the first window's first text asks whether
// accessibility is on, which connects to the bus and waits for it (a bus started on demand when
// there is none: a couple of milliseconds). Run once the application object exists and the
// program is named; its thread ends before the application object does.
void connectSessionBus();

} // namespace pelmar::app
