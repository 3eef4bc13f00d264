// The server overview's history: CPU and memory in percent over the last minutes, one line each.
#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>

#include "app/charts/module/chart_builders.h"

namespace pelmar::charts {

namespace {

// Gives null for a null widget, which qobject_cast accepts, and for a widget that is not a
// QChartView. showHistory and colorHistory then return early instead of using a missing chart.
QChart *chartOf(QWidget *widget)
{
    auto *view = qobject_cast<QChartView *>(widget);
    return view ? view->chart() : nullptr;
}

// The CPU line and the memory line, in the order buildHistoryChart added them.
std::pair<QLineSeries *, QLineSeries *> linesOf(QChart *chart)
{
    // The two lines are told apart by position alone, so a third series, or another order in
    // buildHistoryChart, breaks both callers. A count other than two gives a pair of nulls.
    const QList<QAbstractSeries *> series = chart->series();
    if (series.size() != 2)
        return {nullptr, nullptr};
    return {qobject_cast<QLineSeries *>(series[0]), qobject_cast<QLineSeries *>(series[1])};
}

} // namespace

QWidget *buildHistoryChart(const HistoryNames &names, QWidget *parent)
{
    // Created without a parent: the QChartView built at the end takes ownership of the chart, and
    // with it of the series and axes.
    auto *chart = new QChart;
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->setBackgroundRoundness(0);
    chart->legend()->setAlignment(Qt::AlignBottom);
    auto *cpu = new QLineSeries(chart);
    cpu->setName(names.cpu);
    auto *memory = new QLineSeries(chart);
    memory->setName(names.memory);
    chart->addSeries(cpu);
    chart->addSeries(memory);
    auto *timeAxis = new QDateTimeAxis(chart);
    timeAxis->setFormat(QStringLiteral("HH:mm"));
    timeAxis->setTickCount(5);
    auto *percentAxis = new QValueAxis(chart);
    // A fixed range keeps 30 percent at the same height after each refresh, whatever the points
    // are.
    percentAxis->setRange(0, 100);
    percentAxis->setLabelFormat(QStringLiteral("%.0f"));
    // Three ticks (0, 50, 100): the card's 160 points leave no room for more labels.
    percentAxis->setTickCount(3);
    percentAxis->setTitleText(QStringLiteral("%"));
    QFont small = chart->font();
    small.setPointSizeF(small.pointSizeF() - 1.5);
    percentAxis->setLabelsFont(small);
    timeAxis->setLabelsFont(small);
    chart->legend()->setFont(small);
    // An axis has to belong to the chart before a series can be attached to it, so both addAxis
    // calls come before the loop.
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(percentAxis, Qt::AlignLeft);
    for (QLineSeries *series : {cpu, memory}) {
        series->attachAxis(timeAxis);
        series->attachAxis(percentAxis);
    }
    auto *view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet(QStringLiteral("background: transparent;"));
    return view;
}

void showHistory(QWidget *widget, const History &history)
{
    QChart *chart = chartOf(widget);
    if (!chart)
        return;
    const auto [cpu, memory] = linesOf(chart);
    if (!cpu || !memory)
        return;
    // replace() swaps all points in one step, so an empty history clears the line.
    cpu->replace(QList<QPointF>(history.cpu.begin(), history.cpu.end()));
    memory->replace(QList<QPointF>(history.memory.begin(), history.memory.end()));
    // Without a range the points are already replaced, but the time axis keeps its previous span
    // and format.
    if (!history.hasRange)
        return;
    for (QAbstractAxis *axis : chart->axes(Qt::Horizontal))
        if (auto *time = qobject_cast<QDateTimeAxis *>(axis)) {
            // QDateTimeAxis places points by milliseconds since the epoch, so the x values must be
            // in the same unit as from and to.
            time->setRange(QDateTime::fromMSecsSinceEpoch(history.from), QDateTime::fromMSecsSinceEpoch(history.to));
            time->setFormat(history.timeFormat);
        }
}

void colorHistory(QWidget *widget, const HistoryColors &colors)
{
    QChart *chart = chartOf(widget);
    if (!chart)
        return;
    chart->setBackgroundBrush(colors.background);
    chart->setPlotAreaBackgroundVisible(false);
    chart->legend()->setLabelColor(colors.legendText);
    // axes() without an orientation returns the time axis and the percent axis together.
    for (QAbstractAxis *axis : chart->axes()) {
        axis->setLabelsColor(colors.axes.labels);
        axis->setTitleBrush(colors.axes.labels);
        axis->setGridLineColor(colors.axes.grid);
        axis->setLinePenColor(colors.axes.grid);
    }
    const auto [cpu, memory] = linesOf(chart);
    if (cpu)
        cpu->setPen(QPen(colors.cpu, 2));
    if (memory)
        memory->setPen(QPen(colors.memory, 2));
}

} // namespace pelmar::charts
