// The value pane's widgets and their wiring to the window model and the string editor's model.
#include "app/redis/redis_value_view.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/grid/json_text_view.h"
#include "app/redis/redis_string_editor_model.h"
#include "app/redis/redis_type_badge.h"
#include "app/redis/redis_value_tables.h"
#include "app/redis/redis_widgets.h"
#include "app/redis/redis_workspace_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace {

// Builds the value pane and keeps it in step with the window model and the string editor's model.
// Two stacks choose what is seen: the outer one between the notice and the key pane, the inner one
// among editor, table, stream, loading and not-found pages. Signals of the window model lead to
// refreshHeader and refreshValue, which load strings into the editor's model; its textReplaced and
// changed signals then fill the text widget and set the buttons. User actions travel the other
// way, to one of the models or to the delete callback.
QLabel *secondaryLabel(const QString &text, QWidget *parent, const char *name, bool caption)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    makeSecondary(label);
    if (caption) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.85);
        label->setFont(font);
    }
    return label;
}

QWidget *centredBusy(QWidget *parent)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->addStretch();
    auto *bar = new QProgressBar(page);
    bar->setObjectName(QStringLiteral("redis.value.loading"));
    // An empty range turns the bar into a busy indicator without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(120);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

} // namespace

// Builds the widgets first, then connects them, and refreshes last, so the first value takes the
// same signal path into the text widget as later ones.
RedisValueView::RedisValueView(RedisWorkspaceModel &model, SettingsStore *settings, std::function<void()> confirmDelete,
                               QWidget *parent)
    : QWidget(parent), m_model(&model), m_confirmDelete(std::move(confirmDelete))
{
    setObjectName(QStringLiteral("redis.value"));
    // Starting point for the comparison that eventFilter makes through appearanceSwitched.
    m_dark = darkAppearanceInUse();
    followAppearance(this);
    m_editor = new RedisStringEditorModel(this);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_pane = new QStackedWidget(this);
    outer->addWidget(m_pane);

    m_noSelection = new UnavailableNotice(m_pane);
    m_noSelection->setObjectName(QStringLiteral("redis.value.noSelection"));
    m_noSelection->setTexts(tr("Nessuna chiave selezionata"), tr("Scegli una chiave per vederne il valore."));
    m_pane->addWidget(m_noSelection);

    m_keyPane = new QWidget(m_pane);
    auto *column = new QVBoxLayout(m_keyPane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *header = new QWidget(m_keyPane);
    header->setFixedHeight(44);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(10);
    m_badge = new RedisTypeBadge(header);
    m_badge->setObjectName(QStringLiteral("redis.value.badge"));
    row->addWidget(m_badge);
    m_name = new QLineEdit(header);
    m_name->setObjectName(QStringLiteral("redis.value.name"));
    m_name->setFrame(false);
    m_name->setPlaceholderText(tr("Nome"));
    QFont headline = m_name->font();
    headline.setBold(true);
    m_name->setFont(headline);
    row->addWidget(m_name, 1);
    row->addWidget(secondaryLabel(QStringLiteral("TTL"), header, "redis.value.ttlLabel", true));
    m_ttl = new QLineEdit(header);
    m_ttl->setObjectName(QStringLiteral("redis.value.ttl"));
    m_ttl->setFixedWidth(80);
    m_ttl->setPlaceholderText(tr("nessuna"));
    m_ttl->setToolTip(tr("Secondi alla scadenza; vuoto per nessuna scadenza"));
    row->addWidget(m_ttl);
    m_delete = new QToolButton(header);
    m_delete->setObjectName(QStringLiteral("redis.value.delete"));
    m_delete->setAutoRaise(true);
    // A click leaves the keyboard focus where it was, for instance in the text being edited.
    m_delete->setFocusPolicy(Qt::NoFocus);
    m_delete->setIcon(QIcon::fromTheme(QStringLiteral("user-trash")));
    // A tool button without an icon shows its text, so this covers icon themes that lack the trash
    // symbol.
    m_delete->setText(tr("Elimina"));
    m_delete->setToolTip(tr("Elimina chiave"));
    row->addWidget(m_delete);
    column->addWidget(header);
    column->addWidget(redisDivider(m_keyPane));

    m_content = new QStackedWidget(m_keyPane);
    column->addWidget(m_content, 1);

    // The string editor.
    m_editorPage = new QWidget(m_content);
    auto *editorColumn = new QVBoxLayout(m_editorPage);
    editorColumn->setContentsMargins(0, 0, 0, 0);
    editorColumn->setSpacing(0);
    m_text = new JsonTextView(m_editorPage);
    m_text->setObjectName(QStringLiteral("redis.value.editor"));
    // The settings are optional; a null pointer skips this step.
    if (settings)
        m_text->followSettings(*settings);
    editorColumn->addWidget(m_text, 1);
    editorColumn->addWidget(redisDivider(m_editorPage));
    auto *footer = new QWidget(m_editorPage);
    auto *footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(10, 10, 10, 10);
    m_size = secondaryLabel({}, footer, "redis.value.size", false);
    footerRow->addWidget(m_size);
    m_jsonTag = secondaryLabel(QStringLiteral("JSON"), footer, "redis.value.jsonTag", true);
    QFont semibold = m_jsonTag->font();
    semibold.setWeight(QFont::DemiBold);
    m_jsonTag->setFont(semibold);
    footerRow->addWidget(m_jsonTag);
    footerRow->addStretch(1);
    m_format = new QPushButton(tr("Formatta JSON"), footer);
    m_format->setObjectName(QStringLiteral("redis.value.format"));
    m_format->setToolTip(tr("Indenta il JSON senza cambiarne i dati: chiavi, ordine e numeri restano come sono. Salva per scriverlo su Redis."));
    footerRow->addWidget(m_format);
    m_loadWhole = new QPushButton(tr("Carica tutto"), footer);
    m_loadWhole->setObjectName(QStringLiteral("redis.value.loadWhole"));
    m_loadWhole->setToolTip(tr("Legge il valore intero per modificarlo: un valore di molti megabyte richiede tempo e "
                               "memoria."));
    footerRow->addWidget(m_loadWhole);
    m_revert = new QPushButton(tr("Ripristina"), footer);
    m_revert->setObjectName(QStringLiteral("redis.value.revert"));
    footerRow->addWidget(m_revert);
    m_binaryNote = secondaryLabel(tr("Valore binario: si legge qui, si modifica dalla console."), footer,
                                  "redis.value.binaryNote", true);
    footerRow->addWidget(m_binaryNote);
    m_save = new QPushButton(tr("Salva"), footer);
    m_save->setObjectName(QStringLiteral("redis.value.save"));
    makeProminent(m_save);
    footerRow->addWidget(m_save);
    editorColumn->addWidget(footer);
    m_content->addWidget(m_editorPage);

    // The collection tables.
    m_table = new QTableView(m_content);
    m_table->setObjectName(QStringLiteral("redis.value.table"));
    m_tableModel = new RedisPairTableModel(m_table);
    m_table->setModel(m_tableModel);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows stay in the order of the loaded value, which carries meaning for list positions and
    // sorted sets.
    m_table->setSortingEnabled(false);
    m_table->verticalHeader()->hide();
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setMinimumSectionSize(60);
    m_table->horizontalHeader()->resizeSection(0, 140);
    m_table->setWordWrap(false);
    m_content->addWidget(m_table);

    m_stream = new QTreeWidget(m_content);
    m_stream->setObjectName(QStringLiteral("redis.value.stream"));
    m_stream->setHeaderHidden(true);
    m_stream->setColumnCount(2);
    m_stream->setSelectionMode(QAbstractItemView::NoSelection);
    // Entries get no arrow at the top level; refreshValue expands them itself.
    m_stream->setRootIsDecorated(false);
    m_content->addWidget(m_stream);

    m_loading = centredBusy(m_content);
    m_content->addWidget(m_loading);
    m_notFound = new UnavailableNotice(m_content);
    m_notFound->setObjectName(QStringLiteral("redis.value.notFound"));
    m_notFound->setTexts(tr("Chiave non trovata"), QString());
    m_content->addWidget(m_notFound);
    m_pane->addWidget(m_keyPane);

    // The new name is sent on Enter. Typing or leaving the field sends nothing.
    connect(m_name, &QLineEdit::returnPressed, this, [this] {
        if (m_model)
            m_model->rename(m_name->text());
    });
    connect(m_ttl, &QLineEdit::returnPressed, this, [this] {
        // The raw text is handed over, empty included; nothing is parsed or checked here.
        if (m_model)
            m_model->setTTL(m_ttl->text());
    });
    connect(m_delete, &QToolButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a view built without a callback ignores the
        // click.
        if (m_confirmDelete)
            m_confirmDelete();
    });
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        // A change made by the textReplaced handler is skipped, because setText would splice it
        // against the previous reading as if the user had typed it.
        if (!m_replacingText)
            m_editor->setText(m_text->toPlainText());
    });
    connect(m_format, &QPushButton::clicked, m_editor, &RedisStringEditorModel::format);
    connect(m_loadWhole, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->loadWholeValue();
    });
    connect(m_revert, &QPushButton::clicked, m_editor, &RedisStringEditorModel::revert);
    connect(m_save, &QPushButton::clicked, this, [this] {
        // The editor's text is written only to the key it was loaded for, while it is selected.
        if (m_model && m_editor->key() && m_editor->key() == m_model->selectedKey())
            m_model->saveString(m_editor->text());
    });
    connect(m_editor, &RedisStringEditorModel::textReplaced, this, [this] {
        // The widget's reading of the text it is given is no edit of the user's.
        m_replacingText = true;
        // The widget may read this text back differently, for example a no-break space as a space,
        // which is why its own reading is fetched below.
        m_text->setJsonText(m_editor->text());
        m_replacingText = false;
        // Must follow the replacement: from here on this reading is the reference for edits, so
        // characters the user leaves alone keep their original form when saved.
        m_editor->widgetShows(m_text->toPlainText());
    });
    connect(m_editor, &RedisStringEditorModel::changed, this, &RedisValueView::refreshEditor);
    connect(m_editor, &RedisStringEditorModel::changed, this, [this] {
        // An edit counts while the value is editable and differs from the stored text; for a
        // read-only, binary or partial value the window model is told false.
        if (m_model)
            m_model->setValueEdited(m_editor->isEditable() && m_editor->canRevert());
    });

    connect(&model, &RedisWorkspaceModel::selectionChanged, this, &RedisValueView::refreshHeader);
    // The selected key's TTL, its type or the saving state can change while the selection stays
    // the same, so these signals refresh the header as well.
    connect(&model, &RedisWorkspaceModel::keysChanged, this, &RedisValueView::refreshHeader);
    connect(&model, &RedisWorkspaceModel::changed, this, &RedisValueView::refreshHeader);
    connect(&model, &RedisWorkspaceModel::valueChanged, this, &RedisValueView::refreshValue);
    // The window model may already have a selection and a value whose signals went out before
    // these connections existed.
    refreshHeader();
    refreshValue();
}

