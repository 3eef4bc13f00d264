// The file browser section of the server window: not in this build yet.
#include "app/server/host_sections.h"

namespace pelmar::app {

HostSectionFactories::FilesFactory hostFilesFactory()
{
    return {};
}

} // namespace pelmar::app
