// RedisKeyListModel: the key list of a Redis window as an item model over the window model's
// listed keys (display text, type, TTL and its tooltip, read lazily per visible row), with the
// texts of the list's footer, empty state and expiry marks.
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <cstdint>

namespace pelmar::app {

class RedisWorkspaceModel;

class RedisKeyListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { typeRole = Qt::UserRole + 1, ttlRole, keyBytesRole };

    explicit RedisKeyListModel(RedisWorkspaceModel &model, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // "1 chiave", "0 chiavi", "1.234 chiavi".
    static QString countText(std::size_t count);
    // "Scade tra " and the remaining time in at most two abbreviated units.
    static QString expiryTooltip(std::int64_t ttl);
    static QString remainingText(std::int64_t seconds);
    // The empty state's description for a pattern.
    static QString emptyDescription(const QString &pattern);

private:
    QPointer<RedisWorkspaceModel> m_model;
};

} // namespace pelmar::app
