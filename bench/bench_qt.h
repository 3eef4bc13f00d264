// The one application object of a benchmark of the desktop program's widgets (offscreen) or
// models (no platform at all), made on first use.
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
    static QApplication app(argc, argv);
    return app;
}

inline QCoreApplication &headlessApplication()
{
    static int argc = 1;
    static char name[] = "bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

} // namespace pelmar::bench
