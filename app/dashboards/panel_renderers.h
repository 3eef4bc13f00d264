// The bodies of the dashboard's cards, one per panel kind: the value in large type, bar and line
// charts and the pie ring drawn by the charts module (or why it cannot be opened), and the table
// of rows. Each is built from a result the card has already seen to have columns and rows, and
// keeps no reference to it.
#pragma once

#include <QColor>

#include "app/dashboards/dashboard_panel.h"
#include "core/query/query_result.h"

class QWidget;

namespace pelmar::app {

QWidget *makeValuePanel(const QueryResult &result, double size, const QColor &color, QWidget *parent = nullptr);
// Bars for `bar`, lines with points for every other kind.
QWidget *makeChartPanel(const QueryResult &result, PanelKind kind, PanelColor palette, QWidget *parent = nullptr);
QWidget *makePiePanel(const QueryResult &result, PanelColor palette, QWidget *parent = nullptr);
QWidget *makeTablePanel(const QueryResult &result, const QColor &color, bool large, QWidget *parent = nullptr);

QString chartUnsuitableText();
QString pieUnsuitableText();
// A chart or pie whose result holds numbers, none of them finite.
QString undrawableNumbersText();

} // namespace pelmar::app
