// The notice and the help button.
#include "app/kit/notices.h"

#include <QCoreApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/kit/theme.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

// Builds two small help widgets from plain-text labels. GridNotice lays out its icon, title and
// optional detail once in the constructor, and paintEvent only adds the frame behind them.
// InfoButton keeps its texts and makes a new popup for each opening; m_popup is the shared state
// that tells togglePopup whether to open or close.
GridNotice::GridNotice(const QString &title, const QString &symbol, const std::optional<QString> &detail, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("gridNotice"));
    // Mouse events go through to the widget underneath, which stays usable below the notice.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(36, 22, 36, 22);
    layout->setSpacing(10);
    const QString secondary = QStringLiteral("color: %1;").arg(secondaryText.current().name());
    auto *image = new QLabel(this);
    // A desktop without a theme icon of this name gets the style's information icon.
    image->setPixmap(QIcon::fromTheme(symbol, style()->standardIcon(QStyle::SP_MessageBoxInformation)).pixmap(26, 26));
    image->setAlignment(Qt::AlignHCenter);
    layout->addWidget(image);
    auto *heading = plainLabel(title, this);
    heading->setObjectName(QStringLiteral("gridNotice.title"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setAlignment(Qt::AlignHCenter);
    heading->setStyleSheet(secondary);
    layout->addWidget(heading);
    if (detail) {
        auto *text = plainLabel(*detail, this);
        text->setObjectName(QStringLiteral("gridNotice.detail"));
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        text->setMaximumWidth(320);
        text->setStyleSheet(secondary);
        layout->addWidget(text, 0, Qt::AlignHCenter);
    }
}

void GridNotice::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(EditorColors::background.current());
    painter.setPen(QPen(EditorColors::gridLine.current(), 1));
    // The half-pixel inset keeps the one-pixel outline inside the widget: at a width of 100 the
    // line runs from 0.5 to 99.5 and covers the outermost pixels, where an edge at 0 would lose
    // half of its stroke.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

InfoButton::InfoButton(const std::optional<QString> &title, const QString &message, QWidget *parent)
    : QToolButton(parent), m_title(title), m_message(message)
{
    setObjectName(QStringLiteral("infoButton"));
    setAutoRaise(true);
    setText(QStringLiteral("?"));
    setIcon(QIcon::fromTheme(QStringLiteral("help-about")));
    const QString tip = title.value_or(QCoreApplication::translate("InfoButton", "Maggiori informazioni"));
    setToolTip(tip);
    setAccessibleName(tip);
    connect(this, &QToolButton::clicked, this, &InfoButton::togglePopup);
}

void InfoButton::togglePopup()
{
    if (m_popup) {
        m_popup->close();
        return;
    }
    m_popup = new QWidget(this, Qt::Popup);
    m_popup->setObjectName(QStringLiteral("infoButton.popup"));
    // Closing the popup in whatever way also deletes it, and the destroyed handler below then
    // resets m_popup, so that the next click opens a new one.
    m_popup->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(m_popup);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(6);
    if (m_title) {
        auto *heading = plainLabel(*m_title, m_popup);
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        layout->addWidget(heading);
    }
    auto *text = plainLabel(m_message, m_popup);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    layout->addWidget(text);
    // The width is fixed before adjustSize, so that the height fits the message as wrapped at 300.
    m_popup->setFixedWidth(300);
    connect(m_popup, &QObject::destroyed, this, [this] { m_popup = nullptr; });
    m_popup->adjustSize();
    // The popup is a window of its own and needs screen coordinates: its top left corner goes to
    // the button's top right one.
    m_popup->move(mapToGlobal(QPoint(width(), 0)));
    m_popup->show();
}

} // namespace pelmar::app
