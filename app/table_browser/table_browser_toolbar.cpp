// The table tab's strip.
#include "app/table_browser/table_browser_toolbar.h"

#include <QActionGroup>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/table_browser/table_browser_model.h"

namespace pelmar::app {

namespace {

// Builds the strip above a table tab and keeps it in step with TableBrowserModel. Clicks go to the
// model, to a pop-up menu or to one of two callbacks; the model's changed signal comes back to
// refresh, which sets the texts, tints and enabled states that do not depend on the width. It ends
// in chooseVariant, also run on each resize, which applies ever narrower forms through
// applyVariant until neededWidth fits the strip. Controls folded out of the row become entries of
// the "…" menu that press the hidden buttons. The widgets' own hidden flags are shared state:
// refresh writes some, applyVariant others, and the menus read both.
constexpr ColorPair barBackground{0x21222C, 0xF5F5F7};
constexpr ColorPair systemOrange{0xFF9F0A, 0xFF9500};
constexpr int pageSizeChoices[] = {100, 300, 1000, 5000};

// The button has no parent yet: it gets one when the widget holding its layout takes it in.
// Callers set the text themselves, here or later in applyVariant, because it can change with the
// width.
QToolButton *toolButton(const char *name, const QString &help)
{
    auto *button = new QToolButton;
    button->setObjectName(name);
    button->setToolTip(help);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    return button;
}

// Hands the new layout back through the reference, so the caller can fill the group after creating
// it. The spacing of 8 equals the row's own, so gaps look the same inside a group and between
// groups.
QWidget *group(QHBoxLayout *&layout)
{
    auto *widget = new QWidget;
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    return widget;
}

// Decides whether the data segment of the mode picker is offered for this kind of object.
bool rowsHaveData(DBObjectKind kind)
{
    return isTableLike(kind);
}

// The strip's fonts, scaled from the program's as the small control size, the callout and the
// caption fonts are from the regular size.
QFont scaled(QFont font, double factor)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}
// Factors against a regular size of 13: a 13 pt program font gives 11, 12 and 10 pt, and other
// sizes scale in proportion.
constexpr double smallControl = 11.0 / 13.0;
constexpr double callout = 12.0 / 13.0;
constexpr double caption = 10.0 / 13.0;

// The width a control or a row of them takes at its natural size, summed from the items' own hints
// down the nested rows: the layouts' cached hints lag behind a change of variant.
int naturalWidth(const QWidget &widget)
{
    const auto *layout = qobject_cast<const QBoxLayout *>(widget.layout());
    // A widget without a box layout is a leaf and counts with its own hint; for a holder this
    // value is replaced by the sum below.
    int width = widget.sizeHint().width();
    if (layout) {
        width = layout->contentsMargins().left() + layout->contentsMargins().right();
        int shown = 0;
        for (int i = 0; i < layout->count(); ++i) {
            // isHidden tells whether the item itself was hidden, whatever its parents' state, so
            // the sum also works before the strip is on screen. For a stretch widget() is null.
            const QWidget *item = layout->itemAt(i)->widget();
            if (!item || item->isHidden())
                continue;
            width += naturalWidth(*item);
            ++shown;
        }
        width += std::max(0, shown - 1) * layout->spacing();
    }
    // The limits carry the fixed widths: a button set to 20 counts as 20 even if its label's hint
    // is wider.
    return std::clamp(width, widget.minimumWidth(), widget.maximumWidth());
}

// Unlike group, takes its items at once and keeps the layout to itself; the items become children
// of the new widget.
QWidget *row(std::initializer_list<QWidget *> items, int spacing)
{
    auto *widget = new QWidget;
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget *item : items)
        layout->addWidget(item);
    return widget;
}

} // namespace

// Only exactly 1 takes the singular; 0 reads as a plural, though refresh hides the pill when
// nothing is pending.
QString TableBrowserToolbar::pendingText(int count)
{
    return count == 1 ? tr("1 modifica") : QString::number(count) + tr(" modifiche");
}

QString TableBrowserToolbar::selectionText(int count)
{
    return count == 1 ? tr("1 riga selezionata") : QString::number(count) + tr(" righe selezionate");
}

// With nothing hidden the help says what the button does; otherwise it gives the number of hidden
// columns, for instance 3 as "3 colonne nascoste".
QString TableBrowserToolbar::hiddenColumnsHelp(int hidden)
{
    return hidden == 0 ? tr("Mostra o nascondi le colonne") : QString::number(hidden) + tr(" colonne nascoste");
}

