// The services pane: table, action bar, confirmation, banner and the log split.
#include "app/server/services_view.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/editor/definition_view.h"
#include "app/grid/resizable_split.h"
#include "app/kit/badges.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/server/host_model.h"
#include "app/server/service_log_view.h"
#include "app/server/services_table_model.h"

namespace pelmar::app {

namespace {

using Action = DatabaseService::Action;

// The name after its engine's badge, the status after its dot.
class ServiceCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Builds the services pane and keeps it in step with the host model, which holds the services,
    // the selection, the running action and the error. Data comes down through refresh(), called
    // at the end of the constructor and on each change signal, which sets buttons, notices and
    // spinners and lets refreshLog() swap the log view when the selected service changes. User
    // input goes the other way: a chosen row is written to the model as a service ID, and a button
    // press goes through act(), which asks first where the rules say so. The m_syncing flag keeps
    // a selection set from the model from being written back to it. The delegate paints the marks
    // in front of names and statuses.
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const int column = index.column();
        if (column != ServicesTableModel::name && column != ServicesTableModel::status) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        // A copy, as its rectangle is moved below to make room for the mark.
        QStyleOptionViewItem text = option;
        initStyleOption(&text, index);
        const QRect cell = option.rect;
        const int mark = column == ServicesTableModel::name ? 18 : 8;
        const int gap = column == ServicesTableModel::name ? 8 : 6;
        const QVariant engine = index.data(ServicesTableModel::engineRole);
        // A service without an engine gets no badge. Without this test toInt() would turn the
        // missing value into 0 and draw the badge of whichever engine has that number.
        const bool marked = column == ServicesTableModel::status || engine.isValid();
        // Saved and restored so that antialiasing does not carry over into the text and the cells
        // painted next with the same painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (column == ServicesTableModel::name && marked) {
            const QRectF square(cell.left() + 6, cell.center().y() - mark / 2.0, mark, mark);
            paintEngineBadge(*painter, square, static_cast<DatabaseEngine>(engine.toInt()));
        } else if (column == ServicesTableModel::status) {
            const auto status =
                static_cast<DatabaseService::Status>(index.data(ServicesTableModel::statusRole).toInt());
            paintStatusDot(*painter, QPointF(cell.left() + 6 + mark / 2.0, cell.center().y()), mark,
                           ServicesRules::statusColor(status));
        }
        painter->restore();
        // The text moves right by 6 + 18 + 8 - 4 = 28 for a name with a badge and by 6 + 8 + 6 - 4
        // = 16 for a status; an unmarked name keeps the whole cell. The base class paints last and
        // inside this rectangle, so it does not cover the mark.
        if (marked)
            text.rect.setLeft(cell.left() + 6 + mark + gap - 4);
        QStyledItemDelegate::paint(painter, text, index);
    }
};

QProgressBar *smallSpinner(QWidget *parent, const char *name)
{
    auto *spinner = new QProgressBar(parent);
    spinner->setObjectName(QString::fromLatin1(name));
    // An empty range makes the bar a moving busy mark with no percentage. It starts hidden, and
    // refresh() decides when it shows.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(48, 8);
    spinner->hide();
    return spinner;
}

} // namespace

