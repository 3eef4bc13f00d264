#include "app/dashboards/panel_renderers.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QHeaderView>
#include <QGraphicsLayout>
#include <QGraphicsSimpleTextItem>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QPieSeries>
#include <QScatterSeries>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "app/dashboards/panel_points.h"
#include "app/shell/brand_font.h"
#include "app/shell/formatting.h"
#include "app/shell/plain_text.h"
#include "app/shell/theme.h"
#include "app/transfer/transfer_sheet_parts.h"

namespace pelmar::app {

namespace {

// Colours by palette, not style sheets: a body is built at every refresh that changes its rows,
// and a style sheet costs a style of its own for each widget.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    setTextColor(label, secondaryText.current());
    label->setWordWrap(true);
    return label;
}

QLabel *message(const QString &text, QWidget *parent)
{
    QLabel *label = secondaryLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QChartView *chartView(QChart *chart, QWidget *parent)
{
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setLabelColor(secondaryText.current());
    auto *view = new QChartView(chart, parent);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameShape(QFrame::NoFrame);
    view->setBackgroundBrush(Qt::NoBrush);
    view->viewport()->setAutoFillBackground(false);
    view->setAttribute(Qt::WA_TranslucentBackground);
    view->viewport()->setAttribute(Qt::WA_TranslucentBackground);
    return view;
}

void styleAxis(QAbstractAxis *axis)
{
    axis->setLabelsColor(secondaryText.current());
    axis->setGridLineColor(EditorColors::gridLine.current());
    axis->setLinePenColor(EditorColors::gridLine.current());
}

// A number above one mark of a chart: the top of the mark (value coordinates of its series), the
// gap to it, and for a bar the bar's rectangle, which no other mark's number may cover.
struct ValueLabel {
    QAbstractSeries *series = nullptr;
    QPointF at;
    double value = 0;
    double gap = 0;
    std::optional<QRectF> bar;
};

// The value labels of a chart in the interface's number format (the chart's own label formats
// print the C locale's "1850.5"), placed above their marks again whenever the plot area moves.
// A number that would cover another bar or a number already placed is hidden: the larger values
// are placed first, so a crowded chart keeps the numbers of its tallest marks.
void addValueLabels(QChart *chart, std::vector<ValueLabel> labels)
{
    QFont font = chart->font();
    font.setPointSizeF(std::max(6.0, font.pointSizeF() * 0.8));
    font.setWeight(QFont::DemiBold);
    std::vector<QGraphicsSimpleTextItem *> items;
    for (const auto &label : labels) {
        auto *item = new QGraphicsSimpleTextItem(panelNumberText(label.value), chart);
        item->setFont(font);
        item->setBrush(secondaryText.current());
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
            const bool free = std::none_of(placed.begin(), placed.end(), covers) &&
                              std::none_of(bars.begin(), bars.end(), covers);
            item->setVisible(free);
            if (free)
                placed.push_back(box);
        }
    });
}

} // namespace

QString chartUnsuitableText()
{
    return QObject::tr("Per un grafico serve una colonna di etichette e almeno una di numeri.");
}

QString pieUnsuitableText()
{
    return QObject::tr("Per una torta servono una colonna di etichette e una di numeri positivi.");
}

QWidget *makeValuePanel(const QueryResult &result, double size, const QColor &color, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addStretch();
    const ResultRow first = result.rows[0];
    QLabel *value = plainLabel(QString::fromStdString(first.empty() ? "NULL" : cellLabel(first[0])), panel);
    value->setObjectName(QStringLiteral("panelValue"));
    value->setFont(brandFont(int(std::lround(size))));
    setTextColor(value, color);
    value->setAlignment(Qt::AlignCenter);
    value->setMinimumWidth(1);
    layout->addWidget(value);
    QLabel *name = secondaryLabel(result.columns.empty() ? QString() : QString::fromStdString(result.columns[0].name), panel);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    if (first.size() >= 2 && !first[1].isNull()) {
        QLabel *second = secondaryLabel(QString::fromStdString(cellLabel(first[1])), panel);
        second->setObjectName(QStringLiteral("panelSecond"));
        second->setAlignment(Qt::AlignCenter);
        second->setMaximumHeight(second->fontMetrics().lineSpacing() * 2 + 2);
        layout->addWidget(second);
    }
    layout->addStretch();
    return panel;
}

