// The command line of the tool: the target, the statements, the output format and the switches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/result_writer.h"
#include "core/base/error.h"
#include "core/base/result.h"

namespace pelmar::cli {

struct CliOptions {
    std::string target;
    // -e: the statements to run; absent means standard input.
    std::optional<std::string> sql;
    OutputFormat format = OutputFormat::table;
    // --yes: run dangerous statements on production connections too.
    bool confirmDangerous = false;
    bool help = false;

    // The arguments after the program name. A password option does not exist: passwords come
    // from the secret store or the terminal.
    static Result<CliOptions, Error> parse(const std::vector<std::string> &arguments);
    bool operator==(const CliOptions &) const = default;
};

// The text of --help.
std::string helpText();

} // namespace pelmar::cli