ServicesView::ServicesView(HostModel &model, QWidget *parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("services.pane"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_banner = new ErrorBanner(this);
    m_banner->setObjectName(QStringLiteral("services.error"));
    // Dismissing clears the error in the model instead of hiding the banner, as refresh() shows
    // the banner for as long as the model holds an error.
    m_banner->setDismiss([this] { m_model.setError(std::nullopt); });
    m_banner->hide();
    auto *bannerRow = new QVBoxLayout;
    bannerRow->setContentsMargins(12, 8, 12, 0);
    bannerRow->addWidget(m_banner);
    // A list that is not the whole one says so above it, and why.
    m_incomplete = new QLabel(this);
    m_incomplete->setObjectName(QStringLiteral("services.incomplete"));
    m_incomplete->setWordWrap(true);
    // The reason comes from the search, so it is shown letter by letter and not read as rich text.
    m_incomplete->setTextFormat(Qt::PlainText);
    m_incomplete->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_incomplete->hide();
    bannerRow->addWidget(m_incomplete);
    column->addLayout(bannerRow);

    // Top: the table (or its empty state) over the action bar.
    auto *top = new QWidget(this);
    auto *topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(0, 0, 0, 0);
    topColumn->setSpacing(0);
    m_tableStack = new QStackedWidget(top);
    m_rows = new ServicesTableModel(m_model, this);
    m_table = new QTableView(m_tableStack);
    m_table->setObjectName(QStringLiteral("services.table"));
    m_table->setModel(m_rows);
    m_table->setItemDelegate(new ServiceCellDelegate(m_table));
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setShowGrid(false);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->verticalHeader()->hide();
    m_table->setWordWrap(false);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setMinimumSectionSize(80);
    m_table->setColumnWidth(ServicesTableModel::name, 220);
    m_table->setColumnWidth(ServicesTableModel::status, 130);
    m_table->setColumnWidth(ServicesTableModel::manager, 100);
    m_empty = new UnavailableNotice(m_tableStack);
    m_empty->setObjectName(QStringLiteral("services.empty"));
    m_empty->setTexts(ServicesRules::emptyTitle(), ServicesRules::emptyDescription());
    m_tableStack->addWidget(m_table);
    m_tableStack->addWidget(m_empty);
    topColumn->addWidget(m_tableStack, 1);

    auto *bar = new QWidget(top);
    bar->setObjectName(QStringLiteral("services.bar"));
    bar->setFixedHeight(34);
    bar->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(8);
    // Names and buttons are matched by position: allActions has to list start, stop and restart in
    // this order, and a further action needs room both here and in m_actions.
    const char *names[] = {"services.start", "services.stop", "services.restart"};
    for (std::size_t i = 0; i < DatabaseService::allActions.size(); ++i) {
        const Action action = DatabaseService::allActions[i];
        m_actions[i] = new QPushButton(ServicesRules::actionLabel(action), bar);
        m_actions[i]->setObjectName(QString::fromLatin1(names[i]));
        connect(m_actions[i], &QPushButton::clicked, this, [this, action] { act(action); });
        row->addWidget(m_actions[i]);
    }
    m_busy = smallSpinner(bar, "services.busy");
    row->addWidget(m_busy);
    row->addStretch();
    m_loading = smallSpinner(bar, "services.loading");
    row->addWidget(m_loading);
    m_refresh = new QToolButton(bar);
    m_refresh->setObjectName(QStringLiteral("services.refresh"));
    m_refresh->setAutoRaise(true);
    m_refresh->setFocusPolicy(Qt::NoFocus);
    m_refresh->setIcon(themedIcon(QStringLiteral("view-refresh"), secondaryText.current()));
    m_refresh->setText(tr("Aggiorna"));
    m_refresh->setToolTip(tr("Aggiorna"));
    // An icon theme without this icon gives an empty one; the button then shows its text, so it is
    // not left blank.
    m_refresh->setToolButtonStyle(m_refresh->icon().isNull() ? Qt::ToolButtonTextOnly : Qt::ToolButtonIconOnly);
    connect(m_refresh, &QToolButton::clicked, this, [this] { m_model.loadServices(); });
    row->addWidget(m_refresh);
    topColumn->addWidget(bar);

    // Bottom: the selected service's log.
    m_logStack = new QStackedWidget(this);
    m_noSelection = new UnavailableNotice(m_logStack);
    m_noSelection->setObjectName(QStringLiteral("services.noSelection"));
    m_noSelection->setTexts(ServicesRules::noSelectionTitle(), ServicesRules::noSelectionDescription());
    m_logStack->addWidget(m_noSelection);

    m_split = new ResizableSplit(Qt::Vertical, top, m_logStack, 90, 90, this);
    m_split->setObjectName(QStringLiteral("services.split"));
    SettingsStore &settings = m_model.app().settings();
    // A missing share, or one outside the open range from 0 to 1, falls back to the default: a
    // stored 1.2 gives 0.45, a stored 0.3 stays. The lambda is copied into the observer below,
    // which outlives this constructor, so it refers to the settings store and to no local value.
    const auto stored = [&settings] {
        const double fraction = settings.number("servicesFraction").value_or(defaultFraction);
        return fraction > 0 && fraction < 1 ? fraction : defaultFraction;
    };
    m_split->setFraction(stored());
    connect(m_split, &ResizableSplit::fractionChanged, this,
            [&settings](double fraction) { (void)settings.set("servicesFraction", Json(fraction)); });
    QPointer<ServicesView> self(this);
    // The comparison leaves the split alone when it already has the stored share, as after a drag
    // here that was just saved; a value set elsewhere moves it.
    m_fractionObserver = settings.observe("servicesFraction", [self, stored](const std::string &) {
        if (self && self->m_split->fraction() != stored())
            self->m_split->setFraction(stored());
    });
    column->addWidget(m_split, 1);

    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // The table is being set from the model, so the change is not news to the model. Without
        // this, the passing states of a sync would be stored as the user's choice.
        if (m_syncing)
            return;
        const QModelIndexList rows = m_table->selectionModel()->selectedRows();
        m_model.setSelectedServiceID(
            rows.isEmpty()
                ? std::nullopt
                : std::optional(rows.front().data(ServicesTableModel::serviceIDRole).toString().toStdString()));
    });
    // A reset empties the table's selection without a selectionChanged signal, so the model keeps
    // its selected ID and the row is looked up again in the new list.
    connect(m_rows, &QAbstractItemModel::modelReset, this, &ServicesView::syncSelection);
    // Connected after the table model made its own connection to the same signal. Slots run in the
    // order of connection, so refresh() finds the rows already up to date.
    connect(&m_model, &HostModel::changed, this, &ServicesView::refresh);
    refresh();
}

