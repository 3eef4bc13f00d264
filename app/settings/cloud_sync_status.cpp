// The cloud sync status row.
#include "app/settings/cloud_sync_status.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/kit/app_model.h"
#include "app/kit/formatting.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

QString cloudSyncStatusText(const SyncController &sync, std::chrono::system_clock::time_point now)
{
    if (!sync.isAvailable())
        return CloudSyncStatus::tr("Non disponibile in questa build: manca la capacità cloud nella firma dell'app.");
    if (const auto error = sync.lastError())
        return QString::fromStdString(*error);
    if (const auto reason = sync.unavailableReason())
        return QString::fromStdString(*reason);
    if (sync.hasPendingMerge())
        return CloudSyncStatus::tr("Scegli cosa unire nella finestra «Unisci con il cloud».");
    if (sync.isSyncing() || sync.isStarting())
        return CloudSyncStatus::tr("Sincronizzazione…");
    if (const auto last = sync.lastSync())
        return CloudSyncStatus::tr("Aggiornato %1").arg(relativeDateText(*last, now));
    return CloudSyncStatus::tr("In attesa del cloud");
}

CloudSyncStatusFace cloudSyncStatusFace(const SyncController &sync, std::chrono::system_clock::time_point now)
{
    CloudSyncStatusFace face;
    face.text = cloudSyncStatusText(sync, now);
    face.isError = sync.lastError().has_value();
    face.showsSpinner = sync.isSyncing() || sync.isStarting();
    face.showsButton = sync.isRunning();
    face.buttonEnabled = !sync.isSyncing();
    return face;
}

namespace {

// A choice that cannot be undone from here: asked first, Annulla the default.
bool confirmed(QWidget *parent, const QString &title, const QString &text, const QString &action)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    QPushButton *cancel = box.addButton(QObject::tr("Annulla"), QMessageBox::RejectRole);
    QPushButton *go = box.addButton(action, QMessageBox::DestructiveRole);
    box.setDefaultButton(cancel);
    box.exec();
    return box.clickedButton() == go;
}

} // namespace

