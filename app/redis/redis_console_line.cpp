// Console lines: the splitter and the refusals of connection-changing and blocking commands.
#include "app/redis/redis_console_line.h"

#include <QCoreApplication>
#include <QTextBoundaryFinder>
#include <string_view>

#include "core/base/ascii.h"
#include "core/safety/redis_command_safety.h"

namespace pelmar::app {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("RedisConsole", text);
}

// Commands that wait on the server until data arrives: the window's reads would queue behind them.
constexpr std::string_view blockingCommands[] = {"BLPOP",    "BRPOP",    "BRPOPLPUSH", "BLMOVE", "BLMPOP",
                                                 "BZPOPMIN", "BZPOPMAX", "BZMPOP",     "WAIT",   "WAITAOF"};

bool isBlocking(const std::vector<std::string> &words)
{
    const std::string name = asciiUppercased(words.front());
    for (std::string_view blocking : blockingCommands)
        if (name == blocking)
            return true;
    // XREAD and XREADGROUP block only with their BLOCK option, which comes before STREAMS.
    if (name == "XREAD" || name == "XREADGROUP") {
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string word = asciiUppercased(words[i]);
            if (word == "STREAMS")
                break;
            if (word == "BLOCK")
                return true;
        }
    }
    return false;
}

} // namespace

QStringList splitConsoleLine(const QString &line)
{
    QStringList arguments;
    QString current;
    bool open = false;
    QChar quote;
    bool escaped = false;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, line);
    qsizetype start = 0;
    for (qsizetype end = finder.toNextBoundary(); end != -1; start = end, end = finder.toNextBoundary()) {
        const QString character = line.mid(start, end - start);
        const QChar first = character.front();
        if (!quote.isNull()) {
            if (escaped) {
                escaped = false;
                current += character == QStringLiteral("n") ? QStringLiteral("\n") : character;
            } else if (character == QStringLiteral("\\")) {
                escaped = true;
            } else if (character.size() == 1 && first == quote) {
                quote = QChar();
            } else {
                current += character;
            }
            continue;
        }
        if (first.isSpace()) {
            if (open)
                arguments.append(std::exchange(current, QString()));
            open = false;
            continue;
        }
        open = true;
        if (character == QStringLiteral("\"") || character == QStringLiteral("'"))
            quote = first;
        else
            current += character;
    }
    // A backslash that ends the line inside quotes stays a backslash.
    if (escaped)
        current += QLatin1Char('\\');
    if (open)
        arguments.append(current);
    return arguments;
}

std::vector<std::string> consoleWords(const QStringList &arguments)
{
    std::vector<std::string> words;
    words.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString &argument : arguments)
        words.push_back(argument.toUtf8().toStdString());
    return words;
}

std::optional<QString> consoleRefusal(const std::vector<std::string> &words)
{
    if (words.empty())
        return std::nullopt;
    const QString name = QString::fromUtf8(asciiUppercased(words.front()));
    if (name == QStringLiteral("SELECT"))
        return std::nullopt;
    if (RedisCommandSafety::changesConnectionState(words))
        return tr("(rifiutato) %1 cambierebbe lo stato della connessione che la finestra usa per le sue letture: "
                  "usa redis-cli per transazioni, abbonamenti e cambi di protocollo o di utente.")
            .arg(name);
    if (isBlocking(words))
        return tr("(rifiutato) %1 resta in attesa sul server e bloccherebbe la finestra: usa la forma senza "
                  "attesa del comando.")
            .arg(name);
    return std::nullopt;
}

} // namespace pelmar::app
