// The service log: the reader thread with its input pipe, the bounded text and the filter.
#include "app/server/service_log_model.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/server/host_model.h"
#include "core/base/display_text.h"
#include "core/process/process_stream.h"
#include "host/executor/command_executor.h"
#include "host/executor/script_outcome.h"

namespace pelmar::app {

namespace {

// What waits for the GUI thread beyond this is older than anything the limit keeps.
constexpr std::size_t pendingLimit = 4 * ServiceLogModel::highWater;

// A log's text as the pane shows it: line breaks and tabs kept (a CR before a line feed dropped),
// every other control character and every character that hides or reorders text written out.
QString visibleLog(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        char32_t code = text[i].unicode();
        qsizetype width = 1;
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i], text[i + 1]);
            width = 2;
        }
        if (code == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            ++i;
            continue;
        }
        if (code != u'\n' && code != u'\t' && isHiddenOrReordering(code))
            shown += QStringLiteral("<U+%1>").arg(QString::number(uint(code), 16).toUpper().rightJustified(4, u'0'));
        else
            shown += text.mid(i, width);
        i += width;
    }
    return shown;
}

// Why the log command ended short: its status or the broken connection, then its own message on
// standard error when it is one (a flood is said, not quoted; the log's lines are already shown).
std::string logFailure(const ProcessError &error, bool remote)
{
    if (error.isLaunchFailure())
        return error.description();
    const std::string said = trimUnicodeWhitespace(error.output.errorText());
    std::string text = "Il log si è fermato: " + incompleteness(error.output, remote, std::chrono::seconds(0),
                                                                CommandExecutor::scriptOutputLimit, "il comando")
                                                     .value_or("il comando si è interrotto");
    if (said.size() > ProcessError::messageLimit)
        return text + ", dopo aver scritto " + limitText(ProcessError::messageLimit) + " di messaggi.";
    return said.empty() ? text + "." : text + ": " + said;
}

} // namespace

// What the reader thread and the model share.
struct ServiceLogModel::Feed {
    std::mutex mutex;
    ServiceLogModel *model = nullptr;
    std::string pending;
    bool posted = false;
    bool ended = false;
    std::optional<QString> failure;
    bool cancelled = false;
    std::shared_ptr<ProcessStream> stream;
    // The command's standard input, a pipe by name held open here; its end tells the watcher to
    // end the command.
    int inputFd = -1;
    std::string folder;
    std::string fifo;

    // The name goes first: the stream's writer either has the pipe open already or finds no
    // name, so it never waits on a pipe with no writer left.
    void closeInput()
    {
        if (!fifo.empty())
            ::unlink(std::exchange(fifo, {}).c_str());
        if (inputFd >= 0)
            ::close(std::exchange(inputFd, -1));
    }
    // Under the lock: hands what arrived to the model once per turn of its event loop.
    void post()
    {
        if (!model || posted)
            return;
        posted = true;
        ServiceLogModel *target = model;
        QMetaObject::invokeMethod(
            target, [target, self = this] { target->drain(self); }, Qt::QueuedConnection);
    }
};

ServiceLogModel::ServiceLogModel(HostModel &host, DatabaseService service, QObject *parent)
    : QObject(parent), m_host(host), m_service(std::move(service))
{
}

ServiceLogModel::~ServiceLogModel()
{
    stop();
}

QString ServiceLogModel::title() const
{
    return tr("Log di %1").arg(QString::fromStdString(m_service.name));
}

void ServiceLogModel::setFollow(bool follow)
{
    if (m_follow == follow)
        return;
    m_follow = follow;
    load();
}

void ServiceLogModel::setSearch(const QString &search)
{
    if (m_search == search)
        return;
    m_search = search;
    emit searchChanged();
}

QString ServiceLogModel::filter() const
{
    qsizetype start = 0, end = m_search.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t'; };
    while (start < end && blank(m_search[start]))
        ++start;
    while (end > start && blank(m_search[end - 1]))
        --end;
    return m_search.mid(start, end - start);
}

QString ServiceLogModel::filtered(const QString &text, const QString &filter)
{
    if (filter.isEmpty())
        return text;
    QStringList kept;
    for (const QStringView line : QStringView(text).split(u'\n'))
        if (line.contains(filter, Qt::CaseInsensitive))
            kept << line.toString();
    return kept.join(u'\n');
}

QString ServiceLogModel::filteredText() const
{
    return filtered(m_text, filter());
}

