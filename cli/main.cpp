// Entry point of the command-line tool.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "cli/cli_app.h"
#include "cli/held_messages.h"
#include "cli/terminal_prompt.h"
#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"

namespace {

// Standard output that went away (a reader like `head` that quit) ends the run like SIGPIPE
// would, through the signal watcher, so that the run's folder is removed first; this thread waits
// for that end. Any other failure (a full disk, /dev/full, a closed descriptor) is the run's
// failure, with its reason.
pelmar::Result<void, pelmar::Error> writeTo(std::FILE *stream, std::string_view text)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
        return {};
    const int failure = errno;
    if (failure == EPIPE) {
        ::kill(::getpid(), SIGPIPE);
        for (;;)
            ::pause();
    }
    std::clearerr(stream);
    return pelmar::unexpected(
        pelmar::Error("Scrittura dell'output non riuscita: " + pelmar::systemErrorText(failure ? failure : EIO)));
}

// What the run leaves behind (ssh masters, the askpass socket, its control folder), removed once:
// at the normal end or by the signal watcher.
class RunCleanup {
public:
    void set(std::optional<std::filesystem::path> folder, pelmar::AskpassServer *askpass)
    {
        std::lock_guard lock(m_mutex);
        m_folder = std::move(folder);
        m_askpass = askpass;
    }

    void run()
    {
        std::lock_guard lock(m_mutex);
        if (m_done)
            return;
        m_done = true;
        pelmar::SSHManager::shared().disconnectAll();
        if (m_askpass)
            m_askpass->stop();
        std::error_code error;
        if (m_folder)
            std::filesystem::remove_all(*m_folder, error);
    }

private:
    std::mutex m_mutex;
    bool m_done = false;
    std::optional<std::filesystem::path> m_folder;
    pelmar::AskpassServer *m_askpass = nullptr;
};

// Set by the signal watcher once it has taken a signal that ends the tool: the run that returns
// meanwhile (its statement cancelled) must not exit first with its own status.
std::atomic<bool> endingBySignal{false};

// The messages held while standard error is not a terminal; absent at a terminal. Written out
// before the program ends, by a signal too.
std::atomic<pelmar::cli::HeldMessages *> heldMessages{nullptr};

void flushHeldMessages()
{
    if (auto *held = heldMessages.load())
        held->flushUnlessBusy();
}

sigset_t watchedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaddset(&set, number);
    return set;
}

void writeMessage(std::string_view text)
{
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The signals of the run, taken on a thread of their own. The first Ctrl-C asks the server to
// stop the statement in flight and lets the run report it (at a terminal the user stays at the
// prompt); a second one during the same statement, or Ctrl-C with nothing to cancel, ends the
// tool. SIGTERM and SIGHUP cancel the statement too (so that it does not go on
// and commit), wait a little for it, and end the tool; SIGPIPE ends it. Every end removes what
// the run left, then takes the signal's default action.
void watchSignals(std::shared_ptr<pelmar::cli::RunningStatement> running, RunCleanup &cleanup)
{
    std::thread([running = std::move(running), &cleanup] {
        const sigset_t set = watchedSignals();
        for (;;) {
            int number = 0;
            if (::sigwait(&set, &number) != 0)
                continue;
            flushHeldMessages();
            if (number == SIGINT && running->cancelOnce()) {
                writeMessage("\nAnnullamento dell'istruzione chiesto al server; premi di nuovo Ctrl-C per uscire.\n");
                continue;
            }
            endingBySignal = true;
            if ((number == SIGTERM || number == SIGHUP) && running->cancel())
                running->waitUntilIdle(std::chrono::seconds(3));
            pelmar::cli::restoreTerminal();
            if (number == SIGINT)
                writeMessage("\n");
            cleanup.run();
            flushHeldMessages();
            std::signal(number, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, number);
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(number);
            ::_exit(128 + number);
        }
    }).detach();
}

// ssh's prompts go to the user on the terminal like the database password: secrets unseen.
std::optional<std::string> answerSSH(const pelmar::AskpassRequest &request)
{
    if (auto *held = heldMessages.load())
        held->flush();
    return pelmar::cli::answerSSHPrompt(request, pelmar::cli::askOnTerminal);
}

// A closed standard descriptor would be taken by the first file or socket the run opens, which
// would then receive the output or the messages: each closed one is held, read-only, on
// /dev/null, so that writing to a closed output fails as such.
void holdStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int held = ::open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd) {
                ::dup2(held, fd);
                ::close(held);
            }
        }
}

} // namespace

int main(int argc, char **argv)
{
    holdStandardDescriptors();
    // Started by ssh as its askpass helper: relay the prompt and touch nothing of the program.
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);

    // A relative data folder would be taken for none and the default one used: it is made absolute.
    if (const auto problem = pelmar::AppPaths::settleHomeVariable()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 2;
    }
    // Every thread started from here on keeps these signals blocked: the watcher alone takes them.
    const sigset_t watched = watchedSignals();
    ::pthread_sigmask(SIG_BLOCK, &watched, nullptr);
    static RunCleanup cleanup;
    auto running = std::make_shared<pelmar::cli::RunningStatement>();
    watchSignals(running, cleanup);

    // A control folder of this run alone: the desktop program's askpass socket and masters in the
    // shared folder stay untouched, and nothing of this run outlives it.
    std::error_code error;
    std::optional<std::filesystem::path> ownFolder;
    if (auto shared = pelmar::AppPaths::prepareControlFolder()) {
        ownFolder = *shared / ("cli-" + std::to_string(::getpid()));
        pelmar::SSHEnvironment::setControlFolder(ownFolder->string());
    }
    const auto self = std::filesystem::canonical("/proc/self/exe", error);
    std::unique_ptr<pelmar::AskpassServer> askpass;
    if (!error && ownFolder && pelmar::SSHEnvironment::prepareControlFolder()) {
        pelmar::SSHEnvironment::setAskpassExecutable(self.string());
        askpass = std::make_unique<pelmar::AskpassServer>(pelmar::SSHEnvironment::askpassSocketPath(), answerSSH);
        // Without the socket ssh simply cannot ask; keys and agents still work.
        if (!askpass->start())
            pelmar::SSHEnvironment::setAskpassExecutable(std::nullopt);
    }
    cleanup.set(ownFolder, askpass.get());

    pelmar::cli::CliEnvironment environment;
    environment.input = &std::cin;
    environment.inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
    // A message that cannot be written has nowhere else to go.
    const auto writeMessages = [](std::string_view text) {
        std::fflush(stdout);
        (void)writeTo(stderr, text);
    };
    // Never destroyed: the signal watcher may still flush it while the program ends.
    if (::isatty(STDERR_FILENO) != 1)
        heldMessages = new pelmar::cli::HeldMessages(writeMessages);
    environment.output = [](std::string_view text) {
        if (auto *held = heldMessages.load())
            held->flush();
        return writeTo(stdout, text);
    };
    environment.outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    environment.messages = [writeMessages](std::string_view text) {
        if (auto *held = heldMessages.load())
            held->add(text);
        else
            writeMessages(text);
    };
    environment.ask = [](const std::string &prompt, bool echo) {
        if (auto *held = heldMessages.load())
            held->flush();
        return pelmar::cli::askOnTerminal(prompt, echo);
    };
    environment.libraryFile = pelmar::AppPaths::libraryFile();
    environment.running = running;

    std::ios::sync_with_stdio(false);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = pelmar::cli::run(arguments, environment);
    if (auto *held = heldMessages.load())
        held->flush();
    std::fflush(stdout);
    while (endingBySignal)
        ::pause();
    cleanup.run();
    return status;
}
