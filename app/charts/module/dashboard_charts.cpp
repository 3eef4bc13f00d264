// The dashboard cards' charts: bars or lines with points over the categories, with the value of
// each mark above it, and the pie ring.
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPieSeries>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <optional>

#include "app/charts/module/chart_builders.h"

namespace pelmar::charts {

namespace {

void styleAxis(QAbstractAxis *axis, const AxisColors &colors)
{
    axis->setLabelsColor(colors.labels);
    axis->setGridLineColor(colors.grid);
    axis->setLinePenColor(colors.grid);
}

// A number above one mark of a chart: the top of the mark (value coordinates of its series), the
// gap to it, and for a bar the bar's rectangle, which no other mark's number may cover.
struct ValueLabel {
    QAbstractSeries *series = nullptr;
    QPointF at;
    double value = 0;
    QString text;
    double gap = 0;
    std::optional<QRectF> bar;
};

// The value labels of a chart in the texts the program gave them (the chart's own label formats
// print the C locale's "1850.5"), placed above their marks again whenever the plot area moves.
// A number that would cover another bar or a number already placed is hidden: the larger values
// are placed first, so a crowded chart keeps the numbers of its tallest marks.
void addValueLabels(QChart *chart, std::vector<ValueLabel> labels, const QColor &color)
{
    QFont font = chart->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.8));
    font.setWeight(QFont::DemiBold);
    std::vector<QGraphicsSimpleTextItem *> items;
    for (const auto &label : labels) {
        auto *item = new QGraphicsSimpleTextItem(label.text, chart);
        item->setFont(font);
        item->setBrush(color);
        item->setData(0, QStringLiteral("valueLabel"));
        // Over every mark: a taller bar beside its own must not cover a label.
        item->setZValue(1000);
        items.push_back(item);
    }
    std::vector<std::size_t> order(labels.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return labels[a].value > labels[b].value; });
    QObject::connect(chart, &QChart::plotAreaChanged, chart, [chart, labels, items, order](const QRectF &) {
        std::vector<QRectF> bars;
        for (const auto &label : labels)
            if (label.bar)
                bars.push_back(QRectF(chart->mapToPosition(label.bar->topLeft(), label.series),
                                      chart->mapToPosition(label.bar->bottomRight(), label.series))
                                   .normalized());
        std::vector<QRectF> placed;
        for (std::size_t i : order) {
            const ValueLabel &label = labels[i];
            QGraphicsSimpleTextItem *item = items[i];
            const QPointF top = chart->mapToPosition(label.at, label.series);
            const QRectF size = item->boundingRect();
            item->setPos(top.x() - size.width() / 2, top.y() - label.gap - size.height());
            const QRectF box = item->mapRectToParent(size);
            const auto covers = [&](const QRectF &other) { return box.intersects(other); };
            const bool free =
                std::none_of(placed.begin(), placed.end(), covers) && std::none_of(bars.begin(), bars.end(), covers);
            item->setVisible(free);
            if (free)
                placed.push_back(box);
        }
    });
}

void addBars(QChart *chart, const CategoryChart &spec, QBarCategoryAxis *xAxis, QValueAxis *yAxis)
{
    auto *bars = new QBarSeries;
    for (std::size_t s = 0; s < spec.series.size(); ++s) {
        auto *set = new QBarSet(spec.series[s].name);
        set->setColor(spec.series[s].color);
        set->setBorderColor(spec.series[s].color);
        set->setLabelColor(spec.axes.labels);
        // A category without a number in this series draws no bar (not a zero bar).
        std::vector<double> values(std::size_t(spec.categories.size()), qQNaN());
        for (const ChartMark &mark : spec.marks)
            if (mark.series == int(s) && mark.category >= 0 && mark.category < int(values.size()) &&
                std::isfinite(mark.value))
                values[std::size_t(mark.category)] = mark.value;
        for (double value : values)
            *set << value;
        bars->append(set);
    }
    chart->addSeries(bars);
    bars->attachAxis(xAxis);
    bars->attachAxis(yAxis);
    if (!spec.labelled)
        return;
    // The bars of one category share its middle half, side by side in series order.
    const double width = bars->barWidth() / double(spec.series.size());
    std::vector<ValueLabel> values;
    for (const ChartMark &mark : spec.marks) {
        if (!std::isfinite(mark.value))
            continue;
        const double left = double(mark.category) - bars->barWidth() / 2 + double(mark.series) * width;
        const QRectF bar(QPointF(left, std::max(mark.value, 0.0)), QPointF(left + width, std::min(mark.value, 0.0)));
        values.push_back({bars, QPointF(left + width / 2, std::max(mark.value, 0.0)), mark.value, mark.text, 3, bar});
    }
    addValueLabels(chart, std::move(values), spec.axes.labels);
}