RedisValueView::~RedisValueView() = default;

bool RedisValueView::eventFilter(QObject *watched, QEvent *event)
{
    // Stream items get their colour when they are built, so a switch of appearance rebuilds the
    // value. For a string this is a reload of the same key, which keeps the typed text. The event
    // is passed on to the base class either way.
    if (appearanceSwitched(watched, event, m_dark)) {
        makeProminent(m_save);
        refreshValue();
    }
    return QWidget::eventFilter(watched, event);
}

// Puts name, TTL and string text back to the loaded state, dropping what was typed. It uses the
// window model without a check, so callers test the pointer first, as refreshHeader does.
void RedisValueView::resetFields()
{
    const RedisKeyInfo *info = m_model->selectedInfo();
    m_name->setText(info ? RedisWorkspaceModel::displayText(info->key) : QString());
    // Setting the text leaves the cursor at the end; moving it to the start shows the beginning of
    // a long name.
    m_name->setCursorPosition(0);
    // A negative TTL leaves the field empty, and the placeholder "nessuna" appears.
    m_ttl->setText(info && info->ttl >= 0 ? QString::number(info->ttl) : QString());
    if (const RedisValue *value = m_model->shownValue())
        if (const auto *string = std::get_if<RedisValue::String>(&value->value)) {
            // Relies on the window model having a value key whenever it has a shown value.
            m_editor->showStored(*m_model->valueKey(), string->bytes, string->wholeSize);
            // showStored keeps typed text for a key it already holds, so this call is what
            // discards it. For a new key the texts are equal and nothing happens.
            m_editor->revert();
        }
}

