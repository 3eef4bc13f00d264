// Entry point of the command-line tool.
#include <cstdio>
#include <string_view>

#include "cli/usage.h"
#include "ssh/askpass/askpass_client.h"

int main(int argc, char **argv)
{
    // Started by ssh as its askpass helper: relay the prompt and touch nothing of the program.
    if (pelmar::AskpassClient::isRequested())
        return pelmar::AskpassClient::run(argc, argv);
    (void)argv;
    std::printf("Uso: %.*s\n", static_cast<int>(pelmar::cli::usageLine.size()), pelmar::cli::usageLine.data());
    return argc > 1 ? 2 : 0;
}
