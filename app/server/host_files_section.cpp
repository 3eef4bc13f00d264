// The file browser section of the server window: the browser of the window's server.
#include "app/files/file_browser_view.h"
#include "app/server/host_model.h"
#include "app/server/host_sections.h"

namespace pelmar::app {

HostSectionFactories::FilesFactory hostFilesFactory()
{
    return [](HostModel &model, const SSHHostProfile &server, const OpenWindow &openWindow, QWidget *parent) -> QWidget * {
        auto *browser = new FileBrowserView(model.app().settings(), server, std::nullopt, {}, parent);
        browser->setLibrary(model.app(), openWindow);
        return browser;
    };
}

} // namespace pelmar::app
