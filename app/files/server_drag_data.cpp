/*
 * Offers a URL list before the files are downloaded: formats and hasFormat announce it without a
 * download, and retrieveData runs the fetch on the first request for it and keeps the result in
 * m_urls for later requests.
 */
#include "app/files/server_drag_data.h"

namespace pelmar::app {

namespace {

const QString uriList = QStringLiteral("text/uri-list");

} // namespace

ServerDragData::ServerDragData(Fetch fetch) : m_fetch(std::move(fetch)) {}

QStringList ServerDragData::formats() const
{
    QStringList types = QMimeData::formats();
    if (!types.contains(uriList))
        types << uriList;
    return types;
}

bool ServerDragData::hasFormat(const QString &type) const
{
    return type == uriList || QMimeData::hasFormat(type);
}

QVariant ServerDragData::retrieveData(const QString &type, QMetaType preferred) const
{
    if (type != uriList)
        return QMimeData::retrieveData(type, preferred);
    // Asked again while the download runs (a nested request of the drop): no answer yet.
    if (!m_urls && !m_fetching && m_fetch) {
        m_fetching = true;
        // A failed or stopped fetch is kept as an empty list, so it is not tried again and
        // fetched() still turns true.
        m_urls = m_fetch().value_or(QList<QUrl>());
        m_fetching = false;
    }
    if (!m_urls || m_urls->isEmpty())
        return {};
    if (preferred.id() == QMetaType::QByteArray || preferred.id() == QMetaType::QString) {
        // Each URL ends with CR LF, the line ending of text/uri-list.
        QByteArray lines;
        for (const QUrl &url : *m_urls)
            lines += url.toEncoded() + "\r\n";
        return preferred.id() == QMetaType::QString ? QVariant(QString::fromUtf8(lines)) : QVariant(lines);
    }
    QVariantList urls;
    for (const QUrl &url : *m_urls)
        urls << url;
    return urls;
}

} // namespace pelmar::app
