// Entry point of the command-line tool.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "cli/cli_app.h"
#include "cli/terminal_prompt.h"
#include "core/paths/app_paths.h"
#include "ssh/askpass/askpass_client.h"
#include "ssh/askpass/askpass_server.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/ssh_manager.h"

namespace {

void writeTo(std::FILE *stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

// ssh's prompts go to the user on the terminal like the database password: secrets unseen.
std::optional<std::string> answerSSH(const pelmar::AskpassRequest &request)
{
    if (!request.interactive)
        return std::nullopt;
    const auto kind = request.kind();
    const bool secret = kind == pelmar::AskpassRequest::Kind::password ||
                        kind == pelmar::AskpassRequest::Kind::passphrase || kind == pelmar::AskpassRequest::Kind::otp;
    return pelmar::cli::askOnTerminal(request.prompt + " ", !secret);
}

} // namespace

int main(int argc, char **argv)
{
    // Started by ssh as its askpass helper: relay the prompt and touch nothing of the program.
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);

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

    pelmar::cli::CliEnvironment environment;
    environment.input = &std::cin;
    environment.output = [](std::string_view text) { writeTo(stdout, text); };
    environment.messages = [](std::string_view text) {
        std::fflush(stdout);
        writeTo(stderr, text);
    };
    environment.ask = [](const std::string &prompt, bool echo) { return pelmar::cli::askOnTerminal(prompt, echo); };
    environment.libraryFile = pelmar::AppPaths::libraryFile();

    std::ios::sync_with_stdio(false);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = pelmar::cli::run(arguments, environment);
    std::fflush(stdout);
    pelmar::SSHManager::shared().disconnectAll();
    if (askpass)
        askpass->stop();
    if (ownFolder)
        std::filesystem::remove_all(*ownFolder, error);
    return status;
}
