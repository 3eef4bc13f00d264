// The charts module as the program finds it: the first candidate that is a module of this build
// answers; a missing file, a file that is no library and a library without the module's entry
// point each read as the Italian text of why the charts are not available, and the next candidate
// is still tried. A chart drawn through the module is in the dashboard's and the overview's tests.
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/charts/chart_library.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

// The file of a library this test is linked with, which has no entry point of the module.
std::string qtCoreFile()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&qVersion), &info) == 0 || !info.dli_fname)
        return {};
    return info.dli_fname;
}

std::string builtModule()
{
    for (const std::string &candidate : chartModuleCandidates())
        if (openChartModule({candidate}))
            return candidate;
    return {};
}

TEST(ChartLibrary, TheFirstModuleOfThisBuildAnswersAndEveryOtherCandidateSaysWhyNot)
{
    QTemporaryDir folder;
    const std::string notALibrary = folder.filePath("libpelmar_charts.so").toStdString();
    std::ofstream(notALibrary) << "non è una libreria";
    const std::string missing = folder.filePath("manca/libpelmar_charts.so").toStdString();
    const std::string module = builtModule();
    ASSERT_FALSE(module.empty()) << "the tests find the module the build wrote";
    ASSERT_FALSE(qtCoreFile().empty());

    const struct {
        std::vector<std::string> candidates;
        const char *failure; // empty: the module answers
    } cases[] = {
        {{}, "Grafici non disponibili: manca il modulo libpelmar_charts.so."},
        {{missing, ""}, "Grafici non disponibili: manca il modulo libpelmar_charts.so."},
        {{notALibrary}, "non si apre"},
        {{qtCoreFile()}, "è di un'altra versione del programma"},
        {{missing, notALibrary, qtCoreFile(), module}, ""},
        {{module, missing}, ""},
    };
    for (const auto &c : cases) {
        const auto opened = openChartModule(c.candidates);
        if (*c.failure == '\0') {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(*opened, *chartModule()) << "one module, whichever way it is found";
        } else {
            ASSERT_FALSE(opened) << c.candidates.size();
            EXPECT_NE(opened.error().find(c.failure), std::string::npos) << opened.error();
            EXPECT_TRUE(opened.error().starts_with("Grafici non disponibili")) << opened.error();
        }
    }
}

// Where the build wrote the module is looked at only by programs of the build's own tree: an
// installed program, or one in a folder that merely begins with the tree's name, never loads a
// module from where the program was built.
TEST(ChartLibrary, OnlyAProgramOfTheBuildTreeLooksWhereTheBuildWroteTheModule)
{
    const std::string module = builtModule();
    ASSERT_FALSE(module.empty());
    const std::filesystem::path tree = std::filesystem::path(module).parent_path().parent_path();
    const auto looksThere = [&](const std::filesystem::path &program) {
        const std::vector<std::string> candidates = chartModuleCandidates(program);
        return std::find(candidates.begin(), candidates.end(), module) != candidates.end();
    };
    EXPECT_TRUE(looksThere(tree / "tests/tests_app"));
    EXPECT_TRUE(looksThere(tree / "bench/../app/pelmar-desktop"));
    EXPECT_FALSE(looksThere("/usr/bin/pelmar-desktop"));
    EXPECT_FALSE(looksThere(tree.string() + "-copia/app/pelmar-desktop"));
    EXPECT_FALSE(looksThere(tree.parent_path() / "pelmar-desktop"));
    // Beside the installed program and in its library folder, both of the installation.
    const std::vector<std::string> installed = chartModuleCandidates("/usr/bin/pelmar-desktop");
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0], "/usr/bin/libpelmar_charts.so");
    EXPECT_TRUE(installed[1].starts_with("/usr/lib")) << installed[1];
}

} // namespace