// Creates each control once; later changes of mode or width only show, hide or relabel them. The
// order at the end matters: colours and fonts first, then the signal, then a first refresh that
// measures the finished widgets.
TableBrowserToolbar::TableBrowserToolbar(TableBrowserModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName("tableBrowser.toolbar");
    setFixedHeight(38);
    setAutoFillBackground(true);
    // Kept from before the strip takes its small font, so the label fonts scale from the regular
    // size. Scaled from the small one, a caption at 13 pt would come out near 8.5 instead of 10.
    const QFont regular = font();
    setFont(scaled(regular, smallControl));
    // The strip never widens its tab: it picks the variant that fits the width it is given.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // The row lies on a panel at least as wide as its items: in a tab narrower than the narrowest
    // variant the strip clips it at its edge instead of squeezing the controls into each other.
    m_panel = new QWidget(this);
    m_row = new QHBoxLayout(m_panel);
    // The layout must not put size limits on the panel: chooseVariant sets its geometry by hand,
    // and it may be wider than the strip.
    m_row->setSizeConstraint(QLayout::SetNoConstraint);
    m_row->setContentsMargins(10, 0, 10, 0);
    m_row->setSpacing(8);

    // Mode picker: a segmented row of three.
    auto *modes = new QWidget;
    m_modePicker = modes;
    auto *modeRow = new QHBoxLayout(modes);
    modeRow->setContentsMargins(0, 0, 0, 0);
    modeRow->setSpacing(0);
    m_modes = new QButtonGroup(this);
    // The position in this array is the button's id, its index in m_modeButtons and, through the
    // casts here and in refresh, the numeric value of the mode. The enumerators must therefore
    // stay 0, 1 and 2 in this order.
    const TableBrowserModel::Mode all[] = {TableBrowserModel::Mode::data, TableBrowserModel::Mode::structure,
                                           TableBrowserModel::Mode::definition};
    const char *names[] = {"tableBrowser.mode.data", "tableBrowser.mode.structure", "tableBrowser.mode.definition"};
    for (int i = 0; i < 3; ++i) {
        auto *button = new QToolButton;
        button->setObjectName(names[i]);
        button->setText(TableBrowserModel::modeTitle(all[i]));
        button->setAccessibleName(TableBrowserModel::modeTitle(all[i]));
        button->setCheckable(true);
        m_modes->addButton(button, i);
        modeRow->addWidget(button);
        m_modeButtons[i] = button;
    }
    // idClicked answers to a click, real or through click(), and not to setChecked, so the check
    // that refresh sets does not come back as another setMode.
    connect(m_modes, &QButtonGroup::idClicked, this,
            [this](int id) { m_model.setMode(static_cast<TableBrowserModel::Mode>(id)); });
    m_row->addWidget(modes);
    // The same picker folded into a pop-up of the current mode, where the segments do not fit.
    m_modePopup = toolButton("tableBrowser.modePopup", tr("Vista"));
    connect(m_modePopup, &QToolButton::clicked, this,
            [this] { popUp(m_modePopup, "tableBrowser.modeMenu", &TableBrowserToolbar::addModeEntries); });
    m_row->addWidget(m_modePopup);

    // Data mode, left.
    QHBoxLayout *left = nullptr;
    m_dataLeft = group(left);
    m_addRow = toolButton("tableBrowser.addRow", tr("Aggiungi una riga dopo quella selezionata (Ctrl+I)"));
    connect(m_addRow, &QToolButton::clicked, this, [this] { m_model.addRow(std::nullopt); });
    m_deleteRows = toolButton("tableBrowser.deleteRows", tr("Elimina le righe selezionate (⌫)"));
    m_deleteRows->setText(QStringLiteral("−"));
    connect(m_deleteRows, &QToolButton::clicked, this, [this] { m_model.deleteRows(m_model.selection()); });
    m_undoLast = toolButton("tableBrowser.undoLastChange", QString());
    // Opens the change log through the callback rather than undoing directly. Without a callback
    // refresh keeps the button hidden.
    connect(m_undoLast, &QToolButton::clicked, this, [this] {
        if (m_openChangeLog)
            m_openChangeLog();
    });
    m_lock = new QLabel;
    m_lock->setObjectName("tableBrowser.lock");
    m_selection = new QLabel;
    m_selection->setObjectName("tableBrowser.selectionCount");
    m_selection->setFont(scaled(regular, caption));
    // The pill frames the number of pending changes with the buttons that discard or review them.
    // Only the number can fold into the menu; both buttons stay in the row.
    m_pill = new QWidget;
    m_pill->setObjectName("tableBrowser.pendingPill");
    auto *pill = new QHBoxLayout(m_pill);
    pill->setContentsMargins(8, 3, 3, 3);
    pill->setSpacing(6);
    m_pillCount = new QLabel;
    m_pillCount->setObjectName("tableBrowser.pendingCount");
    QFont semibold = scaled(regular, callout);
    semibold.setWeight(QFont::DemiBold);
    m_pillCount->setFont(semibold);
    m_discard = new QPushButton(tr("Annulla"));
    m_discard->setObjectName("tableBrowser.discard");
    m_discard->setMinimumWidth(76);
    connect(m_discard, &QPushButton::clicked, this, [this] { m_model.discardChanges(); });
    m_reviewButton = new QPushButton;
    m_reviewButton->setObjectName("tableBrowser.review");
    m_reviewButton->setMinimumWidth(76);
    m_reviewButton->setToolTip(tr("Rivedi le istruzioni e applicale in una transazione (Ctrl+S)"));
    connect(m_reviewButton, &QPushButton::clicked, this, [this] {
        if (m_review)
            m_review();
    });
    pill->addWidget(m_pillCount);
    pill->addWidget(m_discard);
    pill->addWidget(m_reviewButton);
    // A holder of its own lets the four editing controls fold as one, while the selection count
    // and the pill remain beside it.
    m_rowEditing = row({m_addRow, m_deleteRows, m_undoLast, m_lock}, 8);
    left->addWidget(m_rowEditing);
    left->addWidget(m_selection);
    left->addWidget(m_pill);
    m_row->addWidget(m_dataLeft);

    // The flexible space: a stretch, which takes no gap of its own beside its neighbours.
    m_row->addStretch(1);

    QHBoxLayout *definition = nullptr;
    m_definitionButtons = group(definition);
    m_copyDefinition = new QPushButton(tr("Copia"));
    m_copyDefinition->setObjectName("tableBrowser.copyDefinition");
    // The definition is optional in the model, so it is looked up at the click and nothing is
    // copied when there is none.
    connect(m_copyDefinition, &QPushButton::clicked, this, [this] {
        if (m_model.definition())
            copyToPasteboard(QString::fromStdString(*m_model.definition()));
    });
    m_openDefinition = new QPushButton(tr("Apri in una nuova query"));
    m_openDefinition->setObjectName("tableBrowser.openDefinition");
    connect(m_openDefinition, &QPushButton::clicked, this, [this] {
        if (m_model.definition())
            m_model.workspace().openQuery(QString::fromStdString(*m_model.definition()));
    });
    definition->addWidget(m_copyDefinition);
    definition->addWidget(m_openDefinition);
    m_row->addWidget(m_definitionButtons);

    m_busy = new QProgressBar;
    m_busy->setObjectName("tableBrowser.busy");
    // An empty range makes the bar show ongoing work without a percentage; neither loading nor
    // counting reports progress here.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(36, 6);
    m_row->addWidget(m_busy);

    // Data mode, right.
    QHBoxLayout *right = nullptr;
    m_dataRight = group(right);
    m_filters = toolButton("tableBrowser.filters", tr("Mostra o nascondi i filtri (Ctrl+F)"));
    m_filters->setAutoRaise(false);
    connect(m_filters, &QToolButton::clicked, this, [this] { m_model.toggleFilters(); });
    m_columns = toolButton("tableBrowser.columns", hiddenColumnsHelp(0));
    connect(m_columns, &QToolButton::clicked, this,
            [this] { popUp(m_columns, "tableBrowser.columnsMenu", &TableBrowserToolbar::fillColumnsMenu); });
    m_rowCount = new QLabel;
    m_rowCount->setObjectName("tableBrowser.rowCount");
    m_rowCount->setFont(scaled(regular, callout));
    m_count = toolButton("tableBrowser.count", tr("Il totale è la stima del server. Conta le righe esatte (su tabelle "
                                                  "molto grandi può richiedere tempo)."));
    m_count->setText(tr("Conta"));
    connect(m_count, &QToolButton::clicked, this, [this] { m_model.recount(); });
    m_previous = toolButton("tableBrowser.previousPage", tr("Pagina precedente"));
    m_previous->setText(QStringLiteral("‹"));
    m_previous->setFixedSize(18, 16);
    // No check of the range here: refresh enables the button only above page 0, and the next one
    // only when the model has a further page.
    connect(m_previous, &QToolButton::clicked, this, [this] { m_model.goToPage(m_model.page() - 1); });
    m_next = toolButton("tableBrowser.nextPage", tr("Pagina successiva"));
    m_next->setText(QStringLiteral("›"));
    m_next->setFixedSize(18, 16);
    connect(m_next, &QToolButton::clicked, this, [this] { m_model.goToPage(m_model.page() + 1); });
    m_paging = row({m_previous, m_next}, 2);
    m_pageSize = toolButton("tableBrowser.pageSize", QString());
    connect(m_pageSize, &QToolButton::clicked, this,
            [this] { popUp(m_pageSize, "tableBrowser.pageSizeMenu", &TableBrowserToolbar::fillPageSizeMenu); });
    right->addWidget(m_filters);
    right->addWidget(m_columns);
    right->addWidget(m_rowCount);
    right->addWidget(m_count);
    right->addWidget(m_paging);
    right->addWidget(m_pageSize);
    m_row->addWidget(m_dataRight);

    // What a narrow tab folds, in a menu at the trailing edge.
    m_more = toolButton("tableBrowser.more", tr("Altre azioni"));
    m_more->setText(QStringLiteral("…"));
    m_more->setAccessibleName(tr("Altre azioni"));
    m_more->setFixedWidth(16);
    connect(m_more, &QToolButton::clicked, this,
            [this] { popUp(m_more, "tableBrowser.moreMenu", &TableBrowserToolbar::fillMoreMenu); });
    m_row->addWidget(m_more);

    // Needs all the controls above to exist, since it styles them through their members and finds
    // the buttons as children.
    applyColours();

    connect(&m_model, &TableBrowserModel::changed, this, &TableBrowserToolbar::refresh);
    refresh();
}

