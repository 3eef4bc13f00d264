// The charts module's entry point: the one ChartModule of this build, for a caller of the same.
#include "app/charts/chart_module.h"
#include "app/charts/module/chart_builders.h"

namespace pelmar::charts {

namespace {

// Passes each chart call on to the matching builder through one stateless object, which the C
// entry point gives only to a caller with the same interface version.
class QtChartModule final : public ChartModule {
public:
    QWidget *categoryChart(const CategoryChart &chart, QWidget *parent) const override
    {
        return buildCategoryChart(chart, parent);
    }
    QWidget *pieRing(const PieRing &ring, QWidget *parent) const override { return buildPieRing(ring, parent); }
    QWidget *historyChart(const HistoryNames &names, QWidget *parent) const override
    {
        return buildHistoryChart(names, parent);
    }
    // The qualifier reaches the free function; the bare name would find this member and recurse
    // without end.
    void showHistory(QWidget *chart, const History &history) const override { charts::showHistory(chart, history); }
    void colorHistory(QWidget *chart, const HistoryColors &colors) const override
    {
        charts::colorHistory(chart, colors);
    }
};

} // namespace

} // namespace pelmar::charts

// C linkage keeps the name unmangled for dlsym, and default visibility keeps it exported.
extern "C" __attribute__((visibility("default"))) const pelmar::charts::ChartModule *pelmar_chart_module(int version)
{
    static const pelmar::charts::QtChartModule module;
    return version == pelmar::charts::chartModuleVersion ? &module : nullptr;
}
