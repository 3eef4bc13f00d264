// The services section of the server window: the database services pane.
#include "app/server/host_sections.h"
#include "app/server/services_view.h"

namespace pelmar::app {

HostSectionFactories::Factory hostServicesFactory()
{
    return [](HostModel &model, QWidget *parent) -> QWidget * { return new ServicesView(model, parent); };
}

} // namespace pelmar::app
