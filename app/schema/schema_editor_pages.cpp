// The editor's pages: tables of editors over the design, and the statement preview.
#include "app/schema/schema_editor_pages.h"

#include <QApplication>
#include <QCheckBox>
#include <QPointer>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "app/kit/editor_widgets.h"
#include "app/schema/design_table.h"
#include "app/schema/schema_editor_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace {

// Makes the frameless text field that the table cells use. The field comes without a parent, and
// its text starts empty: the page's sync fills it from the design.
QLineEdit *plainField(const QString &placeholder, bool monospaced = false)
{
    auto *field = new QLineEdit;
    field->setFrame(false);
    field->setPlaceholderText(placeholder);
    if (monospaced) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // The system's fixed font may come in another size, so the field's own point size is put
        // back and only the typeface changes from one cell to the next.
        font.setPointSizeF(field->font().pointSizeF());
        field->setFont(font);
    }
    return field;
}

// Updates an editor only when it shows something else, so that the cursor of the one being
// typed in stays where it is.
void showValue(QLineEdit *field, const QString &text)
{
    // The null test lets sync pass on the result of a cell lookup that found no editor. Comparing
    // first matters because setText moves the cursor to the end, which would disturb someone
    // typing in the middle of a word.
    if (field && field->text() != text) {
        const QSignalBlocker blocker(field);
        field->setText(text);
        // A long text not being typed in shows its start and is cut at its end.
        if (!field->hasFocus())
            field->setCursorPosition(0);
    }
}

// Shows a model value in a check box. setChecked emits toggled, the very signal the pages listen
// to, so without the blocker filling a row would call the model's setters as if the user had
// clicked.
void showValue(QCheckBox *box, bool checked, bool enabled = true)
{
    if (!box)
        return;
    if (box->isChecked() != checked) {
        const QSignalBlocker blocker(box);
        box->setChecked(checked);
    }
    // Set even when the tick has not changed: making a column part of the key, for example, can
    // lock its Null box while the box stays unticked.
    box->setEnabled(enabled);
}

// A check box centred in its cell, without a visible label.
QWidget *centredBox(QCheckBox *&box)
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    // The box goes back through the reference parameter and the holder through the return value,
    // since the table needs the holder as its cell and the caller needs the box to connect it. The
    // holder owns the box.
    box = new QCheckBox(holder);
    layout->addWidget(box, 0, Qt::AlignCenter);
    holder->setFocusProxy(box);
    return holder;
}

// The cell's widget is the holder made by centredBox, not the box itself, so the box is looked for
// among its children. An empty cell gives null, which showValue accepts.
QCheckBox *boxIn(DesignTable *table, int row, int column)
{
    QWidget *holder = table->cellWidget(row, column);
    return holder ? holder->findChild<QCheckBox *>() : nullptr;
}

// A pop-up of the texts, showing `current` (added at the end when it is not among them).
void showChoices(QComboBox *combo, const std::vector<std::string> &choices, const std::string &current)
{
    if (!combo)
        return;
    // Builds the list to show before touching the combo. With the choices "a" and "b" and the
    // current text "c", the items become "a", "b", "c" and the third is selected. An empty current
    // text that is not among the choices adds a blank entry in the same way, so the combo never
    // shows a value the design does not hold.
    QStringList items;
    for (const auto &choice : choices)
        items << qText(choice);
    if (!items.contains(qText(current)))
        items << qText(current);
    QStringList shown;
    for (int i = 0; i < combo->count(); ++i)
        shown << combo->itemText(i);
    const QSignalBlocker blocker(combo);
    // The combo is refilled only when its list differs from the wanted one. The usual sync then
    // only moves the current index and leaves the items alone.
    if (shown != items) {
        combo->clear();
        combo->addItems(items);
    }
    // The current text is in the list by now, added above if need be, so indexOf finds it and the
    // index is never -1.
    combo->setCurrentIndex(static_cast<int>(items.indexOf(qText(current))));
}

QComboBox *popUp()
{
    auto *combo = new QComboBox;
    combo->setFrame(false);
    // The size hint no longer follows the longest item, so a long table name in the list does not
    // ask for a wider cell.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Over the scrolling table the wheel scrolls the rows, not a choice the user never looked at.
    ignoreWheelUnlessFocused(combo);
    return combo;
}

