// SSHEnvironment: process-wide askpass settings and the ssh child environment.
#include "ssh/session/ssh_environment.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/paths/app_paths.h"
#include "core/process/process_runner.h"

namespace pelmar {

namespace {

std::mutex settingsMutex;
std::optional<std::string> askpassProgram;
std::optional<std::string> controlFolderPath;

} // namespace

std::optional<std::string> SSHEnvironment::askpassExecutable()
{
    std::lock_guard lock(settingsMutex);
    return askpassProgram;
}

void SSHEnvironment::setAskpassExecutable(std::optional<std::string> path)
{
    std::lock_guard lock(settingsMutex);
    askpassProgram = std::move(path);
}

std::string SSHEnvironment::controlFolder()
{
    {
        std::lock_guard lock(settingsMutex);
        if (controlFolderPath)
            return *controlFolderPath;
    }
    return AppPaths::controlFolder().string();
}

void SSHEnvironment::setControlFolder(std::optional<std::string> folder)
{
    std::lock_guard lock(settingsMutex);
    controlFolderPath = std::move(folder);
}

Result<std::string, SSHError> SSHEnvironment::prepareControlFolder()
{
    auto prepared = AppPaths::prepareRuntimeFolder(controlFolder());
    if (!prepared)
        return unexpected(SSHError{errorMessage(prepared.error())});
    return prepared->string();
}

std::string SSHEnvironment::askpassSocketPath()
{
    (void)prepareControlFolder();
    return controlFolder() + "/askpass.sock";
}

const std::string &SSHEnvironment::askpassToken()
{
    static const std::string token = [] {
        unsigned char bytes[32];
        // The kernel's generator: taken at every start, where OpenSSL's would first have to set
        // itself up.
        if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
            return std::string();
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned char byte : bytes) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        return text;
    }();
    return token;
}

ProcessEnvironment SSHEnvironment::environment(const SSHDestination &destination, bool interactive)
{
    ProcessEnvironment environment = ProcessRunner::environment({});
    // This program's own askpass variables (if it inherited any) belong to no child of its own.
    for (const char *name : {"PELMAR_ASKPASS", "PELMAR_ASKPASS_SOCKET", "PELMAR_ASKPASS_HOST", "PELMAR_ASKPASS_QUIET",
                             "PELMAR_ASKPASS_TOKEN"})
        environment.erase(name);
    const std::optional<std::string> program = askpassExecutable();
    if (!program)
        return environment;
    environment["SSH_ASKPASS"] = *program;
    environment["SSH_ASKPASS_REQUIRE"] = "force";
    environment["PELMAR_ASKPASS_SOCKET"] = askpassSocketPath();
    environment["PELMAR_ASKPASS_HOST"] = destination.hostID.text();
    environment["PELMAR_ASKPASS"] = "1";
    environment["PELMAR_ASKPASS_TOKEN"] = askpassToken();
    if (!interactive)
        environment["PELMAR_ASKPASS_QUIET"] = "1";
    return environment;
}

} // namespace pelmar
