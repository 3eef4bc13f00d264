// Texts of the monitor menu.
#include "app/monitor/monitor_menu_model.h"

#include <QDateTime>
#include <QLocale>
#include <cmath>

#include "app/monitor/monitor_center.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

using namespace monitor;

namespace {

// The whole part of a figure; nothing for a figure that has no such text.
std::optional<QString> wholePercent(const std::optional<double> &figure)
{
    if (!figure || !std::isfinite(*figure) || std::fabs(*figure) > 9e15)
        return std::nullopt;
    return QString::number(static_cast<long long>(std::trunc(*figure))) + QStringLiteral("%");
}

} // namespace

MonitorMenuModel::MonitorMenuModel(MonitorCenter &center, QObject *parent) : QObject(parent), m_center(center)
{
    connect(&center, &MonitorCenter::healthChanged, this, &MonitorMenuModel::changed);
}

QString MonitorMenuModel::emptyText()
{
    return tr("Nessun server monitorato.\nAttiva «Monitora» su un database o su un server.");
}

QString MonitorMenuModel::detailLine(const std::optional<HealthSample> &sample)
{
    if (!sample)
        return tr("In attesa del primo controllo");
    const QString title = QString::fromStdString(healthStateTitle(sample->state));
    if (sample->state == HealthState::unknown || sample->state == HealthState::down)
        return sample->message ? QString::fromStdString(*sample->message) : title;
    QStringList pieces;
    if (sample->latencyMilliseconds && std::isfinite(*sample->latencyMilliseconds))
        pieces << latencyText(*sample->latencyMilliseconds);
    if (auto cpu = wholePercent(sample->cpuPercent))
        pieces << QStringLiteral("CPU ") + *cpu;
    if (auto memory = wholePercent(sample->memoryPercent))
        pieces << tr("Mem ") + *memory;
    if (auto disk = wholePercent(sample->diskPercent))
        pieces << tr("Disco ") + *disk;
    if (sample->message)
        pieces << QString::fromStdString(*sample->message);
    return pieces.isEmpty() ? title : pieces.join(QStringLiteral(" · "));
}

MonitorMenuModel::Icon MonitorMenuModel::iconFor(const std::vector<HealthState> &states)
{
    HealthState highest = HealthState::unknown;
    for (HealthState state : states)
        highest = std::max(highest, state);
    if (highest == HealthState::down)
        return Icon::alert;
    if (highest == HealthState::degraded)
        return Icon::warning;
    return Icon::app;
}

std::vector<MonitorMenuModel::Row> MonitorMenuModel::rows() const
{
    std::vector<Row> rows;
    const auto &health = m_center.health();
    for (const auto &target : m_center.monitorTargets()) {
        std::optional<HealthSample> sample;
        if (auto found = health.find(target); found != health.end())
            sample = found->second;
        Row row{target, m_center.targetName(target), detailLine(sample), {}, {}, std::nullopt};
        if (sample) {
            row.state = sample->state;
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sample->date.time_since_epoch());
            row.time = QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms.count()).time(), QLocale::ShortFormat);
            row.tooltip = QString::fromStdString(sample->message.value_or(""));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

MonitorMenuModel::Icon MonitorMenuModel::icon() const
{
    std::vector<HealthState> states;
    for (const auto &[target, sample] : m_center.health())
        states.push_back(sample.state);
    return iconFor(states);
}

bool MonitorMenuModel::canCheckNow() const
{
    return m_center.engine() != nullptr;
}

void MonitorMenuModel::checkNow()
{
    m_center.checkNow();
}

} // namespace pelmar::app
