// The console's transcript and input line.
#include "app/redis/redis_console_view.h"

#include <QKeyEvent>

#include <algorithm>

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/kit/long_words.h"
#include "app/redis/redis_widgets.h"
#include "app/redis/redis_workspace_model.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

QFont calloutMono()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(std::max(8.0, font.pointSizeF() * 0.95));
    return font;
}

QTextCharFormat coloured(const ColorPair &color)
{
    QTextCharFormat format;
    format.setForeground(color.current());
    return format;
}

} // namespace

QString RedisConsoleView::entryPrompt(int database)
{
    return tr("db%1> ").arg(database);
}

QString RedisConsoleView::inputPrompt(int database)
{
    return tr("db%1>").arg(database);
}

RedisConsoleView::RedisConsoleView(RedisWorkspaceModel &model, QWidget *parent) : QWidget(parent), m_model(&model)
{
    setObjectName(QStringLiteral("redis.console"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_transcript = new QPlainTextEdit(this);
    m_transcript->setObjectName(QStringLiteral("redis.console.transcript"));
    m_transcript->setReadOnly(true);
    wrapLongWordsAnywhere(m_transcript);
    m_transcript->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_transcript->setFont(calloutMono());
    m_transcript->document()->setDocumentMargin(12);
    m_transcript->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(m_transcript, 1);
    column->addWidget(redisDivider(this));
    auto *rowWidget = new QWidget(this);
    rowWidget->setObjectName(QStringLiteral("redis.console.row"));
    rowWidget->setAttribute(Qt::WA_StyledBackground);
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(10, 10, 10, 10);
    m_prompt = new QLabel(rowWidget);
    m_prompt->setObjectName(QStringLiteral("redis.console.prompt"));
    m_prompt->setFont(calloutMono());
    row->addWidget(m_prompt);
    m_line = new QLineEdit(rowWidget);
    m_line->setObjectName(QStringLiteral("redis.console.input"));
    m_line->setPlaceholderText(tr("comando, es. INFO memory"));
    m_line->setFont(calloutMono());
    row->addWidget(m_line, 1);
    m_clear = new QPushButton(tr("Pulisci"), rowWidget);
    m_clear->setObjectName(QStringLiteral("redis.console.clear"));
    m_clear->setFlat(true);
    m_clear->setFocusPolicy(Qt::NoFocus);
    row->addWidget(m_clear);
    column->addWidget(rowWidget);

    m_busy = new QLabel(tr("in esecuzione…"), rowWidget);
    m_busy->setObjectName(QStringLiteral("redis.console.busy"));
    m_busy->hide();
    row->insertWidget(row->count() - 1, m_busy);
    m_line->installEventFilter(this);
    connect(m_line, &QLineEdit::returnPressed, this, [this] {
        // The field empties at once; the entry shows up when the command has run.
        const QString line = m_line->text();
        m_line->clear();
        if (!line.trimmed().isEmpty() && (m_history.isEmpty() || m_history.back() != line)) {
            m_history.append(line);
            if (m_history.size() > historyLimit)
                m_history.removeFirst();
        }
        m_recalled = m_history.size();
        if (m_model)
            m_model->runConsole(line);
    });
    connect(m_clear, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->clearConsole();
    });
    followAppearance(this);
    applyColours();
    connect(&model, &RedisWorkspaceModel::consoleChanged, this, &RedisConsoleView::refreshTranscript);
    connect(&model, &RedisWorkspaceModel::changed, this, &RedisConsoleView::refreshTranscript);
    refreshTranscript();
}

void RedisConsoleView::applyColours()
{
    m_dark = darkAppearanceInUse();
    const QString background = EditorColors::background.current().name();
    const QString text = EditorColors::foreground.current().name();
    setStyleSheet(QStringLiteral("#redis\\.console QPlainTextEdit, #redis\\.console #redis\\.console\\.row { "
                                 "background: %1; color: %2; border: none; } #redis\\.console QLineEdit { background: "
                                 "transparent; color: %2; border: none; }")
                      .arg(background, text));
    m_prompt->setStyleSheet(
        QStringLiteral("color: %1; background: transparent;").arg(EditorColors::comment.current().name()));
}

bool RedisConsoleView::eventFilter(QObject *watched, QEvent *event)
{
    // Up and Down in the input line recall the lines typed before, as a shell does.
    if (watched == m_line && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Up || key == Qt::Key_Down) && !m_history.isEmpty()) {
            if (m_recalled == m_history.size())
                m_draft = m_line->text();
            m_recalled = std::clamp<qsizetype>(m_recalled + (key == Qt::Key_Up ? -1 : 1), 0, m_history.size());
            m_line->setText(m_recalled == m_history.size() ? m_draft : m_history.at(m_recalled));
            return true;
        }
    }
    if (appearanceSwitched(watched, event, m_dark)) {
        applyColours();
        // The transcript is drawn again in the new colours.
        m_shownDatabase = -1;
        refreshTranscript();
    }
    return QWidget::eventFilter(watched, event);
}

void RedisConsoleView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_line->setFocus();
}

void RedisConsoleView::appendEntries(std::size_t from)
{
    const auto &entries = m_model->console();
    const QString prompt = entryPrompt(m_model->database());
    QTextCursor cursor(m_transcript->document());
    cursor.movePosition(QTextCursor::End);
    for (std::size_t i = from; i < entries.size(); ++i) {
        const auto &entry = entries[i];
        if (i > 0) {
            // Entries stand apart by a small gap; the reply follows its command closely.
            QTextBlockFormat gap;
            gap.setTopMargin(8);
            cursor.insertBlock(gap);
        }
        cursor.insertText(prompt, coloured(EditorColors::comment));
        cursor.insertText(entry.command, coloured(EditorColors::green));
        cursor.insertBlock(QTextBlockFormat());
        cursor.insertText(entry.output, coloured(entry.isError ? EditorColors::red : EditorColors::foreground));
    }
}

void RedisConsoleView::refreshTranscript()
{
    m_busy->setVisible(m_model && m_model->isConsoleBusy());
    if (!m_model)
        return;
    const int database = m_model->database();
    m_prompt->setText(inputPrompt(database));
    const std::size_t count = m_model->console().size();
    if (count == m_shownEntries && database == m_shownDatabase)
        return;
    // New entries are appended; a cleared transcript or another database prompt draws it all again.
    const bool grew = database == m_shownDatabase && count > m_shownEntries;
    const bool scroll = count != m_shownEntries && count > 0;
    if (!grew) {
        m_transcript->clear();
        m_shownEntries = 0;
    }
    appendEntries(m_shownEntries);
    m_shownEntries = count;
    m_shownDatabase = database;
    if (scroll)
        m_transcript->verticalScrollBar()->setValue(m_transcript->verticalScrollBar()->maximum());
}

} // namespace pelmar::app
