// The import share sheet's widgets: the title, a row per connection to add, the lines on servers,
// duplicates and refusals, "Annulla" and "Importa".
#include "app/sharing/import_share_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/shell/badges.h"
#include "app/shell/plain_text.h"
#include "app/shell/theme.h"
#include "app/shell/theme_icons.h"

namespace pelmar::app {

namespace {

class BadgeView : public QWidget {
public:
    BadgeView(ConnectionProfile profile, QWidget *parent) : QWidget(parent), m_profile(std::move(profile))
    {
        setFixedSize(26, 26);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        paintConnectionBadge(painter, QRectF(rect()), m_profile);
    }

private:
    ConnectionProfile m_profile;
};

QLabel *secondaryLine(QWidget *parent, const char *name)
{
    auto *label = plainLabel(QString(), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    return label;
}

} // namespace

ImportShareSheet::ImportShareSheet(AppModel &app, ShareFile file, QString name, QWidget *parent)
    : QDialog(parent), m_model(app, std::move(file), std::move(name))
{
    setObjectName(QStringLiteral("importShare.sheet"));
    setWindowTitle(tr("Importa condivisione"));
    setFixedWidth(480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    m_title = plainLabel(QString(), this);
    m_title->setObjectName(QStringLiteral("importShare.title"));
    QFont font = m_title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);
    column->addWidget(m_title);

    m_rows = new QWidget(this);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(8);
    column->addWidget(m_rows);
    m_empty = secondaryLine(this, "importShare.empty");
    m_hosts = secondaryLine(this, "importShare.hosts");
    m_skipped = secondaryLine(this, "importShare.skipped");
    m_refused = secondaryLine(this, "importShare.refused");
    for (QLabel *line : {m_empty, m_hosts, m_skipped, m_refused})
        column->addWidget(line);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("importShare.cancel"));
    cancel->setFixedWidth(92);
    cancel->setAutoDefault(false);
    m_import = new QPushButton(tr("Importa"), this);
    m_import->setObjectName(QStringLiteral("importShare.import"));
    m_import->setFixedWidth(92);
    m_import->setDefault(true);
    m_import->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border-radius: 5px; padding: 4px; }")
                                .arg(brandAccent.current().name()));
    buttons->addWidget(cancel);
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_import, &QPushButton::clicked, &m_model, &ImportShareModel::importPlan);
    connect(&m_model, &ImportShareModel::changed, this, &ImportShareSheet::refresh);
    connect(&m_model, &ImportShareModel::imported, this, [this](const std::vector<Uuid> &ids) {
        emit imported(ids);
        accept();
    });
    refresh();
}

void ImportShareSheet::refresh()
{
    m_title->setText(m_model.title());
    while (QLayoutItem *item = m_rowsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const ImportPlan::Connection &connection : m_model.plan().connections) {
        auto *row = new QWidget(m_rows);
        row->setObjectName(QStringLiteral("importShare.row"));
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        line->addWidget(new BadgeView(connection.profile, row));
        auto *texts = new QVBoxLayout;
        texts->setSpacing(1);
        auto *name = plainLabel(QString::fromStdString(connection.profile.displayName()), row);
        QFont medium = name->font();
        medium.setWeight(QFont::Medium);
        name->setFont(medium);
        texts->addWidget(name);
        auto *address = secondaryLine(row, "importShare.address");
        address->setWordWrap(false);
        address->setText(QString::fromStdString(connection.profile.addressText()));
        texts->addWidget(address);
        line->addLayout(texts, 1);
        if (connection.password) {
            auto *key = new QLabel(row);
            key->setObjectName(QStringLiteral("importShare.key"));
            key->setPixmap(themedIcon(QStringLiteral("dialog-password"), secondaryText.current()).pixmap(16, 16));
            // No theme icon on a bare machine: the bundled lock stands for the password.
            if (key->pixmap().isNull())
                key->setPixmap(recolouredDrawing(QStringLiteral(":/icons/lock-shield.svg"), secondaryText.current()).pixmap(16, 16));
            key->setToolTip(tr("Con la password"));
            line->addWidget(key);
        }
        m_rowsLayout->addWidget(row);
    }
    const std::pair<QLabel *, QString> lines[] = {{m_empty, m_model.emptyText()},
                                                  {m_hosts, m_model.hostsLine()},
                                                  {m_skipped, m_model.skippedLine()},
                                                  {m_refused, m_model.refusedLine()}};
    for (const auto &[label, text] : lines) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    }
    m_rows->setVisible(!m_model.plan().connections.empty());
    m_import->setEnabled(m_model.canImport());
    adjustSize();
}

} // namespace pelmar::app
