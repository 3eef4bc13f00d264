// The key list's rows and texts.
#include "app/redis/redis_key_list_model.h"

#include "app/redis/redis_workspace_model.h"
#include "app/kit/formatting.h"

namespace pelmar::app {

// Presents the window model's listed keys as a flat Qt list, with the Italian texts that surround
// it. No key is stored here: rowCount and data read the window model at each call, and its
// keysChanged signal becomes a model reset, so attached views ask again. The text functions are
// static and need no instance; data builds its expiry tooltip through them.
RedisKeyListModel::RedisKeyListModel(RedisWorkspaceModel &model, QObject *parent)
    : QAbstractListModel(parent), m_model(&model)
{
    // The list is replaced or merged as a whole: a reset costs one pass over the visible rows.
    connect(&model, &RedisWorkspaceModel::keysChanged, this, [this] {
        beginResetModel();
        endResetModel();
    });
}

int RedisKeyListModel::rowCount(const QModelIndex &parent) const
{
    // The guarded pointer turns null when the window model is destroyed, so a view that outlives
    // it sees an empty list.
    if (parent.isValid() || !m_model)
        return 0;
    return static_cast<int>(m_model->keys().size());
}

QVariant RedisKeyListModel::data(const QModelIndex &index, int role) const
{
    if (!m_model || !index.isValid() || index.row() >= rowCount())
        return {};
    const RedisKeyInfo &info = m_model->keys()[static_cast<std::size_t>(index.row())].info;
    switch (role) {
    case Qt::DisplayRole: return RedisWorkspaceModel::displayText(info.key);
    case Qt::ToolTipRole: return info.ttl >= 0 ? QVariant(expiryTooltip(info.ttl)) : QVariant();
    case typeRole: return static_cast<int>(info.type);
    case ttlRole: return static_cast<qlonglong>(info.ttl);
    // The size is passed along, so a key with zero bytes inside arrives whole, unlike a C string.
    case keyBytesRole: return QByteArray(info.key.data(), static_cast<qsizetype>(info.key.size()));
    default: return {};
    }
}

QString RedisKeyListModel::countText(std::size_t count)
{
    if (count == 1)
        return tr("1 chiave");
    return app::countText(static_cast<long long>(count)) + tr(" chiavi");
}

QString RedisKeyListModel::remainingText(std::int64_t seconds)
{
    struct Unit {
        std::int64_t seconds;
        const char *abbreviation;
    };
    const Unit day{86400, "g"}, hour{3600, "h"}, minute{60, "min"}, second{1, "s"};
    // The two units that suit the size of the time, as a duration formatter limited to two.
    const Unit first = seconds >= 86400 ? day : seconds >= 3600 ? hour : minute;
    const Unit next = seconds >= 86400 ? hour : seconds >= 3600 ? minute : second;
    // 90061 seconds give 1 day and 3661 / 3600 = 1 hour, hence "1 g, 1 h", with the remaining
    // minute and second dropped. 45 seconds give 0 minutes, so just "45 s" is shown.
    const std::int64_t large = seconds / first.seconds;
    const std::int64_t small = (seconds % first.seconds) / next.seconds;
    const auto part = [](std::int64_t amount, const Unit &unit) {
        return app::countText(amount) + QLatin1Char(' ') + tr(unit.abbreviation);
    };
    if (large == 0)
        return part(small, next);
    if (small == 0)
        return part(large, first);
    return part(large, first) + QStringLiteral(", ") + part(small, next);
}

QString RedisKeyListModel::expiryTooltip(std::int64_t ttl)
{
    return tr("Scade tra ") + remainingText(ttl);
}

QString RedisKeyListModel::emptyDescription(const QString &pattern)
{
    if (pattern == QStringLiteral("*"))
        return tr("Il database è vuoto.");
    return tr("Nessuna chiave corrisponde a «") + pattern + tr("».");
}

} // namespace pelmar::app
