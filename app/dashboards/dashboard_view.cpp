/*
 * Draws the dashboard's panels as cards and keeps them in step with the model. A change to the
 * list of panels or to the enlarged one makes rebuild() replace the cards and pick the page to
 * show; a change in one panel's state goes to its card alone, which swaps its body only when there
 * is something else to show. Clicks go the other way: they call the model, and the screen follows
 * from its signals. Heights come from panelGridShape, worked out again by layoutGrid() when the
 * tab is resized or the notice comes or goes.
 */
#include "app/dashboards/dashboard_view.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/dashboards/panel_editor_sheet.h"
#include "app/dashboards/panel_renderers.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/kit/transfer_sheet_parts.h"

namespace pelmar::app {

// The columns are the square root of the count, rounded up, and the rows follow from them. Five
// panels in a height of 600 give 3 columns and 2 rows, each (600 - 32 - 14) / 2 = 277 high, with
// no scrolling. In a height of 400 the same sum gives 177, so the rows take the least height, 220,
// and the total of 486 scrolls.
PanelGridShape panelGridShape(int count, double height, double spacing, double padding)
{
    PanelGridShape shape;
    // No panels count as one, which keeps the divisions below away from zero.
    const int n = std::max(count, 1);
    shape.columns = int(std::ceil(std::sqrt(double(n))));
    shape.rows = (n + shape.columns - 1) / shape.columns;
    shape.cellHeight = std::max((height - 2 * padding - spacing * (shape.rows - 1)) / shape.rows, 220.0);
    // When the rows fill the height exactly, the sum equals it but for rounding; the extra 1 keeps
    // that rounding from bringing up a scroll bar.
    shape.scrolls = 2 * padding + spacing * (shape.rows - 1) + shape.cellHeight * shape.rows > height + 1;
    return shape;
}

namespace {

// The same columns and cells: a refresh that changed nothing draws nothing anew.
bool sameRows(const QueryResult &a, const QueryResult &b)
{
    if (a.columns != b.columns || a.rows.size() != b.rows.size())
        return false;
    for (std::size_t r = 0; r < a.rows.size(); ++r)
        if (!std::ranges::equal(a.rows[r], b.rows[r]))
            return false;
    return true;
}

QToolButton *borderless(const QString &icon, const QString &help, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(QIcon::fromTheme(icon));
    if (button->icon().isNull())
        button->setText(icon == QStringLiteral("view-fullscreen") ? QStringLiteral("↗") : QStringLiteral("↙"));
    button->setAutoRaise(true);
    button->setToolTip(help);
    return button;
}

} // namespace

// The card works on its own copy of the panel, so an edited panel shows only once a new card is
// made for it. The widgets come first and showState() last, since it writes to the header and
// fills the body's layout.
DashboardPanelCard::DashboardPanelCard(DashboardModel &model, DashboardPanel panel, bool enlarged,
                                       std::optional<double> cellHeight, QWidget *parent)
    : QFrame(parent), m_model(model), m_panel(std::move(panel)), m_enlarged(enlarged), m_cellHeight(cellHeight)
{
    setObjectName(QStringLiteral("dashboardCard"));
    auto *column = new QVBoxLayout(this);
    const int inset = enlarged ? 20 : 14;
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(10);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_title = plainLabel(m_panel.title.empty() ? tr("Senza titolo") : QString::fromStdString(m_panel.title), this);
    m_title->setObjectName(QStringLiteral("cardTitle"));
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    if (enlarged)
        titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    m_title->setFont(titleFont);
    header->addWidget(m_title);
    m_busy = new QProgressBar(this);
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(28, 6);
    header->addWidget(m_busy);
    header->addStretch();
    m_time = new QLabel(this);
    m_time->setObjectName(QStringLiteral("cardTime"));
    m_time->setStyleSheet(secondaryTextStyle());
    header->addWidget(m_time);
    m_enlarge = borderless(enlarged ? QStringLiteral("view-restore") : QStringLiteral("view-fullscreen"),
                           enlarged ? tr("Riduci: torna a tutti i pannelli (Esc)")
                                    : tr("Ingrandisci: il pannello da solo, a tutta scheda"),
                           this);
    m_enlarge->setVisible(enlarged || model.panels().size() >= 2);
    connect(m_enlarge, &QToolButton::clicked, this, &DashboardPanelCard::toggleEnlarged);
    header->addWidget(m_enlarge);
    m_menuButton = borderless(QStringLiteral("view-more-symbolic"), tr("Azioni del pannello"), this);
    m_menuButton->setText(QStringLiteral("…"));
    m_menuButton->setPopupMode(QToolButton::InstantPopup);
    m_menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    m_menu = new QMenu(this);
    fillMenu();
    m_menuButton->setMenu(m_menu);
    header->addWidget(m_menuButton);
    column->addLayout(header);
    m_bodyLayout = new QVBoxLayout;
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_bodyLayout, 1);
    // 120 is the largest minimum height showState() leaves to a body; the two insets and 30 more
    // come on top: 178 in the grid, 190 enlarged.
    setMinimumHeight(120 + 2 * inset + 30);
    showState();
}