QVBoxLayout *pageLayout(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

// The page's table above its bar; the bar's add and remove run the page's actions.
PageBar layTable(QWidget *page, DesignTable *table, const QString &prefix, const QString &note,
                 std::function<void()> add, std::function<void()> remove)
{
    // The prefix names the table for lookups by object name and is also handed to the bar, so it
    // has to differ from page to page.
    table->setObjectName(prefix);
    auto *layout = pageLayout(page);
    layout->addWidget(table, 1);
    PageBar bar = makePageBar(prefix, note, page);
    // The page is the context object of both connections, so they end with it and the actions,
    // which capture the page, are not called after it is gone.
    QObject::connect(bar.add, &QPushButton::clicked, page, std::move(add));
    QObject::connect(bar.remove, &QPushButton::clicked, page, std::move(remove));
    layout->addWidget(bar.bar);
    return bar;
}

// A picker of the design's columns, in design order.
ColumnsMenu *designColumnsMenu(const SchemaEditorModel &model)
{
    // The names are read from the design each time the function is called, not copied when the row
    // is made, so a column renamed or added later is offered correctly. The model is held by
    // reference and must outlive the menu.
    return new ColumnsMenu([&model] {
        std::vector<std::string> names;
        for (const auto &column : model.design().columns)
            names.push_back(column.name);
        return names;
    });
}

} // namespace

// Columns.

ColumnsPage::ColumnsPage(SchemaEditorModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("schemaEditor.columnsPage"));
    // The order must agree with the Cell values, which makeRow uses to place the editors and sync
    // uses to find them again. A column added here needs its Cell value, its editor in makeRow and
    // its line in sync.
    std::vector<DesignTable::Column> columns = {
        {tr("Nome"), 160},       {tr("Tipo"), 170},       {tr("Null"), 44, false}, {tr("Predefinito"), 140},
        {tr("Chiave"), 52, false}, {tr("Auto"), 44, false}, {tr("Commento"), 0},
    };
    m_table = new DesignTable(std::move(columns), this);
    m_table->setSelectionChanged([this](std::set<Uuid> ids) { m_model.setSelectedColumns(std::move(ids)); });
    PageBar bar = layTable(this, m_table, QStringLiteral("schemaEditor.columns"), m_model.engineNote(),
                           [this] { m_model.addColumn(); }, [this] { m_model.removeSelectedColumns(); });
    m_remove = bar.remove;
    m_note = bar.note;
    // Comes last because sync writes to the table, the remove button and the note, which must all
    // be set by then.
    sync();
}