std::string ServiceLogModel::watchedScript(const std::string &command)
{
    // The command's session ends when its standard input closes: the program closing the pipe
    // here, or ssh's channel closing there (sshd gives each command a session of its own, and
    // this program starts its local shells in one too). A following journalctl or tail would
    // otherwise keep running until it next writes.
    return "exec 3<&0\n"
           "{ cat <&3 >/dev/null 2>&1; kill -TERM 0; } >/dev/null 2>&1 &\n"
           "exec 3<&-\n" +
           command + "\n";
}

void ServiceLogModel::stop()
{
    const std::shared_ptr<Feed> feed = std::exchange(m_feed, nullptr);
    if (!feed)
        return;
    std::shared_ptr<ProcessStream> stream;
    {
        std::lock_guard lock(feed->mutex);
        feed->cancelled = true;
        feed->model = nullptr;
        feed->closeInput();
        stream = feed->stream;
    }
    if (stream)
        stream->cancel();
}

void ServiceLogModel::load()
{
    stop();
    m_text.clear();
    m_decoder.resetState();
    emit cleared();
    auto command = ServiceManager::logCommand(m_service, lines, m_follow);
    if (!command) {
        append(QStringLiteral("\n") + QString::fromStdString(errorMessage(command.error())));
        return;
    }
    const auto executor = m_host.executor();
    if (!executor)
        return;

    auto feed = std::make_shared<Feed>();
    feed->model = this;
    // A private pipe for the command's standard input, held open here until the reading stops.
    char folder[] = "/tmp/pelmar-log-XXXXXX";
    if (::mkdtemp(folder)) {
        feed->folder = folder;
        feed->fifo = feed->folder + "/input";
        // Read and write: the open does not wait for a reader, and the pipe has its writer.
        if (::mkfifo(feed->fifo.c_str(), 0600) == 0)
            feed->inputFd = ::open(feed->fifo.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (feed->inputFd < 0) {
        std::error_code ignored;
        std::filesystem::remove_all(feed->folder, ignored);
        append(QStringLiteral("\n") + tr("Il log non si può leggere: manca una cartella temporanea privata."));
        return;
    }
    m_feed = feed;
    std::thread([feed, executor, remote = !executor->isLocal(), script = watchedScript(*command), fifo = feed->fifo] {
        auto started = executor->stream(script, ProcessInput::fromFile({}, fifo));
        std::shared_ptr<ProcessStream> stream;
        {
            std::lock_guard lock(feed->mutex);
            if (!started) {
                feed->failure =
                    tr("Il log non si può leggere: %1").arg(QString::fromStdString(errorMessage(started.error())));
                feed->ended = true;
                feed->closeInput();
                feed->post();
            } else {
                stream = std::move(started).value();
                feed->stream = stream;
                if (feed->cancelled)
                    stream->cancel();
            }
        }
        while (stream) {
            auto chunk = stream->next();
            std::lock_guard lock(feed->mutex);
            if (chunk && *chunk) {
                feed->pending += **chunk;
                if (feed->pending.size() > pendingLimit)
                    feed->pending.erase(0, feed->pending.size() - pendingLimit);
                feed->post();
                continue;
            }
            if (!chunk)
                feed->failure = QString::fromStdString(logFailure(chunk.error(), remote));
            feed->ended = true;
            feed->closeInput();
            feed->post();
            break;
        }
        std::error_code ignored;
        std::filesystem::remove_all(feed->folder, ignored);
    }).detach();
}

void ServiceLogModel::drain(Feed *from)
{
    if (!m_feed || m_feed.get() != from)
        return;
    std::string bytes;
    bool ended = false;
    std::optional<QString> failure;
    {
        std::lock_guard lock(m_feed->mutex);
        bytes = std::exchange(m_feed->pending, {});
        ended = m_feed->ended;
        failure = m_feed->failure;
        m_feed->posted = false;
    }
    QString added = visibleLog(m_decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size()))));
    if (ended && failure)
        added += QStringLiteral("\n") + *failure;
    // A reading that ended well with nothing to show says so, rather than leaving a blank pane.
    else if (ended && !failure && m_text.isEmpty() && added.trimmed().isEmpty())
        added = tr("Il comando del log è finito senza scrivere nessuna riga.");
    if (!added.isEmpty())
        append(added);
    if (ended) {
        m_feed.reset();
        emit finished();
    }
}

void ServiceLogModel::append(const QString &added)
{
    m_text += added;
    qsizetype cut = 0;
    if (m_text.size() > highWater) {
        cut = m_text.size() - lowWater;
        // A character outside the basic plane is not split in two.
        if (cut < m_text.size() && m_text[cut].isLowSurrogate())
            ++cut;
        m_text.remove(0, cut);
    }
    // A cut that reaches into the new text leaves only its end, which is then the whole text.
    emit appended(cut, added.size() <= m_text.size() ? added : m_text);
}

} // namespace pelmar::app