void DashboardPanelCard::paintEvent(QPaintEvent *)
{
    // Painted, not a style sheet: a sheet on the card would style every widget of its body, and
    // a body is built anew at each refresh that brings other rows.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tileColor.current());
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
}

// Filled once, while the card is built, so the enlarge entry goes by the panel count of that
// moment. The same menu serves the button and the right click.
void DashboardPanelCard::fillMenu()
{
    m_menu->addAction(tr("Modifica"), this, [this] { m_model.editPanel(m_panel.id); });
    if (m_enlarged)
        m_menu->addAction(tr("Riduci"), this, &DashboardPanelCard::toggleEnlarged);
    else if (m_model.panels().size() >= 2)
        m_menu->addAction(tr("Ingrandisci"), this, &DashboardPanelCard::toggleEnlarged);
    m_menu->addAction(tr("Aggiorna"), this, [this] { m_model.run(m_panel.id); });
    m_menu->addAction(tr("Apri come query"), this, [this] {
        if (SQLWorkspaceModel *workspace = m_model.workspace())
            workspace->openQuery(QString::fromStdString(m_panel.sql), QString::fromStdString(m_panel.title));
    });
    m_menu->addSeparator();
    m_menu->addAction(tr("Sposta prima"), this, [this] { m_model.move(m_panel.id, -1); });
    m_menu->addAction(tr("Sposta dopo"), this, [this] { m_model.move(m_panel.id, +1); });
    m_menu->addSeparator();
    // The handler belongs to the model and carries its own copy of the id, so it still runs after
    // the card is gone.
    QAction *remove = m_menu->addAction(tr("Elimina"));
    // Queued: the card itself goes with the panel.
    connect(remove, &QAction::triggered, &m_model, [model = &m_model, id = m_panel.id] { model->remove(id); },
            Qt::QueuedConnection);
}

void DashboardPanelCard::toggleEnlarged()
{
    m_model.setEnlarged(m_enlarged ? std::nullopt : std::optional<Uuid>(m_panel.id));
}

void DashboardPanelCard::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (m_enlarged || m_model.panels().size() > 1)
        toggleEnlarged();
    // The card is still whole here even when the toggle has replaced it, because rebuild() uses
    // deleteLater.
    QFrame::mouseDoubleClickEvent(event);
}

void DashboardPanelCard::contextMenuEvent(QContextMenuEvent *event)
{
    m_menu->popup(event->globalPos());
}

