// AskpassServer: bind, accept loop, and one thread per connection that checks the peer, reads the
// request, asks the handler and replies.
#include "ssh/askpass/askpass_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "ssh/askpass/socket_io.h"
#include "ssh/askpass/unix_socket_address.h"
#include "ssh/session/ssh_environment.h"

namespace pelmar {

namespace {

bool peerIsThisUser(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    return credentials.uid == ::getuid();
}

void serveConnection(int fd, std::shared_ptr<const AskpassServer::Handler> handler, std::string token)
{
    const std::string refusal = "0\n";
    const bool trustedPeer = peerIsThisUser(fd);
    // The request is read even from a refused peer (bounded), so that the refusal reaches it.
    // The helper sends its request at once; a peer that stalls does not hold a thread forever.
    const timeval receiveTimeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout);
    std::string request;
    const bool tooLarge = !readToEnd(fd, request, AskpassServer::requestLimit);
    bool tokenMatches = false;
    const AskpassRequest parsed = AskpassRequest::parse(request, token, tokenMatches);
    std::optional<std::string> answer;
    if (trustedPeer && !tooLarge && tokenMatches && *handler)
        answer = (*handler)(parsed);
    (void)sendAll(fd, answer ? "1\n" + *answer : refusal);
    ::close(fd);
}

} // namespace

AskpassServer::AskpassServer(std::string path, Handler handler, std::optional<std::string> token)
    : m_path(std::move(path)), m_handler(std::make_shared<const Handler>(std::move(handler))),
      m_token(token ? *token : SSHEnvironment::askpassToken())
{
}

AskpassServer::~AskpassServer()
{
    stop();
}

Result<void, SSHError> AskpassServer::start()
{
    std::lock_guard lock(m_mutex);
    if (m_listener >= 0)
        return {};
    ::unlink(m_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unexpected(SSHError{"askpass socket"});
    const auto address = unixSocketAddress(m_path);
    if (!address || ::bind(fd, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return unexpected(SSHError{"Impossibile preparare la richiesta password per SSH."});
    }
    ::chmod(m_path.c_str(), 0600);
    m_listener = fd;
    m_acceptThread = std::thread([this, fd] { acceptLoop(fd); });
    return {};
}

void AskpassServer::acceptLoop(int listener)
{
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::thread(serveConnection, connection, m_handler, m_token).detach();
    }
}

void AskpassServer::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_listener >= 0) {
        // Closing alone does not wake a thread waiting in accept on Linux; shutting down does.
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptThread.joinable())
            m_acceptThread.join();
        ::close(m_listener);
        m_listener = -1;
        ::unlink(m_path.c_str());
    }
}

} // namespace pelmar
