// Lays the About texts out top to bottom in one centred column.
#include "app/shell/about_pane.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/about_model.h"
#include "app/kit/brand_font.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

QString css(const ColorPair &pair)
{
    return pair.current().name();
}

QLabel *centredLabel(const QString &text, QWidget *parent, const QString &objectName)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignHCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

AboutPane::AboutPane(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("about.pane"));
    const AboutTexts texts = aboutTexts();
    const QString secondary = QStringLiteral("color: %1;").arg(css(secondaryText));

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);

    auto *header = new QVBoxLayout;
    header->setSpacing(6);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("about.icon"));
    icon->setPixmap(programIcon().pixmap(96, 96));
    icon->setAlignment(Qt::AlignHCenter);
    header->addWidget(icon);
    auto *name = centredLabel(texts.name, this, QStringLiteral("about.name"));
    name->setFont(brandFont(30));
    header->addWidget(name);
    auto *version = centredLabel(texts.version, this, QStringLiteral("about.version"));
    version->setStyleSheet(secondary);
    header->addWidget(version);
    column->addLayout(header);

    auto *description = centredLabel(texts.description, this, QStringLiteral("about.description"));
    description->setFixedWidth(400);
    // An aligned item gets its size hint, which knows nothing of the wrapped lines.
    description->setMinimumHeight(description->heightForWidth(400));
    column->addWidget(description, 0, Qt::AlignHCenter);

    auto *card = new QWidget(this);
    card->setObjectName(QStringLiteral("about.privacy"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QStringLiteral("#about\\.privacy { background: %1; border-radius: 12px; }").arg(css(tileColor)));
    auto *cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(14, 14, 14, 14);
    cardRow->setSpacing(12);
    auto *shield = new QLabel(card);
    shield->setPixmap(QIcon(QStringLiteral(":/icons/lock-shield.svg")).pixmap(22, 22));
    cardRow->addWidget(shield, 0, Qt::AlignTop);
    auto *cardText = new QVBoxLayout;
    cardText->setSpacing(4);
    auto *headline = new QLabel(texts.privacyHeadline, card);
    QFont headlineFont = headline->font();
    headlineFont.setBold(true);
    headline->setFont(headlineFont);
    cardText->addWidget(headline);
    auto *note = new QLabel(texts.privacyNote, card);
    note->setObjectName(QStringLiteral("about.privacyNote"));
    note->setWordWrap(true);
    note->setStyleSheet(secondary);
    cardText->addWidget(note);
    cardRow->addLayout(cardText, 1);
    column->addWidget(card);

    auto *feedback = new QVBoxLayout;
    feedback->setSpacing(10);
    auto *button = new QPushButton(QIcon::fromTheme(QStringLiteral("mail-send")), texts.feedbackButton, this);
    button->setObjectName(QStringLiteral("about.feedback"));
    button->setMinimumWidth(260);
    button->setMinimumHeight(34);
    button->setEnabled(!feedbackMailURL().isEmpty());
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border-radius: 12px; padding: 6px 16px; }")
                              .arg(css(brandAccent), darkAppearanceInUse() ? QStringLiteral("#10111A") : QStringLiteral("#FFFFFF")));
    connect(button, &QPushButton::clicked, this, [] { openFeedbackMail(); });
    feedback->addWidget(button, 0, Qt::AlignHCenter);
    auto *feedbackNote = centredLabel(texts.feedbackNote, this, QStringLiteral("about.feedbackNote"));
    feedbackNote->setStyleSheet(secondary);
    feedback->addWidget(feedbackNote);
    column->addLayout(feedback);

    auto *footer = new QHBoxLayout;
    footer->setSpacing(6);
    footer->addStretch();
    auto *site = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
                                .arg(siteURL().toString(QUrl::FullyEncoded).toHtmlEscaped(), css(brandAccent),
                                     texts.siteLabel.toHtmlEscaped()),
                            this);
    site->setObjectName(QStringLiteral("about.site"));
    site->setTextFormat(Qt::RichText);
    site->setOpenExternalLinks(true);
    footer->addWidget(site);
    auto *dot = new QLabel(QStringLiteral("·"), this);
    dot->setStyleSheet(secondary);
    footer->addWidget(dot);
    auto *copyright = new QLabel(texts.copyright, this);
    copyright->setObjectName(QStringLiteral("about.copyright"));
    copyright->setStyleSheet(secondary);
    footer->addWidget(copyright);
    footer->addStretch();
    column->addLayout(footer);

    auto *credits = centredLabel(texts.credits, this, QStringLiteral("about.credits"));
    QFont small = credits->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    credits->setFont(small);
    credits->setStyleSheet(secondary);
    column->addWidget(credits);
    column->addStretch();
}

} // namespace pelmar::app
