// Columns, indexes and foreign keys of one table.
#include "app/table_browser/structure_view.h"

#include <QFrame>
#include <functional>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sql_workspace/sql_workspace_model.h"
#include "app/editor/definition_view.h"
#include "app/table_browser/table_browser_model.h"

namespace pelmar::app {

namespace {

// Separates the names with a comma and a space: columns a and b give "a, b". An empty list gives
// an empty text, so an index reported without column names shows as "()".
QString joinedNames(const std::vector<std::string> &names)
{
    QStringList list;
    for (const std::string &name : names)
        list << QString::fromStdString(name);
    return list.join(QStringLiteral(", "));
}

// Callers build `style` by joining fragments such as secondary() and mono(), so each fragment has
// to end with its semicolon. Without a style the label keeps the look plainLabel gave it.
QLabel *label(const QString &text, const QString &style = {})
{
    // Column, index and key names as the server spells them.
    QLabel *item = plainLabel(text);
    item->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (!style.isEmpty())
        item->setStyleSheet(style);
    return item;
}

QString secondary()
{
    // The theme colour is read at the call and written into the text as a fixed value. Labels
    // already built keep their colour until rebuild makes them anew.
    return QStringLiteral("color: %1;").arg(secondaryText.current().name());
}

QString mono()
{
    return QStringLiteral("font-family: monospace;");
}

// The section's title and count; with `editText`, the button that opens the structure editor on
// the section's page.
QWidget *header(const QString &title, std::size_t count, const QString &editText = {},
                std::function<void()> edit = {})
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *name = label(title, QStringLiteral("font-weight: 600; font-size: 14px;"));
    layout->addWidget(name);
    layout->addWidget(label(QString::number(count), secondary()));
    layout->addStretch();
    // An empty `editText` is how rebuild says that the structure cannot be edited; the closure in
    // `edit` is then dropped unused.
    if (!editText.isEmpty()) {
        auto *button = new QPushButton(editText);
        button->setObjectName(QStringLiteral("tableBrowser.editStructure"));
        button->setStyleSheet(QStringLiteral("font-size: 11px;"));
        // The button is also the context object of the connection, so the connection and the
        // closure it holds end with the button when the page is replaced.
        QObject::connect(button, &QPushButton::clicked, button, std::move(edit));
        layout->addWidget(button);
    }
    return row;
}

// A one-pixel line in the grid colour at the given opacity: rebuild uses 1.0 under the column
// titles and 0.5 between the rows.
QFrame *divider(double opacity)
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    QColor colour = EditorColors::gridLine.current();
    colour.setAlphaF(opacity);
    // HexArgb keeps the alpha set above in the colour text; the default form of name() leaves it
    // out and the line would be drawn opaque.
    line->setStyleSheet(QStringLiteral("color: %1; background: %1; max-height: 1px;").arg(colour.name(QColor::HexArgb)));
    return line;
}

// Sums up the structure in one number, so that refresh can tell whether the page on screen still
// fits the model without comparing widgets. The members are mixed in their order, so the same
// columns in another order normally give another number.
std::size_t fingerprint(const TableStructure &structure)
{
    std::size_t seed = 1 + structure.columns.size();
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    for (const ColumnInfo &column : structure.columns)
        mix(std::hash<ColumnInfo>{}(column));
    for (const IndexInfo &index : structure.indexes)
        mix(std::hash<IndexInfo>{}(index));
    for (const ForeignKeyInfo &key : structure.foreignKeys)
        mix(std::hash<ForeignKeyInfo>{}(key));
    // Zero is kept for "nothing shown" in m_shownStructure, so a hash that happens to be 0 becomes
    // 1.
    return seed == 0 ? 1 : seed;
}

} // namespace

bool StructureView::canEditStructure() const
{
    // On an engine without the editor a button would open nothing.
    return m_model.ref().kind == DBObjectKind::table && !m_model.workspace().profile().isReadOnly &&
           m_model.workspace().supportsStructureEditing();
}

// The stack holds the three states of the view: the scrolled page, the notice for a failed load
// and the progress text. The closing refresh picks the right one at once when the model is already
// loaded.
StructureView::StructureView(TableBrowserModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName("tableBrowser.structure");
    m_stack = new QStackedLayout(this);
    m_scroll = new QScrollArea;
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_notice = new UnavailableNotice;
    auto *progress = new QLabel(tr("Caricamento…"));
    progress->setAlignment(Qt::AlignCenter);
    m_progress = progress;
    m_stack->addWidget(m_scroll);
    m_stack->addWidget(m_notice);
    m_stack->addWidget(m_progress);
    refresh();
}

