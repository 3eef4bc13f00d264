/*
 * Shows the row's fields as a scrolling column of editors, each with a header and either a text
 * box with a NULL box or a read-only label. Typing, Return and the NULL box go to the
 * RowFieldsModel, and its changed() signal comes back through RowFieldsView::refresh() to every
 * FieldEditor. An editor takes over the model's value only when its own typed state no longer
 * matches it, which keeps the cursor in place while the user types. The m_adopting flag stops such
 * a takeover from being staged as an edit.
 */
#include "app/table_browser/row_fields_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTextBlock>
#include <QVBoxLayout>

#include "app/kit/long_words.h"
#include "app/kit/theme.h"
#include "app/table_browser/row_fields_model.h"

namespace pelmar::app {

namespace {

constexpr int maxEditorLines = 8;
constexpr int maxReadOnlyLines = 12;

QFont monospaced(int pointSizeDelta = 0)
{
    QFont font(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    // pointSize() is -1 for a font sized in pixels, and then the size is left alone.
    if (pointSizeDelta != 0 && font.pointSize() > 0)
        font.setPointSize(font.pointSize() + pointSizeDelta);
    return font;
}

QColor tertiary()
{
    QColor colour = secondaryText.current();
    colour.setAlphaF(0.6);
    return colour;
}

// The first lines of a long value; the read-only text stays a few lines high.
QString firstLines(const QString &text)
{
    // Only line breaks count here, not wrapped lines: a text of exactly 12 lines is returned
    // whole, and one of 15 is cut to its first 12 with an ellipsis line after them.
    const QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() <= maxReadOnlyLines)
        return text;
    return lines.mid(0, maxReadOnlyLines).join(QLatin1Char('\n')) + QStringLiteral("\n…");
}

} // namespace

FieldTextBox::FieldTextBox(QWidget *parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    wrapLongWordsAnywhere(this);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &FieldTextBox::fitHeight);
    fitHeight();
}

void FieldTextBox::fitHeight()
{
    // The plain layout counts the document's height in visual lines.
    int lines = 0;
    // A block without a finished layout reports no lines, so each block counts as at least one. A
    // paragraph wrapped over three lines followed by an empty one makes four.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    // Past eight lines the box stops growing and its vertical scroll bar takes over.
    lines = std::clamp(lines, 1, maxEditorLines);
    const int margins = static_cast<int>(document()->documentMargin() * 2) + frameWidth() * 2 +
                        contentsMargins().top() + contentsMargins().bottom();
    setFixedHeight(lines * fontMetrics().lineSpacing() + margins);
}

void FieldTextBox::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Shift or Alt with Return breaks the line; Return alone submits. Either way the event is
        // accepted, so it does not travel on to a parent widget.
        if (event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            emit submitted();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void FieldTextBox::resizeEvent(QResizeEvent *event)
{
    // The base class has to rewrap the text first, since fitHeight() counts the wrapped lines.
    // Setting a height that is already in force causes no further resize, so this does not loop.
    QPlainTextEdit::resizeEvent(event);
    // A new width wraps the text anew.
    fitHeight();
}

FieldEditor::FieldEditor(RowFieldsModel &model, int column, QWidget *parent)
    : QWidget(parent), m_model(model), m_column(column)
{
    setObjectName(QStringLiteral("rowFields.field.%1").arg(column));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    m_key = new QLabel(QStringLiteral("PK"));
    m_key->setObjectName(QStringLiteral("rowFields.field.key"));
    m_key->setToolTip(tr("Chiave primaria"));
    m_key->setStyleSheet(QStringLiteral("color: %1; font-size: 9px; font-weight: 700;")
                             .arg(EditorColors::yellow.current().name()));
    header->addWidget(m_key);
    m_name = new QLabel;
    m_name->setObjectName(QStringLiteral("rowFields.field.name"));
    m_name->setTextFormat(Qt::PlainText);
    QFont bold = m_name->font();
    bold.setWeight(QFont::DemiBold);
    m_name->setFont(bold);
    header->addWidget(m_name);
    m_edited = new QLabel;
    m_edited->setObjectName(QStringLiteral("rowFields.field.edited"));
    m_edited->setFixedSize(6, 6);
    m_edited->setToolTip(tr("Modificato"));
    m_edited->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(EditorColors::orange.current().name()));
    header->addWidget(m_edited);
    header->addStretch(1);
    m_type = new QLabel;
    m_type->setObjectName(QStringLiteral("rowFields.field.type"));
    m_type->setTextFormat(Qt::PlainText);
    m_type->setFont(monospaced(-1));
    m_type->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    header->addWidget(m_type);
    layout->addLayout(header);

    m_value = new QStackedWidget;
    m_editor = new QWidget;
    auto *editorLayout = new QVBoxLayout(m_editor);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(2);
    m_text = new FieldTextBox;
    m_text->setObjectName(QStringLiteral("rowFields.field.text"));
    m_text->setFont(monospaced());
    editorLayout->addWidget(m_text);
    m_null = new QCheckBox(QStringLiteral("NULL"));
    m_null->setObjectName(QStringLiteral("rowFields.field.null"));
    QFont caption = m_null->font();
    if (caption.pointSize() > 1)
        caption.setPointSize(caption.pointSize() - 1);
    m_null->setFont(caption);
    editorLayout->addWidget(m_null, 0, Qt::AlignLeft);
    m_value->addWidget(m_editor);
    m_readOnly = new QLabel;
    m_readOnly->setObjectName(QStringLiteral("rowFields.field.readOnly"));
    m_readOnly->setTextFormat(Qt::PlainText);
    m_readOnly->setWordWrap(true);
    m_readOnly->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_readOnly->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_value->addWidget(m_readOnly);
    layout->addWidget(m_value);

    // The first fill runs before the signals are connected, so it cannot stage anything. Name,
    // type and key mark are set only here; refresh() leaves them as they are.
    if (const std::optional<InspectedField> field = m_model.field(m_column)) {
        m_name->setText(field->name);
        m_type->setText(field->type);
        m_key->setVisible(field->isKey);
        adopt(*field);
    }
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_adopting)
            m_model.commit(m_column, m_text->toPlainText(), m_isNull);
    });
    // Text was already staged as it was typed, so Return usually finds the same value and commit()
    // ignores it.
    connect(m_text, &FieldTextBox::submitted, this,
            [this] { m_model.commit(m_column, m_text->toPlainText(), m_isNull); });
    connect(m_null, &QCheckBox::toggled, this, [this](bool checked) {
        if (m_adopting)
            return;
        // m_isNull changes before the model is told, because a refresh() arriving during setNull()
        // compares against it. The text stays in the disabled box, so unticking NULL stages that
        // text again.
        m_isNull = checked;
        m_text->setEnabled(!checked);
        m_text->setPlaceholderText(checked ? QStringLiteral("NULL") : QString());
        m_model.setNull(m_column, checked, m_text->toPlainText());
    });
    refresh();
}

