// SSHMaster: the control master's start and wait loop, control commands, tunnels and commands.
#include "ssh/session/ssh_master.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "core/paths/path_text.h"
#include "core/process/process_runner.h"
#include "ssh/session/ssh_environment.h"
#include "ssh/session/text_lines.h"

namespace pelmar {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t masterErrorLimit = 64 * 1024;

bool fileExists(const std::string &path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// `suffix` tells a throwaway master's socket from the server's own.
std::string controlPathFor(const Uuid &id, const std::string &suffix = {})
{
    const std::string folder = SSHEnvironment::controlFolder();
    (void)SSHEnvironment::prepareControlFolder();
    std::string name;
    for (char c : id.lowercaseText()) {
        if (c != '-')
            name += c;
    }
    return folder + "/cm-" + name + suffix;
}

// Reads what the pipe holds now; false once it reached its end.
bool readAvailable(int fd, std::string &into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            if (into.size() < masterErrorLimit)
                into.append(buffer, std::min(static_cast<std::size_t>(count), masterErrorLimit - into.size()));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        return count < 0 && errno == EAGAIN;
    }
}

// "Permissions 0644 for '/home/u/.ssh/id' are too open." from ssh's warning of a key others can
// read: the sentence that names the key and the command that fixes it.
std::optional<std::string> unprotectedKeyMessage(const std::string &standardError)
{
    if (standardError.find("UNPROTECTED PRIVATE KEY FILE") == std::string::npos)
        return std::nullopt;
    std::string key;
    const std::size_t named = standardError.find(" for '");
    if (named != std::string::npos) {
        const std::size_t start = named + 6;
        const std::size_t end = standardError.find("' are too open", start);
        if (end != std::string::npos && end - start <= 4096)
            key = standardError.substr(start, end - start);
    }
    // Only a path that reads plainly goes into the command shown.
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F && c != '\'' && c != '\\';
    });
    if (!plain)
        return std::string("Una chiave privata è leggibile da altri utenti e ssh la ignora: rendila leggibile "
                           "solo da te (chmod 600), poi riprova.");
    return fmt::format("La chiave privata {} è leggibile da altri utenti e ssh la ignora: rendila leggibile solo "
                       "da te con «chmod 600 '{}'», poi riprova.",
                       abbreviatingWithTilde(key), key);
}

std::string lowercased(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
}

} // namespace

std::shared_ptr<SSHMaster> SSHMaster::create(SSHDestination destination)
{
    std::string path = controlPathFor(destination.hostID);
    return std::shared_ptr<SSHMaster>(new SSHMaster(std::move(destination), std::move(path)));
}

std::shared_ptr<SSHMaster> SSHMaster::createThrowaway(SSHDestination destination)
{
    // Random, so that two tests of one server never meet either.
    const std::string random = Uuid::random().lowercaseText().substr(0, 8);
    std::string path = controlPathFor(destination.hostID, "-t" + random);
    return std::shared_ptr<SSHMaster>(new SSHMaster(std::move(destination), std::move(path)));
}

SSHMaster::SSHMaster(SSHDestination destination, std::string controlPath)
    : m_destination(std::move(destination)), m_controlPath(std::move(controlPath))
{
}

// Releasing a master does not stop its process: only disconnect() does.
SSHMaster::~SSHMaster() = default;

SSHMaster::State SSHMaster::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::map<int, std::string> SSHMaster::forwards() const
{
    std::lock_guard lock(m_mutex);
    return m_forwards;
}

bool SSHMaster::controlSocketExists() const
{
    return fileExists(m_controlPath);
}

ProcessEnvironment SSHMaster::environment() const
{
    return SSHEnvironment::environment(m_destination, true);
}

Result<std::vector<std::string>, SSHError> SSHMaster::clientArguments(bool tty) const
{
    return m_destination.commandLine({"-S", m_controlPath, "-o", "ControlMaster=no", tty ? "-t" : "-T"});
}