// Sets everything that depends on the light or dark appearance except the filter button's sheet,
// which refresh builds because it also depends on the filters. A caller must therefore run refresh
// afterwards.
void TableBrowserToolbar::applyColours()
{
    // Recorded before setPalette, which itself sends a palette change: changeEvent compares this
    // flag with the appearance in use and so finds nothing left to do.
    m_darkColours = darkAppearanceInUse();
    QPalette colours = palette();
    colours.setColor(QPalette::Window, barBackground.current());
    setPalette(colours);
    m_modePicker->setStyleSheet(
        QStringLiteral("QToolButton { padding: 1px 5px; border: 1px solid %1; } QToolButton:checked "
                       "{ background: %2; color: white; }")
            .arg(EditorColors::gridLine.current().name(), brandAccent.current().name()));
    m_modePopup->setStyleSheet(
        QStringLiteral("QToolButton { padding: 1px 3px; border: 1px solid %1; border-radius: 4px; }")
            .arg(EditorColors::gridLine.current().name()));
    const QColor orange = systemOrange.current();
    QColor capsule = orange;
    capsule.setAlphaF(0.14);
    // The backslash escapes the dot of the object name, which a selector would otherwise read as
    // the start of a class. Selecting by name keeps the capsule off the pill's children, and
    // HexArgb keeps the alpha that a plain colour name drops.
    m_pill->setStyleSheet(QStringLiteral("#tableBrowser\\.pendingPill { background: %1; border-radius: 12px; }")
                              .arg(capsule.name(QColor::HexArgb)));
    m_reviewButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 5px; "
                                                 "padding: 2px 8px; } QPushButton:disabled { background: %2; }")
                                      .arg(brandAccent.current().name(), secondaryText.current().name()));
    // Plain text colours through the palette: a style sheet per label costs a polish of its own.
    for (auto [label, colour] : {std::pair{m_selection, secondaryText.current()}, std::pair{m_pillCount, orange},
                                 std::pair{m_rowCount, secondaryText.current()}}) {
        QPalette text = label->palette();
        text.setColor(QPalette::WindowText, colour);
        label->setPalette(text);
    }
    // A style sheet of its own gives a widget the program's font again: the buttons are set to the
    // strip's small one by name.
    for (QAbstractButton *button : findChildren<QAbstractButton *>())
        button->setFont(font());
    // Sheets and fonts change the widths, but layoutInputs does not record them; without the reset
    // chooseVariant could take the old layout for current.
    m_laidOutFor.reset();
}