// Runs on several signals, often with nothing new for the fields, so it separates what is
// refreshed each time (badge, enabled states) from the editable fields, which are refilled on a
// new key or TTL.
void RedisValueView::refreshHeader()
{
    if (!m_model)
        return;
    const RedisKeyInfo *info = m_model->selectedInfo();
    // The cast gives both branches a common pointer type, which the conditional operator needs.
    m_pane->setCurrentWidget(info ? m_keyPane : static_cast<QWidget *>(m_noSelection));
    if (!info) {
        // Forgetting the key makes the fields fill afresh even if the same key is selected next.
        m_resetKey.reset();
        return;
    }
    // Without this test, any signal would wipe a half-typed name. A TTL that goes from 120 to 60
    // counts as a change and resets the string's text too.
    if (m_resetKey != info->key || m_resetTTL != info->ttl) {
        m_resetKey = info->key;
        m_resetTTL = info->ttl;
        resetFields();
    }
    m_badge->setType(info->type);
    const bool readOnly = m_model->isReadOnly();
    const bool plainName = RedisWorkspaceModel::isPlainText(info->key);
    // A binary name appears as byte codes, and renaming from that text would store the codes
    // instead of the bytes.
    m_name->setEnabled(!readOnly && plainName);
    m_name->setToolTip(
        plainName ? QString() : tr("Un nome binario si rinomina dalla console: qui è mostrato con i codici dei byte."));
    m_ttl->setEnabled(!readOnly);
    m_delete->setEnabled(!readOnly);
    // Both setters return early when the state is the same, so a routine header refresh does not
    // stir the editor.
    m_editor->setReadOnly(readOnly);
    m_editor->setSaving(m_model->isSaving());
}