// Creates the editors of one row and connects them, but leaves them blank: sync writes the values
// right after setRows. The handlers capture the column's id and not the row number, so an edit
// reaches the right column even if rows before it are removed. The id is read from the table,
// which must already hold the new ids when it calls this.
void ColumnsPage::makeRow(int row)
{
    const Uuid id = m_table->ids()[static_cast<std::size_t>(row)];
    auto *name = plainField(tr("nome"));
    connect(name, &QLineEdit::textEdited, this, [this, id](const QString &text) { m_model.setColumnName(id, text); });
    m_table->place(row, Cell::name, name, id);

    auto *typeCell = new QWidget;
    auto *typeRow = new QHBoxLayout(typeCell);
    typeRow->setContentsMargins(0, 0, 0, 0);
    typeRow->setSpacing(2);
    auto *type = plainField(tr("tipo"), true);
    // This cell holds a field and a button inside a holder, so sync finds the field by this name.
    // Renaming it here alone would leave the type blank.
    type->setObjectName(QStringLiteral("type"));
    connect(type, &QLineEdit::textEdited, this, [this, id](const QString &text) { m_model.setColumnType(id, text); });
    typeRow->addWidget(type, 1);
    auto *menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("typeMenu"));
    menuButton->setAutoRaise(true);
    menuButton->setArrowType(Qt::DownArrow);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // The button already draws a down arrow, so the style hides the second mark that Qt adds to a
    // button with a menu.
    menuButton->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    auto *menu = new QMenu(menuButton);
    for (const auto &text : SQLTypes::types(m_model.flavor())) {
        QAction *action = menu->addAction(qText(text));
        // The choice goes to the model only, not into the field beside it. The field shows the new
        // type when sync next runs, the same way as any other change to the design.
        connect(action, &QAction::triggered, this, [this, id, text] { m_model.setColumnType(id, qText(text)); });
    }
    menuButton->setMenu(menu);
    typeRow->addWidget(menuButton);
    typeCell->setFocusProxy(type);
    m_table->place(row, Cell::type, typeCell, id);

    // One pointer serves the three check boxes of the row: each centredBox call overwrites it, so
    // each box must be connected before the next one is made. The handlers capture only the id,
    // never this pointer.
    QCheckBox *box = nullptr;
    m_table->place(row, Cell::nullable, centredBox(box), id);
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) { m_model.setColumnNullable(id, on); });

    auto *defaultField = plainField(tr("nessuno"), true);
    defaultField->setToolTip(SchemaEditorModel::defaultHelp());
    connect(defaultField, &QLineEdit::textEdited, this,
            [this, id](const QString &text) { m_model.setColumnDefault(id, text); });
    m_table->place(row, Cell::defaultValue, defaultField, id);

    m_table->place(row, Cell::key, centredBox(box), id);
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) { m_model.setColumnKey(id, on); });

    QWidget *autoCell = centredBox(box);
    autoCell->setToolTip(m_model.autoIncrementHelp());
    box->setToolTip(m_model.autoIncrementHelp());
    m_table->place(row, Cell::autoIncrement, autoCell, id);
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) { m_model.setColumnAutoIncrement(id, on); });

    auto *comment = plainField(QString());
    connect(comment, &QLineEdit::textEdited, this,
            [this, id](const QString &text) { m_model.setColumnComment(id, text); });
    m_table->place(row, Cell::comment, comment, id);
}

void ColumnsPage::sync()
{
    // This is a reference into the live design, held through the whole loop. Filling the editors
    // must therefore not reach the model's setters, which could change the list while it is being
    // read; the signal blockers in showValue see to that.
    const auto &columns = m_model.design().columns;
    std::vector<Uuid> ids;
    for (const auto &column : columns)
        ids.push_back(column.id);
    // The rows must match the design before the loop, which takes row n of the table to be column
    // n of the design.
    m_table->setRows(ids, [this](int row, const Uuid &) { makeRow(row); });
    // Without the comments, the defaults take the room left.
    const bool comments = m_model.showsComments();
    m_table->setColumnHidden(Cell::comment, !comments);
    m_table->horizontalHeader()->setSectionResizeMode(Cell::defaultValue,
                                                      comments ? QHeaderView::Interactive : QHeaderView::Stretch);
    for (int row = 0; row < static_cast<int>(columns.size()); ++row) {
        const auto &column = columns[static_cast<std::size_t>(row)];
        showValue(m_table->editor<QLineEdit>(row, Cell::name), qText(column.name));
        if (QWidget *typeCell = m_table->cellWidget(row, Cell::type))
            showValue(typeCell->findChild<QLineEdit *>(QStringLiteral("type")), qText(column.dataType));
        // A key column cannot be nullable, so its Null box is locked for as long as the Key box is
        // ticked, and unlocked again when the tick goes.
        showValue(boxIn(m_table, row, Cell::nullable), column.isNullable, !column.isPrimaryKey);
        // An absent default and an empty one look the same here, an empty field with its
        // placeholder. This agrees with setColumnDefault, where empty text means no default.
        showValue(m_table->editor<QLineEdit>(row, Cell::defaultValue), qText(column.defaultValue.value_or("")));
        showValue(boxIn(m_table, row, Cell::key), column.isPrimaryKey);
        showValue(boxIn(m_table, row, Cell::autoIncrement), column.isAutoIncrement);
        showValue(m_table->editor<QLineEdit>(row, Cell::comment), qText(column.comment.value_or("")));
    }
    // The selection is restored from the model after the rows are in place, since it is kept by id
    // and needs the rows to exist. The remove button follows the same set.
    m_table->showSelection(m_model.selectedColumns());
    m_remove->setEnabled(!m_model.selectedColumns().empty());
    m_note->setText(m_model.engineNote());
}

