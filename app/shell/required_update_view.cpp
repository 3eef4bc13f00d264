// The required-update screen.
#include "app/shell/required_update_view.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/about_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {

QString trimmedSpaces(const QString &text)
{
    qsizetype start = 0, end = text.size();
    const auto space = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    while (start < end && space(text[start]))
        ++start;
    while (end > start && space(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

} // namespace

std::vector<ReleaseNoteLine> releaseNoteLines(const QString &notes)
{
    static const QRegularExpression breaks(QStringLiteral("\r\n|[\n\v\f\r\u0085\u2028\u2029]"));
    std::vector<ReleaseNoteLine> lines;
    for (const QString &piece : notes.split(breaks, Qt::SkipEmptyParts)) {
        const QString text = trimmedSpaces(piece);
        if (text.isEmpty())
            continue;
        if (text.startsWith(u'#')) {
            qsizetype i = 0;
            while (i < text.size() && text[i] == u'#')
                ++i;
            lines.push_back({ReleaseNoteLine::Kind::heading, trimmedSpaces(text.mid(i))});
        } else if (text.startsWith(QLatin1String("- ")) || text.startsWith(QLatin1String("* "))) {
            lines.push_back({ReleaseNoteLine::Kind::item, text.mid(2)});
        } else {
            lines.push_back({ReleaseNoteLine::Kind::text, text});
        }
    }
    return lines;
}

QString RequiredUpdateView::explanation(const RequiredUpdate &required)
{
    return tr("Questa versione contiene un problema importante, corretto in un aggiornamento. Per continuare a usare "
              "l'app installa Pelmar %1.")
        .arg(displayVersion(qText(required.latestVersion), required.latestBuild));
}

RequiredUpdateView::RequiredUpdateView(const RequiredUpdate &required, std::function<void()> quit,
                                       std::function<void()> checkForUpdates, QWidget *parent)
    : QWidget(parent), m_required(required), m_checkForUpdates(std::move(checkForUpdates))
{
    setObjectName(QStringLiteral("requiredUpdate"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, EditorColors::background.current());
    setPalette(palette);
    setMinimumSize(480, 380);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setPixmap(programIcon().pixmap(72, 72));
    icon->setAlignment(Qt::AlignHCenter);
    column->addWidget(icon);
    auto *title = new QLabel(tr("Aggiornamento obbligatorio"), this);
    QFont bold = title->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.4);
    title->setFont(bold);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    // It names the version the feed gives.
    QLabel *text = plainLabel(explanation(required), this);
    text->setObjectName(QStringLiteral("requiredUpdate.explanation"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    text->setFixedWidth(520);
    // An aligned item gets its size hint, which knows nothing of the wrapped lines.
    text->setMinimumHeight(text->heightForWidth(520));
    text->setStyleSheet(QStringLiteral("color: %1;").arg(secondaryText.current().name()));
    column->addWidget(text, 0, Qt::AlignHCenter);

    auto *notes = new QWidget;
    auto *notesColumn = new QVBoxLayout(notes);
    notesColumn->setSpacing(14);
    for (const ReleaseEntry &release : required.releases) {
        auto *block = new QVBoxLayout;
        block->setSpacing(4);
        // The heading is rich text for its red mark; the version comes from the feed and is escaped.
        QString header = (tr("Versione ") + displayVersion(qText(release.version), release.build)).toHtmlEscaped();
        if (release.critical)
            header += QStringLiteral("  <span style=\"color:%1; font-weight:bold\">%2</span>")
                          .arg(EditorColors::red.current().name(), tr("CRITICA"));
        auto *heading = new QLabel(header, notes);
        heading->setTextFormat(Qt::RichText);
        block->addWidget(heading);
        for (const ReleaseNoteLine &line : releaseNoteLines(qText(release.notes))) {
            auto *label = new QLabel(line.kind == ReleaseNoteLine::Kind::item ? QStringLiteral("•  ") + line.text : line.text,
                                     notes);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            if (line.kind == ReleaseNoteLine::Kind::heading) {
                QFont font = label->font();
                font.setBold(true);
                label->setFont(font);
            }
            block->addWidget(label);
        }
        notesColumn->addLayout(block);
    }
    notesColumn->addStretch();
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("requiredUpdate.notes"));
    scroll->setWidgetResizable(true);
    scroll->setWidget(notes);
    scroll->setMaximumHeight(320);
    column->addWidget(scroll, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *quitButton = new QPushButton(tr("Esci"), this);
    quitButton->setObjectName(QStringLiteral("requiredUpdate.quit"));
    connect(quitButton, &QPushButton::clicked, this, [quit] {
        if (quit)
            quit();
    });
    auto *updateButton = new QPushButton(tr("Aggiorna"), this);
    updateButton->setObjectName(QStringLiteral("requiredUpdate.update"));
    updateButton->setDefault(true);
    updateButton->setEnabled(required.download.has_value() || static_cast<bool>(m_checkForUpdates));
    updateButton->setToolTip(required.download ? QString() : tr("Installa l'aggiornamento con il gestore dei pacchetti."));
    connect(updateButton, &QPushButton::clicked, this, &RequiredUpdateView::update);
    buttons->addWidget(quitButton);
    buttons->addWidget(updateButton);
    buttons->addStretch();
    column->addLayout(buttons);
    if (required.download) {
        auto *link = new QPushButton(tr("Scarica l'aggiornamento dal sito"), this);
        link->setObjectName(QStringLiteral("requiredUpdate.download"));
        link->setFlat(true);
        connect(link, &QPushButton::clicked, this, [this] {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(*m_required.download)));
            if (m_manualInstall)
                m_manualInstall->setVisible(true);
        });
        column->addWidget(link, 0, Qt::AlignHCenter);
        m_manualInstall = new QLabel(tr("Installa il pacchetto scaricato al posto di questa versione."), this);
        m_manualInstall->setObjectName(QStringLiteral("requiredUpdate.manual"));
        m_manualInstall->setWordWrap(true);
        m_manualInstall->setAlignment(Qt::AlignHCenter);
        m_manualInstall->setVisible(false);
        column->addWidget(m_manualInstall, 0, Qt::AlignHCenter);
    }
}

void RequiredUpdateView::update()
{
    if (m_checkForUpdates) {
        m_checkForUpdates();
        return;
    }
    if (!m_required.download)
        return;
    QDesktopServices::openUrl(QUrl(qText(*m_required.download)));
    if (m_manualInstall)
        m_manualInstall->setVisible(true);
}

} // namespace pelmar::app