std::string SSHMaster::remoteShellCommand(std::size_t scriptLength)
{
    // Only letters, digits, blanks and a few signs that sh, bash, zsh, fish and tcsh all read the
    // same way inside single quotes: the script itself (newlines, backslashes, quotes) never meets
    // the login shell. dd reads exactly the script's bytes, leaving the rest of standard input to it.
    return "exec /bin/sh -c 'eval \"$(dd bs=1 count=" + std::to_string(scriptLength) + " 2>/dev/null)\"'";
}

Result<ProcessOutput, ProcessError> SSHMaster::runControl(const std::vector<std::string> &leading,
                                                          std::chrono::seconds timeout)
{
    auto line = m_destination.commandLine(leading);
    if (!line)
        return unexpected(ProcessError{SSHEnvironment::sshPath, {}, EINVAL});
    ProcessRunOptions options;
    options.environment = environment();
    options.timeout = timeout;
    return ProcessRunner::run(SSHEnvironment::sshPath, *line, options);
}

bool SSHMaster::check()
{
    if (!controlSocketExists())
        return false;
    auto output = runControl({"-S", m_controlPath, "-O", "check"}, controlTimeout);
    return output && output->status == 0;
}

void SSHMaster::disconnect()
{
    if (controlSocketExists())
        (void)runControl({"-S", m_controlPath, "-O", "exit"}, controlTimeout);
    std::shared_ptr<ChildProcess> process;
    {
        std::lock_guard lock(m_mutex);
        process = std::move(m_process);
        m_process.reset();
        m_forwards.clear();
        m_state = State::idle();
    }
    if (process && process->isRunning())
        process->terminate();
    ::unlink(m_controlPath.c_str());
}

void SSHMaster::abort(const std::string &message)
{
    std::lock_guard lock(m_mutex);
    if (m_state.kind != State::Kind::connecting || !m_process || !m_process->isRunning())
        return;
    m_abortMessage = message;
    m_process->terminate();
}

Result<void, SSHError> SSHMaster::connect(bool interactive)
{
    for (;;) {
        std::unique_lock lock(m_mutex);
        if (std::shared_ptr<PendingStart> pending = m_pending) {
            lock.unlock();
            Result<void, SSHError> result = pending->result.get();
            if (result || !interactive || pending->interactive)
                return result;
            // A quiet start failed under an interactive caller: that caller tries once, interactively.
            lock.lock();
            if (m_pending == pending)
                m_pending.reset();
            continue;
        }
        if (m_state.kind == State::Kind::connected && controlSocketExists()) {
            lock.unlock();
            if (check())
                return {};
            lock.lock();
            if (m_pending)
                continue;
        }
        auto promise = std::make_shared<std::promise<Result<void, SSHError>>>();
        auto pending = std::make_shared<PendingStart>(PendingStart{promise->get_future().share(), interactive});
        m_pending = pending;
        lock.unlock();
        // The start runs on its own thread, so that a caller that gives up does not end it.
        std::thread([self = shared_from_this(), promise, interactive] {
            promise->set_value(self->start(interactive));
        }).detach();
        Result<void, SSHError> result = pending->result.get();
        lock.lock();
        if (m_pending == pending)
            m_pending.reset();
        return result;
    }
}

