// The charts module opened with the first chart instead of bound at the program's start: looked
// for beside the program (the build tree), in the installed layout's library folder, and where
// the build wrote it (the tests and benchmarks run from folders of their own).
#pragma once

#include <string>
#include <vector>

#include "app/charts/chart_module.h"
#include "core/base/result.h"

namespace pelmar::app {

// The module at the first of `candidates` that opens and answers for this build's interface, or
// why none does, in the user's words. Every module opened stays loaded: its widgets outlive it.
Result<const charts::ChartModule *, std::string> openChartModule(const std::vector<std::string> &candidates);

// The places the program looks for the module, in order.
std::vector<std::string> chartModuleCandidates();

// The module of the program, opened once at the first call from any thread; or why it cannot be.
Result<const charts::ChartModule *, std::string> chartModule();

} // namespace pelmar::app