bool FieldEditor::showsEditor() const
{
    return m_value->currentWidget() == m_editor;
}

void FieldEditor::adopt(const InspectedField &field)
{
    // Both setPlainText() and setChecked() emit signals that lead to staging, so the flag has to
    // stay up until both are done.
    m_adopting = true;
    m_isNull = !field.text.has_value();
    const QString text = field.text.value_or(QString());
    // Setting the same text again would still reset the cursor and the undo history.
    if (m_text->toPlainText() != text)
        m_text->setPlainText(text);
    m_null->setChecked(m_isNull);
    m_text->setEnabled(!m_isNull);
    m_text->setPlaceholderText(m_isNull        ? QStringLiteral("NULL")
                               : field.isDefault ? QStringLiteral("DEFAULT")
                                                 : QString());
    m_adopting = false;
}

void FieldEditor::showReadOnly(const InspectedField &field)
{
    QFont font = monospaced();
    // NULL and DEFAULT are drawn italic and paler, which tells them from a stored text that
    // happens to read "NULL".
    const bool placeholder = !field.text || field.isDefault;
    font.setItalic(placeholder);
    m_readOnly->setFont(font);
    const QColor colour = placeholder ? tertiary() : palette().color(QPalette::WindowText);
    // HexArgb keeps the alpha that tertiary() sets; the plain colour name would drop it.
    m_readOnly->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)));
    m_readOnly->setText(field.isDefault ? QStringLiteral("DEFAULT")
                        : field.text    ? firstLines(*field.text)
                                        : QStringLiteral("NULL"));
    m_readOnly->setMaximumHeight(maxReadOnlyLines * m_readOnly->fontMetrics().lineSpacing() + 4);
}

void FieldEditor::refresh()
{
    const std::optional<InspectedField> field = m_model.field(m_column);
    // When the table or its result is gone, the editor keeps what it last showed.
    if (!field)
        return;
    m_edited->setVisible(field->isEdited);
    // The text box is not updated while the label is shown; the comparison below catches up once
    // the field is editable again.
    if (!field->isEditable) {
        showReadOnly(*field);
        m_value->setCurrentWidget(m_readOnly);
        return;
    }
    m_null->setVisible(field->offersNull);
    // After typing "12" the staged value is also "12", so nothing is touched. If a discard brings
    // back "1", the two differ and the box takes "1".
    if (!RowFieldsModel::shows(*field, m_text->toPlainText(), m_isNull))
        adopt(*field);
    m_value->setCurrentWidget(m_editor);
}

RowFieldsView::RowFieldsView(RowFieldsModel &model, QWidget *parent) : QScrollArea(parent), m_model(model)
{
    setObjectName(QStringLiteral("rowFields.view"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(14);
    // Editors are made once, from the columns loaded at this moment, and refresh() neither adds
    // nor removes any. Another row or page therefore needs a new model and view, which
    // RowFieldsModel::identity() helps to detect. The page's layout gives the editors their
    // parent, so m_fields only borrows them.
    for (const InspectedField &field : m_model.fields()) {
        auto *editor = new FieldEditor(m_model, field.column);
        m_fields.push_back(editor);
        layout->addWidget(editor);
    }
    // The stretch takes the spare height, so a few fields stay together at the top.
    layout->addStretch(1);
    setWidget(page);
    connect(&m_model, &RowFieldsModel::changed, this, &RowFieldsView::refresh);
}

void RowFieldsView::refresh()
{
    for (FieldEditor *editor : m_fields)
        editor->refresh();
}

} // namespace pelmar::app