Result<void, SSHError> SSHMaster::start(bool interactive)
{
    disconnect();
    {
        std::lock_guard lock(m_mutex);
        m_state = State{State::Kind::connecting, {}};
        m_abortMessage.reset();
    }
    ::unlink(m_controlPath.c_str());
    const auto fail = [&](std::string message) -> Result<void, SSHError> {
        std::lock_guard lock(m_mutex);
        m_state = State::failed(message);
        m_process.reset();
        return unexpected(SSHError{std::move(message)});
    };

    // Control sockets only ever go into a private folder of this user.
    if (auto folder = SSHEnvironment::prepareControlFolder(); !folder)
        return fail(folder.error().message);
    auto line = m_destination.commandLine(
        {"-M", "-N", "-S", m_controlPath, "-o", "ControlPersist=no", "-o", "ExitOnForwardFailure=no"});
    if (!line)
        return fail(line.error().message);

    int errorPipe[2] = {-1, -1};
    if (!openPipe(errorPipe))
        return fail(ProcessError{SSHEnvironment::sshPath, {}, errno ? errno : EMFILE}.description());
    SpawnRequest request{
        SSHEnvironment::sshPath, *line, SSHEnvironment::environment(m_destination, interactive), -1, -1, errorPipe[1]};
    auto spawned = ChildProcess::spawn(request);
    closeFd(errorPipe[1]);
    if (!spawned) {
        closeFd(errorPipe[0]);
        return fail(ProcessError{SSHEnvironment::sshPath, {}, spawned.error()}.description());
    }
    std::shared_ptr<ChildProcess> process = std::move(spawned).value();
    ::fcntl(errorPipe[0], F_SETFL, O_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        m_process = process;
    }

    std::string standardError;
    const Clock::time_point deadline = Clock::now() + startDeadline;
    for (;;) {
        if (Clock::now() >= deadline) {
            closeFd(errorPipe[0]);
            disconnect();
            std::lock_guard lock(m_mutex);
            m_state = State::failed("Timeout");
            return unexpected(SSHError{
                fmt::format("La connessione SSH a {} non si è completata in tempo.", m_destination.destination)});
        }
        if (process->isRunning()) {
            if (errorPipe[0] >= 0 && !readAvailable(errorPipe[0], standardError))
                closeFd(errorPipe[0]);
            if (controlSocketExists() && check()) {
                std::lock_guard lock(m_mutex);
                m_state = State::connected();
                // The master keeps writing its errors; the pipe is drained so that it never blocks.
                if (errorPipe[0] >= 0) {
                    ::fcntl(errorPipe[0], F_SETFL, 0);
                    std::thread([fd = errorPipe[0]] {
                        char buffer[4096];
                        while (::read(fd, buffer, sizeof buffer) > 0 || errno == EINTR) {
                        }
                        ::close(fd);
                    }).detach();
                }
                return {};
            }
            std::this_thread::sleep_for(pollInterval);
            continue;
        }
        if (errorPipe[0] >= 0)
            readAvailable(errorPipe[0], standardError);
        closeFd(errorPipe[0]);
        std::optional<std::string> aborted;
        {
            std::lock_guard lock(m_mutex);
            aborted = m_abortMessage;
        }
        const std::string text = repairUtf8(standardError);
        // ssh ignores a private key that others can read, with a warning of its own: that is
        // the reason whatever ended the attempt (a cancelled prompt too), and it comes with its fix.
        if (aborted) {
            if (auto unprotected = unprotectedKeyMessage(text))
                return fail(*unprotected + " " + *aborted);
            return fail(*aborted);
        }
        std::string message = SSHError::messageForStandardError(text, m_destination.destination);
        if (text.find("Permission denied") != std::string::npos) {
            if (auto hint = refusalHint(text))
                message = *hint;
        }
        if (auto unprotected = unprotectedKeyMessage(text))
            message = *unprotected + " " + message;
        return fail(std::move(message));
    }
}

