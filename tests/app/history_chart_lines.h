// The lines of a server overview's history chart as the charts module drew them, by name ("CPU",
// "Memoria"); null when the overview shows no chart.
#pragma once

#include <QChartView>
#include <QLineSeries>

#include "app/server/host_overview_view.h"

namespace pelmar::app {

inline QLineSeries *historyLine(const HostOverviewView &view, const QString &name)
{
    auto *chart = qobject_cast<QChartView *>(view.historyChart());
    if (!chart)
        return nullptr;
    for (QAbstractSeries *series : chart->chart()->series())
        if (series->name() == name)
            return qobject_cast<QLineSeries *>(series);
    return nullptr;
}

} // namespace pelmar::app
