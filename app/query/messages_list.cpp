#include "app/query/messages_list.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

struct KindFace {
    QString symbol;
    ColorPair color;
};

KindFace faceOf(QueryModel::Message::Kind kind)
{
    switch (kind) {
    case QueryModel::Message::Kind::info: return {QStringLiteral("✔"), EditorColors::green};
    case QueryModel::Message::Kind::notice: return {QStringLiteral("ℹ"), ColorPair{0x64B5F6, 0x0A64C8}};
    case QueryModel::Message::Kind::error: return {QStringLiteral("✖"), EditorColors::red};
    }
    return {QString(), EditorColors::foreground};
}

} // namespace

MessagesList::MessagesList(QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("queryMessages"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget;
    m_layout = new QVBoxLayout(m_content);
    m_layout->setContentsMargins(10, 10, 10, 10);
    m_layout->setSpacing(6);
    m_layout->addStretch(1);
    setWidget(m_content);
    paintBackground();
}

QString MessagesList::statementPreview(const QString &statement)
{
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, statement);
    int count = 0;
    while (graphemes.toNextBoundary() != -1) {
        if (++count == statementPreviewLength)
            return statement.left(graphemes.position());
    }
    return statement;
}

void MessagesList::setMessages(const std::vector<QueryModel::Message> &messages)
{
    // A run appends its lines: the rows already shown stay, only the new ones are built.
    std::size_t kept = 0;
    while (kept < m_rows.size() && kept < messages.size() && m_rows[kept].id == messages[kept].id)
        ++kept;
    for (std::size_t i = kept; i < m_rows.size(); ++i)
        delete m_rows[i].text->parentWidget();
    m_rows.erase(m_rows.begin() + std::ptrdiff_t(kept), m_rows.end());
    QFont mono(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPointSizeF(font().pointSizeF() * 0.85);
    const bool dark = darkAppearanceInUse();
    for (std::size_t i = kept; i < messages.size(); ++i) {
        const QueryModel::Message &message = messages[i];
        auto *line = new QWidget;
        auto *lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        lineLayout->setSpacing(8);
        const KindFace face = faceOf(message.kind);
        auto *symbol = new QLabel(face.symbol);
        symbol->setStyleSheet(QStringLiteral("color: %1;").arg(face.color.resolve(dark).name()));
        symbol->setAlignment(Qt::AlignTop);
        lineLayout->addWidget(symbol, 0, Qt::AlignTop);
        auto *column = new QVBoxLayout;
        column->setSpacing(2);
        auto *text = new QLabel(message.text);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(text);
        QLabel *statement = nullptr;
        if (message.kind == QueryModel::Message::Kind::error && message.statement) {
            statement = new QLabel(statementPreview(*message.statement));
            statement->setTextFormat(Qt::PlainText);
            statement->setWordWrap(true);
            statement->setFont(mono);
            statement->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.resolve(dark).name()));
            // Two lines at most, its first ones: centred, a longer statement lost its first line's top.
            statement->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            statement->setMaximumHeight(QFontMetrics(mono).lineSpacing() * 2);
            column->addWidget(statement);
        }
        lineLayout->addLayout(column, 1);
        m_layout->insertWidget(m_layout->count() - 1, line);
        m_rows.push_back(Row{text, statement, message.id});
    }
}

QString MessagesList::text(int row) const
{
    return row >= 0 && row < count() ? m_rows[std::size_t(row)].text->text() : QString();
}

QString MessagesList::statementLine(int row) const
{
    if (row < 0 || row >= count() || !m_rows[std::size_t(row)].statement)
        return {};
    return m_rows[std::size_t(row)].statement->text();
}

void MessagesList::changeEvent(QEvent *event)
{
    QScrollArea::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        paintBackground();
}

void MessagesList::paintBackground()
{
    QPalette shade = m_content->palette();
    shade.setColor(QPalette::Window, tileColor.resolve(darkAppearanceInUse()));
    m_content->setAutoFillBackground(true);
    m_content->setPalette(shade);
}

} // namespace pelmar::app
