// Starting a program that outlives this one, as a desktop launcher does: a session of its own and
// no parent-death signal, its arguments passed as bytes (a file name that is not UTF-8 reaches it
// unchanged). Its end is reported, so that a launcher that fails (no application for the file)
// is noticed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "core/process/child_process.h"

namespace pelmar {

// `ended` runs once the program ends, on a thread of its own. The error is the errno of a
// failed start.
Result<void, int> launchDetached(const std::string &executable, const std::vector<std::string> &arguments,
                                 std::function<void(ExitStatus)> ended = {});

} // namespace pelmar