void StructureView::refresh()
{
    // A loaded structure wins over an error: a later failure elsewhere in the tab, such as a page
    // that could not be read, leaves the structure on screen.
    if (const auto &structure = m_model.structure()) {
        // The model may report many changes that do not touch the structure. Keeping the same page
        // widget for them preserves its scroll position and selected text.
        if (m_shownStructure != fingerprint(*structure) || !m_scroll->widget())
            rebuild();
        m_stack->setCurrentWidget(m_scroll);
        return;
    }
    // Forgetting the fingerprint makes the next loaded structure rebuild the page, even when it
    // equals the one shown before.
    m_shownStructure = 0;
    if (const auto &error = m_model.error()) {
        m_notice->setTexts(tr("Struttura non disponibile"), *error);
        m_stack->setCurrentWidget(m_notice);
        return;
    }
    m_stack->setCurrentWidget(m_progress);
}

void StructureView::rebuild()
{
    // The model must hold a structure here, since it is dereferenced unchecked; refresh makes sure
    // of that before the call.
    const TableStructure &structure = *m_model.structure();
    m_shownStructure = fingerprint(structure);
    auto *page = new QWidget;
    page->setObjectName("tableBrowser.structurePage");
    auto *sections = new QVBoxLayout(page);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(22);
    const QString yellow = QStringLiteral("color: %1;").arg(EditorColors::yellow.current().name());
    // Read once for the whole page, so the three buttons and the empty sections agree with each
    // other.
    const bool editable = canEditStructure();
    auto edit = [editable](const QString &text) { return editable ? text : QString(); };
    // Each closure keeps its page by value and reads the table reference at the click. It runs
    // from a button inside this view, so `this` is still alive then.
    auto open = [this](SchemaEditorPage page) {
        return [this, page] { m_model.workspace().editStructure(SchemaEditorTarget{m_model.ref()}, page); };
    };

    // Columns.
    auto *columns = new QVBoxLayout;
    columns->setSpacing(8);
    columns->addWidget(header(tr("Colonne"), structure.columns.size(), edit(tr("Modifica colonne")),
                                open(SchemaEditorPage::columns)));
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(0);
    const QStringList titles{QString(), tr("Nome"), tr("Tipo"), tr("Null"), tr("Predefinito"), tr("Commento")};
    for (int c = 0; c < titles.size(); ++c) {
        auto *title = label(titles[c], secondary() + QStringLiteral("font-weight: 600; font-size: 11px; "
                                                                    "padding-bottom: 4px;"));
        grid->addWidget(title, 0, c);
    }
    grid->addWidget(divider(1.0), 1, 0, 1, 6);
    // Row 0 holds the titles and row 1 their line. Each column then takes two grid rows, one for
    // its cells and one for the divider: the first uses rows 2 and 3, the second 4 and 5.
    int row = 2;
    for (const ColumnInfo &column : structure.columns) {
        QString mark;
        // The key mark comes first: an auto-increment primary key shows PK, not #.
        if (column.isPrimaryKey)
            mark = QStringLiteral("PK");
        else if (column.isAutoIncrement)
            mark = QStringLiteral("#");
        auto *key = label(mark, yellow);
        if (column.isPrimaryKey)
            key->setToolTip(tr("Chiave primaria"));
        const QString pad = QStringLiteral("padding-top: 5px; padding-bottom: 5px;");
        // setStyleSheet replaces the sheet given to label() above, so the yellow has to be
        // repeated here.
        key->setStyleSheet(yellow + pad + QStringLiteral("font-size: 10px; font-weight: 700;"));
        grid->addWidget(key, row, 0);
        grid->addWidget(label(QString::fromStdString(column.name),
                              pad + (column.isPrimaryKey ? QStringLiteral("font-weight: 600;") : QString())),
                        row, 1);
        grid->addWidget(label(QString::fromStdString(column.dataType), pad + mono() + secondary()), row, 2);
        grid->addWidget(label(column.isNullable ? QStringLiteral("✓") : QStringLiteral("–"), pad + secondary()), row,
                        3);
        grid->addWidget(label(QString::fromStdString(column.defaultValue.value_or("")), pad + mono() + secondary()),
                        row, 4);
        auto *comment = label(QString::fromStdString(column.comment.value_or("")), pad + secondary());
        comment->setWordWrap(true);
        grid->addWidget(comment, row, 5);
        grid->addWidget(divider(0.5), row + 1, 0, 1, 6);
        row += 2;
    }
    // The comment column takes the spare width, which gives its wrapped text room and keeps the
    // other columns narrow.
    grid->setColumnStretch(5, 1);
    columns->addLayout(grid);
    sections->addLayout(columns);

    // Indexes and foreign keys show when there are some, or when their edit buttons do.
    if (!structure.indexes.empty() || editable) {
        auto *indexes = new QVBoxLayout;
        indexes->setSpacing(8);
        indexes->addWidget(header(tr("Indici"), structure.indexes.size(), edit(tr("Aggiungi o modifica indici")),
                                open(SchemaEditorPage::indexes)));
        // With no indexes this section exists only when the structure is editable, so the text
        // stands beside the button that adds one.
        if (structure.indexes.empty())
            indexes->addWidget(label(tr("Nessun indice."), secondary()));
        for (const IndexInfo &index : structure.indexes) {
            auto *line = new QHBoxLayout;
            line->setSpacing(10);
            auto *symbol = label(index.isPrimary ? QStringLiteral("PK") : QStringLiteral("⇅"),
                                 index.isPrimary ? yellow : secondary());
            symbol->setFixedWidth(18);
            line->addWidget(symbol);
            line->addWidget(label(QString::fromStdString(index.name), QStringLiteral("font-weight: 500;")));
            line->addWidget(label("(" + joinedNames(index.columns) + ")", mono() + secondary()));
            // Adds a rounded tag to the current line, with the tint at 15% opacity behind text in
            // the full tint. It captures `line` by reference and is used only within this round of
            // the loop.
            auto pill = [&](const QString &text, const QColor &tint) {
                QColor back = tint;
                back.setAlphaF(0.15);
                line->addWidget(label(text, QStringLiteral("color: %1; background: %2; border-radius: 6px; padding: 1px "
                                                           "6px; font-size: 10px; font-weight: 600;")
                                                .arg(tint.name(), back.name(QColor::HexArgb))));
            };
            // A primary key is unique by definition and already carries the PK mark.
            if (index.isUnique && !index.isPrimary)
                pill(QStringLiteral("UNIQUE"), EditorColors::cyan.current());
            if (index.method)
                pill(QString::fromStdString(*index.method).toUpper(), secondaryText.current());
            line->addStretch();
            indexes->addLayout(line);
        }
        sections->addLayout(indexes);
    }
    if (!structure.foreignKeys.empty() || editable) {
        auto *keys = new QVBoxLayout;
        keys->setSpacing(8);
        keys->addWidget(
            header(tr("Chiavi esterne"), structure.foreignKeys.size(), edit(tr("Aggiungi o modifica chiavi")),
                   open(SchemaEditorPage::keys)));
        if (structure.foreignKeys.empty())
            keys->addWidget(label(tr("Nessuna chiave esterna."), secondary()));
        for (const ForeignKeyInfo &key : structure.foreignKeys) {
            auto *line = new QHBoxLayout;
            line->setSpacing(6);
            line->addWidget(label(QStringLiteral("⇢"), secondary()));
            line->addWidget(label(joinedNames(key.columns), mono()));
            line->addWidget(label(QStringLiteral("→"), secondary()));
            line->addWidget(label(QString::fromStdString(key.referencedTable) + "(" +
                                      joinedNames(key.referencedColumns) + ")",
                                  mono()));
            line->addStretch();
            keys->addLayout(line);
            // An action the server did not report is shown as NO ACTION: a key fk_a that only
            // cascades deletes reads "fk_a · ON DELETE CASCADE · ON UPDATE NO ACTION".
            auto *rules = label(QString::fromStdString(key.name) + tr(" · ON DELETE ") +
                                    QString::fromStdString(key.onDelete.value_or("NO ACTION")) + tr(" · ON UPDATE ") +
                                    QString::fromStdString(key.onUpdate.value_or("NO ACTION")),
                                secondary() + QStringLiteral("font-size: 11px; padding-left: 22px;"));
            keys->addWidget(rules);
        }
        sections->addLayout(keys);
    }
    sections->addStretch();
    // takeWidget hands the old page over to the caller, so it is deleted here; on the first build
    // it returns null and the delete does nothing. setWidget then gives the new page to the scroll
    // area.
    delete m_scroll->takeWidget();
    m_scroll->setWidget(page);
}

} // namespace pelmar::app