// Indexes.

IndexesPage::IndexesPage(SchemaEditorModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("schemaEditor.indexesPage"));
    m_table = new DesignTable({{tr("Nome"), 220}, {tr("Colonne"), 0}, {tr("Univoco"), 60, false}}, this);
    m_table->setSelectionChanged([this](std::set<Uuid> ids) { m_model.setSelectedIndexes(std::move(ids)); });
    // Only the remove button is kept from the bar. The note of this page is a fixed text, so sync
    // has nothing to update in it, unlike on the columns page.
    m_remove = layTable(this, m_table, QStringLiteral("schemaEditor.indexes"), SchemaEditorModel::indexesNote(),
                        [this] { m_model.addIndex(); }, [this] { m_model.removeSelectedIndexes(); })
                   .remove;
    sync();
}

void IndexesPage::makeRow(int row)
{
    const Uuid id = m_table->ids()[static_cast<std::size_t>(row)];
    const auto &indexes = m_model.design().indexes;
    // The index is looked up while the row is being made because its kind decides which editors
    // the row gets: a definition gives a read-only row, anything else a column picker and a live
    // check box.
    const auto found = std::find_if(indexes.begin(), indexes.end(), [&id](const auto &index) { return index.id == id; });
    auto *name = plainField(tr("nome"));
    connect(name, &QLineEdit::textEdited, this, [this, id](const QString &text) { m_model.setIndexName(id, text); });
    m_table->place(row, Cell::name, name, id);
    if (found != indexes.end() && found->definition) {
        // An index its columns cannot stand for shows its definition and is kept as it is (or
        // removed whole).
        name->setReadOnly(true);
        const QString definition = shownName(*found->definition, 2000);
        auto *label = plainLabel(definition);
        label->setObjectName(QStringLiteral("definition"));
        label->setToolTip(tr("Indice mantenuto com'è (si può solo eliminare):") + QLatin1Char('\n') + definition);
        label->setContentsMargins(4, 0, 4, 0);
        label->setMinimumWidth(0);
        // With the Ignored policy and no minimum width, a long definition does not force the
        // column wider. What does not fit is cut off, and the tool tip carries the same text.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        m_table->place(row, Cell::columns, label, id);
        QCheckBox *box = nullptr;
        // This box is deliberately left unconnected: it only shows whether the index is unique,
        // and sync keeps it disabled for as long as the index has a definition.
        m_table->place(row, Cell::unique, centredBox(box), id);
        return;
    }
    auto *columns = designColumnsMenu(m_model);
    columns->setChanged([this, id](std::vector<std::string> list) { m_model.setIndexColumns(id, std::move(list)); });
    m_table->place(row, Cell::columns, columns, id);
    QCheckBox *box = nullptr;
    m_table->place(row, Cell::unique, centredBox(box), id);
    connect(box, &QCheckBox::toggled, this, [this, id](bool on) { m_model.setIndexUnique(id, on); });
}

void IndexesPage::sync()
{
    const auto &indexes = m_model.design().indexes;
    std::vector<Uuid> ids;
    for (const auto &index : indexes)
        ids.push_back(index.id);
    m_table->setRows(ids, [this](int row, const Uuid &) { makeRow(row); });
    for (int row = 0; row < static_cast<int>(indexes.size()); ++row) {
        const auto &index = indexes[static_cast<std::size_t>(row)];
        showValue(m_table->editor<QLineEdit>(row, Cell::name), qText(index.name));
        // A row with a definition holds a label in this cell instead of a picker, hence the test
        // before the selection is set.
        if (auto *menu = m_table->editor<ColumnsMenu>(row, Cell::columns))
            menu->setSelection(index.columns);
        showValue(boxIn(m_table, row, Cell::unique), index.isUnique, !index.definition);
    }
    m_table->showSelection(m_model.selectedIndexes());
    m_remove->setEnabled(!m_model.selectedIndexes().empty());
}

// Foreign keys.