std::optional<std::string> SSHMaster::refusalHint(const std::string &standardError)
{
    // "user@host: Permission denied (publickey,password)." lists what the server accepts, not
    // what failed.
    std::vector<std::string> methods;
    const std::size_t open = standardError.find("Permission denied (");
    if (open != std::string::npos) {
        const std::size_t start = open + 19;
        const std::size_t close = standardError.find(')', start);
        std::string list = standardError.substr(start, close == std::string::npos ? 0 : close - start);
        for (std::size_t at = 0; at <= list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            if (comma > at)
                methods.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    const auto accepts = [&](std::string_view method) {
        return std::find(methods.begin(), methods.end(), method) != methods.end();
    };
    const bool passwordMethod = accepts("password") || accepts("keyboard-interactive");

    auto output = runControl({"-G"}, controlTimeout);
    if (!output || output->status != 0)
        return std::nullopt;
    std::string user, agent;
    std::vector<std::string> keyFiles;
    bool offersKeys = true;
    for (const std::string &line : nonEmptyLines(output->text())) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 >= line.size())
            continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        if (key == "user") {
            user = value;
        } else if (key == "pubkeyauthentication") {
            offersKeys = value != "no" && value != "false";
        } else if (key == "identityagent") {
            agent = value;
        } else if (key == "identityfile") {
            const std::string path = expandingTilde(value);
            if (fileExists(path))
                keyFiles.push_back(abbreviatingWithTilde(path));
        }
    }
    offersKeys = offersKeys && (methods.empty() || accepts("publickey"));
    // The agent counts only when it is there and holds a key.
    std::optional<std::string> agentSocket;
    if (agent != "none") {
        const ProcessEnvironment sshEnvironment = environment();
        if (agent.empty() || agent == "SSH_AUTH_SOCK") {
            if (auto found = sshEnvironment.find("SSH_AUTH_SOCK");
                found != sshEnvironment.end() && !found->second.empty())
                agentSocket = found->second;
        } else {
            agentSocket = expandingTilde(agent);
        }
    }
    bool agentHasKeys = false;
    if (offersKeys && agentSocket && fileExists(*agentSocket)) {
        ProcessRunOptions options;
        options.timeout = controlTimeout;
        options.environment = ProcessRunner::environment({{"SSH_AUTH_SOCK", *agentSocket}});
        auto listing = ProcessRunner::run("/usr/bin/ssh-add", {"-L"}, options);
        agentHasKeys = listing && listing->status == 0 && !nonEmptyLines(listing->text()).empty();
    }
    const bool keysOffered = offersKeys && (agentHasKeys || !keyFiles.empty());
    const std::string label = user.empty() ? m_destination.destination : user + "@" + m_destination.destination;

    // ssh says "Permission denied, please try again." after each refused password but the last.
    const bool passwordRefused = standardError.find("Permission denied, please try again") != std::string::npos ||
                                 (!keysOffered && passwordMethod);
    if (passwordRefused)
        return fmt::format("Accesso negato da {}: password non accettata. Controlla nome utente e password, poi "
                           "riprova.",
                           label);
    if (!offersKeys)
        return std::nullopt;
    if (!keysOffered)
        return fmt::format("{} accetta solo l'accesso con una chiave e non è stata offerta nessuna chiave: nessun "
                           "agente SSH con chiavi e nessun file di chiave. Scegli una chiave per il server, poi "
                           "riprova.",
                           label);
    if (agent == "none")
        return fmt::format("{} non accetta la chiave scelta ({}). Con una chiave scelta Pelmar offre solo quella, "
                           "senza le chiavi dell'agente SSH: se dal Terminale entri, togli la chiave scelta e "
                           "riprova.",
                           label, keyFiles.front());
    const bool onePassword = agentHasKeys && lowercased(*agentSocket).find("1password") != std::string::npos;
    std::vector<std::string> sources;
    if (agentHasKeys)
        sources.push_back(onePassword ? "1Password" : "l'agente SSH");
    sources.insert(sources.end(), keyFiles.begin(), keyFiles.end());
    std::string offered;
    for (std::size_t i = 0; i < sources.size(); ++i)
        offered += (i == 0 ? "" : i + 1 == sources.size() ? " e " : ", ") + sources[i];
    if (onePassword)
        return fmt::format("{} non accetta le chiavi offerte ({}). Se la chiave giusta è in 1Password, controlla "
                           "che 1Password abbia autorizzato Pelmar, poi riprova.",
                           label, offered);
    return fmt::format("{} non accetta le chiavi offerte ({}). Controlla che la chiave pubblica giusta sia tra "
                       "quelle autorizzate sul server, poi riprova.",
                       label, offered);
}