void TableBrowserToolbar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new application palette reaches a widget as a change of its own palette; on a change of
    // the appearance the strip's own colours follow it, and the filter button's tint.
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        m_laidOutFor.reset();
    if (event->type() == QEvent::PaletteChange && !m_applyingColours && m_darkColours != darkAppearanceInUse()) {
        // Guards against re-entry: the palettes and sheets set inside send change events of their
        // own while the new colours are only partly in place.
        m_applyingColours = true;
        applyColours();
        refresh();
        m_applyingColours = false;
    }
}

// Copies the model's state into the widgets and can run any number of times. What it shows or
// hides here applies at any width; what depends on the room is left to applyVariant, which reads
// these flags and texts.
void TableBrowserToolbar::refresh()
{
    using Mode = TableBrowserModel::Mode;
    const Mode mode = m_model.mode();
    // An object without rows to show offers only the structure and definition segments;
    // addModeEntries skips the hidden one too.
    m_modeButtons[0]->setVisible(rowsHaveData(m_model.ref().kind));
    m_modeButtons[static_cast<int>(mode)]->setChecked(true);
    m_modePopup->setText(TableBrowserModel::modeTitle(mode) + QStringLiteral("\u2009▾"));
    m_busy->setVisible(m_model.isLoading() || m_model.isCounting());

    const auto reason = m_model.editBlockReason();
    // Editing needs both no reason against it and a loaded structure, so the buttons also stay
    // away while the structure is not there yet.
    const bool editing = !reason && m_model.structure().has_value();
    m_addRow->setVisible(editing);
    m_deleteRows->setVisible(editing);
    m_deleteRows->setEnabled(!m_model.selection().empty());
    m_undoLast->setVisible(editing && m_openChangeLog && m_model.offersUndoOfLastChange());
    m_undoLast->setToolTip(m_model.lastChangeHelp());
    // The lock appears only on real tables that cannot be edited; other kinds of object go without
    // the mark even when a reason exists.
    m_lock->setVisible(reason && m_model.ref().kind == DBObjectKind::table);
    // Drawn from its SVG the first time it shows: most tabs never show it.
    if (!m_lock->isHidden() && m_lock->pixmap().isNull())
        m_lock->setPixmap(QIcon(QStringLiteral(":/icons/lock-shield.svg")).pixmap(14, 14));
    m_lock->setToolTip(reason ? tr("Non modificabile. ") + *reason : QString());
    const bool pending = m_model.hasPendingChanges();
    m_pill->setVisible(pending);
    m_pillCount->setText(pendingText(m_model.pendingChangeCount()));
    // Repeats the count so that it can still be read from the pill once its label has folded away.
    m_pill->setToolTip(m_pillCount->text());

    // Active means that a filter can narrow the rows: at least one enabled rule or a raw
    // condition. Rules that are all switched off do not count.
    const bool active = std::any_of(m_model.filters().begin(), m_model.filters().end(),
                                    [](const FilterRule &rule) { return rule.isEnabled; }) ||
                        !m_model.rawWhere().empty();
    // The tint also covers an open filter panel with nothing active in it; the symbol chosen in
    // applyVariant follows the active state alone.
    const bool tinted = active || m_model.showFilters();
    const QString filtersSheet =
        tinted ? QStringLiteral("QToolButton { color: white; background: %1; border-radius: 5px; padding: 1px 4px; }")
                     .arg(brandAccent.current().name())
               : QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 5px; padding: 1px 4px; }")
                     .arg(EditorColors::gridLine.current().name());
    // Set again, the same sheet would polish the button once more.
    if (m_filters->styleSheet() != filtersSheet)
        m_filters->setStyleSheet(filtersSheet);
    // Kept on the button because applyVariant and layoutInputs read it back, so it has to be set
    // before chooseVariant runs.
    m_filters->setProperty("filtersActive", active);
    m_columns->setToolTip(hiddenColumnsHelp(static_cast<int>(m_model.hiddenColumns().size())));
    m_rowCount->setText(m_model.rangeText());
    m_rowCount->setToolTip(QString::fromStdString(m_model.executedStatement().value_or("")));
    // Pending changes block both page buttons and the page size, so the rows being edited are not
    // swapped for others before the changes are applied or discarded.
    m_previous->setEnabled(m_model.page() > 0 && !pending);
    m_next->setEnabled(m_model.hasNextPage() && !pending);
    m_pageSize->setEnabled(!pending);
    m_pageSize->setText(QString::number(m_model.pageSize()) + tr(" per pagina"));
    // Comes last, since it compares and measures the texts and hidden flags set above.
    chooseVariant();
}

