// The overview's pages, tiles, chart and volume list.
#include "app/server/host_overview_view.h"

#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <chrono>

#include "app/charts/chart_library.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/server/host_model.h"
#include "app/server/host_overview_content.h"
#include "app/server/host_volumes_view.h"

namespace pelmar::app {

namespace {

// Shows the overview as a stack of three pages built once: unreachable, loading and dashboard. The
// model's changed signal runs refresh, which asks overviewState for the page and hands the
// prepared content to the tiles, banner, caption and volume list; historyChanged runs
// refreshHistory, which redraws the chart and ends in refresh. The view's own show and hide events
// start and stop the model's polling. The build functions must have made the widgets before
// refresh, placeTiles or applyColors touches them.
constexpr int tileMinimumWidth = 170;
constexpr int tileSpacing = 12;

QColor levelColor(int level)
{
    return usageLevelColor(static_cast<UsageLevel>(level));
}

// The secondary colour is fixed in the style sheet when the label is made. applyColors finds such
// labels by the leading "color:" and rewrites them, so the sheet must keep that start.
QLabel *styledLabel(QWidget *parent, int pointDelta, QFont::Weight weight, bool secondary)
{
    auto *label = plainLabel(QString(), parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setWeight(weight);
    label->setFont(font);
    if (secondary)
        label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    return label;
}

qint64 msecs(std::chrono::system_clock::time_point moment)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

} // namespace

// MARK: cards and tiles

OverviewCard::OverviewCard(QWidget *parent) : QWidget(parent) {}

void OverviewCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tileColor.current());
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

GaugeTile::GaugeTile(QWidget *parent) : OverviewCard(parent)
{
    auto *row = new QHBoxLayout(this);
    // The left 80 pixels stay free for the ring, which paintEvent draws by hand: it is 48 wide
    // from x = 16, and its pen of 5 reaches from 13.5 to 66.5, inside the 56 reserved after the
    // margin.
    row->setContentsMargins(12 + 56 + 12, 12, 12, 12);
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    m_title = styledLabel(this, 0, QFont::DemiBold, false);
    m_detail = styledLabel(this, -1.5, QFont::Normal, true);
    m_detail->setWordWrap(true);
    column->addStretch();
    column->addWidget(m_title);
    column->addWidget(m_detail);
    column->addStretch();
    row->addLayout(column, 1);
    setMinimumHeight(80);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void GaugeTile::setContent(const GaugeContent &content)
{
    m_title->setText(content.title);
    m_detail->setText(content.detail);
    // The labels repaint themselves; the ring and its text do not, so the tile repaints when one
    // of the three values drawn by paintEvent differs. Two absent values compare equal.
    if (m_value == content.value && m_valueText == content.valueText && m_level == int(content.level))
        return;
    m_value = content.value;
    m_valueText = content.valueText;
    m_level = int(content.level);
    update();
}

QColor GaugeTile::tint() const
{
    return levelColor(m_level);
}

void GaugeTile::paintEvent(QPaintEvent *event)
{
    // The base fills the card first, and its painter is gone by the time this one opens: a widget
    // takes one active painter at a time.
    OverviewCard::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF ring(12 + 4, (height() - 48) / 2.0, 48, 48);
    QColor track = secondaryText.current();
    track.setAlphaF(0.25);
    painter.setPen(QPen(track, 5, Qt::SolidLine, Qt::RoundCap));
    // An open ring, as a capacity gauge: a quarter left out at the bottom.
    painter.drawArc(ring, -45 * 16, 270 * 16);
    // An absent value counts as 0 and leaves the bare track; the text in the middle tells the two
    // apart.
    const double value = std::clamp(m_value.value_or(0), 0.0, 1.0);
    if (value > 0) {
        painter.setPen(QPen(tint(), 5, Qt::SolidLine, Qt::RoundCap));
        // Qt counts angles in sixteenths of a degree, counterclockwise from three o'clock. The arc
        // starts at 225, lower left, and the negative span runs clockwise: a value of 0.5 covers
        // 135 degrees and ends at the top.
        painter.drawArc(ring, 225 * 16, int(-270 * 16 * value));
    }
    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() - 1.5);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(ring, Qt::AlignCenter, m_valueText);
}

InfoTile::InfoTile(QWidget *parent) : OverviewCard(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);
    m_title = styledLabel(this, 0, QFont::DemiBold, false);
    m_value = styledLabel(this, 4, QFont::Medium, false);
    m_detail = styledLabel(this, -1.5, QFont::Normal, true);
    column->addWidget(m_title);
    column->addWidget(m_value);
    column->addWidget(m_detail);
    setMinimumHeight(80);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void InfoTile::setContent(const InfoContent &content)
{
    m_title->setText(content.title);
    m_value->setText(content.value);
    m_detail->setText(content.detail);
}

// MARK: the pane

HostOverviewView::HostOverviewView(HostModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("host.overview"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    layout->addWidget(m_stack);
    // The pages take m_stack as parent, so it comes first. They stay for the life of the view and
    // refresh only switches between them, which keeps the dashboard's scroll position.
    m_stack->addWidget(m_unreachable = buildUnreachable());
    m_stack->addWidget(m_loading = buildLoading());
    m_stack->addWidget(m_dashboard = buildDashboard());
    connect(&m_model, &HostModel::changed, this, &HostOverviewView::refresh);
    connect(&m_model, &HostModel::historyChanged, this, &HostOverviewView::refreshHistory);
    refresh();
    refreshHistory();
}

HostOverviewView::~HostOverviewView() = default;

QWidget *HostOverviewView::buildUnreachable()
{
    auto *page = new QWidget(m_stack);
    page->setObjectName(QStringLiteral("host.overview.unreachable"));
    auto *column = new QVBoxLayout(page);
    column->addStretch();
    auto *icon = new QLabel(page);
    icon->setPixmap(themedIcon(QStringLiteral("network-server"), secondaryText.current()).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto *title = styledLabel(page, 4, QFont::DemiBold, false);
    title->setText(unreachableTitle());
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    m_errorText = styledLabel(page, 0, QFont::Normal, true);
    m_errorText->setObjectName(QStringLiteral("host.overview.error"));
    m_errorText->setAlignment(Qt::AlignCenter);
    m_errorText->setWordWrap(true);
    m_errorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_errorText);
    m_retry = new QPushButton(tr("Riprova"), page);
    m_retry->setObjectName(QStringLiteral("host.overview.retry"));
    // The model's retry rather than its refresh: the password prompt then asks the user, and a
    // stored password that was refused is not sent again.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_model.retry(); });
    column->addWidget(m_retry, 0, Qt::AlignCenter);
    column->addStretch();
    column->setContentsMargins(40, 20, 40, 20);
    return page;
}

QWidget *HostOverviewView::buildLoading()
{
    auto *page = new QWidget(m_stack);
    page->setObjectName(QStringLiteral("host.overview.loading"));
    auto *column = new QVBoxLayout(page);
    column->setSpacing(10);
    column->addStretch();
    auto *busy = new QProgressBar(page);
    // An empty range turns the bar into a moving busy indicator, as the length of the read is not
    // known.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(160);
    column->addWidget(busy, 0, Qt::AlignCenter);
    auto *text = styledLabel(page, 0, QFont::Normal, true);
    text->setText(loadingText());
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    column->addStretch();
    return page;
}

QWidget *HostOverviewView::buildDashboard()
{
    auto *scroll = new QScrollArea(m_stack);
    scroll->setObjectName(QStringLiteral("host.overview.dashboard"));
    // The content takes the width of the viewport and there is no horizontal bar, so the tiles
    // have to fit that width; placeTiles lowers the column count for it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(18);

    // Above the figures, while they are not current: the moment they date from and why.
    m_stale = new QLabel(content);
    m_stale->setObjectName(QStringLiteral("host.overview.stale"));
    m_stale->setWordWrap(true);
    m_stale->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text carries an error message; left to its default, QLabel would render one that looks
    // like markup.
    m_stale->setTextFormat(Qt::PlainText);
    m_stale->hide();
    column->addWidget(m_stale);

    m_tileGrid = new QGridLayout;
    m_tileGrid->setHorizontalSpacing(tileSpacing);
    m_tileGrid->setVerticalSpacing(tileSpacing);
    m_cpu = new GaugeTile(content);
    m_cpu->setObjectName(QStringLiteral("host.overview.cpu"));
    m_memory = new GaugeTile(content);
    m_memory->setObjectName(QStringLiteral("host.overview.memory"));
    m_load = new InfoTile(content);
    m_load->setObjectName(QStringLiteral("host.overview.load"));
    m_uptime = new InfoTile(content);
    m_uptime->setObjectName(QStringLiteral("host.overview.uptime"));
    column->addLayout(m_tileGrid);
    // First placement: until now the tiles have a parent but no cell. It reads all four pointers,
    // so it follows their creation.
    placeTiles();

    m_historyCard = new OverviewCard(content);
    m_historyCard->setObjectName(QStringLiteral("host.overview.history"));
    auto *history = new QVBoxLayout(m_historyCard);
    history->setContentsMargins(14, 14, 14, 14);
    history->setSpacing(8);
    auto *heading = styledLabel(m_historyCard, 1, QFont::DemiBold, false);
    heading->setText(tr("Andamento"));
    history->addWidget(heading);
    // Without the chart module the card stays and shows the reason where the chart would be.
    // m_charts is not set then, and refreshHistory and applyColors skip the chart.
    if (const auto module = chartModule()) {
        m_charts = *module;
        m_historyChart = m_charts->historyChart({QStringLiteral("CPU"), tr("Memoria")}, m_historyCard);
    } else {
        auto *unavailable = styledLabel(m_historyCard, 0, QFont::Normal, true);
        unavailable->setText(QString::fromStdString(module.error()));
        unavailable->setAlignment(Qt::AlignCenter);
        unavailable->setWordWrap(true);
        m_historyChart = unavailable;
    }
    m_historyChart->setObjectName(QStringLiteral("host.overview.chart"));
    m_historyChart->setFixedHeight(160);
    history->addWidget(m_historyChart);
    m_caption = styledLabel(m_historyCard, -1.5, QFont::Normal, true);
    m_caption->setObjectName(QStringLiteral("host.overview.caption"));
    m_caption->setText(historyCaption());
    history->addWidget(m_caption);
    column->addWidget(m_historyCard);

    auto *volumes = new OverviewCard(content);
    volumes->setObjectName(QStringLiteral("host.overview.volumes"));
    auto *volumeColumn = new QVBoxLayout(volumes);
    volumeColumn->setContentsMargins(14, 14, 14, 14);
    volumeColumn->setSpacing(10);
    auto *disks = styledLabel(volumes, 1, QFont::DemiBold, false);
    disks->setText(tr("Dischi"));
    volumeColumn->addWidget(disks);
    m_volumeModel = new VolumeListModel(this);
    m_volumeList = new VolumeListView(volumes);
    m_volumeList->setModel(m_volumeModel);
    m_volumeList->fitRows();
    volumeColumn->addWidget(m_volumeList);
    column->addWidget(volumes);
    column->addStretch();
    // Handed over once its layout is in place, as QScrollArea asks; the scroll area owns the
    // content from here on.
    scroll->setWidget(content);
    applyColors();
    return scroll;
}

void HostOverviewView::placeTiles()
{
    // Adaptive columns of at least 170 points: as many as the width holds, up to the four tiles.
    const int room = std::max(0, width() - 36);
    // 36 is the content's two side margins of 18. Since n columns need n × 170 + (n − 1) × 12, one
    // gap is added before dividing by 182: a width of 600 leaves 564, and 576 / 182 gives 3
    // columns.
    const int columns = std::clamp((room + tileSpacing) / (tileMinimumWidth + tileSpacing), 1, 4);
    if (columns == m_tileColumns)
        return;
    m_tileColumns = columns;
    const QWidget *tiles[] = {m_cpu, m_memory, m_load, m_uptime};
    // removeWidget frees the cell and leaves the tile alive with its parent. On the first call the
    // grid is empty and this does nothing.
    for (const QWidget *tile : tiles)
        m_tileGrid->removeWidget(const_cast<QWidget *>(tile));
    for (int i = 0; i < 4; ++i)
        m_tileGrid->addWidget(const_cast<QWidget *>(tiles[i]), i / columns, i % columns);
    // All four columns are set because the grid remembers stretch: going from 4 to 2, columns 2
    // and 3 would still claim half the width.
    for (int c = 0; c < 4; ++c)
        m_tileGrid->setColumnStretch(c, c < columns ? 1 : 0);
}

void HostOverviewView::refresh()
{
    switch (overviewState(m_model)) {
    case OverviewState::unreachable:
        m_errorText->setText(*m_model.error());
        m_stack->setCurrentWidget(m_unreachable);
        return;
    case OverviewState::loading: m_stack->setCurrentWidget(m_loading); return;
    case OverviewState::dashboard: break;
    }
    m_stack->setCurrentWidget(m_dashboard);
    OverviewContent content = overviewContent(*m_model.snapshot(), m_model.history().size());
    m_cpu->setContent(content.cpu);
    m_memory->setContent(content.memory);
    m_load->setContent(content.load);
    m_uptime->setContent(content.uptime);
    m_historyCard->setVisible(content.showsHistory);
    const std::optional<QString> stale = staleText(m_model);
    m_stale->setVisible(stale.has_value());
    m_stale->setText(stale.value_or(QString()));
    m_caption->setText(stale ? pausedCaption(m_model) : historyCaption());
    refreshVolumes(std::move(content.volumes));
}

void HostOverviewView::refreshHistory()
{
    if (m_charts) {
        // Rebuilt whole from the model each time. The two series may differ in length, since each
        // mark carries its own x.
        charts::History history;
        history.cpu.reserve(m_model.history().size());
        history.memory.reserve(m_model.history().size());
        for (const HostModel::Point &point : m_model.history()) {
            // Milliseconds since 1970 are around 1.7e12, far below 2^53, so the double holds them
            // exactly.
            const double x = double(msecs(point.date));
            // A point without a CPU figure adds no CPU mark.
            if (point.cpu)
                history.cpu.push_back({x, *point.cpu});
            if (point.memory)
                history.memory.push_back({x, *point.memory});
        }
        if (!m_model.history().empty()) {
            const qint64 first = msecs(m_model.history().front().date);
            const qint64 last = msecs(m_model.history().back().date);
            history.hasRange = true;
            history.from = first;
            // A single point, or a clock set back, would give an empty or reversed axis; the range
            // is then five seconds from the first point.
            history.to = last > first ? last : first + 5'000;
            // The first minutes of a history are told apart by their seconds.
            history.timeFormat = last - first < 120'000 ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm");
        }
        m_charts->showHistory(m_historyChart, history);
    }
    // A new point comes with a new snapshot, and the card's visibility depends on the number of
    // points, so the rest is brought up to date too.
    refresh();
}

void HostOverviewView::refreshVolumes(std::vector<VolumeContent> volumes)
{
    m_volumeModel->setVolumes(std::move(volumes));
    m_volumeList->fitRows();
}

void HostOverviewView::applyColors()
{
    // The chart has to be given its colours, while the cards and rings look theirs up when they
    // paint.
    if (m_charts)
        m_charts->colorHistory(m_historyChart, {tileColor.current(),
                                                palette().color(QPalette::WindowText),
                                                {secondaryText.current(), EditorColors::gridLine.current()},
                                                EditorColors::pink.current(),
                                                EditorColors::green.current()});
    // Labels without such a sheet follow the palette by themselves and are left alone.
    for (QLabel *label : findChildren<QLabel *>())
        if (label->styleSheet().startsWith(QLatin1String("color:")))
            label->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
}

// Restoring a minimised window sends a show event as well, so polling resumes there; startPolling
// reads at once, and the figures do not wait for the next interval.
void HostOverviewView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_model.startPolling();
}

void HostOverviewView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Another section, a closed or a minimised window: the overview is off screen.
    m_model.stopPolling();
}

void HostOverviewView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeTiles();
}

void HostOverviewView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change can reach the widget before buildDashboard has made the chart; applyColors
    // has nothing to work on until then.
    if (event->type() == QEvent::PaletteChange && m_historyChart) {
        applyColors();
        update();
    }
}

} // namespace pelmar::app
