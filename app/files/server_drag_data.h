// ServerDragData: what a drag of server items carries: the remote-paths text for the panes and
// windows of this program, the paths as plain text, and file URLs for any other program. The
// files behind the URLs are downloaded only when a drop target first asks for them, and the
// answer waits for the download: the URLs always name complete local copies.
#pragma once

#include <QList>
#include <QMimeData>
#include <QUrl>
#include <functional>
#include <optional>

namespace pelmar::app {

class ServerDragData : public QMimeData {
    Q_OBJECT
public:
    // Downloads the dragged items and answers their local URLs, or nothing (failed or stopped).
    using Fetch = std::function<std::optional<QList<QUrl>>()>;
    explicit ServerDragData(Fetch fetch);

    QStringList formats() const override;
    bool hasFormat(const QString &type) const override;
    // Whether a drop target has asked for the files (the download has run).
    bool fetched() const { return m_urls.has_value(); }

protected:
    QVariant retrieveData(const QString &type, QMetaType preferred) const override;

private:
    Fetch m_fetch;
    mutable std::optional<QList<QUrl>> m_urls;
    mutable bool m_fetching = false;
};

} // namespace pelmar::app
