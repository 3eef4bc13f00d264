#include "app/shell/session_bus_ahead.h"

#include <QDBusConnection>

namespace pelmar::app {

SessionBusAhead::SessionBusAhead() : m_thread([] { (void)QDBusConnection::sessionBus(); }) {}

SessionBusAhead::~SessionBusAhead()
{
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace pelmar::app
