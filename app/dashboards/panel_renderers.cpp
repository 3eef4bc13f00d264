/*
 * Builds the widget that shows a panel's result: one large value, a bar or line chart, a pie with
 * its legend, or a table. The chart and pie builders take their points or slices from
 * panel_points, then ask for the chart module, and return a text message in place of the drawing
 * when either step gives nothing to work with. Texts, numbers and colours are copied into the
 * widgets while they are built, so a changed result needs a new widget.
 */
#include "app/dashboards/panel_renderers.h"

#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/charts/chart_library.h"
#include "app/dashboards/panel_points.h"
#include "app/kit/brand_font.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/transfer_sheet_parts.h"

namespace pelmar::app {

namespace {

// Colours by palette, not style sheets: a body is built at every refresh that changes its rows,
// and a style sheet costs a style of its own for each widget.
void setTextColor(QWidget *widget, const QColor &color)
{
    // A QLabel paints its text with WindowText by default, while item views and input fields use
    // Text; setting both lets one helper serve either sort of widget.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QLabel *secondaryLabel(const QString &text, QWidget *parent)
{
    QLabel *label = plainLabel(text, parent);
    setTextColor(label, secondaryText.current());
    // Wrapping lets a long column name or message break into lines instead of asking for the width
    // of its whole text.
    label->setWordWrap(true);
    return label;
}

QLabel *message(const QString &text, QWidget *parent)
{
    QLabel *label = secondaryLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

} // namespace

QString chartUnsuitableText()
{
    return QObject::tr("Per un grafico serve una colonna di etichette e almeno una di numeri.");
}

QString undrawableNumbersText()
{
    return QObject::tr("Nessun valore da disegnare: i numeri del risultato sono NaN o infiniti.");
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
    // This stretch and the one at the end share the spare height, which keeps the texts in the
    // vertical middle.
    layout->addStretch();
    // The first row is read without a check, so the caller must pass a result with at least one
    // row. A row without cells shows as NULL.
    const ResultRow first = result.rows[0];
    QLabel *value = plainLabel(QString::fromStdString(first.empty() ? "NULL" : cellLabel(first[0])), panel);
    value->setObjectName(QStringLiteral("panelValue"));
    value->setFont(brandFont(int(std::lround(size))));
    setTextColor(value, color);
    value->setAlignment(Qt::AlignCenter);
    // An explicit minimum takes the place of the label's own size hint in the layout, so a long
    // value in a large font does not force the panel to be as wide as its text.
    value->setMinimumWidth(1);
    layout->addWidget(value);
    QLabel *name = secondaryLabel(result.columns.empty() ? QString() : QString::fromStdString(result.columns[0].name), panel);
    name->setAlignment(Qt::AlignCenter);
    layout->addWidget(name);
    // A NULL in the second cell leaves the line out, whereas a NULL in the first is shown as text.
    // Cells from the third on are not displayed.
    if (first.size() >= 2 && !first[1].isNull()) {
        QLabel *second = secondaryLabel(QString::fromStdString(cellLabel(first[1])), panel);
        second->setObjectName(QStringLiteral("panelSecond"));
        second->setAlignment(Qt::AlignCenter);
        // Room for two lines of text and 2 pixels more; what wraps beyond that is cut, so a long
        // text cannot push the value out of place.
        second->setMaximumHeight(second->fontMetrics().lineSpacing() * 2 + 2);
        layout->addWidget(second);
    }
    layout->addStretch();
    return panel;
}

QWidget *makeChartPanel(const QueryResult &result, PanelKind kind, PanelColor palette, QWidget *parent)
{
    const std::vector<ChartPoint> points = chartPoints(result);
    // The data is judged before the module is asked for, so a result that cannot be drawn gets its
    // own explanation even where the module is unavailable. NaN and infinities have a separate
    // text because the columns themselves may be of the right kind.
    if (points.empty())
        return message(hasUndrawableNumbers(result) ? undrawableNumbersText() : chartUnsuitableText(), parent);
    const auto module = chartModule();
    if (!module)
        return message(QString::fromStdString(module.error()), parent);
    const std::vector<std::string> series = chartSeries(points);
    // The loop below indexes colors by series, so panelSeriesColors must return at least as many
    // colours as it is asked for.
    const std::vector<QColor> colors = panelSeriesColors(palette, int(series.size()));
    std::vector<std::string> labels; // categories in row order
    for (const auto &point : points)
        if (std::find(labels.begin(), labels.end(), point.label) == labels.end())
            labels.push_back(point.label);
    charts::CategoryChart chart;
    // Any kind other than bar is drawn as lines, so callers should pass only the two chart kinds.
    chart.bars = kind == PanelKind::bar;
    for (const auto &label : labels)
        chart.categories << QString::fromStdString(label);
    for (std::size_t s = 0; s < series.size(); ++s)
        chart.series.push_back({QString::fromStdString(series[s]), colors[s]});
    // The limit counts points, not categories: 12 rows with 2 series make 24 points and keep their
    // labels, 13 rows make 26 and lose them.
    chart.labelled = points.size() < chartLabelLimit;
    for (const auto &point : points) {
        // Both searches succeed, since the two lists were built from these same points. Rows with
        // equal labels share a category: two rows "A" in one series give two marks at the same
        // position.
        const auto category = std::find(labels.begin(), labels.end(), point.label) - labels.begin();
        const auto inSeries = std::find(series.begin(), series.end(), point.series) - series.begin();
        const QString text = chart.labelled ? panelNumberText(point.value) : QString();
        chart.marks.push_back({int(category), int(inSeries), point.value, text});
    }
    // The value axis in the same number format as the value labels.
    chart.numberLocale = QLocale(QLocale::Italian);
    chart.axes = {secondaryText.current(), EditorColors::gridLine.current()};
    chart.legendText = secondaryText.current();
    QWidget *view = (*module)->categoryChart(chart, parent);
    view->setObjectName(QStringLiteral("panelChart"));
    return view;
}

QWidget *makePiePanel(const QueryResult &result, PanelColor palette, QWidget *parent)
{
    const PieSlices pie = pieSlices(result);
    if (pie.slices.empty())
        return message(hasUndrawableNumbers(result) ? undrawableNumbersText() : pieUnsuitableText(), parent);
    const auto module = chartModule();
    if (!module)
        return message(QString::fromStdString(module.error()), parent);
    const std::vector<QColor> colors = panelSeriesColors(palette, int(pie.slices.size()));
    // Each slice is above zero, so the total is too, and the shares further down never divide by
    // zero.
    double total = 0;
    for (const auto &slice : pie.slices)
        total += slice.value;
    // Finite values whose sum is not (two near the largest double): no share of it can be drawn.
    if (!std::isfinite(total))
        return message(QObject::tr("I valori sono troppo grandi per sommarli in una torta."), parent);
    auto *panel = new QWidget(parent);
    auto *row = new QHBoxLayout(panel);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);

    auto *ring = new QWidget(panel);
    auto *stack = new QGridLayout(ring);
    stack->setContentsMargins(0, 0, 0, 0);
    charts::PieRing pieRing;
    // Labels and colours go by position in the sorted slices. The legend below uses the same index
    // and the same sliceLabel call, which keeps its lines matched to the ring.
    for (std::size_t i = 0; i < pie.slices.size(); ++i)
        pieRing.slices.push_back(
            {QString::fromStdString(sliceLabel(pie.slices, pie.slices[i])), pie.slices[i].value, colors[i]});
    pieRing.gap = EditorColors::background.current();
    stack->addWidget((*module)->pieRing(pieRing, ring), 0, 0);
    // The total lies over the ring in the same grid cell. Without the mouse attribute this widget
    // would take the pointer events meant for the ring beneath it.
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
        // The pixmap starts transparent so that only the disc shows against the panel. The painter
        // lives in its own block because it must finish with the pixmap before the label takes it.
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
        // Dividing before multiplying keeps huge values from overflowing. Shares are rounded one
        // by one, so they need not add up to 100: three equal slices show 33 each.
        QLabel *share = secondaryLabel(QLocale().toString(std::lround(pie.slices[i].value / total * 100)) +
                                           QLocale().percent(),
                                       legend);
        share->setMinimumWidth(40);
        share->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        lines->addWidget(share, line, 3);
    }
    // The label column takes the spare width, leaving dots, values and shares aligned at the
    // sides.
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
    // Each row has a fixed height, so a long text stays on one line and ends in an ellipsis.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QFont rowFont = table->font();
    if (large)
        rowFont.setPointSizeF(rowFont.pointSizeF() * 1.25);
    table->setFont(rowFont);
    // The height comes from rowFont, after any enlargement, so that the larger text still fits its
    // row.
    table->verticalHeader()->setDefaultSectionSize(QFontMetrics(rowFont).height() + (large ? 14 : 10));
    // The header's background and bottom border are set by a style sheet here. The border is the
    // panel colour at about half opacity; HexArgb is needed because the plain colour name drops
    // the alpha.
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
        // Both bounds matter: a short row leaves its last places without an item, and cells beyond
        // the column list have no header or alignment to use.
        for (std::size_t c = 0; c < result.columns.size() && c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(QString::fromStdString(cells[c].cellText()));
            item->setTextAlignment((result.columns[c].isNumeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
            // The muted colour tells a real NULL from a text cell that happens to look the same.
            if (cells[c].isNull())
                item->setForeground(secondaryText.current());
            // Rows 1, 3, 5 and so on get the stripe; it is mostly transparent, so the text stays
            // readable.
            if (r % 2 == 1)
                item->setBackground(stripe);
            table->setItem(int(r), int(c), item);
        }
    }
    layout->addWidget(table, 1);
    // A count under a single row would add nothing, and an empty result shows just the headers.
    if (result.rows.size() >= 2) {
        QLabel *count = secondaryLabel(rowsText(qint64(result.rows.size())), panel);
        count->setObjectName(QStringLiteral("panelRowCount"));
        count->setAlignment(Qt::AlignRight);
        layout->addWidget(count);
    }
    return panel;
}

} // namespace pelmar::app