QWidget *makeChartPanel(const QueryResult &result, PanelKind kind, PanelColor palette, QWidget *parent)
{
    const std::vector<ChartPoint> points = chartPoints(result);
    if (points.empty())
        return message(chartUnsuitableText(), parent);
    const std::vector<std::string> series = chartSeries(points);
    const std::vector<QColor> colors = panelSeriesColors(palette, int(series.size()));
    std::vector<std::string> labels; // categories in row order
    for (const auto &point : points)
        if (std::find(labels.begin(), labels.end(), point.label) == labels.end())
            labels.push_back(point.label);
    QStringList categories;
    for (const auto &label : labels)
        categories << QString::fromStdString(label);
    const bool labelled = points.size() < chartLabelLimit;
    auto *chart = new QChart;
    auto *xAxis = new QBarCategoryAxis;
    xAxis->append(categories);
    auto *yAxis = new QValueAxis;
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, Qt::AlignLeft);
    // The axes in the same number format as the labels.
    chart->setLocalizeNumbers(true);
    chart->setLocale(QLocale(QLocale::Italian));
    double low = 0, high = 0;
    for (const auto &point : points) {
        low = std::min(low, point.value);
        high = std::max(high, point.value);
    }
    yAxis->setRange(low, high == low ? low + 1 : high * 1.12);
    yAxis->applyNiceNumbers();
    if (kind == PanelKind::bar) {
        auto *bars = new QBarSeries;
        for (std::size_t s = 0; s < series.size(); ++s) {
            auto *set = new QBarSet(QString::fromStdString(series[s]));
            set->setColor(colors[s]);
            set->setBorderColor(colors[s]);
            set->setLabelColor(secondaryText.current());
            std::map<std::string, double> byLabel;
            for (const auto &point : points)
                if (point.series == series[s])
                    byLabel[point.label] = point.value;
            for (const auto &label : labels) {
                const auto found = byLabel.find(label);
                // A row without a number in this series draws no bar (not a zero bar).
                *set << (found == byLabel.end() ? qQNaN() : found->second);
            }
            bars->append(set);
        }
        chart->addSeries(bars);
        bars->attachAxis(xAxis);
        bars->attachAxis(yAxis);
        if (labelled) {
            // The bars of one category share its middle half, side by side in series order.
            const double width = bars->barWidth() / double(series.size());
            std::vector<ValueLabel> values;
            for (const auto &point : points) {
                const auto category = double(std::find(labels.begin(), labels.end(), point.label) - labels.begin());
                const auto s = double(std::find(series.begin(), series.end(), point.series) - series.begin());
                const double left = category - bars->barWidth() / 2 + s * width;
                const QRectF bar(QPointF(left, std::max(point.value, 0.0)),
                                 QPointF(left + width, std::min(point.value, 0.0)));
                values.push_back({bars, QPointF(left + width / 2, std::max(point.value, 0.0)), point.value, 3, bar});
            }
            addValueLabels(chart, std::move(values));
        }
    } else {
        std::vector<ValueLabel> values;
        for (std::size_t s = 0; s < series.size(); ++s) {
            auto *line = new QLineSeries;
            line->setName(QString::fromStdString(series[s]));
            line->setColor(colors[s]);
            auto *marks = new QScatterSeries;
            marks->setColor(colors[s]);
            marks->setBorderColor(colors[s]);
            marks->setMarkerSize(7);
            for (const auto &point : points)
                if (point.series == series[s]) {
                    const auto x = double(std::find(labels.begin(), labels.end(), point.label) - labels.begin());
                    line->append(x, point.value);
                    marks->append(x, point.value);
                }
            chart->addSeries(line);
            chart->addSeries(marks);
            line->attachAxis(yAxis);
            marks->attachAxis(yAxis);
            // The category axis places category i at x = i.
            line->attachAxis(xAxis);
            marks->attachAxis(xAxis);
            if (labelled)
                for (const QPointF &mark : marks->points())
                    values.push_back({marks, mark, mark.y(), 4 + marks->markerSize() / 2, std::nullopt});
        }
        addValueLabels(chart, std::move(values));
    }
    styleAxis(xAxis);
    styleAxis(yAxis);
    chart->legend()->setVisible(series.size() >= 2);
    chart->legend()->setAlignment(Qt::AlignBottom);
    if (kind != PanelKind::bar)
        for (QLegendMarker *marker : chart->legend()->markers())
            if (qobject_cast<QScatterSeries *>(marker->series()))
                marker->setVisible(false);
    auto *view = chartView(chart, parent);
    view->setObjectName(QStringLiteral("panelChart"));
    return view;
}

