#include "app/shell/start_ahead.h"

#include <QDBusConnection>

#include <dlfcn.h>

namespace pelmar::app {

void readFontConfiguration()
{
    // Looked up among the libraries already loaded rather than linked: it is Qt's, whichever
    // fontconfig Qt was built with. Its first initialisation is thread-safe, and the later ones
    // (Qt's own) return at once.
    using Initialise = int (*)();
    if (const auto initialise = reinterpret_cast<Initialise>(::dlsym(RTLD_DEFAULT, "FcInit")))
        (void)initialise();
}

void connectSessionBus()
{
    (void)QDBusConnection::sessionBus();
}

} // namespace pelmar::app
