// The overview's states, tiles and volume rows from a snapshot.
#include "app/server/host_overview_content.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <cmath>

#include "app/server/host_model.h"
#include "app/kit/formatting.h"
#include "core/base/unicode.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("HostOverview", text);
}

QString startText(const HostSnapshot &snapshot)
{
    using namespace std::chrono;
    const auto started = snapshot.takenAt - duration_cast<system_clock::duration>(duration<double>(snapshot.uptime));
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(duration_cast<milliseconds>(started.time_since_epoch()).count());
    const QLocale locale;
    return tr("dal %1, %2").arg(locale.toString(moment.date(), QStringLiteral("d MMM yyyy")),
                                locale.toString(moment.time(), QLocale::ShortFormat));
}

} // namespace

OverviewState overviewState(const HostModel &model)
{
    if (model.snapshot())
        return OverviewState::dashboard;
    return model.error() ? OverviewState::unreachable : OverviewState::loading;
}

QString unreachableTitle()
{
    return tr("Server non raggiungibile");
}

QString loadingText()
{
    return tr("Lettura dello stato del server…");
}

QString historyCaption()
{
    return tr("Aggiornato ogni 5 secondi mentre questa finestra è aperta.");
}

UsageLevel gaugeLevel(std::optional<double> fraction)
{
    if (!fraction)
        return UsageLevel::missing;
    if (*fraction > 0.9)
        return UsageLevel::critical;
    return *fraction > 0.75 ? UsageLevel::warning : UsageLevel::normal;
}

UsageLevel volumeLevel(double fraction)
{
    if (fraction > 0.9)
        return UsageLevel::critical;
    return fraction > 0.75 ? UsageLevel::warning : UsageLevel::normal;
}

QString loadText(const std::vector<double> &load)
{
    QStringList values;
    for (const double value : load)
        values << QString::asprintf("%.2f", value);
    return values.join(QStringLiteral("  "));
}

QString uptimeText(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        return QStringLiteral("—");
    const long long whole = static_cast<long long>(seconds);
    struct Unit {
        long long amount;
        const char *name;
    };
    Unit units[2];
    if (whole >= 86400)
        units[0] = {whole / 86400, "g"}, units[1] = {whole % 86400 / 3600, "h"};
    else if (whole >= 3600)
        units[0] = {whole / 3600, "h"}, units[1] = {whole % 3600 / 60, "min"};
    else
        units[0] = {whole / 60, "min"}, units[1] = {whole % 60, "s"};
    QStringList parts;
    for (const Unit &unit : units)
        if (unit.amount)
            parts << QStringLiteral("%1 %2").arg(unit.amount).arg(tr(unit.name));
    if (parts.isEmpty())
        parts << QStringLiteral("0 %1").arg(tr(units[1].name));
    return parts.join(u' ');
}

OverviewContent overviewContent(const HostSnapshot &snapshot, std::size_t historyPoints)
{
    OverviewContent content;
    std::optional<double> cpu;
    if (snapshot.cpuPercent)
        cpu = *snapshot.cpuPercent / 100;
    content.cpu = {tr("CPU"), cpu, cpu ? percentText(*cpu) : QStringLiteral("—"),
                   QString::number(snapshot.cpuCount) + QStringLiteral(" core"), gaugeLevel(cpu)};
    const double memory = snapshot.memoryUsedFraction();
    content.memory = {tr("Memoria"), memory, percentText(memory),
                      tr("%1 di %2").arg(gigabytesText(snapshot.memoryTotal - snapshot.memoryAvailable),
                                         gigabytesText(snapshot.memoryTotal)),
                      gaugeLevel(memory)};
    content.load = {tr("Carico"), loadText(snapshot.load), tr("1 · 5 · 15 minuti")};
    content.uptime = {tr("Acceso da"), uptimeText(snapshot.uptime), startText(snapshot)};
    for (const HostSnapshot::Disk &disk : snapshot.disks) {
        const double fraction = disk.usedFraction();
        content.volumes.push_back({QString::fromStdString(disk.mountPoint),
                                   tr("%1 liberi di %2").arg(QString::fromStdString(byteCountText(disk.available)),
                                                             QString::fromStdString(byteCountText(disk.size))),
                                   fraction, volumeLevel(fraction)});
    }
    content.showsHistory = historyPoints >= 2;
    return content;
}

} // namespace pelmar::app