ServicesView::~ServicesView()
{
    // Zero means that no observer was registered. Removing it keeps the store from holding a
    // callback for a pane that is gone.
    if (m_fractionObserver)
        m_model.app().settings().removeObserver(m_fractionObserver);
}

void ServicesView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each time the pane is shown the list is loaded again, so it does not stay as it was when the
    // pane was last in view.
    m_model.loadServices();
}

void ServicesView::closeEvent(QCloseEvent *event)
{
    if (!m_model.busyService()) {
        event->accept();
        return;
    }
    QMessageBox box(QMessageBox::Warning, tr("Chiudere la finestra?"),
                    tr("Un'azione su un servizio è ancora in corso."), QMessageBox::NoButton, this);
    box.setTextFormat(Qt::PlainText);
    setPlainInformativeText(&box, tr("Il server la porta a termine, ma chiudendo il suo esito non viene mostrato."));
    box.setObjectName(QStringLiteral("services.closeQuestion"));
    QPushButton *cancel = box.addButton(tr("Annulla"), QMessageBox::RejectRole);
    QPushButton *confirm = box.addButton(tr("Chiudi"), QMessageBox::DestructiveRole);
    // Cancel is the default, so a hasty Enter keeps the window open.
    box.setDefaultButton(cancel);
    box.exec();
    // Just a click on "Chiudi" lets the close go on; leaving the box with Escape counts as cancel
    // and the event is ignored.
    event->setAccepted(box.clickedButton() == confirm);
}

// Makes the table show the model's selected service. If that service has no row the table's
// selection is cleared, while the model's ID stays as it is because m_syncing mutes the handler.
void ServicesView::syncSelection()
{
    m_syncing = true;
    const int row = m_model.selectedServiceID() ? m_rows->rowOf(*m_model.selectedServiceID()) : -1;
    if (row >= 0)
        m_table->selectRow(row);
    else
        m_table->clearSelection();
    m_syncing = false;
}

