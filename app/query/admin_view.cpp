#include "app/query/admin_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <memory>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/grid/data_grid_view.h"
#include "app/grid/result_grid_model.h"
#include "app/query/admin_model.h"
#include "app/query/query_tab_view.h"
#include "app/query/result_export.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"

namespace pelmar::app {

AdminView::AdminView(AdminModel *model, Confirm confirm, QWidget *parent)
    : QWidget(parent), m_model(model), m_confirm(std::move(confirm))
{
    setObjectName(QStringLiteral("admin.view"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget;
    header->setFixedHeight(38);
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 0, 12, 0);
    headerLayout->setSpacing(10);
    auto *title = new QLabel(AdminModel::title(model->kind()));
    title->setObjectName(QStringLiteral("admin.title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    headerLayout->addWidget(title);
    m_loadedAt = new QLabel;
    m_loadedAt->setObjectName(QStringLiteral("admin.loadedAt"));
    m_loadedAt->setEnabled(false);
    headerLayout->addWidget(m_loadedAt);
    headerLayout->addStretch(1);
    m_busy = new QProgressBar;
    m_busy->setRange(0, 0);
    m_busy->setFixedWidth(60);
    m_busy->setMaximumHeight(10);
    m_busy->setTextVisible(false);
    headerLayout->addWidget(m_busy);
    m_autoRefresh = new QCheckBox(tr("Aggiorna ogni 3 s"));
    m_autoRefresh->setObjectName(QStringLiteral("admin.autoRefresh"));
    headerLayout->addWidget(m_autoRefresh);
    m_cancel = new QPushButton(tr("Annulla query"));
    m_cancel->setObjectName(QStringLiteral("admin.cancelQuery"));
    m_cancel->setToolTip(tr("Interrompe l'istruzione in corso dei processi selezionati"));
    headerLayout->addWidget(m_cancel);
    m_terminate = new QPushButton(tr("Termina"));
    m_terminate->setObjectName(QStringLiteral("admin.terminate"));
    m_terminate->setToolTip(tr("Chiude le sessioni selezionate"));
    headerLayout->addWidget(m_terminate);
    m_reload = new QToolButton;
    m_reload->setObjectName(QStringLiteral("admin.reload"));
    m_reload->setIcon(QIcon::fromTheme(QStringLiteral("view-refresh")));
    m_reload->setText(tr("Aggiorna"));
    m_reload->setToolTip(tr("Aggiorna (Ctrl+R)"));
    m_reload->setAutoRaise(true);
    headerLayout->addWidget(m_reload);
    layout->addWidget(header);
    auto *divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setEnabled(false);
    layout->addWidget(divider);

    m_body = new QStackedWidget;
    auto *gridPage = new QWidget;
    auto *gridLayout = new QVBoxLayout(gridPage);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(0);
    m_grid = new DataGridView;
    m_grid->setObjectName(QStringLiteral("admin.grid"));
    gridLayout->addWidget(m_grid, 1);
    m_empty = new QLabel(tr("<b>Nessun altro processo</b><br>Sul server non ci sono altre sessioni attive oltre a "
                            "quella di Pelmar."));
    m_empty->setObjectName(QStringLiteral("admin.empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    gridLayout->addWidget(m_empty, 1);
    m_bannerBox = new QWidget;
    m_bannerBox->setObjectName(QStringLiteral("admin.banner"));
    auto *bannerLayout = new QHBoxLayout(m_bannerBox);
    bannerLayout->setContentsMargins(12, 6, 12, 6);
    // The server's error, shown as it is.
    m_banner = plainLabel(QString());
    m_banner->setWordWrap(true);
    m_banner->setStyleSheet(QStringLiteral("color: #c0392b;"));
    bannerLayout->addWidget(m_banner, 1);
    auto *dismiss = new QToolButton;
    dismiss->setObjectName(QStringLiteral("admin.bannerDismiss"));
    dismiss->setText(QStringLiteral("✕"));
    dismiss->setAutoRaise(true);
    bannerLayout->addWidget(dismiss);
    gridLayout->addWidget(m_bannerBox);
    m_resultBar = new QWidget;
    m_resultBar->setObjectName(QStringLiteral("admin.resultBar"));
    m_resultBar->setFixedHeight(38);
    auto *barLayout = new QHBoxLayout(m_resultBar);
    barLayout->setContentsMargins(10, 0, 10, 0);
    barLayout->setSpacing(10);
    m_summary = new QLabel;
    barLayout->addWidget(m_summary);
    barLayout->addStretch(1);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("admin.search"));
    m_search->setPlaceholderText(tr("Cerca nei risultati"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedWidth(160);
    barLayout->addWidget(m_search);
    m_export = new QPushButton(tr("Esporta"));
    m_export->setObjectName(QStringLiteral("admin.export"));
    m_export->setMenu(buildResultExportMenu(
        m_export,
        [this](ResultExportFormat format) {
            if (const ResultGridModel *grid = m_model->grid())
                (void)exportResultToChosenFile(this, *grid, format,
                                               m_model->session() ? m_model->session()->dialect()
                                                                  : SQLDialect(SQLFlavor::postgresql));
        },
        [this] {
            if (const ResultGridModel *grid = m_model->grid())
                copyShownRowsAsTSV(*grid);
        }));
    barLayout->addWidget(m_export);
    gridLayout->addWidget(m_resultBar);
    m_body->addWidget(gridPage);
    m_failure = new QLabel;
    m_failure->setObjectName(QStringLiteral("admin.failure"));
    m_failure->setAlignment(Qt::AlignCenter);
    m_failure->setWordWrap(true);
    m_body->addWidget(m_failure);
    auto *waiting = new QProgressBar;
    waiting->setRange(0, 0);
    waiting->setTextVisible(false);
    waiting->setMaximumWidth(120);
    auto *waitingPage = new QWidget;
    auto *waitingLayout = new QVBoxLayout(waitingPage);
    waitingLayout->addWidget(waiting, 0, Qt::AlignCenter);
    m_body->addWidget(waitingPage);
    layout->addWidget(m_body, 1);

    connect(m_model, &AdminModel::changed, this, &AdminView::sync);
    connect(m_reload, &QToolButton::clicked, m_model, [this] { m_model->load(); });
    connect(m_autoRefresh, &QCheckBox::toggled, m_model, &AdminModel::setAutoRefresh);
    connect(m_cancel, &QPushButton::clicked, this,
            [this] { m_model->endProcesses(m_model->selectedProcessIDs(m_model->selection()), false); });
    connect(m_terminate, &QPushButton::clicked, this, &AdminView::terminateSelected);
    connect(dismiss, &QToolButton::clicked, m_model, &AdminModel::clearError);
    connect(m_search, &QLineEdit::textEdited, this, [this](const QString &text) {
        if (ResultGridModel *grid = m_model->grid())
            grid->setFilterText(text);
    });
    connect(m_grid, &DataGridView::selectedRowsChanged, m_model,
            [this](const std::set<int> &rows) { m_model->setSelection(rows); });
    sync();
}

AdminView::~AdminView() = default;

void AdminView::terminateSelected()
{
    // The ids of the press, not of the selection when the answer comes.
    const auto ids = m_model->selectedProcessIDs(m_model->selection());
    if (ids.empty())
        return;
    const QString title = AdminModel::terminateTitle(ids);
    const QString message = AdminModel::terminateMessage(ids);
    bool yes = false;
    if (m_confirm) {
        yes = m_confirm(title, message);
    } else {
        const std::unique_ptr<QMessageBox> box(
            plainMessageBox(QMessageBox::Warning, title, title, message, QMessageBox::Cancel, this));
        QPushButton *end = box->addButton(tr("Termina"), QMessageBox::DestructiveRole);
        box->exec();
        yes = box->clickedButton() == end;
    }
    if (yes)
        m_model->endProcesses(ids, true);
}

void AdminView::hideEvent(QHideEvent *event)
{
    // Leaving the tab stops the automatic refresh; coming back does not restart it.
    m_model->setAutoRefresh(false);
    QWidget::hideEvent(event);
}

void AdminView::sync()
{
    const bool processes = m_model->kind() == AdminModel::Kind::processes;
    if (const auto &at = m_model->loadedAt())
        m_loadedAt->setText(tr("aggiornato %1").arg(timeText(*at)));
    m_loadedAt->setVisible(m_model->loadedAt().has_value());
    m_busy->setVisible(m_model->isLoading());
    m_autoRefresh->setVisible(processes);
    {
        const QSignalBlocker block(m_autoRefresh);
        m_autoRefresh->setChecked(m_model->autoRefresh());
    }
    const bool ends = m_model->canEndProcesses();
    const bool usable = !m_model->selection().empty() && !m_model->isReadOnly();
    m_terminate->setVisible(ends);
    m_terminate->setEnabled(usable);
    m_cancel->setVisible(ends && m_model->canCancelQueries());
    m_cancel->setEnabled(usable);

    if (ResultGridModel *grid = m_model->grid()) {
        if (m_grid->provider() != grid) {
            m_grid->setProvider(grid, grid);
            disconnect(m_gridWatch);
            m_gridWatch = connect(grid, &ResultGridModel::gridChanged, this,
                                  [this, grid] { m_summary->setText(resultRowSummary(*grid)); });
        } else {
            m_grid->refresh();
        }
        m_summary->setText(resultRowSummary(*grid));
        // The selection is the model's: a selection set there (or trimmed by a reload) shows.
        if (m_grid->selectedRows() != m_model->selection())
            m_grid->setSelectedRows(m_model->selection());
        const bool none = processes && grid->result().rows.empty();
        m_empty->setVisible(none);
        m_grid->setVisible(!none);
        m_body->setCurrentIndex(0);
        m_bannerBox->setVisible(m_model->error().has_value());
        m_banner->setText(m_model->error().value_or(QString()));
    } else if (const auto &error = m_model->error()) {
        m_failure->setText(tr("<b>Non disponibile</b><br>%1").arg(error->toHtmlEscaped()));
        m_body->setCurrentIndex(1);
    } else {
        m_body->setCurrentIndex(2);
    }
}

} // namespace pelmar::app