KeysPage::KeysPage(SchemaEditorModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("schemaEditor.keysPage"));
    m_table = new DesignTable({{tr("Nome"), 160},
                               {tr("Colonne"), 0},
                               {tr("Riferisce"), 150},
                               {tr("Colonne riferite"), 0},
                               {tr("Aggiornamento"), 110, false},
                               {tr("Eliminazione"), 110, false}},
                              this);
    m_table->setSelectionChanged([this](std::set<Uuid> ids) { m_model.setSelectedKeys(std::move(ids)); });
    m_remove = layTable(this, m_table, QStringLiteral("schemaEditor.keys"), SchemaEditorModel::keysNote(),
                        [this] { m_model.addForeignKey(); }, [this] { m_model.removeSelectedKeys(); })
                   .remove;
    sync();
}

void KeysPage::makeRow(int row)
{
    const Uuid id = m_table->ids()[static_cast<std::size_t>(row)];
    auto *name = plainField(tr("nome"));
    connect(name, &QLineEdit::textEdited, this, [this, id](const QString &text) { m_model.setKeyName(id, text); });
    m_table->place(row, Cell::name, name, id);
    auto *columns = designColumnsMenu(m_model);
    columns->setChanged([this, id](std::vector<std::string> list) { m_model.setKeyColumns(id, std::move(list)); });
    m_table->place(row, Cell::columns, columns, id);

    auto *table = popUp();
    // The activated signal comes only from a choice by the user, not from setCurrentIndex, so
    // showing a value in sync does not write it back to the model.
    connect(table, &QComboBox::activated, this,
            [this, id, table](int index) { m_model.setReferencedTable(id, table->itemText(index).toStdString()); });
    m_table->place(row, Cell::referencedTable, table, id);

    // The choices depend on the table the key refers to, which the user can change after the row
    // is made. The key is therefore looked up by id at each call, and a key no longer in the
    // design offers no columns.
    auto *referenced = new ColumnsMenu([this, id] {
        for (const auto &key : m_model.design().foreignKeys)
            if (key.id == id)
                return m_model.referencedColumnChoices(key.referencedTable, key.referencedSchema);
        return std::vector<std::string>{};
    });
    referenced->setChanged(
        [this, id](std::vector<std::string> list) { m_model.setReferencedColumns(id, std::move(list)); });
    m_table->place(row, Cell::referencedColumns, referenced, id);

    // Both rules use the same kind of pop-up, and the captured cell picks the setter. Choosing "NO
    // ACTION" for the update rule passes that text to setOnUpdate, which stores no rule; sync then
    // turns the missing rule back into "NO ACTION" through shownRule.
    for (const Cell cell : {Cell::onUpdate, Cell::onDelete}) {
        auto *rule = popUp();
        connect(rule, &QComboBox::activated, this, [this, id, rule, cell](int index) {
            const std::string text = rule->itemText(index).toStdString();
            if (cell == Cell::onUpdate)
                m_model.setOnUpdate(id, text);
            else
                m_model.setOnDelete(id, text);
        });
        m_table->place(row, cell, rule, id);
    }
}

void KeysPage::sync()
{
    const auto &keys = m_model.design().foreignKeys;
    std::vector<Uuid> ids;
    for (const auto &key : keys)
        ids.push_back(key.id);
    m_table->setRows(ids, [this](int row, const Uuid &) { makeRow(row); });
    // Fetched once for all the rows, as the list does not depend on the key. A key that refers to
    // a table outside this list still shows it, because showChoices adds the missing text.
    const auto choices = m_model.referenceChoices();
    for (int row = 0; row < static_cast<int>(keys.size()); ++row) {
        const auto &key = keys[static_cast<std::size_t>(row)];
        showValue(m_table->editor<QLineEdit>(row, Cell::name), qText(key.name));
        if (auto *menu = m_table->editor<ColumnsMenu>(row, Cell::columns))
            menu->setSelection(key.columns);
        showChoices(m_table->editor<QComboBox>(row, Cell::referencedTable), choices, key.referencedTable);
        if (auto *menu = m_table->editor<ColumnsMenu>(row, Cell::referencedColumns))
            menu->setSelection(key.referencedColumns);
        showChoices(m_table->editor<QComboBox>(row, Cell::onUpdate), SchemaEditorModel::referentialActions(),
                    SchemaEditorModel::shownRule(key.onUpdate));
        showChoices(m_table->editor<QComboBox>(row, Cell::onDelete), SchemaEditorModel::referentialActions(),
                    SchemaEditorModel::shownRule(key.onDelete));
    }
    m_table->showSelection(m_model.selectedKeys());
    m_remove->setEnabled(!m_model.selectedKeys().empty());
}