CloudSyncStatus::CloudSyncStatus(AppModel &app, QWidget *parent)
    : QWidget(parent), m_app(app), m_spinner(new QProgressBar(this)), m_text(plainLabel({}, this)),
      m_button(new QPushButton(tr("Sincronizza ora"), this)), m_problems(plainLabel({}, this)),
      m_unread(new QWidget(this)), m_restoreUnread(new QPushButton(tr("Riprendi dalla sincronizzazione"), m_unread)),
      m_releaseUnread(new QPushButton(tr("Eliminali anche dagli altri computer…"), m_unread)),
      m_guards(new QWidget(this)),
      m_acceptGuards(new QPushButton(tr("Accetta le protezioni tolte altrove…"), m_guards)),
      m_keepGuards(new QPushButton(tr("Mantieni le protezioni"), m_guards))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    column->addLayout(row);
    m_problems->setObjectName(QStringLiteral("settings.syncProblems"));
    m_problems->setWordWrap(true);
    column->addWidget(m_problems);
    auto *choice = new QHBoxLayout(m_unread);
    choice->setContentsMargins(0, 0, 0, 0);
    choice->addWidget(m_restoreUnread);
    choice->addWidget(m_releaseUnread);
    choice->addStretch(1);
    m_restoreUnread->setObjectName(QStringLiteral("settings.syncRestoreUnread"));
    m_releaseUnread->setObjectName(QStringLiteral("settings.syncReleaseUnread"));
    column->addWidget(m_unread);
    connect(m_restoreUnread, &QPushButton::clicked, this, [this] {
        if (SyncController *sync = m_app.cloudSync())
            sync->restoreUnreadRecords();
    });
    // Letting them go deletes them on every computer: asked first.
    connect(m_releaseUnread, &QPushButton::clicked, this, [this] {
        SyncController *sync = m_app.cloudSync();
        if (!sync || sync->unreadRecords() == 0)
            return;
        if (!confirmed(this, tr("Eliminare gli elementi non letti?"),
                       tr("%1 elementi sincronizzati non sono stati letti dal file della libreria. Verranno "
                          "eliminati anche dagli altri computer.")
                           .arg(static_cast<qulonglong>(sync->unreadRecords())),
                       tr("Elimina ovunque")))
            return;
        if (SyncController *now = m_app.cloudSync())
            now->releaseUnreadRecords();
    });
    auto *guards = new QHBoxLayout(m_guards);
    guards->setContentsMargins(0, 0, 0, 0);
    guards->addWidget(m_acceptGuards);
    guards->addWidget(m_keepGuards);
    guards->addStretch(1);
    m_acceptGuards->setObjectName(QStringLiteral("settings.syncAcceptGuards"));
    m_keepGuards->setObjectName(QStringLiteral("settings.syncKeepGuards"));
    column->addWidget(m_guards);
    // Taking a guard away lets writes through: asked first.
    connect(m_acceptGuards, &QPushButton::clicked, this, [this] {
        SyncController *sync = m_app.cloudSync();
        if (!sync || sync->heldGuards() == 0)
            return;
        if (!confirmed(this, tr("Togliere le protezioni?"),
                       tr("Un altro computer ha tolto la sola lettura o la protezione di produzione a %1 "
                          "connessioni (elencate sopra). Accettando, le scritture non saranno più bloccate o "
                          "confermate qui.")
                           .arg(static_cast<qulonglong>(sync->heldGuards())),
                       tr("Togli le protezioni")))
            return;
        if (SyncController *now = m_app.cloudSync())
            now->acceptHeldGuards();
    });
    connect(m_keepGuards, &QPushButton::clicked, this, [this] {
        if (SyncController *sync = m_app.cloudSync())
            sync->keepHeldGuards();
    });
    row->setSpacing(8);
    m_spinner->setRange(0, 0);
    m_spinner->setTextVisible(false);
    m_spinner->setFixedSize(16, 16);
    m_text->setObjectName(QStringLiteral("settings.syncStatus"));
    m_text->setWordWrap(true);
    m_button->setObjectName(QStringLiteral("settings.syncNow"));
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1, Qt::AlignVCenter);
    row->addWidget(m_button, 0, Qt::AlignVCenter);
    // The row learns of progress and outcome only through the controller's state.
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (SyncController *sync = m_app.cloudSync())
            sync->syncNow();
    });
    connect(&m_app, &AppModel::cloudSyncStateChanged, this, &CloudSyncStatus::refresh);
    connect(&m_app, &AppModel::cloudSyncChanged, this, &CloudSyncStatus::refresh);
    // A guard held or let go comes with a change of the library.
    connect(&m_app, &AppModel::libraryChanged, this, &CloudSyncStatus::refresh);
    refresh();
}

void CloudSyncStatus::refresh()
{
    const SyncController *sync = m_app.cloudSync();
    setVisible(sync != nullptr);
    if (!sync)
        return;
    const CloudSyncStatusFace face = cloudSyncStatusFace(*sync, std::chrono::system_clock::now());
    m_spinner->setVisible(face.showsSpinner);
    m_text->setText(face.text);
    m_text->setStyleSheet(QStringLiteral("color: %1;").arg(face.isError ? EditorColors::red.current().name()
                                                                         : secondaryText.current().name()));
    m_button->setVisible(face.showsButton);
    m_button->setEnabled(face.buttonEnabled);
    // Received records that were not applied stay listed with their reasons until they are.
    const std::vector<SyncProblem> problems = sync->problems();
    QStringList lines;
    if (!problems.empty())
        lines << tr("Non applicati: %1").arg(countText(static_cast<long long>(problems.size())));
    for (const SyncProblem &problem : problems)
        lines << QStringLiteral("%1 — %2").arg(QString::fromStdString(problem.name), QString::fromStdString(problem.reason));
    m_problems->setText(lines.join(QLatin1Char('\n')));
    m_problems->setVisible(!problems.empty());
    const bool unread = sync->unreadRecords() > 0;
    m_unread->setVisible(unread);
    m_restoreUnread->setEnabled(unread && sync->isRunning());
    m_guards->setVisible(sync->heldGuards() > 0);
}

} // namespace pelmar::app
