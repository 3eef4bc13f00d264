// Definition page, read-only SQL view and error banner.
#include "app/editor/definition_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/editor/sql_editor_colouring.h"
#include "app/kit/long_words.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

namespace {

std::u16string toU16(const QString &text)
{
    return std::u16string(reinterpret_cast<const char16_t *>(text.utf16()), static_cast<std::size_t>(text.size()));
}

} // namespace

ReadOnlySQLView::ReadOnlySQLView(QWidget *parent) : ColouredSQLView(SQLFlavor::postgresql, parent)
{
    setObjectName("tableBrowser.definitionText");
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    document()->setDocumentMargin(10);
    wrapLongWordsAnywhere(this);
    // The spans take each text before the document does; the colouring hears of it within the change.
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int removed, int added) {
        m_colouring->noteEdit(std::max(position, 0), removed, added, m_recut);
    });
}

void ReadOnlySQLView::show(const QString &text, SQLFlavor flavor, double fontSize)
{
    const Shown now{text, flavor, fontSize};
    if (m_shown == now)
        return;
    if (m_shown && m_shown->flavor == flavor && m_shown->fontSize == fontSize && text.size() > m_shown->text.size() &&
        text.startsWith(m_shown->text)) {
        // A text that grew (an answer as it streams) gets its new end only: the tokens are cut
        // again from the last one that may have changed, and only their blocks are recoloured.
        const auto oldSize = static_cast<std::size_t>(m_shown->text.size());
        const QString tail = text.mid(static_cast<qsizetype>(oldSize));
        m_shown = now;
        m_recut = m_spans.edit(oldSize, 0, toU16(tail));
        QTextCursor end(document());
        end.movePosition(QTextCursor::End);
        end.insertText(tail);
        return;
    }
    m_shown = now;
    const bool dark = darkAppearanceInUse();
    useEditorPalette(dark);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(fontSize);
    setFont(font);
    if (m_dark != dark) {
        m_dark = dark;
        m_colouring->setAppearance(dark);
    }
    m_spans.reset(flavor, toU16(text));
    m_recut = {0, static_cast<std::int64_t>(text.size())};
    if (toPlainText() != text)
        setPlainText(text);
    else
        m_colouring->recolourAll();
}

DefinitionView::DefinitionView(QWidget *parent) : QWidget(parent)
{
    m_stack = new QStackedLayout(this);
    m_text = new ReadOnlySQLView;
    m_placeholder = new QLabel;
    m_placeholder->setObjectName("tableBrowser.definitionPlaceholder");
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_progress = new QLabel(tr("Caricamento…"));
    m_progress->setAlignment(Qt::AlignCenter);
    m_stack->addWidget(m_text);
    m_stack->addWidget(m_placeholder);
    m_stack->addWidget(m_progress);
}

void DefinitionView::show(const std::optional<QString> &text, const std::optional<QString> &error, SQLFlavor flavor,
                          double fontSize)
{
    if (text) {
        m_text->show(*text, flavor, fontSize);
        m_stack->setCurrentWidget(m_text);
    } else if (error) {
        m_placeholder->setText(QStringLiteral("<b>%1</b><br>%2")
                                   .arg(tr("Definizione non disponibile"), error->toHtmlEscaped()));
        m_stack->setCurrentWidget(m_placeholder);
    } else {
        m_stack->setCurrentWidget(m_progress);
    }
}

ErrorBanner::ErrorBanner(QWidget *parent) : QFrame(parent)
{
    setObjectName("tableBrowser.errorBanner");
    const bool dark = darkAppearanceInUse();
    const QColor red = EditorColors::red.resolve(dark);
    QColor outline = red;
    outline.setAlphaF(0.4);
    const QColor base = palette().color(QPalette::Window);
    setStyleSheet(QStringLiteral("#tableBrowser\\.errorBanner { background: %1; border: 1px solid %2; border-radius: "
                                 "12px; }")
                      .arg(base.name(), outline.name(QColor::HexArgb)));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 10, 10, 10);
    row->setSpacing(8);
    auto *symbol = new QLabel;
    symbol->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(16, 16));
    symbol->setStyleSheet(QStringLiteral("border: none;"));
    // The server's error text, which may quote names and values.
    m_message = plainLabel(QString());
    m_message->setObjectName("tableBrowser.errorMessage");
    m_message->setWordWrap(true);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setStyleSheet(QStringLiteral("border: none;"));
    auto *close = new QToolButton;
    close->setObjectName("tableBrowser.errorDismiss");
    close->setAutoRaise(true);
    close->setText(QStringLiteral("✕"));
    close->setFocusPolicy(Qt::NoFocus);
    close->setStyleSheet(QStringLiteral("border: none;"));
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    row->addWidget(symbol, 0, Qt::AlignTop);
    row->addWidget(m_message, 1);
    row->addWidget(close, 0, Qt::AlignTop);
}

void ErrorBanner::setMessage(const QString &message)
{
    m_message->setText(message);
}

QString ErrorBanner::message() const
{
    return m_message->text();
}

UnavailableNotice::UnavailableNotice(QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->addStretch();
    m_symbol = new QLabel;
    m_symbol->setAlignment(Qt::AlignCenter);
    m_symbol->hide();
    column->addWidget(m_symbol);
    m_title = plainLabel(QString());
    m_title->setObjectName("tableBrowser.noticeTitle");
    m_title->setAlignment(Qt::AlignCenter);
    QFont font = m_title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setBold(true);
    m_title->setFont(font);
    m_description = plainLabel(QString());
    m_description->setAlignment(Qt::AlignCenter);
    m_description->setWordWrap(true);
    m_description->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_description->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    column->addWidget(m_title);
    column->addWidget(m_description);
    column->addStretch();
}

void UnavailableNotice::setTexts(const QString &title, const QString &description)
{
    m_title->setText(title);
    m_description->setText(description);
    m_description->setVisible(!description.isEmpty());
}

void UnavailableNotice::setSymbol(const QPixmap &symbol)
{
    m_symbol->setPixmap(symbol);
    m_symbol->setVisible(!symbol.isNull());
}

void copyToPasteboard(const QString &text)
{
    QApplication::clipboard()->setText(text);
}

} // namespace pelmar::app