QWidget *makePiePanel(const QueryResult &result, PanelColor palette, QWidget *parent)
{
    const PieSlices pie = pieSlices(result);
    if (pie.slices.empty())
        return message(pieUnsuitableText(), parent);
    const std::vector<QColor> colors = panelSeriesColors(palette, int(pie.slices.size()));
    double total = 0;
    for (const auto &slice : pie.slices)
        total += slice.value;
    auto *panel = new QWidget(parent);
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);

    auto *ring = new QWidget(panel);
    auto *stack = new QGridLayout(ring);
    stack->setContentsMargins(0, 0, 0, 0);
    auto *chart = new QChart;
    auto *series = new QPieSeries;
    series->setHoleSize(0.55);
    series->setPieSize(0.95);
    for (std::size_t i = 0; i < pie.slices.size(); ++i) {
        auto *slice = series->append(QString::fromStdString(sliceLabel(pie.slices, pie.slices[i])), pie.slices[i].value);
        slice->setColor(colors[i]);
        slice->setBorderColor(EditorColors::background.current());
        slice->setBorderWidth(2); // the gap between sectors
    }
    chart->addSeries(series);
    chart->legend()->setVisible(false);
    stack->addWidget(chartView(chart, ring), 0, 0);
    auto *centre = new QWidget(ring);
    centre->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *centreLayout = new QVBoxLayout(centre);
    centreLayout->setSpacing(2);
    centreLayout->addStretch();
    QLabel *sum = plainLabel(panelNumberText(total), centre);
    sum->setObjectName(QStringLiteral("pieTotal"));
    QFont sumFont = sum->font();
    sumFont.setPointSizeF(sumFont.pointSizeF() * 1.4);
    sumFont.setWeight(QFont::DemiBold);
    sum->setFont(sumFont);
    sum->setAlignment(Qt::AlignCenter);
    centreLayout->addWidget(sum);
    QLabel *word = secondaryLabel(QObject::tr("totale"), centre);
    word->setAlignment(Qt::AlignCenter);
    centreLayout->addWidget(word);
    centreLayout->addStretch();
    stack->addWidget(centre, 0, 0);
    row->addWidget(ring, 1);

    auto *legend = new QWidget(panel);
    legend->setObjectName(QStringLiteral("pieLegend"));
    legend->setMaximumWidth(280);
    auto *lines = new QGridLayout(legend);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setVerticalSpacing(7);
    lines->setHorizontalSpacing(8);
    QLabel *title = secondaryLabel(QString::fromStdString(pie.valueColumnName), legend);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    lines->addWidget(title, 0, 0, 1, 4);
    for (std::size_t i = 0; i < pie.slices.size(); ++i) {
        const int line = int(i) + 1;
        auto *dot = new QLabel(legend);
        dot->setFixedSize(9, 9);
        QPixmap disc(9, 9);
        disc.fill(Qt::transparent);
        {
            QPainter painter(&disc);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors[i]);
            painter.drawEllipse(QRectF(0, 0, 9, 9));
        }
        dot->setPixmap(disc);
        lines->addWidget(dot, line, 0);
        lines->addWidget(plainLabel(QString::fromStdString(sliceLabel(pie.slices, pie.slices[i])), legend), line, 1);
        QLabel *value = plainLabel(panelNumberText(pie.slices[i].value), legend);
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        lines->addWidget(value, line, 2);
        QLabel *share = secondaryLabel(QLocale().toString(std::lround(pie.slices[i].value / total * 100)) +
                                           QLocale().percent(),
                                       legend);
        share->setMinimumWidth(40);
        share->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        lines->addWidget(share, line, 3);
    }
    lines->setColumnStretch(1, 1);
    auto *legendColumn = new QVBoxLayout;
    legendColumn->addStretch();
    legendColumn->addWidget(legend);
    legendColumn->addStretch();
    row->addLayout(legendColumn);
    return panel;
}

QWidget *makeTablePanel(const QueryResult &result, const QColor &color, bool large, QWidget *parent)
{
    auto *panel = new QWidget(parent);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *table = new QTableWidget(int(result.rows.size()), int(result.columns.size()), panel);
    table->setObjectName(QStringLiteral("panelTable"));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setShowGrid(false);
    table->setFrameShape(QFrame::NoFrame);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont rowFont = table->font();
    if (large)
        rowFont.setPointSizeF(rowFont.pointSizeF() * 1.25);
    table->setFont(rowFont);
    table->verticalHeader()->setDefaultSectionSize(QFontMetrics(rowFont).height() + (large ? 14 : 10));
    table->setStyleSheet(QStringLiteral("QHeaderView::section { background: %1; color: %2; font-weight: 600; "
                                        "border: none; border-bottom: 1px solid %3; padding: 6px 8px; }")
                             .arg(tileColor.current().name(), color.name(),
                                  QColor(color.red(), color.green(), color.blue(), 128).name(QColor::HexArgb)));
    QColor stripe = color;
    stripe.setAlphaF(0.07f);
    for (std::size_t c = 0; c < result.columns.size(); ++c) {
        auto *header = new QTableWidgetItem(QString::fromStdString(result.columns[c].name));
        header->setTextAlignment((result.columns[c].isNumeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
        table->setHorizontalHeaderItem(int(c), header);
    }
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        const ResultRow cells = result.rows[r];
        for (std::size_t c = 0; c < result.columns.size() && c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(QString::fromStdString(cells[c].cellText()));
            item->setTextAlignment((result.columns[c].isNumeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
            if (cells[c].isNull())
                item->setForeground(secondaryText.current());
            if (r % 2 == 1)
                item->setBackground(stripe);
            table->setItem(int(r), int(c), item);
        }
    }
    layout->addWidget(table, 1);
    if (result.rows.size() >= 2) {
        QLabel *count = secondaryLabel(QObject::tr("%1 righe").arg(countText(qint64(result.rows.size()))), panel);
        count->setObjectName(QStringLiteral("panelRowCount"));
        count->setAlignment(Qt::AlignRight);
        layout->addWidget(count);
    }
    return panel;
}

} // namespace pelmar::app