// SQL.

SqlPage::SqlPage(SchemaEditorModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_settings(model.workspace().settings())
{
    setObjectName(QStringLiteral("schemaEditor.sqlPage"));
    auto *layout = pageLayout(this);
    m_stack = new QStackedWidget(this);
    m_unchanged = new UnavailableNotice;
    m_unchanged->setObjectName(QStringLiteral("schemaEditor.unchanged"));
    m_unchanged->setTexts(tr("Nessuna modifica"), tr("La struttura è uguale a quella sul server."));
    // The first widget added to a stack becomes its current one, so this notice is what the page
    // shows until the first sync. Unlike the other pages, this constructor does not call sync
    // itself.
    m_stack->addWidget(m_unchanged);
    m_preview = new QWidget;
    auto *preview = new QVBoxLayout(m_preview);
    preview->setContentsMargins(0, 0, 0, 0);
    preview->setSpacing(8);
    m_text = new ReadOnlySQLView;
    m_text->setObjectName(QStringLiteral("schemaEditor.sql"));
    preview->addWidget(m_text, 1);
    m_atomicity = new QLabel(QStringLiteral("⚠ ") + SchemaEditorModel::atomicityNote());
    m_atomicity->setObjectName(QStringLiteral("schemaEditor.atomicity"));
    m_atomicity->setWordWrap(true);
    m_atomicity->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::orange.current().name()));
    m_atomicity->setContentsMargins(12, 0, 12, 8);
    preview->addWidget(m_atomicity);
    m_stack->addWidget(m_preview);
    layout->addWidget(m_stack);
    // A new font size reaches an open preview at once.
    QPointer<SqlPage> self(this);
    // The work is posted through qApp, so it runs on the GUI thread whichever thread reports the
    // change. It may then run after the page has gone, which the QPointer detects. A hidden page
    // is skipped, since sync reads the size again anyway.
    m_fontObserver = m_settings.observe("editorFontSize", [self](const std::string &) {
        QMetaObject::invokeMethod(qApp, [self] {
            if (self && self->isVisible())
                self->sync();
        });
    });
}

SqlPage::~SqlPage()
{
    // The settings belong to the workspace and not to the page, so they would otherwise keep
    // calling an observer whose page no longer exists.
    m_settings.removeObserver(m_fontObserver);
}

void SqlPage::sync()
{
    // The plan is asked for once and kept, so the choice of view, the text and the atomicity note
    // all describe the same statements.
    const DDLPlan plan = m_model.plan();
    // No statements can mean two things, a design equal to the server's or a change that cannot be
    // made; planRefusal tells them apart. Both texts are set each time because the same notice
    // serves both cases and may still hold the other one.
    if (plan.statements.empty()) {
        // A change that cannot be made says why here as well as in the footer.
        if (const auto refusal = m_model.planRefusal())
            m_unchanged->setTexts(tr("Modifica non applicabile"), *refusal);
        else
            m_unchanged->setTexts(tr("Nessuna modifica"), tr("La struttura è uguale a quella sul server."));
        m_stack->setCurrentWidget(m_unchanged);
        return;
    }
    m_stack->setCurrentWidget(m_preview);
    // Read at each sync, so a changed setting takes effect without rebuilding the view; 13 points
    // apply when no size is stored.
    const double size = m_model.workspace().settings().number("editorFontSize").value_or(13.0);
    m_text->show(SchemaEditorModel::previewText(plan), m_model.flavor(), size);
    // The warning is only for plans that do not run as one unit; for an atomic plan it is hidden
    // and the statements take its room.
    m_atomicity->setVisible(!plan.isAtomic);
}

} // namespace pelmar::app