// Brings the header up to date each time, then does as little as it can with the body: nothing
// when result and error are the ones shown, nothing but the new pointer when the rows are equal,
// otherwise a new widget. An error comes before a result, and with neither a waiting bar stands
// in.
void DashboardPanelCard::showState()
{
    const DashboardModel::State *state = m_model.state(m_panel.id);
    m_busy->setVisible(state && state->isLoading);
    m_time->setText(state && state->updatedAt ? QLocale().toString(state->updatedAt->time(), QLocale::ShortFormat)
                                              : QString());
    // A run that starts, or one that brought the same rows, leaves the body as it is: only the
    // header tells of the work.
    const std::shared_ptr<const QueryResult> result = state ? state->result : nullptr;
    const std::optional<QString> error = state ? state->error : std::nullopt;
    if (m_body && result == m_shownResult && error == m_shownError)
        return;
    // Equal rows keep the body only if no error is or was shown: after an error the body is the
    // message, and the rows have to be drawn even if they are the same as before.
    if (m_body && !error && !m_shownError && result && m_shownResult && sameRows(*result, *m_shownResult)) {
        m_shownResult = result;
        return;
    }
    m_shownResult = result;
    m_shownError = error;
    if (m_body) {
        m_bodyLayout->removeWidget(m_body);
        m_body->deleteLater();
    }
    QWidget *body = nullptr;
    if (state && state->error) {
        QLabel *error = plainLabel(QStringLiteral("⚠ ") + *state->error, this);
        error->setObjectName(QStringLiteral("cardError"));
        error->setWordWrap(true);
        QPalette red = error->palette();
        red.setColor(QPalette::WindowText, EditorColors::red.current());
        error->setPalette(red);
        // Five lines of the label's font and no more: with a line spacing of 17 that is 89 pixels.
        // A longer message is cut there and does not push the card taller.
        error->setMaximumHeight(error->fontMetrics().lineSpacing() * 5 + 4);
        error->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        body = error;
    } else if (state && state->result) {
        const QueryResult &result = *state->result;
        const PanelColor color = m_panel.drawnColor();
        if (!result.hasColumns() || result.rows.empty()) {
            QLabel *none = plainLabel(tr("Nessuna riga"), this);
            QPalette secondary = none->palette();
            secondary.setColor(QPalette::WindowText, secondaryText.current());
            none->setPalette(secondary);
            none->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            body = none;
        } else {
            switch (m_panel.kind) {
            case PanelKind::value: {
                // The number grows with its row: 28% of the height, held between 46 and 140. A row
                // of 220 gives 61.6, one of 277 gives 77.56, and from 500 on it stays at 140, the
                // size an enlarged card uses.
                const double size =
                    m_enlarged ? 140 : std::min(std::max(m_cellHeight.value_or(220) * 0.28, 46.0), 140.0);
                body = makeValuePanel(result, size, panelColorValue(color), this);
                break;
            }
            case PanelKind::bar:
            case PanelKind::line: body = makeChartPanel(result, m_panel.kind, color, this); break;
            case PanelKind::pie: body = makePiePanel(result, color, this); break;
            case PanelKind::table: body = makeTablePanel(result, panelColorValue(color), m_enlarged, this); break;
            }
        }
    } else {
        auto *waiting = new QProgressBar(this);
        waiting->setRange(0, 0);
        waiting->setTextVisible(false);
        waiting->setMaximumWidth(120);
        body = waiting;
    }
    // Lowers a body's minimum height, never raises it: 200 becomes 120, 80 stays 80. A body that
    // insisted on more might not fit the fixed height of a grid row.
    body->setMinimumHeight(std::min(body->minimumHeight(), 120));
    m_body = body;
    m_bodyLayout->addWidget(body, 1);
}

