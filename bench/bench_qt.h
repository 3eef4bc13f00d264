// The one application object of a benchmark of the desktop program's widgets (offscreen) or
// models (no platform at all), made on first use, and the wait for work the event loop finishes.
#pragma once

#include <QApplication>
#include <QCoreApplication>

namespace pelmar::bench {

inline QApplication &offscreenApplication()
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit Qt's input-device list (made once a window was shown) is gone
    // before a static application object, whose devices would then unregister from it.
    static QApplication *app = new QApplication(argc, argv);
    return *app;
}

inline QCoreApplication &headlessApplication()
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Starts work that calls the function it is handed when it is done, and runs the event loop until
// then. The loop sleeps between events: processEvents with a time limit returns at once when no
// event is pending, and a loop of it would take a core from the threads doing the work.
template <typename Start> void awaitDone(Start start)
{
    bool finished = false;
    start([&finished] { finished = true; });
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

} // namespace pelmar::bench
