// The charts module's builders, one per chart the program draws; charts_module.cpp hands them out
// through the module's entry point.
#pragma once

#include "app/charts/chart_module.h"

namespace pelmar::charts {

QWidget *buildCategoryChart(const CategoryChart &spec, QWidget *parent);
QWidget *buildPieRing(const PieRing &ring, QWidget *parent);

QWidget *buildHistoryChart(const HistoryNames &names, QWidget *parent);
void showHistory(QWidget *chart, const History &history);
void colorHistory(QWidget *chart, const HistoryColors &colors);

} // namespace pelmar::charts