// Lists what gives way in each mode, first to fold first. The length is also the number of folding
// steps chooseVariant may try, so a new Fold needs its place here as well as its handling in
// applyVariant and fillMoreMenu.
std::vector<TableBrowserToolbar::Fold> TableBrowserToolbar::foldOrder() const
{
    switch (m_model.mode()) {
    case TableBrowserModel::Mode::data:
        return {Fold::modePopup,  Fold::paging, Fold::rowCount,    Fold::filters,
                Fold::rowEditing, Fold::modes,  Fold::pendingCount};
    case TableBrowserModel::Mode::definition: return {Fold::modePopup, Fold::definition, Fold::modes};
    case TableBrowserModel::Mode::structure: break;
    }
    return {Fold::modePopup, Fold::modes};
}

// A control is folded when its place in the order lies below m_folded. In data mode with m_folded
// at 3, the mode pop-up, paging and row count are folded, while filters, at index 3, stay in the
// row. A fold foreign to the mode is reported as not folded.
bool TableBrowserToolbar::folds(Fold fold) const
{
    const std::vector<Fold> order = foldOrder();
    const auto at = std::find(order.begin(), order.end(), fold);
    return at != order.end() && at - order.begin() < m_folded;
}

// Variant 0 has full labels, 1 has symbols, and 2 also drops the columns and count buttons; folds
// come on top of variant 2. Several forms may be applied in a row while searching, so each
// property is set in both directions and nothing may rely on the form before.
void TableBrowserToolbar::applyVariant(int variant, int folded)
{
    m_variant = variant;
    m_folded = folded;
    const bool wide = variant == 0;
    // The pill's buttons at their 76 px where the labels fit in them.
    for (QPushButton *button : {m_discard, m_reviewButton}) {
        if (variant < 2) {
            // Setting both limits undoes an earlier setFixedWidth, which would otherwise keep the
            // button at 76 and cut the longer label.
            button->setMinimumWidth(76);
            button->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            button->setFixedWidth(76);
        }
    }
    m_addRow->setText(wide ? tr("+ Riga  Ctrl+I") : QStringLiteral("+"));
    m_undoLast->setText(wide ? tr("↶ Annulla l'ultima modifica") : QStringLiteral("↶"));
    m_selection->setVisible(wide && !m_model.selection().empty() && m_model.mode() == TableBrowserModel::Mode::data);
    m_selection->setText(selectionText(static_cast<int>(m_model.selection().size())));
    m_reviewButton->setText(variant < 2 ? tr("Rivedi  Ctrl+S") : tr("Rivedi"));
    const bool active = m_filters->property("filtersActive").toBool();
    m_filters->setText(wide ? tr("Filtri  Ctrl+F") : (active ? QStringLiteral("▼") : QStringLiteral("▽")));
    m_columns->setVisible(variant < 2);
    m_columns->setText(wide ? tr("Colonne") : QStringLiteral("▥"));
    // A symbol alone takes a narrow button; a label its natural width.
    for (auto [button, narrow] : {std::pair{m_addRow, 20}, std::pair{m_deleteRows, 20}, std::pair{m_undoLast, 20},
                                  std::pair{m_filters, 26}, std::pair{m_columns, 22}}) {
        if (wide) {
            button->setMinimumWidth(0);
            button->setMaximumWidth(QWIDGETSIZE_MAX);
        } else {
            button->setFixedWidth(narrow);
        }
    }
    m_count->setVisible(variant < 2 && m_model.isEstimate() && !m_model.isCounting());
    m_pageSize->setVisible(wide);

    // Past the narrowest variant: the folds, each control whole in the row or in the "…" menu.
    const bool modes = folds(Fold::modes);
    m_modePicker->setVisible(!modes && !folds(Fold::modePopup));
    m_modePopup->setVisible(!modes && folds(Fold::modePopup));
    m_paging->setVisible(!folds(Fold::paging));
    m_rowCount->setVisible(!folds(Fold::rowCount));
    m_filters->setVisible(!folds(Fold::filters));
    // m_deleteRows needs no test of its own: refresh shows and hides it together with m_addRow.
    m_rowEditing->setVisible(!folds(Fold::rowEditing) &&
                             (!m_addRow->isHidden() || !m_undoLast->isHidden() || !m_lock->isHidden()));
    m_pillCount->setVisible(!folds(Fold::pendingCount));
    m_definitionButtons->setVisible(m_model.mode() == TableBrowserModel::Mode::definition &&
                                    m_model.definition().has_value() && !folds(Fold::definition));
    // The first fold only swaps the picker for its pop-up and leaves nothing for the menu, so the
    // "…" button appears from the second fold on.
    m_more->setVisible(m_folded > 1);
    // A group whose members are all folded or hidden takes no place (nor a gap) in the row.
    for (QWidget *group : {m_dataLeft, m_dataRight}) {
        const auto members = group->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
        group->setVisible(m_model.mode() == TableBrowserModel::Mode::data &&
                          std::any_of(members.begin(), members.end(), [](QWidget *w) { return !w->isHidden(); }));
    }
}