Result<int, SSHError> SSHMaster::freeLocalPort()
{
    const SSHError none{"Nessuna porta locale disponibile."};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return unexpected(none);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return unexpected(none);
    }
    ::close(fd);
    return static_cast<int>(ntohs(address.sin_port));
}

Result<int, SSHError> SSHMaster::openTunnel(const std::string &remoteHost, int remotePort)
{
    if (!SSHDestination::isSafeName(remoteHost) || remotePort < 1 || remotePort > 65535)
        return unexpected(SSHError{fmt::format("Tunnel verso {}:{} non aperto: indirizzo non valido.",
                                               SSHDestination::isSafeName(remoteHost) ? remoteHost : "?", remotePort)});
    if (auto connected = connect(true); !connected)
        return unexpected(connected.error());
    auto port = freeLocalPort();
    if (!port)
        return unexpected(port.error());
    // ssh reads ":" as the separator of the forward: an IPv6 address goes in brackets.
    const bool bareIPv6 = remoteHost.find(':') != std::string::npos && remoteHost.front() != '[';
    const std::string forwardHost = bareIPv6 ? "[" + remoteHost + "]" : remoteHost;
    const std::string forwardArgument = fmt::format("127.0.0.1:{}:{}:{}", *port, forwardHost, remotePort);
    auto output = runControl({"-S", m_controlPath, "-O", "forward", "-L", forwardArgument}, forwardTimeout);
    if (!output)
        return unexpected(SSHError{output.error().description()});
    if (output->status != 0)
        return unexpected(
            SSHError{fmt::format("Tunnel verso {}:{} non aperto: {}", remoteHost, remotePort, output->message())});
    std::lock_guard lock(m_mutex);
    m_forwards[*port] = forwardArgument;
    return *port;
}

void SSHMaster::closeTunnel(int localPort)
{
    std::string forwardArgument;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_forwards.find(localPort);
        if (found == m_forwards.end())
            return;
        forwardArgument = found->second;
        m_forwards.erase(found);
    }
    (void)runControl({"-S", m_controlPath, "-O", "cancel", "-L", forwardArgument}, controlTimeout);
}

Result<ProcessOutput, SSHError> SSHMaster::run(const std::string &command, const std::optional<std::string> &input,
                                               std::optional<std::chrono::duration<double>> timeout,
                                               std::size_t outputLimit)
{
    if (auto connected = connect(true); !connected)
        return unexpected(connected.error());
    auto line = clientArguments(false);
    if (!line)
        return unexpected(line.error());
    line->push_back(remoteShellCommand(command.size()));
    ProcessRunOptions options;
    options.environment = environment();
    options.input = command + input.value_or(std::string());
    options.timeout = timeout;
    options.outputLimit = outputLimit;
    auto output = ProcessRunner::run(SSHEnvironment::sshPath, *line, options);
    if (!output)
        return unexpected(SSHError{output.error().description()});
    return std::move(output).value();
}

Result<std::unique_ptr<ProcessStream>, SSHError> SSHMaster::stream(const std::string &command,
                                                                   const ProcessInput &input)
{
    if (auto connected = connect(true); !connected)
        return unexpected(connected.error());
    auto line = clientArguments(false);
    if (!line)
        return unexpected(line.error());
    line->push_back(remoteShellCommand(command.size()));
    ProcessInput withScript = input;
    if (withScript.kind == ProcessInput::Kind::none)
        withScript.kind = ProcessInput::Kind::data;
    withScript.bytes = command + withScript.bytes;
    auto stream = ProcessStream::start(SSHEnvironment::sshPath, *line, environment(), withScript);
    if (!stream)
        return unexpected(SSHError{stream.error().description()});
    return std::move(stream).value();
}

} // namespace pelmar
