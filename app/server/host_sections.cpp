// The section factories of this build.
#include "app/server/host_sections.h"

#include "app/kit/menu_commands.h"

namespace pelmar::app {

// Gathers the factories of the three areas and tells from whether a slot is filled if its section
// can be opened; the return fills the struct by position, so its order must follow the members
// files, services, terminal.
HostSectionFactories HostSectionFactories::builtIn()
{
    return {hostFilesFactory(), hostServicesFactory(), hostTerminalFactory()};
}

bool HostSectionFactories::isAvailable(HostSection section) const
{
    switch (section) {
    case HostSection::files: return bool(files);
    case HostSection::services: return bool(services);
    case HostSection::terminal: return bool(terminal);
    case HostSection::overview:
    case HostSection::databases: return true;
    }
    return false;
}

QString HostSectionFactories::unavailableReason()
{
    return MenuCommands::unavailableReason();
}

} // namespace pelmar::app