// Builds the fixed parts once: the notice, a stack of three pages (empty, grid, enlarged) and the
// bar. `keep` may be null, and then the caller has to keep the model alive for as long as the view
// and its cards, which hold plain references to it.
DashboardView::DashboardView(DashboardModel &model, QWidget *parent, std::shared_ptr<DashboardModel> keep)
    : QWidget(parent), m_keep(std::move(keep)), m_model(model)
{
    setObjectName(QStringLiteral("dashboardView"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *noticeHost = new QWidget(this);
    auto *noticeRow = new QVBoxLayout(noticeHost);
    noticeRow->setContentsMargins(16, 12, 16, 0);
    m_notice = new ErrorBanner(noticeHost);
    m_notice->setDismiss([this] { m_model.dismissNotice(); });
    noticeRow->addWidget(m_notice);
    column->addWidget(noticeHost);
    m_content = new QStackedWidget(this);

    m_empty = new QWidget(m_content);
    auto *emptyColumn = new QVBoxLayout(m_empty);
    emptyColumn->addStretch();
    auto *emptyTitle = new QLabel(tr("Nessun pannello"), m_empty);
    QFont emptyFont = emptyTitle->font();
    emptyFont.setPointSizeF(emptyFont.pointSizeF() * 1.4);
    emptyFont.setWeight(QFont::DemiBold);
    emptyTitle->setFont(emptyFont);
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyColumn->addWidget(emptyTitle);
    auto *emptyText = new QLabel(
        tr("Un pannello è una query che si aggiorna da sola: un numero, un grafico a barre o a linee, una tabella. "
           "Anche dal menu di Esegui di una query: «Aggiungi alla Live Dashboard»."),
        m_empty);
    emptyText->setWordWrap(true);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setStyleSheet(secondaryTextStyle());
    emptyText->setMaximumWidth(460);
    emptyColumn->addWidget(emptyText, 0, Qt::AlignHCenter);
    auto *emptyAdd = new QPushButton(tr("Aggiungi pannello"), m_empty);
    emptyAdd->setObjectName(QStringLiteral("emptyAddButton"));
    emptyAdd->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 6px; padding: 5px 14px; }")
                                .arg(brandAccent.current().name()));
    connect(emptyAdd, &QPushButton::clicked, &m_model, [this] { m_model.addPanel(); });
    emptyColumn->addWidget(emptyAdd, 0, Qt::AlignHCenter);
    emptyColumn->addStretch();
    m_content->addWidget(m_empty);

    m_scroll = new QScrollArea(m_content);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_gridHost = new QWidget;
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(16, 16, 16, 16);
    m_grid->setSpacing(14);
    m_scroll->setWidget(m_gridHost);
    m_content->addWidget(m_scroll);

    m_enlargedHost = new QWidget(m_content);
    m_enlargedLayout = new QVBoxLayout(m_enlargedHost);
    m_enlargedLayout->setContentsMargins(16, 16, 16, 16);
    m_content->addWidget(m_enlargedHost);
    column->addWidget(m_content, 1);

    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::gridLine.current().name()));
    column->addWidget(line);
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("dashboardBar"));
    bar->setFixedHeight(38);
    auto *barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(10, 0, 10, 0);
    barRow->setSpacing(10);
    m_count = new QLabel(bar);
    m_count->setObjectName(QStringLiteral("panelCount"));
    m_count->setStyleSheet(secondaryTextStyle());
    barRow->addWidget(m_count);
    barRow->addStretch();
    m_refreshAll = new QPushButton(QIcon::fromTheme(QStringLiteral("view-refresh")), tr("Aggiorna tutto"), bar);
    m_refreshAll->setMinimumWidth(140);
    connect(m_refreshAll, &QPushButton::clicked, &m_model, &DashboardModel::refreshAll);
    barRow->addWidget(m_refreshAll);
    m_add = new QPushButton(QIcon::fromTheme(QStringLiteral("list-add")), tr("Aggiungi pannello"), bar);
    m_add->setMinimumWidth(140);
    connect(m_add, &QPushButton::clicked, &m_model, [this] { m_model.addPanel(); });
    barRow->addWidget(m_add);
    column->addWidget(bar);

    // Esc counts only while the focus is inside this tab, so it takes nothing from the rest of the
    // window. Outside the enlarged page it changes nothing.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        if (m_content->currentWidget() == m_enlargedHost)
            m_model.setEnlarged(std::nullopt);
    });

    connect(&m_model, &DashboardModel::panelsChanged, this, &DashboardView::rebuild);
    connect(&m_model, &DashboardModel::enlargedChanged, this, &DashboardView::rebuild);
    // Only the card of that panel is touched, so the others keep their bodies. While a card is
    // enlarged the other panels have none, and their news is not lost: a card made later reads the
    // state as it is built.
    connect(&m_model, &DashboardModel::stateChanged, this, [this](const Uuid &id) {
        for (DashboardPanelCard *card : m_cards)
            if (card->panel().id == id)
                card->showState();
    });
    connect(&m_model, &DashboardModel::editingChanged, this, &DashboardView::syncEditor);
    connect(&m_model, &DashboardModel::noticeChanged, this, &DashboardView::syncNotice);
    // Signals tell of changes only, so the model's present state is taken over once by hand.
    rebuild();
    syncEditor();
    syncNotice();
}

void DashboardView::syncNotice()
{
    m_notice->setMessage(m_model.notice().value_or(QString()));
    // The banner's host goes with it, margins and all.
    m_notice->parentWidget()->setVisible(m_model.notice().has_value());
    // The grid's rows follow the height left to them.
    layoutGrid();
}

