// The terminal tabs' scenes: a shell that listed a project folder with `ls --color` beside a second
// tab, a full-screen program (a top-like process table of fixed sample rows, never this machine's
// own processes) on the alternate screen, the ended session, the section in this computer's server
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

// A full-screen program as `top` draws it: the alternate screen, a bold summary, a header row in
// reverse video and a table of processes, the same on every machine; it ends on a line read.
const char *const processTable = R"(printf '\033[?1049h\033[H\033[2J'
printf 'top - 09:41:07 up 12 days,  3:05,  1 user,  load average: 0,42, 0,37, 0,31\n'
printf 'Tasks: \033[1m142\033[m total,   \033[1m1\033[m running, \033[1m141\033[m sleeping,   \033[1m0\033[m stopped\n'
printf '%%Cpu(s):  \033[1m3,1\033[m us,  \033[1m1,2\033[m sy,  \033[1m95,4\033[m id,  \033[1m0,3\033[m wa\n'
printf 'MiB Mem :  \033[1m15872,0\033[m total,   \033[1m6210,4\033[m free,   \033[1m4120,8\033[m used\n\n'
printf '\033[7m    PID USER      PR  NI    VIRT    RES  S  %%CPU  %%MEM     TIME+ COMMAND              \033[m\n'
while read -r pid user cpu mem time command; do
  printf '%7s %-9s 20   0  %6s  %5s  S  %5s  %5s  %8s %s\n' "$pid" "$user" 812344 94120 "$cpu" "$mem" "$time" "$command"
done <<'ROWS'
1204 postgres 4,3 2,1 12:04.55 postgres
1311 postgres 1,7 0,9 3:17.02 postgres: walwriter
1312 postgres 0,7 0,4 1:02.40 postgres: autovacuum
2048 mysql 2,0 5,6 21:40.13 mysqld
2210 redis 0,3 0,2 0:48.77 redis-server
3377 utente 0,3 0,1 0:00.91 sh
ROWS
read -r key
printf '\033[?1049l')";

