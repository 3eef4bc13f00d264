// The log pane's toolbar and its incrementally updated text.
#include "app/server/service_log_view.h"

#include <QCheckBox>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/server/service_log_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/editor/definition_view.h"

namespace pelmar::app {

namespace {

// Shows a service log in a read-only text pane, with a toolbar to filter, follow and copy it.
// Showing the widget starts the model's reading and hiding it stops it. The model holds the text
// and reports each change; with no filter the pane mirrors its cuts and additions directly, while
// with a filter new whole lines are matched and added. A changed search, or text cut off the front
// while filtering, replaces the shown text from the model's. The unfinished last line is kept
// aside between additions, so a match is decided on complete lines.
constexpr double endSlack = 40;

} // namespace

ServiceLogView::ServiceLogView(HostModel &host, const DatabaseService &service, QWidget *parent)
    : QWidget(parent), m_model(std::make_unique<ServiceLogModel>(host, service))
{
    setObjectName(QStringLiteral("services.log"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new QWidget(this);
    bar->setFixedHeight(34);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(10);
    auto *title = plainLabel(m_model->title(), bar);
    title->setObjectName(QStringLiteral("services.log.title"));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    row->addWidget(title);
    row->addStretch();
    m_filter = new QLineEdit(bar);
    m_filter->setObjectName(QStringLiteral("services.log.filter"));
    m_filter->setPlaceholderText(tr("Filtra righe"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setFixedWidth(180);
    row->addWidget(m_filter);
    m_follow = new QCheckBox(tr("Segui"), bar);
    m_follow->setObjectName(QStringLiteral("services.log.follow"));
    m_follow->setChecked(m_model->follow());
    row->addWidget(m_follow);
    m_copy = new QPushButton(tr("Copia"), bar);
    m_copy->setObjectName(QStringLiteral("services.log.copy"));
    row->addWidget(m_copy);
    column->addWidget(bar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    column->addWidget(line);

    m_text = new QPlainTextEdit(this);
    m_text->setObjectName(QStringLiteral("services.log.text"));
    m_text->setReadOnly(true);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->document()->setDocumentMargin(8);
    // Streamed text goes in through document cursors, which would otherwise record an undo step
    // for what they insert and remove.
    m_text->setUndoRedoEnabled(false);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(11);
    m_text->setFont(mono);
    column->addWidget(m_text, 1);
    applyColors();

    // Gathers cuts that come close together into one rebuild, since rebuilding filters the model's
    // entire text again.
    m_rebuild = new QTimer(this);
    m_rebuild->setSingleShot(true);
    m_rebuild->setInterval(16);
    connect(m_rebuild, &QTimer::timeout, this, &ServiceLogView::rebuildShown);

    connect(m_filter, &QLineEdit::textChanged, m_model.get(), &ServiceLogModel::setSearch);
    // A toggle makes the model read again from the start, so the pane is emptied through cleared
    // and then refilled.
    connect(m_follow, &QCheckBox::toggled, m_model.get(), &ServiceLogModel::setFollow);
    // Copies the model's whole text, including lines the filter hides.
    connect(m_copy, &QPushButton::clicked, this, [this] { copyToPasteboard(m_model->text()); });
    connect(m_model.get(), &ServiceLogModel::searchChanged, this, &ServiceLogView::rebuildShown);
    connect(m_model.get(), &ServiceLogModel::cleared, this, [this] {
        m_text->clear();
        // Otherwise the tail of the previous reading would be joined to the first line of the new
        // one.
        m_partialLine.clear();
    });
    connect(m_model.get(), &ServiceLogModel::appended, this, [this](qsizetype dropped, const QString &added) {
        if (m_model->filter().isEmpty()) {
            dropShown(dropped);
            appendShown(added);
            return;
        }
        // Lines cut off the front of the text leave the shown matches: those are shown anew.
        if (dropped > 0 || m_rebuild->isActive()) {
            // A running timer is not restarted, so a steady flow of cuts cannot keep putting the
            // rebuild off. Text that arrives meanwhile needs no adding here, because the rebuild
            // takes it from the model.
            if (!m_rebuild->isActive())
                m_rebuild->start();
            return;
        }
        appendMatches(added, false);
    });
    // A last line without its line break is matched once the reading ends.
    connect(m_model.get(), &ServiceLogModel::finished, this, [this] {
        // With a rebuild pending there is nothing to flush: the model has already stopped reading
        // when it emits finished, so the rebuild matches the last line itself.
        if (!m_model->filter().isEmpty() && !m_rebuild->isActive())
            appendMatches(QString(), true);
    });
}

ServiceLogView::~ServiceLogView() = default;

// True also a little above the bottom, so a small scroll does not stop the pane from keeping up.
// With a line spacing of 16, the slack of 40 gives 2.5, rounded up to 3 lines.
bool ServiceLogView::isAtEnd() const
{
    const QScrollBar *bar = m_text->verticalScrollBar();
    // The bar counts lines: the slack in points becomes lines of the text's font.
    const int slack = int(std::ceil(endSlack / QFontMetricsF(m_text->font()).lineSpacing()));
    return bar->value() >= bar->maximum() - slack;
}

void ServiceLogView::appendShown(const QString &added)
{
    if (added.isEmpty())
        return;
    // Taken before the insertion, which raises the bar's maximum and would make a view at the
    // bottom look scrolled up.
    const bool atEnd = isAtEnd();
    // A cursor of its own, so the insertion neither replaces the user's selection nor depends on
    // where their cursor is.
    QTextCursor cursor(m_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(added);
    if (atEnd)
        m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

void ServiceLogView::dropShown(qsizetype count)
{
    if (count <= 0)
        return;
    QTextDocument *document = m_text->document();
    // The count includes the document's closing paragraph separator: "abc" counts 4, of which 3
    // are shown.
    const qsizetype shown = document->characterCount() - 1;
    // A cut that reaches past the old text into the newly added one empties the pane; appendShown
    // then inserts what is left.
    if (count >= shown) {
        document->clear();
        return;
    }
    QTextCursor cursor(document);
    // The new cursor's anchor stays at 0, so this selects the first count characters.
    cursor.setPosition(int(count), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void ServiceLogView::appendMatches(const QString &added, bool whole)
{
    // Whole lines only: the piece after the last line break waits for the rest of its line.
    QString text = m_partialLine + added;
    // With "ab" waiting and "c\nde" added, the text is "abc\nde" and the break is at 3: "abc" is
    // matched and "de" waits. Without a break the index is -1 and everything waits; with whole
    // set, nothing does.
    const qsizetype lastBreak = whole ? text.size() - 1 : text.lastIndexOf(u'\n');
    m_partialLine = text.mid(lastBreak + 1);
    text.truncate(lastBreak + 1);
    if (text.endsWith(u'\n'))
        text.chop(1);
    if (text.isEmpty() && !whole)
        return;
    const QString matches = ServiceLogModel::filtered(text, m_model->filter());
    if (matches.isEmpty())
        return;
    // The matches carry no line break at their end, so one goes between them and the lines already
    // shown.
    appendShown(m_text->document()->isEmpty() ? matches : QStringLiteral("\n") + matches);
}

void ServiceLogView::scrollToEnd()
{
    // Through the cursor: the document's layout is made for it, where the bar's range may not
    // be yet.
    QTextCursor end(m_text->document());
    end.movePosition(QTextCursor::End);
    m_text->setTextCursor(end);
    m_text->ensureCursorVisible();
    m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
}

void ServiceLogView::rebuildShown()
{
    // When the search changes, this runs directly; a rebuild still pending would only repeat it.
    m_rebuild->stop();
    // Both the end state and the top line must be read before setPlainText replaces the document.
    const bool atEnd = isAtEnd();
    // The place: the line at the top of the view, found again in the new text.
    const QString topLine = m_text->cursorForPosition(QPoint(0, 0)).block().text();
    const QString filter = m_model->filter();
    if (filter.isEmpty()) {
        m_partialLine.clear();
        m_text->setPlainText(m_model->text());
    } else {
        const QString &all = m_model->text();
        const qsizetype lastBreak = all.lastIndexOf(u'\n');
        // Sets the waiting piece anew from the model's text, so the next appendMatches continues
        // exactly where this rebuild ended.
        m_partialLine = all.mid(lastBreak + 1);
        QString complete = all.left(lastBreak + 1);
        if (complete.endsWith(u'\n'))
            complete.chop(1);
        m_text->setPlainText(complete.isEmpty() ? QString() : ServiceLogModel::filtered(complete, filter));
        // A reading that ended leaves no line to wait for.
        if (!m_model->isReading() && !m_partialLine.isEmpty())
            appendMatches(QString(), true);
    }
    if (atEnd) {
        scrollToEnd();
        return;
    }
    // An empty line marks no particular place, so it is not searched for.
    if (!topLine.isEmpty()) {
        for (QTextBlock block = m_text->document()->begin(); block.isValid(); block = block.next()) {
            if (block.text() == topLine) {
                // Lines are not wrapped, so a block's number is also its line position on the bar.
                // Among equal lines the first is taken.
                m_text->verticalScrollBar()->setValue(block.blockNumber());
                return;
            }
        }
    }
}

void ServiceLogView::applyColors()
{
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::Base, EditorColors::background.current());
    palette.setColor(QPalette::Text, EditorColors::foreground.current());
    palette.setColor(QPalette::Highlight, EditorColors::selection.current());
    palette.setColor(QPalette::HighlightedText, EditorColors::foreground.current());
    m_text->setPalette(palette);
}

void ServiceLogView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_model->load();
}

void ServiceLogView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Off screen (another section, a closed window): the command ends, a later show reads again.
    m_model->stop();
}

void ServiceLogView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Setting the text's own palette sends the change event to that child, not to this widget, so
    // applyColors does not call itself again.
    if (event->type() == QEvent::PaletteChange && m_text)
        applyColors();
}

} // namespace pelmar::app
