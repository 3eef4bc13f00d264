/*
 * Spawns a program in a new session with its standard input on the null device, then hands the pid
 * to a detached thread, so the caller returns without waiting for the child. That thread blocks
 * until the child ends and then passes its exit status to the callback. A failed spawn comes back
 * as an error number and starts no thread, so the callback runs only for a child that did start.
 */
#include "core/process/detached_launch.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace pelmar {

Result<void, int> launchDetached(const std::string &executable, const std::vector<std::string> &arguments,
                                 std::function<void(ExitStatus)> ended)
{
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(executable);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers borrow the storage of `words`, which is therefore complete before the first is
    // taken and stays alive across the spawn.
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0)
        return unexpected(ENOMEM);
    // A session of its own: the terminal's and this program's signals are not its.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, and takes the executable as a
    // path, without a search through PATH.
    const int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return unexpected(failed);
    // Reaped here, whatever `ended` wants: no child is left a zombie.
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        pid_t waited = -1;
        while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (!ended)
            return;
        ExitStatus exit;
        if (waited == pid && WIFSIGNALED(status)) {
            exit.status = WTERMSIG(status);
            exit.wasSignalled = true;
        } else if (waited == pid && WIFEXITED(status)) {
            exit.status = WEXITSTATUS(status);
        }
        ended(exit);
    }).detach();
    return {};
}

} // namespace pelmar