// A project folder with folders, scripts, archives and a link, so that ls colours each kind.
bool makeProject(const QDir &home)
{
    const QDir project(home.filePath(QStringLiteral("progetto")));
    // mkpath also creates the missing parent, so "progetto" itself exists before the files are
    // written into it.
    bool ok = home.mkpath(QStringLiteral("progetto/migrazioni")) && home.mkpath(QStringLiteral("progetto/backup"));
    for (const char *name :
         {"README.md", "schema.sql", "ordini.csv", "deploy.sh", "dump-2026-12-01.tar.gz", "config.yaml"}) {
        QFile file(project.filePath(QString::fromLatin1(name)));
        ok &= file.open(QIODevice::WriteOnly);
        file.write("-- pelmar\n");
    }
    // The owner and group execute bits let ls colour the script as a program instead of a plain
    // file.
    QFile::setPermissions(project.filePath(QStringLiteral("deploy.sh")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    // The target is relative and resolves from the link's own folder, so it points at the
    // schema.sql beside it.
    ok &= QFile::link(QStringLiteral("schema.sql"), project.filePath(QStringLiteral("ultimo.sql")));
    // Kept in the home folder, outside the project, so the listing does not show it; the second
    // scene runs it from there.
    QFile table(home.filePath(QStringLiteral(".processi.sh")));
    ok &= table.open(QIODevice::WriteOnly) && table.write(processTable) > 0;
    return ok;
}

// The prompt is fixed text, so it reads "~/progetto$" even before the cd, and the waits can look
// for it as soon as the shell starts. ENV is overridden because an interactive POSIX sh reads the
// startup file it names.
TerminalCommand sceneShell()
{
    return {"/bin/sh", {}, ProcessRunner::environment({{"PS1", "utente@pelmar:~/progetto$ "}, {"ENV", ""}})};
}

// Needs a current tab, since the identifier is dereferenced unchecked. The view itself can still
// be null, which the polling callers test for.
TerminalView *currentView(const TerminalPane &pane)
{
    return pane.view(*pane.tabList().currentID());
}

// Looks up the current tab again at each poll and accepts the text anywhere on its screen. The
// echo of a typed command counts too, so wait for words that the command itself does not contain:
// "migrazioni" appears only in the output of ls.
bool waitForText(TerminalPane &pane, const QString &text)
{
    return waitFor([&] {
        TerminalView *view = currentView(pane);
        return view && view->screen().screenText().contains(text);
    });
}

// Runs three independent blocks under a temporary HOME. There is no early return, so the previous
// HOME is put back whatever fails, and each block's window is gone by then.
bool renderTerminal(const QDir &folder, bool dark)
{
    applyAppearance(dark ? Appearance::dark : Appearance::light);
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    // Set before any shell starts, so that "~" leads to the project just made.
    qputenv("HOME", home.path().toUtf8());
    bool ok = makeProject(QDir(home.path()));
    {
        QWidget window;
        window.setWindowTitle(QStringLiteral("Terminale"));
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        auto *pane = new TerminalPane;
        // The layout hands the pane to the window, which deletes it at the end of the block.
        column->addWidget(pane);
        window.resize(860, 520);
        window.show();
        pane->setCommand(sceneShell());
        // Kept to find the way back to this tab once a second one is open.
        const QUuid first = *pane->tabList().currentID();
        ok &= waitForText(*pane, QStringLiteral("progetto$"));
        // A carriage return is what the Enter key sends to a terminal. The path is relative, so it
        // counts on the shell starting in the home folder.
        currentView(*pane)->session().process().write("cd progetto && ls --color\r");
        ok &= waitForText(*pane, QStringLiteral("migrazioni"));
        pane->newTab();
        ok &= waitForText(*pane, QStringLiteral("progetto$"));
        // The doubled backslashes reach the shell as \033 and \007, which its printf turns into
        // the escape sequence that sets a terminal's title. No psql is started.
        currentView(*pane)->session().process().write("printf '\\033]0;psql ordini\\007'\r");
        ok &=
            waitFor([&] { return pane->tabButtons().size() == 2 && pane->tabButtons()[1]->title() == "psql ordini"; });
        // Asks for the first tab through its button, as a click would, and then waits until it is
        // the current one.
        pane->tabButtons()[0]->selectRequested();
        ok &= waitFor([&] { return *pane->tabList().currentID() == first; });
        ok &= save(&window, folder, QStringLiteral("terminal-ls"), dark);

        // Closes the tab with the listing; the second one becomes current and serves the next two
        // pictures.
        pane->closeCurrent();
        currentView(*pane)->session().process().write("clear; sh ~/.processi.sh\r");
        // Both phrases come from the script's output, not from the typed command, so its echo
        // cannot end the wait early.
        ok &= waitFor([&] {
            TerminalView *view = currentView(*pane);
            return view && view->screen().screenText().contains(QStringLiteral("load average")) &&
                   view->screen().screenText().contains(QStringLiteral("PID"));
        });
        ok &= save(&window, folder, QStringLiteral("terminal-top"), dark);
        // The script ends on a line read, so the "q" alone would not finish it; the carriage
        // return completes the line.
        currentView(*pane)->session().process().write("q\r");
        // Waits for the prompt to return after the alternate screen. Typed sooner, "exit" could be
        // taken by the script's read instead of the shell.
        ok &= waitFor([&] {
            const TerminalScreen &screen = currentView(*pane)->screen();
            return screen.rowText(screen.cursor().row).endsWith(QLatin1Char('$'));
        });
        currentView(*pane)->session().process().write("exit\r");
        const QUuid last = *pane->tabList().currentID();
        // The restart button exists only once the session has ended, so it marks the shell's exit.
        ok &= waitFor([&] { return pane->restartButton(last) != nullptr; });
        ok &= save(&window, folder, QStringLiteral("terminal-ended"), dark);
    }
    {
        // The section in its window: this computer's shell, the one the user database names.
        const QByteArray previousShell = qgetenv("SHELL");
        // Changes the whole process's environment, so the earlier value is put back at the end of
        // the block.
        qunsetenv("SHELL");
        QTemporaryDir library;
        qputenv("PELMAR_HOME", library.path().toUtf8());
        AppModel app(AppModel::standardFiles(), Keychain(std::make_shared<InMemorySecretStore>()));
        // Requested before the window is built, so that it opens on the terminal section.
        app.requestSection(thisMacID(), HostSection::terminal);
        HostWindow window(app, thisMacID(), {});
        window.resize(1040, 640);
        window.show();
        auto *pane = qobject_cast<TerminalPane *>(window.terminalLayer());
        // If the layer is not a terminal pane the cast gives null: the result turns false, the
        // typing is skipped and the picture is still saved.
        ok &= pane && waitFor([&] { return currentView(*pane) && currentView(*pane)->hasFocus(); });
        if (pane) {
            // The empty time format makes ls leave out the dates, which would otherwise change the
            // picture from run to run.
            currentView(*pane)->session().process().write("clear; cd ~/progetto && ls -l --color --time-style=+\r");
            ok &= waitForText(*pane, QStringLiteral("migrazioni"));
            // And the shell's prompt after the listing.
            ok &= waitFor([&] {
                // This shell's prompt is not known here, unlike the one sceneShell() sets, so any
                // text on the cursor's row counts as the prompt.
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
        // No command is ever given to this pane, so it stays in its waiting state for the picture.
        column->addWidget(new TerminalPane);
        window.resize(860, 520);
        ok &= save(&window, folder, QStringLiteral("terminal-connecting"), dark);
    }
    qputenv("HOME", previousHome);
    return ok;
}

SceneRegistration registration(renderTerminal);

} // namespace
