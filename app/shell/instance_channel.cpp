// The single-instance channel: plain sockets both ways, a client for the second start (it runs
// before Qt is set up) and a server for the first that the event loop watches.
#include "app/shell/instance_channel.h"

#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include "core/links/incoming_link.h"
#include "core/paths/app_paths.h"

namespace pelmar::app {

namespace {

constexpr int deadlineMs = 3000;
constexpr int headerLimit = 8;

bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

bool peerIsThisUser(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::getuid();
}

// `path` as a socket address; false when it does not fit.
bool addressOf(const std::string &path, sockaddr_un &address)
{
    address = {};
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether a program listens on `path`: it takes a connection within `waitMs`.
bool somebodyListens(const std::string &path, int waitMs)
{
    sockaddr_un address{};
    if (!addressOf(path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (!connected && (errno == EAGAIN || errno == EINPROGRESS) &&
        waitFor(fd, POLLOUT, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs))) {
        int error = 0;
        socklen_t size = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

// A listening socket at `path` that only its owner can reach: it is made in a private folder of
// its own beside `path`, closed to others, then linked into place, so that it is never open to
// others for a moment; the link fails, where a rename would replace it, when another start put
// its socket there in the meantime. -1 on failure.
int listeningSocket(const std::string &path)
{
    sockaddr_un address{};
    if (!addressOf(path, address))
        return -1;
    std::string folder = std::filesystem::path(path).parent_path().string() + "/.XXXXXX";
    if (!::mkdtemp(folder.data()))
        return -1;
    const std::string inside = folder + "/" + std::filesystem::path(path).filename().string();
    sockaddr_un made{};
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool listening = fd >= 0 && addressOf(inside, made) &&
                           ::bind(fd, reinterpret_cast<const sockaddr *>(&made), sizeof made) == 0 &&
                           ::chmod(inside.c_str(), S_IRWXU) == 0 && ::listen(fd, 50) == 0 &&
                           ::link(inside.c_str(), path.c_str()) == 0;
    ::unlink(inside.c_str());
    ::rmdir(folder.c_str());
    if (!listening) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The listening socket of `path`, a stale socket file there (nobody answers) replaced; -1 when
// another program answers there or the socket can't be made.
int openListening(const std::string &path)
{
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
        if (somebodyListens(path, 500))
            return -1;
        ::unlink(path.c_str());
    }
    return listeningSocket(path);
}

} // namespace

InstanceChannel::ListeningAhead::ListeningAhead(std::string path) : m_path(std::move(path))
{
    if (!m_path.empty())
        m_thread = std::thread([this] { m_fd = openListening(m_path); });
}

InstanceChannel::ListeningAhead::~ListeningAhead()
{
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
}

std::string InstanceChannel::socketPath()
{
    auto folder = AppPaths::prepareControlFolder();
    if (!folder)
        return {};
    return socketPathFor(folder.value(), AppPaths::supportFolder());
}

std::string InstanceChannel::socketPathFor(const std::filesystem::path &controlFolder,
                                           const std::filesystem::path &dataFolder)
{
    // One program per data folder: a start with another PELMAR_HOME (or XDG_DATA_HOME) is a
    // program of its own, never handed to the one that runs on other data.
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(dataFolder, error);
    const std::string data = (error ? dataFolder : absolute).lexically_normal().string();
    std::uint64_t hash = 14695981039346656037ull;
    for (const unsigned char c : data) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    return (controlFolder / ("desktop-" + std::string(key) + ".sock")).string();
}

std::string InstanceChannel::messageForArgument(const std::string &argument)
{
    if (argument.empty() || argument.front() == '/' || argument.find(':') != std::string::npos)
        return argument;
    std::error_code error;
    const auto absolute = std::filesystem::absolute(argument, error);
    return error ? argument : absolute.lexically_normal().string();
}

InstanceChannel::HandOff InstanceChannel::handOff(const std::string &path, const std::string &message)
{
    sockaddr_un address{};
    if (!addressOf(path, address))
        return HandOff::noInstance;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return HandOff::noInstance;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return HandOff::noInstance;
    }
    const std::string frame = std::to_string(message.size()) + "\n" + message;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            return HandOff::refused;
        }
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return HandOff::refused;
        }
        sent += static_cast<std::size_t>(n);
    }
    char reply = 0;
    ssize_t n = -1;
    while (waitFor(fd, POLLIN, deadline)) {
        n = ::recv(fd, &reply, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    return n == 1 && reply == '1' ? HandOff::delivered : HandOff::refused;
}

// One sender: its socket, watched for what it sends, and what it sent so far. It ends with its
// object: when the sender hangs up, when the frame is answered, or at the deadline.
class InstanceChannel::Peer : public QObject {
public:
    Peer(int fd, QObject *parent) : QObject(parent), m_fd(fd), m_notifier(fd, QSocketNotifier::Read, this) {}
    ~Peer() override { ::close(m_fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int fd() const { return m_fd; }
    QSocketNotifier &notifier() { return m_notifier; }
    QByteArray buffer;

private:
    int m_fd;
    QSocketNotifier m_notifier;
};

InstanceChannel::InstanceChannel(QObject *parent) : QObject(parent) {}

InstanceChannel::~InstanceChannel()
{
    stopListening();
}

void InstanceChannel::stopListening()
{
    if (m_fd < 0)
        return;
    delete m_notifier;
    m_notifier = nullptr;
    ::close(std::exchange(m_fd, -1));
    ::unlink(m_path.c_str());
}

bool InstanceChannel::isListening() const
{
    return m_fd >= 0;
}

bool InstanceChannel::listen(const QString &path, ListeningAhead *ahead)
{
    if (path.isEmpty() || m_fd >= 0)
        return false;
    const std::string file = path.toStdString();
    if (ahead && ahead->m_path == file) {
        if (ahead->m_thread.joinable())
            ahead->m_thread.join();
        m_fd = std::exchange(ahead->m_fd, -1);
    } else {
        m_fd = openListening(file);
    }
    if (m_fd < 0)
        return false;
    m_path = file;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InstanceChannel::accept);
    return true;
}

void InstanceChannel::accept()
{
    for (;;) {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!peerIsThisUser(fd)) {
            ::close(fd);
            continue;
        }
        auto *peer = new Peer(fd, this);
        // A sender that says nothing, or too little, is dropped.
        QTimer::singleShot(deadlineMs, peer, [peer] { peer->deleteLater(); });
        connect(&peer->notifier(), &QSocketNotifier::activated, this, [this, peer] { read(peer); });
        read(peer);
    }
}

void InstanceChannel::read(Peer *peer)
{
    QByteArray &buffer = peer->buffer;
    for (;;) {
        char chunk[4096];
        const ssize_t n = ::recv(peer->fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, n);
            if (buffer.size() > headerLimit + 1 + static_cast<qsizetype>(incomingLinkLimit))
                break; // more than any frame: refused below
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The sender hung up (or its socket failed): nobody is left to answer.
        peer->notifier().setEnabled(false);
        peer->deleteLater();
        return;
    }
    const auto newline = buffer.indexOf('\n');
    if (newline < 0) {
        if (buffer.size() > headerLimit)
            answer(peer, false);
        return;
    }
    const QByteArray header = buffer.left(newline);
    bool digits = !header.isEmpty() && header.size() <= headerLimit;
    for (const char c : header)
        digits = digits && c >= '0' && c <= '9';
    const qsizetype length = digits ? header.toLongLong() : -1;
    if (length < 0 || length > static_cast<qsizetype>(incomingLinkLimit)) {
        answer(peer, false);
        return;
    }
    const qsizetype have = buffer.size() - newline - 1;
    if (have < length)
        return;
    if (have > length) {
        answer(peer, false);
        return;
    }
    const QByteArray message = buffer.mid(newline + 1);
    if (message.isEmpty()) {
        answer(peer, true);
        emit received(QString());
        return;
    }
    const auto checked = checkIncomingLink(std::string_view(message.constData(), static_cast<std::size_t>(message.size())));
    answer(peer, checked.hasValue());
    if (checked)
        emit received(QString::fromStdString(checked->url));
}

void InstanceChannel::answer(Peer *peer, bool taken)
{
    // One byte always fits an empty socket's buffer; the sender reads it, then the end.
    peer->notifier().setEnabled(false);
    const char reply = taken ? '1' : '0';
    while (::send(peer->fd(), &reply, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::shutdown(peer->fd(), SHUT_RDWR);
    peer->deleteLater();
}

} // namespace pelmar::app