void ServicesView::refresh()
{
    const QModelIndexList shown = m_table->selectionModel()->selectedRows();
    const std::string shownID = shown.isEmpty()
                                    ? std::string()
                                    : shown.front().data(ServicesTableModel::serviceIDRole).toString().toStdString();
    // An empty string stands for "nothing selected" on both sides, so the table is touched only
    // when the two differ.
    if (shownID != m_model.selectedServiceID().value_or(std::string()))
        syncSelection();
    const bool empty = m_model.services().empty();
    // While a load is under way an empty list shows the bare table; the notice that there is
    // nothing waits until loading has ended.
    m_tableStack->setCurrentWidget(empty && !m_model.isLoadingServices() ? static_cast<QWidget *>(m_empty) : m_table);
    const std::optional<QString> &incomplete = m_model.servicesIncomplete();
    // An empty list that is not whole is no word that there are no services.
    if (incomplete)
        m_empty->setTexts(ServicesRules::incompleteTitle(), *incomplete);
    else
        m_empty->setTexts(ServicesRules::emptyTitle(), ServicesRules::emptyDescription());
    // The line above the table is for a partial list with rows in it. With no rows the same reason
    // stands in the empty notice, so it is not shown twice.
    m_incomplete->setVisible(incomplete && !empty);
    m_incomplete->setText(incomplete ? QStringLiteral("⚠ ") + *incomplete : QString());
    const std::optional<DatabaseService> selected = m_model.selectedService();
    const bool busy = m_model.busyService().has_value();
    for (std::size_t i = 0; i < m_actions.size(); ++i)
        m_actions[i]->setEnabled(ServicesRules::actionEnabled(DatabaseService::allActions[i], selected, busy));
    m_busy->setVisible(busy);
    m_loading->setVisible(m_model.isLoadingServices());
    m_banner->setVisible(m_model.error().has_value());
    if (m_model.error())
        m_banner->setMessage(*m_model.error());
    refreshLog();
}

void ServicesView::refreshLog()
{
    const std::optional<DatabaseService> selected = m_model.selectedService();
    const std::string id = selected ? selected->id() : std::string();
    // Refreshes come often, and the same service must keep its log view with the text and filter
    // in it. At the start both IDs are empty, and the stack already shows its first page, the "no
    // selection" notice.
    if (id == m_logServiceID)
        return;
    m_logServiceID = id;
    // Another service: a fresh log with its own text, filter and follow state.
    if (m_log) {
        // The old view lives on until control is back in the event loop, so it is hidden now, and
        // the pointer is cleared at once so that logView() does not hand it out.
        m_log->hide();
        m_log->deleteLater();
        m_log = nullptr;
    }
    if (!selected) {
        m_logStack->setCurrentWidget(m_noSelection);
        return;
    }
    m_log = new ServiceLogView(m_model, *selected, m_logStack);
    m_logStack->addWidget(m_log);
    m_logStack->setCurrentWidget(m_log);
}

void ServicesView::act(Action action)
{
    const std::optional<DatabaseService> selected = m_model.selectedService();
    // The button's state is as old as the last refresh, so the rule is asked again with the
    // model's present selection and busy state.
    if (!selected || !ServicesRules::actionEnabled(action, selected, m_model.busyService().has_value()))
        return;
    if (!ServicesRules::asksConfirmation(action)) {
        m_model.perform(action, *selected);
        return;
    }
    // The pair of the moment of the click is what the confirmed action uses.
    const QString title = ServicesRules::confirmationTitle(action, *selected);
    m_confirmation = plainMessageBox(QMessageBox::Warning, title, title, ServicesRules::confirmationMessage(),
                                     QMessageBox::Cancel, this);
    m_confirmation->setObjectName(QStringLiteral("services.confirmation"));
    // The box deletes itself when it closes; the destroyed handler below then clears
    // m_confirmation, so confirmation() does not return a dead box.
    m_confirmation->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *confirm = m_confirmation->addButton(ServicesRules::actionLabel(action), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("services.confirm"));
    m_confirmation->setDefaultButton(QMessageBox::Cancel);
    // Copied into the handler, as the answer comes after this method has returned and the table's
    // selection may have moved by then.
    const DatabaseService service = *selected;
    connect(m_confirmation, &QMessageBox::buttonClicked, this,
            [this, confirm, action, service](QAbstractButton *clicked) {
                if (clicked == confirm)
                    m_model.perform(action, service);
            });
    connect(m_confirmation, &QObject::destroyed, this, [this] { m_confirmation = nullptr; });
    // Returns at once, unlike exec(): the model's signals keep reaching the pane while the
    // question is on screen, and the answer arrives through buttonClicked.
    m_confirmation->open();
}

} // namespace pelmar::app