DashboardView::~DashboardView() = default;

std::vector<DashboardPanelCard *> DashboardView::cards() const
{
    return m_cards;
}

// Replaces all the cards and shows one of three pages: the empty state, one enlarged card, or the
// grid. The old cards go with deleteLater, because this can run from a click inside one of them,
// but they leave m_cards at once, so stateChanged reaches only the new ones.
void DashboardView::rebuild()
{
    for (DashboardPanelCard *card : m_cards)
        card->deleteLater();
    m_cards.clear();
    const auto &panels = m_model.panels();
    const int count = int(panels.size());
    m_count->setText(count == 1 ? tr("1 pannello") : tr("%1 pannelli").arg(countText(count)));
    m_refreshAll->setEnabled(count > 0);
    if (panels.empty()) {
        m_content->setCurrentWidget(m_empty);
        return;
    }
    // An enlarged id whose panel is not found falls through to the grid.
    if (const auto &enlarged = m_model.enlarged())
        if (const DashboardPanel *panel = m_model.panel(*enlarged)) {
            auto *card = new DashboardPanelCard(m_model, *panel, true, std::nullopt, m_enlargedHost);
            m_enlargedLayout->addWidget(card);
            m_cards.push_back(card);
            m_content->setCurrentWidget(m_enlargedHost);
            return;
        }
    // Without a viewport height the view's own is used, less 39 for the bar, 38 high, and the line
    // above it. The column count depends on the number of panels alone, so an estimated height
    // cannot put a card in the wrong cell.
    m_shape = panelGridShape(count, m_scroll->viewport()->height() > 0 ? m_scroll->viewport()->height() : height() - 39);
    for (int i = 0; i < count; ++i) {
        auto *card = new DashboardPanelCard(m_model, panels[std::size_t(i)], false, m_shape.cellHeight, m_gridHost);
        // The columns share the width by their stretch alone: a chart or a table asks for more
        // width than a number, and would widen its column.
        card->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        card->setMinimumWidth(10);
        m_grid->addWidget(card, i / m_shape.columns, i % m_shape.columns);
        m_cards.push_back(card);
    }
    // Every column alike, whatever its cards ask for; columns of an earlier, wider grid take none.
    for (int c = 0; c < std::max(m_grid->columnCount(), m_shape.columns); ++c) {
        m_grid->setColumnStretch(c, c < m_shape.columns ? 1 : 0);
        m_grid->setColumnMinimumWidth(c, 0);
    }
    layoutGrid();
    m_content->setCurrentWidget(m_scroll);
}

// Fits the cards already there to the height now available without making them anew, so their
// bodies stay. An enlarged card is left alone, as it fills its page.
void DashboardView::layoutGrid()
{
    if (m_cards.empty() || m_content->currentWidget() == m_enlargedHost)
        return;
    const int height = m_content->height();
    m_shape = panelGridShape(int(m_model.panels().size()), height);
    // Rounded down so the rows cannot outgrow the tab: five panels in a height of 601 get 277.5
    // each, and two rows of 278 with gap and margins would need 602.
    for (DashboardPanelCard *card : m_cards)
        card->setFixedHeight(int(std::floor(m_shape.cellHeight)));
    m_scroll->setVerticalScrollBarPolicy(m_shape.scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

void DashboardView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutGrid();
}

// Opens the sheet when the model starts editing and closes it when the model stops. Either side
// can end it: a sheet closed by the user tells the model, and one closed because the model stopped
// finds nothing left to tell.
void DashboardView::syncEditor()
{
    if (m_model.editing() && !m_editor) {
        m_editor = new PanelEditorSheet(m_model, *m_model.editing(), this);
        connect(m_editor, &QDialog::finished, this, [this] {
            m_editor->deleteLater();
            // Cleared before the model is told, so that an editingChanged sent from closeEditor
            // finds no sheet to reject.
            m_editor = nullptr;
            if (m_model.editing())
                m_model.closeEditor();
        });
        m_editor->open();
    } else if (!m_model.editing() && m_editor) {
        m_editor->reject();
    }
}

} // namespace pelmar::app
