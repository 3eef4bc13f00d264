// The charts module as the program finds it: the first candidate that is a module of this build
// answers; a missing file, a file that is no library and a library without the module's entry
// point each read as the Italian text of why the charts are not available, and the next candidate
// is still tried. A chart drawn through the module is in the dashboard's and the overview's tests.
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <dlfcn.h>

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

} // namespace
