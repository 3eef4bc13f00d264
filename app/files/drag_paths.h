// The paths a drag or the clipboard carries, kept as bytes: server paths in the remote-paths
// format of this program (one item a line, the server's id and the path each percent-encoded, so
// that a line feed or a byte that is not UTF-8 in a name survives), and file URLs of this
// computer built from and read back to the path's own bytes.
#pragma once

#include <QByteArray>
#include <QUrl>
#include <optional>
#include <string>
#include <vector>

namespace pelmar::app {

struct RemotePaths {
    std::string serverID;
    std::vector<std::string> paths;
    bool operator==(const RemotePaths &) const = default;
};

QByteArray encodeRemotePaths(const RemotePaths &paths);
// Absent when any line is not of the format, or the lines name more than one server.
std::optional<RemotePaths> decodeRemotePaths(const QByteArray &bytes);

// A file URL of a local path, every byte of it kept (percent-encoded where needed).
QUrl localFileURL(const std::string &path);
// The local path of a file URL, as its bytes; absent for a URL of another kind or host.
std::optional<std::string> localPathOfURL(const QUrl &url);

} // namespace pelmar::app
