// The cloud sync status row.
#include "app/settings/cloud_sync_status.h"

#include <QHBoxLayout>
#include <QLabel>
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

CloudSyncStatus::CloudSyncStatus(AppModel &app, QWidget *parent)
    : QWidget(parent)
    , m_app(app)
    , m_spinner(new QProgressBar(this))
    , m_text(plainLabel({}, this))
    , m_button(new QPushButton(tr("Sincronizza ora"), this))
    , m_problems(plainLabel({}, this))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    column->addLayout(row);
    m_problems->setObjectName(QStringLiteral("settings.syncProblems"));
    m_problems->setWordWrap(true);
    column->addWidget(m_problems);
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
}

} // namespace pelmar::app
