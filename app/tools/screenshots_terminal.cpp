// The terminal tabs' scenes: a shell that listed a project folder with `ls --color` beside a second
// tab, `top` drawing its full screen, the ended session, the section in this computer's server
// window, and the wait for the session command.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdlib>

#include "app/server/host_window.h"
#include "app/server/terminal_tabs.h"
#include "app/kit/app_model.h"
#include "app/kit/theme.h"
#include "app/terminal/terminal_view.h"
#include "app/tools/screenshot_scenes.h"
#include "core/process/process_runner.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::screenshots;

// A project folder with folders, scripts, archives and a link, so that ls colours each kind.
bool makeProject(const QDir &home)
{
    const QDir project(home.filePath(QStringLiteral("progetto")));
    bool ok = home.mkpath(QStringLiteral("progetto/migrazioni")) && home.mkpath(QStringLiteral("progetto/backup"));
    for (const char *name :
         {"README.md", "schema.sql", "ordini.csv", "deploy.sh", "dump-2026-12-01.tar.gz", "config.yaml"}) {
        QFile file(project.filePath(QString::fromLatin1(name)));
        ok &= file.open(QIODevice::WriteOnly);
        file.write("-- pelmar\n");
    }
    QFile::setPermissions(project.filePath(QStringLiteral("deploy.sh")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    ok &= QFile::link(QStringLiteral("schema.sql"), project.filePath(QStringLiteral("ultimo.sql")));
    return ok;
}

TerminalCommand sceneShell()
{
    return {"/bin/sh", {}, ProcessRunner::environment({{"PS1", "utente@pelmar:~/progetto$ "}, {"ENV", ""}})};
}

TerminalView *currentView(const TerminalPane &pane)
{
    return pane.view(*pane.tabList().currentID());
}

bool waitForText(TerminalPane &pane, const QString &text)
{
    return waitFor([&] {
        TerminalView *view = currentView(pane);
        return view && view->screen().screenText().contains(text);
    });
}

bool renderTerminal(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", home.path().toUtf8());
    bool ok = makeProject(QDir(home.path()));
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("Terminale"));
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto *pane = new TerminalPane;
        column->addWidget(pane);
        window.resize(860, 520);
        window.show();
        pane->setCommand(sceneShell());
        const QUuid first = *pane->tabList().currentID();
        ok &= waitForText(*pane, QStringLiteral("progetto$"));
        currentView(*pane)->session().process().write("cd progetto && ls --color\r");
        ok &= waitForText(*pane, QStringLiteral("migrazioni"));
        pane->newTab();
        ok &= waitForText(*pane, QStringLiteral("progetto$"));
        currentView(*pane)->session().process().write("printf '\\033]0;psql ordini\\007'\r");
        ok &=
            waitFor([&] { return pane->tabButtons().size() == 2 && pane->tabButtons()[1]->title() == "psql ordini"; });
        pane->tabButtons()[0]->selectRequested();
        ok &= waitFor([&] { return *pane->tabList().currentID() == first; });
        ok &= save(&window, folder, QStringLiteral("terminal-ls"), dark);

        pane->closeCurrent();
        currentView(*pane)->session().process().write("top -d 60\r");
        ok &= waitFor([&] {
            TerminalView *view = currentView(*pane);
            return view && view->screen().screenText().contains(QStringLiteral("load average")) &&
                   view->screen().screenText().contains(QStringLiteral("PID"));
        });
        ok &= save(&window, folder, QStringLiteral("terminal-top"), dark);
        currentView(*pane)->session().process().write("q");
        ok &= waitFor([&] {
            const TerminalScreen &screen = currentView(*pane)->screen();
            return screen.rowText(screen.cursor().row).endsWith(QLatin1Char('$'));
        });
        currentView(*pane)->session().process().write("exit\r");
        const QUuid last = *pane->tabList().currentID();
        ok &= waitFor([&] { return pane->restartButton(last) != nullptr; });
        ok &= save(&window, folder, QStringLiteral("terminal-ended"), dark);
    }
    {
        // The section in its window: this computer's shell, the one the user database names.
        const QByteArray previousShell = qgetenv("SHELL");
        qunsetenv("SHELL");
        QTemporaryDir library;
        qputenv("PELMAR_HOME", library.path().toUtf8());
        AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
        app.requestSection(thisMacID(), HostSection::terminal);
        HostWindow window(app, thisMacID(), {});
        window.resize(1040, 640);
        window.show();
        auto *pane = qobject_cast<TerminalPane *>(window.terminalLayer());
        ok &= pane && waitFor([&] { return currentView(*pane) && currentView(*pane)->hasFocus(); });
        if (pane) {
            currentView(*pane)->session().process().write("clear; cd ~/progetto && ls -l --color --time-style=+\r");
            ok &= waitForText(*pane, QStringLiteral("migrazioni"));
            // And the shell's prompt after the listing.
            ok &= waitFor([&] {
                const TerminalScreen &screen = currentView(*pane)->screen();
                return !screen.rowText(screen.cursor().row).isEmpty();
            });
        }
        ok &= save(&window, folder, QStringLiteral("server-terminal"), dark);
        window.close();
        qputenv("SHELL", previousShell);
    }
    {
        QWidget window;
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new TerminalPane);
        window.resize(860, 520);
        ok &= save(&window, folder, QStringLiteral("terminal-connecting"), dark);
    }
    qputenv("HOME", previousHome);
    return ok;
}

SceneRegistration registration(renderTerminal);

} // namespace