// Picks the inner page by the type of the loaded value and fills the page before showing it. The
// table and the stream are rebuilt from scratch, while a string goes through the editor's model,
// which decides whether typed text stays.
void RedisValueView::refreshValue()
{
    if (!m_model)
        return;
    const RedisValue *value = m_model->shownValue();
    if (!value) {
        // No value means that it is still being read or that the key is gone; the loading state
        // tells the two apart.
        m_content->setCurrentWidget(m_model->isLoadingValue() ? m_loading : static_cast<QWidget *>(m_notFound));
        return;
    }
    if (const auto *string = std::get_if<RedisValue::String>(&value->value)) {
        m_editor->showStored(*m_model->valueKey(), string->bytes, string->wholeSize);
        m_content->setCurrentWidget(m_editorPage);
        refreshEditor();
        return;
    }
    // Covers list, set, sorted set and hash; strings have already returned, and a stream gives no
    // table and falls through.
    if (auto table = pairTable(*value)) {
        m_tableModel->setTable(std::move(*table));
        // The first column goes back to 140 pixels for each value shown, so a width dragged by the
        // user does not carry over.
        m_table->horizontalHeader()->resizeSection(0, 140);
        m_content->setCurrentWidget(m_table);
        return;
    }
    if (const auto *stream = std::get_if<RedisValue::Stream>(&value->value)) {
        // Deletes the old items with their children; the new ones belong to the tree through their
        // parent, so nothing here frees them.
        m_stream->clear();
        const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        QFont medium = m_stream->font();
        medium.setWeight(QFont::Medium);
        // An entry with two fields becomes one top-level row holding the id and two child rows,
        // with the field in the first column and its value in the second.
        for (const auto &entry : streamEntries(*stream)) {
            auto *item = new QTreeWidgetItem(m_stream, QStringList{entry.id});
            item->setFont(0, mono);
            item->setForeground(0, secondaryText.current());
            // Spanning takes effect because the item was created inside the tree; it also lets a
            // long id run across both columns.
            item->setFirstColumnSpanned(true);
            for (const auto &[field, text] : entry.fields) {
                auto *child = new QTreeWidgetItem(item, QStringList{field, text});
                child->setFont(0, medium);
            }
            item->setExpanded(true);
        }
        // Comes after the loop, because the width is measured from the rows present.
        m_stream->resizeColumnToContents(0);
        m_content->setCurrentWidget(m_stream);
        return;
    }
    // Reached when the value holds none of the types handled above.
    m_content->setCurrentWidget(m_notFound);
}

// Copies the editor model's state to the widgets and never sets the text itself, which is left to
// the textReplaced handler. It can therefore run after each keystroke without moving the cursor.
void RedisValueView::refreshEditor()
{
    const RedisStringEditorModel &editor = *m_editor;
    m_text->setReadOnly(!editor.isEditable());
    // While the facts of the newest text are unknown, colouring, JSON tag and format button are
    // all off; the changed signal sent when the facts arrive brings them back.
    m_text->setHighlights(editor.showsJSONTag());
    m_size->setText(editor.sizeText());
    m_jsonTag->setVisible(editor.showsJSONTag());
    m_format->setVisible(editor.offersFormatting());
    m_loadWhole->setVisible(editor.isPartial());
    // Disabled while a value is loading, so a second click cannot ask for the same read again.
    m_loadWhole->setEnabled(m_model && !m_model->isLoadingValue());
    m_revert->setEnabled(editor.canRevert());
    m_binaryNote->setVisible(!editor.isPlain());
    // Saving needs an editable value, no save under way and a text that differs from the stored
    // one.
    m_save->setEnabled(editor.canSave());
}

} // namespace pelmar::app
