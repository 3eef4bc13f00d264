// The terminal section of the server window: not in this build yet.
#include "app/server/host_sections.h"

namespace pelmar::app {

HostSectionFactories::Factory hostTerminalFactory()
{
    return {};
}

} // namespace pelmar::app