// A snapshot of what the choice of variant depends on. Something new that alters a width or a
// visibility belongs here, or has to reset m_laidOutFor; otherwise chooseVariant returns early and
// leaves the old layout.
TableBrowserToolbar::LayoutInputs TableBrowserToolbar::layoutInputs() const
{
    LayoutInputs inputs;
    inputs.size = size();
    inputs.mode = static_cast<int>(m_model.mode());
    inputs.selected = m_model.selection().size();
    inputs.estimate = m_model.isEstimate();
    inputs.counting = m_model.isCounting();
    inputs.definition = m_model.definition().has_value();
    inputs.tinted = m_filters->property("filtersActive").toBool() || m_model.showFilters();
    // These flags, like the texts below, are set by refresh and not by applyVariant, so trying out
    // variants does not make the snapshot differ from itself.
    for (const QWidget *item :
         std::initializer_list<const QWidget *>{m_modeButtons[0], m_busy, m_addRow, m_deleteRows, m_undoLast, m_lock, m_pill})
        inputs.shown.push_back(!item->isHidden());
    inputs.texts = {m_modePopup->text(), m_pillCount->text(), m_rowCount->text(), m_pageSize->text()};
    return inputs;
}

// Goes from the widest form to the narrowest and stops at the first that fits. In data mode that
// is at most three variants and then seven folds. The form tried last stays applied, so if none
// fits the strip keeps the narrowest.
void TableBrowserToolbar::chooseVariant()
{
    // Showing, hiding and resizing widgets during the search must not start a second one inside
    // it.
    if (m_choosing)
        return;
    LayoutInputs inputs = layoutInputs();
    if (m_laidOutFor == inputs)
        return;
    m_laidOutFor = std::move(inputs);
    m_choosing = true;
    // Measuring needs the form in place, so each test really changes the widgets; a successful one
    // needs no further step.
    auto fits = [this](int variant, int folded) {
        applyVariant(variant, folded);
        return neededWidth() <= width();
    };
    bool found = false;
    for (int variant = 0; variant < 3 && !found; ++variant)
        found = fits(variant, 0);
    const int folds = static_cast<int>(foldOrder().size());
    for (int folded = 1; folded <= folds && !found; ++folded)
        found = fits(2, folded);
    // Lay the nested groups out at once: their texts and members changed with the variant. Their
    // sizes come from the rows they lie in: sized to their hints here first, each would be
    // resized twice and drawn again whole.
    for (QWidget *holder :
         {m_modePicker, m_rowEditing, m_pill, m_paging, m_dataLeft, m_dataRight, m_definitionButtons}) {
        holder->layout()->invalidate();
        holder->layout()->activate();
    }
    // Normally the panel is as wide as the strip. If the strip is 200 wide and the narrowest form
    // needs 260, the panel gets 260 and its last 60 pixels are cut off.
    m_panel->setGeometry(0, 0, std::max(width(), neededWidth()), height());
    m_row->invalidate();
    m_row->activate();
    m_choosing = false;
}

