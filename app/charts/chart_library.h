// The charts module opened with the first chart instead of bound at the program's start: looked
// for beside the program (the build tree), in the installed layout's library folder, and, for a
// program of this build's tree alone, where the build wrote it (the tests and benchmarks run from
// folders of their own).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/charts/chart_module.h"
#include "core/base/result.h"

namespace pelmar::app {

// The module at the first of `candidates` that opens and answers for this build's interface, or
// why none does, in the user's words. Every module opened stays loaded: its widgets outlive it.
Result<const charts::ChartModule *, std::string> openChartModule(const std::vector<std::string> &candidates);

// The places the program at `program` looks for the module, in order. Where this build wrote the
// module is one of them only for a program inside this build's tree: an installed program never
// loads code from a folder it was merely built in.
std::vector<std::string> chartModuleCandidates(const std::filesystem::path &program);
// The same for the running program.
std::vector<std::string> chartModuleCandidates();

// The module of the program, opened once at the first call from any thread; or why it cannot be.
Result<const charts::ChartModule *, std::string> chartModule();

} // namespace pelmar::app
