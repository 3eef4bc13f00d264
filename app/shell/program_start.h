// The desktop program's start and end, as its entry runs them and as the journeys run them, so that
// a fault in any step reaches a journey: before the application object, the socket for later starts
// made and the library, the stores beside it and the font configuration read on threads of their
// own; once it exists, its names, the brand font, the session bus, the window icon and Italian;
// then the system's secret store behind its queue, the model with cloud sync and the shell with
// its tray, launched with the link handed to the program; at the end, the shell and the model gone
// in that order and the work still on the thread pool given half a second.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/kit/app_model.h"
#include "app/shell/instance_channel.h"

class QApplication;

namespace pelmar {
class LibraryReadAhead;
}

namespace pelmar::app {

class ApplicationShell;
class StoresAhead;

class ProgramStart {
public:
    // Starts what runs ahead; `socketPath` is where later starts hand their links over.
    explicit ProgramStart(std::string socketPath);
    ~ProgramStart();
    ProgramStart(const ProgramStart &) = delete;
    ProgramStart &operator=(const ProgramStart &) = delete;

    // Sets up the application object (once for each: a second start in the same process finds it
    // set up): its names, the brand font, the session bus, the icon, Italian texts, and closing
    // the last window leaves the program to its tray or its quit.
    void setUpApplication(QApplication &application);
    // The model and the shell, launched with `link` (empty: none), and the screen reports that
    // journeys starting the binary read.
    void launch(const std::string &link);
    // Ends what launch built, as the program ends after its event loop: the shell, then the model,
    // then the session bus's thread; false when work on the thread pool (a hung server) still ran
    // after half a second.
    bool finish();

    AppModel *model() const { return m_model.get(); }
    ApplicationShell *shell() const { return m_shell.get(); }

private:
    std::string m_socketPath;
    InstanceChannel::ListeningAhead m_listeningAhead;
    AppModel::Files m_files;
    std::unique_ptr<LibraryReadAhead> m_libraryAhead;
    std::unique_ptr<StoresAhead> m_storesAhead;
    std::jthread m_fontConfigurationAhead;
    std::jthread m_sessionBusAhead;
    std::unique_ptr<AppModel> m_model;
    std::unique_ptr<ApplicationShell> m_shell;
};

} // namespace pelmar::app