int TableBrowserToolbar::neededWidth() const
{
    return naturalWidth(*m_panel);
}

// Serves both the mode pop-up and the "…" menu. Each entry clicks its segment, so the change of
// mode takes the same path through the button group as a direct click, even while the picker is
// hidden.
void TableBrowserToolbar::addModeEntries(QMenu &menu)
{
    // Owned by the menu, so it goes when the menu closes; the group shows the modes as exclusive
    // choices.
    auto *choices = new QActionGroup(&menu);
    for (int i = 0; i < 3; ++i) {
        QToolButton *segment = m_modeButtons[i];
        if (segment->isHidden())
            continue;
        QAction *choice = menu.addAction(segment->text(), segment, &QToolButton::click);
        choice->setCheckable(true);
        choice->setChecked(segment->isChecked());
        choices->addAction(choice);
    }
}

// Builds the entries for what the current mode has folded, in the form applyVariant left. Hidden
// flags of single controls still tell what refresh allows, because folding the editing controls
// hides only their holder.
void TableBrowserToolbar::fillMoreMenu(QMenu &menu)
{
    menu.setToolTipsVisible(true);
    // Puts a separator only after existing entries, so the menu does not begin with one.
    auto separate = [&menu] {
        if (!menu.isEmpty())
            menu.addSeparator();
    };
    // A folded button as an entry that presses it.
    auto press = [&menu](QAbstractButton *button, const QString &title, const QString &keys = {}) {
        QAction *entry = menu.addAction(title, button, &QAbstractButton::click);
        entry->setEnabled(button->isEnabled());
        entry->setToolTip(button->toolTip());
        if (!keys.isEmpty())
            entry->setShortcut(QKeySequence(keys));
        return entry;
    };
    // A disabled entry that only shows a text, for labels that have no action.
    auto note = [&menu](const QString &text, const QString &help = {}) {
        QAction *entry = menu.addAction(text);
        entry->setEnabled(false);
        entry->setToolTip(help);
    };
    if (folds(Fold::modes))
        addModeEntries(menu);
    const bool data = m_model.mode() == TableBrowserModel::Mode::data;
    if (data && folds(Fold::rowEditing)) {
        separate();
        if (!m_addRow->isHidden())
            press(m_addRow, tr("Aggiungi una riga dopo quella selezionata"), QStringLiteral("Ctrl+I"));
        if (!m_deleteRows->isHidden())
            press(m_deleteRows, tr("Elimina le righe selezionate"));
        if (!m_undoLast->isHidden())
            press(m_undoLast, tr("Annulla l'ultima modifica"));
        if (!m_lock->isHidden())
            note(m_lock->toolTip());
    }
    if (data && folds(Fold::pendingCount) && !m_pill->isHidden()) {
        separate();
        note(m_pillCount->text());
    }
    if (data && folds(Fold::filters)) {
        separate();
        // The tick shows whether the filter panel is open, not whether a filter is active;
        // choosing the entry toggles the panel as the button does.
        QAction *filters = press(m_filters, tr("Filtri"), QStringLiteral("Ctrl+F"));
        filters->setCheckable(true);
        filters->setChecked(m_model.showFilters());
    }
    if (data && folds(Fold::rowCount) && !m_rowCount->text().isEmpty()) {
        separate();
        note(m_rowCount->text(), m_rowCount->toolTip());
    }
    if (data && folds(Fold::paging)) {
        separate();
        // The help serves as title, since the buttons' own texts are just arrows.
        press(m_previous, m_previous->toolTip());
        press(m_next, m_next->toolTip());
    }
    if (folds(Fold::definition) && m_model.mode() == TableBrowserModel::Mode::definition && m_model.definition()) {
        separate();
        press(m_copyDefinition, m_copyDefinition->text());
        press(m_openDefinition, m_openDefinition->text());
    }
}