void addLines(QChart *chart, const CategoryChart &spec, QBarCategoryAxis *xAxis, QValueAxis *yAxis)
{
    std::vector<ValueLabel> values;
    for (std::size_t s = 0; s < spec.series.size(); ++s) {
        auto *line = new QLineSeries;
        line->setName(spec.series[s].name);
        line->setColor(spec.series[s].color);
        auto *marks = new QScatterSeries;
        marks->setColor(spec.series[s].color);
        marks->setBorderColor(spec.series[s].color);
        marks->setMarkerSize(7);
        for (const ChartMark &mark : spec.marks)
            if (mark.series == int(s) && std::isfinite(mark.value)) {
                line->append(double(mark.category), mark.value);
                marks->append(double(mark.category), mark.value);
            }
        chart->addSeries(line);
        chart->addSeries(marks);
        line->attachAxis(yAxis);
        marks->attachAxis(yAxis);
        // The category axis places category i at x = i.
        line->attachAxis(xAxis);
        marks->attachAxis(xAxis);
        if (spec.labelled)
            for (const ChartMark &mark : spec.marks)
                if (mark.series == int(s) && std::isfinite(mark.value))
                    values.push_back({marks, QPointF(double(mark.category), mark.value), mark.value, mark.text,
                                      4 + marks->markerSize() / 2, std::nullopt});
    }
    addValueLabels(chart, std::move(values), spec.axes.labels);
}

// A chart view with no frame and no background of its own, over the card it sits on.
QChartView *transparentChartView(QChart *chart, QWidget *parent)
{
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setAnimationOptions(QChart::NoAnimation);
    auto *view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameShape(QFrame::NoFrame);
    view->setBackgroundBrush(Qt::NoBrush);
    view->viewport()->setAutoFillBackground(false);
    view->setAttribute(Qt::WA_TranslucentBackground);
    view->viewport()->setAttribute(Qt::WA_TranslucentBackground);
    return view;
}

} // namespace

QWidget *buildCategoryChart(const CategoryChart &spec, QWidget *parent)
{
    auto *chart = new QChart;
    auto *xAxis = new QBarCategoryAxis;
    xAxis->append(spec.categories);
    auto *yAxis = new QValueAxis;
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    // The axes in the same number format as the labels.
    chart->setLocalizeNumbers(true);
    chart->setLocale(spec.numberLocale);
    double low = 0, high = 0;
    for (const ChartMark &mark : spec.marks) {
        if (!std::isfinite(mark.value))
            continue;
        low = std::min(low, mark.value);
        high = std::max(high, mark.value);
    }
    // Room above the tallest mark, where that is still a number.
    const double top = std::isfinite(high * 1.12) ? high * 1.12 : high;
    yAxis->setRange(low, high == low ? low + 1 : top);
    yAxis->applyNiceNumbers();
    if (spec.bars)
        addBars(chart, spec, xAxis, yAxis);
    else
        addLines(chart, spec, xAxis, yAxis);
    styleAxis(xAxis, spec.axes);
    styleAxis(yAxis, spec.axes);
    chart->legend()->setVisible(spec.series.size() >= 2);
    chart->legend()->setAlignment(Qt::AlignBottom);
    if (!spec.bars)
        for (QLegendMarker *marker : chart->legend()->markers())
            if (qobject_cast<QScatterSeries *>(marker->series()))
                marker->setVisible(false);
    chart->legend()->setLabelColor(spec.legendText);
    return transparentChartView(chart, parent);
}

QWidget *buildPieRing(const PieRing &ring, QWidget *parent)
{
    auto *chart = new QChart;
    auto *series = new QPieSeries;
    series->setHoleSize(0.55);
    series->setPieSize(0.95);
    for (const PieSlice &slice : ring.slices) {
        // The series takes no value that is not a finite number above zero: it gives no sector.
        if (!std::isfinite(slice.value) || slice.value <= 0)
            continue;
        QPieSlice *sector = series->append(slice.label, slice.value);
        if (!sector)
            continue;
        sector->setColor(slice.color);
        sector->setBorderColor(ring.gap);
        sector->setBorderWidth(2); // the gap between sectors
    }
    chart->addSeries(series);
    chart->legend()->setVisible(false);
    return transparentChartView(chart, parent);
}

} // namespace pelmar::charts
