// Entry point of the desktop program: ssh's askpass helper, or a hand-off of a link or file to the
// program already running, or the program itself.
#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/shell/instance_channel.h"
#include "app/shell/program_start.h"
#include "app/shell/shown_mark.h"
#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"

namespace {

// Qt's options that take the next argument as their value (-platform offscreen): that value is
// no link.
bool takesValue(std::string_view option)
{
    static constexpr std::string_view options[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "qwindowicon", "qwindowtitle",
        "display",  "geometry",           "title",         "name",   "style",           "stylesheet",  "session"};
    while (option.starts_with('-'))
        option.remove_prefix(1);
    return std::find(std::begin(options), std::end(options), option) != std::end(options);
}

// The index of the first argument that is neither one of Qt's options nor an option's value; 0
// when there is none.
int linkIndex(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--")
            return i + 1 < argc ? i + 1 : 0;
        if (!argument.starts_with("-"))
            return i;
        if (takesValue(argument) && argument.find('=') == std::string_view::npos)
            ++i;
    }
    return 0;
}

// Takes the link out of the program's arguments and hands it back. A database link may carry
// its password, and /proc/PID/cmdline shows the arguments to every local user for as long as
// the program runs (a browser or xdg-open starts it so): the argument's bytes, where the kernel
// reads them, are cleared before anything else happens, and the link lives on in memory only.
std::string takeLinkArgument(int argc, char **argv)
{
    const int index = linkIndex(argc, argv);
    if (index == 0)
        return {};
    std::string link = argv[index];
    std::memset(argv[index], 0, link.size());
    return link;
}

// For the start-up benchmark: the process ends once a window is first exposed, the first one of
// all when PELMAR_EXIT_WHEN_SHOWN is 1, else the first whose widget is of the class it names
// (pelmar::app::WorkspaceWindow: the first road ends in a connection's window).
class ExitWhenShown : public QObject {
public:
    explicit ExitWhenShown(QByteArray widgetClass) : m_widgetClass(std::move(widgetClass)) {}
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && qobject_cast<QWindow *>(watched) &&
            static_cast<QWindow *>(watched)->isExposed() && isAwaited(static_cast<QWindow *>(watched)))
            QMetaObject::invokeMethod(
                qApp, [] { pelmar::app::markShownAndExit(); }, Qt::QueuedConnection);
        return false;
    }

private:
    bool isAwaited(const QWindow *window) const
    {
        if (m_widgetClass == "1")
            return true;
        for (const QWidget *widget : QApplication::topLevelWidgets())
            if (widget->windowHandle() == window && widget->inherits(m_widgetClass.constData()))
                return true;
        return false;
    }

    QByteArray m_widgetClass;
};

} // namespace

int main(int argc, char *argv[])
{
    // Started by ssh as its askpass helper: relay the prompt and touch nothing of the program.
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);

    const std::string argument = takeLinkArgument(argc, argv);
    // A relative data folder would be taken for none and the default one used: it is made absolute.
    if (const auto problem = pelmar::AppPaths::settleHomeVariable()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }
    const std::string socketPath = pelmar::app::InstanceChannel::socketPath();
    const std::string link = pelmar::app::InstanceChannel::messageForArgument(argument);
    switch (pelmar::app::InstanceChannel::handOff(socketPath, link)) {
    case pelmar::app::InstanceChannel::HandOff::delivered: return 0;
    case pelmar::app::InstanceChannel::HandOff::refused:
        // A link may carry a password (in clear or percent-encoded): only a file's path is named.
        if (!link.empty() && link.front() == '/')
            std::fprintf(stderr,
                         "Pelmar è già aperto e non ha accettato «%s»: sono accettati solo collegamenti "
                         "pelmar://, indirizzi di database e file esistenti.\n",
                         link.c_str());
        else
            std::fprintf(stderr, "Pelmar è già aperto e non ha accettato il collegamento: sono accettati solo "
                                 "collegamenti pelmar://, indirizzi di database e file esistenti.\n");
        return 1;
    case pelmar::app::InstanceChannel::HandOff::noInstance: break;
    }
    // This start is the program: its socket for the later ones is made while it sets up, and what
    // the first window needs is read ahead meanwhile.
    pelmar::app::ProgramStart start(socketPath);
    QApplication application(argc, argv);
    start.setUpApplication(application);

    ExitWhenShown exitWhenShown(qgetenv("PELMAR_EXIT_WHEN_SHOWN"));
    if (qEnvironmentVariableIsSet("PELMAR_EXIT_WHEN_SHOWN"))
        application.installEventFilter(&exitWhenShown);

    start.launch(link);
    const int status = QApplication::exec();
    if (!start.finish())
        std::_Exit(status);
    return status;
}