void TableBrowserToolbar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    chooseVariant();
}

// Fills a fresh menu at each opening, so entries reflect the model at that moment. exec waits
// until the menu closes, which lets the menu live on the stack and take its actions with it. It
// opens from the button's top left corner.
void TableBrowserToolbar::popUp(QToolButton *button, const char *name, void (TableBrowserToolbar::*fill)(QMenu &))
{
    QMenu menu(this);
    menu.setObjectName(name);
    (this->*fill)(menu);
    menu.exec(button->mapToGlobal(QPoint(0, 0)));
}

void TableBrowserToolbar::fillColumnsMenu(QMenu &menu)
{
    for (const ResultColumn &column : m_model.columns()) {
        const std::string name = column.name;
        // Column names come from the server: an "&" in one is shown, never a key.
        QAction *toggle = menu.addAction(mnemonicSafe(QString::fromStdString(name)));
        toggle->setCheckable(true);
        // Set before the connection below, so that the initial tick does not count as a toggle and
        // write to the model.
        toggle->setChecked(!m_model.hiddenColumns().contains(name));
        // Holds its own copy of the name and takes the hidden set afresh at each toggle, then
        // hands the whole set back. Unticking "id", for example, inserts "id" and leaves the other
        // hidden names alone.
        connect(toggle, &QAction::toggled, this, [this, name](bool shown) {
            auto hidden = m_model.hiddenColumns();
            if (shown)
                hidden.erase(name);
            else
                hidden.insert(name);
            m_model.setHiddenColumns(std::move(hidden));
        });
    }
    // Offered only if something is hidden when the menu opens; an empty set shows every column
    // again.
    if (!m_model.hiddenColumns().empty()) {
        menu.addSeparator();
        menu.addAction(tr("Mostra tutte"), this, [this] { m_model.setHiddenColumns({}); });
    }
}

// Ticks the size in use; if the model has a size outside the choices, no entry is ticked.
void TableBrowserToolbar::fillPageSizeMenu(QMenu &menu)
{
    for (int size : pageSizeChoices) {
        QAction *choice = menu.addAction(QString::number(size) + tr(" righe"));
        choice->setCheckable(true);
        choice->setChecked(size == m_model.pageSize());
        // Size and page are both set before the one load. The page goes back to 0 because a page
        // number means other rows at another size: page 3 of 100 rows is not page 3 of 1000.
        connect(choice, &QAction::triggered, this, [this, size] {
            m_model.setPageSize(size);
            m_model.setPage(0);
            m_model.load();
        });
    }
}

} // namespace pelmar::app
