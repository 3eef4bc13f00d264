// The names of the internal notifications.
#include "app/kit/app_events.h"

namespace pelmar::app {

bool AppEvents::post(const QString &name)
{
    // Names must match exactly, case included. incomingLink has no branch because it carries a
    // URL, which a bare name cannot supply.
    if (name == QLatin1String("pelmar.newConnection"))
        emit newConnection();
    else if (name == QLatin1String("pelmar.newHost"))
        emit newHost();
    else if (name == QLatin1String("pelmar.quickConnect"))
        emit quickConnect();
    else if (name == QLatin1String("pelmar.importSSH"))
        emit importSSH();
    else if (name == QLatin1String("pelmar.importTablePlus"))
        emit importTablePlus();
    else
        return false;
    // True means the name was known, not that anything was connected to the signal.
    return true;
}

} // namespace pelmar::app
