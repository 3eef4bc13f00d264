// The sections of a server window that come from other areas (the file browser, the terminal
// tabs, the services pane): one factory each, which builds the section's widget for the
// window's model. An empty factory means the feature is not in this build: the window then shows
// the section's sidebar entry disabled with unavailableReason().
//
// An area wires itself in by returning its factory from its function below (each defined in a
// file of its own beside this header). The widget it builds lives as long as the window once
// created; it tells whether it is the visible section from HostModel::section() and
// HostModel::sectionChanged().
#pragma once

#include <QString>
#include <QWidget>
#include <functional>

#include "app/kit/app_model.h"
#include "app/kit/window_kind.h"
#include "core/library/ssh_host_profile.h"

namespace pelmar::app {

class HostModel;

struct HostSectionFactories {
    // The terminal layer and the services pane, for the window's model.
    using Factory = std::function<QWidget *(HostModel &model, QWidget *parent)>;
    // The file browser layer, for the library's server of the window (never this computer); it
    // opens the windows of the server's SFTP accesses through `openWindow`.
    using FilesFactory = std::function<QWidget *(HostModel &model, const SSHHostProfile &server,
                                                 const OpenWindow &openWindow, QWidget *parent)>;

    FilesFactory files;
    Factory services;
    Factory terminal;

    // The factories of this build.
    static HostSectionFactories builtIn();
    bool isAvailable(HostSection section) const;
    static QString unavailableReason();
};

// Each area's factory; empty while the area has not landed.
HostSectionFactories::FilesFactory hostFilesFactory();
HostSectionFactories::Factory hostServicesFactory();
HostSectionFactories::Factory hostTerminalFactory();

} // namespace pelmar::app
