// The received shares' rows.
#include "app/sharing/received_shares_strip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/sharing/shares_model.h"
#include "app/kit/app_model.h"
#include "app/kit/connection_row.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"

namespace pelmar::app {

namespace {
constexpr ColorPair headerColor{0x6272A4, 0x635D97};
} // namespace

// Builds the parts that stay for the strip's whole life; the rows are left to refresh(). m_allowed
// starts false and the refresh() at the end goes through setAllowed(), so a new strip is hidden
// until the library allows it.
ReceivedSharesStrip::ReceivedSharesStrip(AppModel &app, OpenWindow openWindow, QWidget *parent)
    : QWidget(parent), m_app(app), m_openWindow(std::move(openWindow))
{
    setObjectName(QStringLiteral("library.receivedShares"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(18, 14, 18, 0);
    column->setSpacing(8);
    auto *titleRow = new QHBoxLayout;
    auto *header = new QLabel(tr("Condivisi con te"), this);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    header->setStyleSheet(QStringLiteral("color: %1").arg(headerColor.current().name()));
    titleRow->addWidget(header);
    titleRow->addStretch(1);
    auto *refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("receivedShares.refresh"));
    refresh->setAutoRaise(true);
    refresh->setIcon(desktopIcon(QStringLiteral("view-refresh")));
    refresh->setText(tr("Aggiorna"));
    refresh->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    refresh->setToolTip(tr("Rileggi le condivisioni ricevute"));
    titleRow->addWidget(refresh);
    column->addLayout(titleRow);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    column->addLayout(m_rows);
    m_refusals = plainLabel(QString(), this);
    m_refusals->setObjectName(QStringLiteral("receivedShares.refusals"));
    m_refusals->setWordWrap(true);
    column->addWidget(m_refusals);
    // The click only asks SharesModel to reread. The rows change later, when the model emits
    // changed().
    connect(refresh, &QToolButton::clicked, &m_app.shares(), &SharesModel::refresh);
    // The captured button hides the member function of the same name, hence the explicit
    // this->refresh(). Each change also sets the button, so it is disabled while the model reports
    // work and enabled again by the change that ends it.
    connect(&m_app.shares(), &SharesModel::changed, this, [this, refresh] {
        refresh->setEnabled(!m_app.shares().isWorking());
        this->refresh();
    });
    this->refresh();
}

// Being allowed is not enough to be visible: there must be a received share or a refusal too.
// Allowed with no shares and one refusal shows the strip; not allowed with five shares keeps it
// hidden.
void ReceivedSharesStrip::setAllowed(bool allowed)
{
    m_allowed = allowed;
    const SharesModel &shares = m_app.shares();
    setVisible(m_allowed && (!shares.received().empty() || !shares.refusals().empty()));
}

// Rebuilds the rows from the model's current lists instead of patching them, so it can run after
// any change.
void ReceivedSharesStrip::refresh()
{
    // The old rows must go first, or every change would add the whole list below the previous one.
    clearRows(m_rows);
    const SharesModel &shares = m_app.shares();
    for (const ReceivedShare &share : shares.received()) {
        auto *row = new ConnectionCardRow(this);
        row->setObjectName(QStringLiteral("receivedShares.row"));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(10);
        layout->addWidget(new ConnectionBadgeView(share.profile, row));
        layout->addLayout(connectionTexts(share.profile, row));
        layout->addStretch(1);
        auto *openButton = new QPushButton(tr("Apri"), row);
        openButton->setObjectName(QStringLiteral("receivedShares.open"));
        openButton->setMinimumWidth(56);
        auto *leave = new QPushButton(tr("Lascia"), row);
        leave->setObjectName(QStringLiteral("receivedShares.leave"));
        leave->setMinimumWidth(56);
        leave->setToolTip(tr("Non ricevere più questo database"));
        layout->addWidget(openButton);
        layout->addWidget(leave);
        // Both buttons keep their own copy of the share: the loop variable refers into the model's
        // list, which may have changed by the time of the click.
        connect(openButton, &QPushButton::clicked, this, [this, share] { open(share); });
        connect(leave, &QPushButton::clicked, this, [this, share] { m_app.shares().stopReceiving(share); });
        m_rows->addWidget(row);
    }
    QStringList refused;
    for (const ShareRefusal &refusal : shares.refusals())
        refused << tr("«%1» non si è potuto ricevere: %2")
                       .arg(QString::fromStdString(refusal.title), QString::fromStdString(refusal.reason));
    // One line for each refusal. With none the text is empty and the label is hidden below, so it
    // takes no room.
    m_refusals->setText(refused.join(QLatin1Char('\n')));
    m_refusals->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_refusals->setVisible(!refused.isEmpty());
    // The permission stays as it was; the call is there because the lists may have become empty or
    // filled, which changes the visibility.
    setAllowed(m_allowed);
}

// A share with no review items opens its window at once. With one or more, they are listed in a
// question and the window opens only from its "Apri" button.
void ReceivedSharesStrip::open(const ReceivedShare &share)
{
    const std::vector<std::string> review = share.reviewItems();
    if (review.empty()) {
        m_openWindow(WindowKind::workspace, share.profile.id);
        return;
    }
    QStringList lines;
    for (const std::string &item : review)
        lines << QString::fromStdString(item);
    auto *box = plainMessageBox(QMessageBox::Question, QStringLiteral("Pelmar"),
                                tr("«%1» è condiviso da un'altra persona. Prima di aprirlo, guarda cosa usa:")
                                    .arg(QString::fromStdString(share.profile.displayName())),
                                lines.join(QLatin1Char('\n')), QMessageBox::Cancel, this);
    box->setObjectName(QStringLiteral("receivedShares.review"));
    // The box is opened without waiting for an answer, so it must delete itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *openButton = box->addButton(tr("Apri"), QMessageBox::AcceptRole);
    // Enter pressed without reading must not open the database, so the default is Cancel.
    box->setDefaultButton(QMessageBox::Cancel);
    // The id is copied because `share` belongs to the row's click handler, and a refresh can
    // remove that row while the box is still open.
    connect(openButton, &QPushButton::clicked, this, [this, id = share.profile.id] {
        m_openWindow(WindowKind::workspace, id);
    });
    box->open();
}

} // namespace pelmar::app
