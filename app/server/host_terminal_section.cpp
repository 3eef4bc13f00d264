// The terminal section of the server window: the terminal tabs, running the session command of
// the window's model, active while the section is the one shown.
#include <QPointer>

#include "app/server/host_model.h"
#include "app/server/host_sections.h"
#include "app/server/terminal_tabs.h"

namespace pelmar::app {

HostSectionFactories::Factory hostTerminalFactory()
{
    return [](HostModel &model, QWidget *parent) -> QWidget * {
        auto *pane = new TerminalPane(parent);
        const auto follow = [pane, &model] { pane->setActive(model.section() == HostSection::terminal); };
        follow();
        QObject::connect(&model, &HostModel::sectionChanged, pane, follow);
        const QPointer<TerminalPane> alive(pane);
        model.terminalCommand([alive](std::optional<TerminalCommand> command) {
            if (alive)
                alive->setCommand(command);
        });
        // Each new session first makes sure of the master (remade when it died), so that ssh
        // never logs in on its own and asks in the tab for a password that is saved.
        pane->setRenewal([&model](std::function<void(std::optional<TerminalCommand>)> done) {
            model.terminalCommand(std::move(done));
        });
        return pane;
    };
}

} // namespace pelmar::app
