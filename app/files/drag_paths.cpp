#include "app/files/drag_paths.h"

#include "core/base/percent_encoding.h"

namespace pelmar::app {

namespace {

// Percent-encoding leaves only unreserved characters bare, so the separators never occur
// inside a field.
QByteArray encoded(const std::string &bytes)
{
    return QByteArray::fromStdString(percentEncoded(bytes));
}

std::optional<std::string> decoded(const QByteArray &field)
{
    if (field.contains(' '))
        return std::nullopt;
    return percentDecoded(std::string_view(field.constData(), std::size_t(field.size())));
}

} // namespace

QByteArray encodeRemotePaths(const RemotePaths &paths)
{
    QByteArray text;
    const QByteArray server = encoded(paths.serverID);
    for (const auto &path : paths.paths)
        text += server + ' ' + encoded(path) + '\n';
    return text;
}

std::optional<RemotePaths> decodeRemotePaths(const QByteArray &bytes)
{
    RemotePaths result;
    bool first = true;
    for (const QByteArray &line : bytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const qsizetype space = line.indexOf(' ');
        if (space <= 0)
            return std::nullopt;
        auto server = decoded(line.first(space));
        auto path = decoded(line.sliced(space + 1));
        if (!server || !path || path->empty())
            return std::nullopt;
        if (first)
            result.serverID = *server;
        else if (*server != result.serverID)
            return std::nullopt;
        first = false;
        result.paths.push_back(std::move(*path));
    }
    if (result.paths.empty())
        return std::nullopt;
    return result;
}

QUrl localFileURL(const std::string &path)
{
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setPath(QString::fromStdString(percentEncoded(path, "/")), QUrl::StrictMode);
    return url;
}

std::optional<std::string> localPathOfURL(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        return std::nullopt;
    const auto path = percentDecoded(url.path(QUrl::FullyEncoded).toStdString());
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos)
        return std::nullopt;
    return path;
}

} // namespace pelmar::app
