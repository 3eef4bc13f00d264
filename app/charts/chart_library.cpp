// The charts module: dlopen of the first candidate that holds it, its entry point asked for this
// build's interface.
#include "app/charts/chart_library.h"

#include "app/kit/build_tree.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

// The module's folder relative to the installed program's, and the module the build wrote.
#ifndef PELMAR_CHARTS_INSTALLED_FOLDER
#define PELMAR_CHARTS_INSTALLED_FOLDER "../lib/pelmar"
#endif
#ifndef PELMAR_CHARTS_BUILT_MODULE
#define PELMAR_CHARTS_BUILT_MODULE ""
#endif

namespace pelmar::app {

namespace {

std::string unavailable(const std::string &why)
{
    return "Grafici non disponibili: " + why;
}

} // namespace

Result<const charts::ChartModule *, std::string> openChartModule(const std::vector<std::string> &candidates)
{
    std::string failure;
    for (const std::string &path : candidates) {
        std::error_code error;
        if (path.empty() || !std::filesystem::is_regular_file(path, error))
            continue;
        // Local: the module's names never stand in for the program's; now: a missing Qt function
        // shows here, not at the first chart.
        void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *reason = ::dlerror();
            failure = unavailable("il modulo " + path + " non si apre (" + (reason ? reason : "") + ").");
            continue;
        }
        const auto entry = reinterpret_cast<charts::ChartModuleEntry>(::dlsym(handle, charts::chartModuleEntry));
        const charts::ChartModule *module = entry ? entry(charts::chartModuleVersion) : nullptr;
        if (module)
            return module;
        // Kept open: a module once opened may have registered types with Qt.
        failure = unavailable("il modulo " + path + " è di un'altra versione del programma.");
    }
    if (failure.empty())
        failure = unavailable(std::string("manca il modulo ") + charts::chartModuleFile + ".");
    return unexpected(failure);
}

std::vector<std::string> chartModuleCandidates(const std::filesystem::path &program)
{
    std::vector<std::string> candidates;
    if (program.empty())
        return candidates;
    const std::filesystem::path folder = program.parent_path();
    candidates.push_back((folder / charts::chartModuleFile).string());
    candidates.push_back(
        (folder / PELMAR_CHARTS_INSTALLED_FOLDER / charts::chartModuleFile).lexically_normal().string());
    if (*PELMAR_CHARTS_BUILT_MODULE && isOfThisBuildTree(program))
        candidates.emplace_back(PELMAR_CHARTS_BUILT_MODULE);
    return candidates;
}

std::vector<std::string> chartModuleCandidates()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::vector<std::string>{} : chartModuleCandidates(program);
}

Result<const charts::ChartModule *, std::string> chartModule()
{
    // A static's first use is thread-safe.
    static const Result<const charts::ChartModule *, std::string> opened = openChartModule(chartModuleCandidates());
    return opened;
}

} // namespace pelmar::app
