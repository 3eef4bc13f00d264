#include "app/files/drag_paths.h"

#include <cctype>

namespace pelmar::app {

namespace {

// Percent-encoding leaves only unreserved characters bare, so the separators never occur
// inside a field.
QByteArray encoded(const std::string &bytes)
{
    return QByteArray::fromStdString(bytes).toPercentEncoding();
}

std::optional<std::string> decoded(const QByteArray &field)
{
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved)
            continue;
        if (c != '%' || i + 2 >= field.size() || !std::isxdigit(static_cast<unsigned char>(field[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(field[i + 2])))
            return std::nullopt;
        i += 2;
    }
    return QByteArray::fromPercentEncoding(field).toStdString();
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
    url.setPath(QString::fromLatin1(QByteArray::fromStdString(path).toPercentEncoding("/")), QUrl::StrictMode);
    return url;
}

std::optional<std::string> localPathOfURL(const QUrl &url)
{
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        return std::nullopt;
    const QByteArray path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (path.isEmpty() || path.front() != '/' || path.contains('\0'))
        return std::nullopt;
    return path.toStdString();
}

} // namespace pelmar::app
