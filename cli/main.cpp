// Entry point of the command-line tool.
#include <cstdio>
#include <string_view>

#include "cli/usage.h"

int main(int argc, char **argv)
{
    (void)argv;
    std::printf("Uso: %.*s\n", static_cast<int>(pelmar::cli::usageLine.size()), pelmar::cli::usageLine.data());
    return argc > 1 ? 2 : 0;
}
