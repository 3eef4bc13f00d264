// Discovery, actions and log commands of database services.
#include "host/services/service_manager.h"

#include <algorithm>
#include <charconv>

#include "core/base/json.h"
#include "core/safety/outside_value.h"
#include "host/executor/script_outcome.h"

namespace pelmar {

namespace {

// Each section ends with "@@end <section> <status>", so that a listing cut short (by the
// script's time-out or output limit) shows as such. docker ps waits on its daemon, which may be
// stuck: it gets its own time limit, so that the sections before it still count. dpkg-query fails
// for patterns that match nothing, so the script's own status is 0 whenever it ends by itself;
// its last line, "@@done", tells an answer that came whole from one that only ended.
constexpr std::string_view scriptHead = R"SH(bounded() {
  limit=$1; shift
  "$@" &
  pid=$!
  ( sleep "$limit"; kill -9 "$pid" ) >/dev/null 2>&1 &
  watch=$!
  wait "$pid"; status=$?
  kill "$watch" 2>/dev/null
  return $status
}
if command -v systemctl >/dev/null 2>&1; then
  echo "@@systemd"
  systemctl list-units --type=service --all --no-legend --no-pager --plain 2>/dev/null
  echo "@@end systemd $?"
fi
for brew in /opt/homebrew/bin/brew /usr/local/bin/brew /home/linuxbrew/.linuxbrew/bin/brew; do
  if [ -f "$brew" ] && [ -x "$brew" ]; then
    echo "@@brew"
    "$brew" services info --all --json 2>/dev/null
    status=$?
    echo
    echo "@@end brew $status"
    break
  fi
done
if command -v docker >/dev/null 2>&1; then
  echo "@@docker"
  bounded )SH";
// discoveryScript() writes the number of seconds between the two halves: the head stops right
// after "bounded " and this half starts with a space, so 10 gives "bounded 10 docker ps -a ...".
// The raw string hands \n to dpkg-query as a backslash and an n, which the tool itself turns into
// a line break. The apt section reports 0 whatever dpkg-query returned, so sectionProblems() can
// find it cut short but not failed.
constexpr std::string_view scriptTail =
    R"SH( docker ps -a --format '{{.Names}}|{{.Image}}|{{.State}}|{{.Status}}' 2>/dev/null
  echo "@@end docker $?"
fi
if [ "$(uname -s)" = Linux ] && command -v dpkg-query >/dev/null 2>&1; then
  echo "@@apt"
  dpkg-query -W -f='${Package}|${db:Status-Abbrev}\n' postgresql 'postgresql-[0-9]*' mariadb-server \
    'mariadb-server-[0-9]*' redis-server 2>/dev/null
  echo "@@end apt 0"
fi
echo "@@done"
exit 0
)SH";

// The status with which a command stopped by bounded() ends: killed by signal 9.
constexpr int killedStatus = 128 + 9;

// The Debian package that installs each engine's server, and the installed packages that count.
struct AptEngine {
    DatabaseEngine engine;
    // Matched exactly against dpkg's package column, and also copied into the hint.
    std::string_view package;
    // Start of names such as "postgresql-15". Empty when the engine has no versioned packages.
    std::string_view versionedPrefix;
};
// installHints() makes one hint per row and later addresses both lists with the same index, so the
// order here is also the order of the hints.
constexpr AptEngine aptEngines[] = {{DatabaseEngine::postgresql, "postgresql", "postgresql-"},
                                    {DatabaseEngine::mariadb, "mariadb-server", "mariadb-server-"},
                                    {DatabaseEngine::redis, "redis-server", ""}};

// Accepts a prefix followed by nothing but digits and dots: with "postgresql-", the name
// "postgresql-15" passes while "postgresql-client-15" and the bare prefix do not. The script's
// pattern 'postgresql-[0-9]*' may still let through names with a longer tail, which stop here.
bool isVersionedPackage(std::string_view name, std::string_view prefix)
{
    // An empty prefix matches the start of any name, so without the first test a package named
    // only in digits would count as redis.
    if (prefix.empty() || !name.starts_with(prefix) || name.size() == prefix.size())
        return false;
    const std::string_view version = name.substr(prefix.size());
    return version.find_first_not_of("0123456789.") == std::string_view::npos;
}

// Changes ASCII letters only, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters as they are.
std::string lowercased(std::string_view text)
{
    std::string result(text);
    for (char &c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// Keeps empty pieces, so the number of pieces is the number of separators plus one: "a||b" gives
// three, and an empty text gives one empty piece. The pieces are views into the text, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> result;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            result.push_back(text.substr(start));
            return result;
        }
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The first four space-separated words, then the rest of the line after the fourth word's space.
std::vector<std::string_view> systemdPieces(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t i = 0;
    while (result.size() < 4) {
        // Columns are padded with a varying number of spaces, so a whole run counts as one
        // separator.
        while (i < line.size() && line[i] == ' ')
            ++i;
        // A line with fewer than four words comes back short; parse() checks the size before it
        // reads a column.
        if (i >= line.size())
            return result;
        // find() returns npos for the last word of a line, and min() turns that into the end of
        // the line.
        const std::size_t end = std::min(line.find(' ', i), line.size());
        result.push_back(line.substr(i, end - i));
        i = end;
    }
    // Here i stands on the space after the fourth word. That one space is dropped and the rest
    // stays one piece, because a unit's description has spaces of its own.
    if (i < line.size())
        result.push_back(line.substr(i + 1));
    return result;
}

// Takes the whole text of the brew section at once, since the JSON document may spread over many
// lines. An answer that is not an array of objects adds nothing.
void addHomebrew(const std::string &buffer, std::vector<DatabaseService> &services)
{
    // The last argument turns exceptions off: malformed or empty text gives a discarded value,
    // which is tested next, instead of a throw.
    const Json json = Json::parse(trimUnicodeWhitespace(buffer), nullptr, false);
    if (json.is_discarded() || !json.is_array())
        return;
    // All elements are checked before the first service is added, so a malformed answer cannot
    // leave half a list behind.
    for (const auto &object : json)
        if (!object.is_object())
            return;
    for (const auto &object : json) {
        const auto name = object.find("name");
        if (name == object.end() || !name->is_string())
            continue;
        DatabaseService service;
        service.name = name->get<std::string>();
        service.engine = ServiceManager::guessEngine(service.name);
        if (!service.engine)
            continue;
        service.manager = DatabaseService::Manager::homebrew;
        const auto running = object.find("running");
        const auto status = object.find("status");
        // A true "running" wins over whatever "status" says. Without it, "error" means failed, and
        // everything else, a missing status included, counts as stopped.
        if (running != object.end() && running->is_boolean() && running->get<bool>())
            service.status = DatabaseService::Status::running;
        else if (status != object.end() && status->is_string() && status->get<std::string>() == "error")
            service.status = DatabaseService::Status::failed;
        else
            service.status = DatabaseService::Status::stopped;
        // A null pid is not an integer, so the detail then stays empty.
        if (const auto pid = object.find("pid"); pid != object.end() && pid->is_number_integer())
            service.detail = "PID " + std::to_string(pid->get<std::int64_t>());
        for (const char *key : {"log_path", "error_log_path"})
            if (const auto path = object.find(key); path != object.end() && path->is_string())
                service.logPaths.push_back(path->get<std::string>());
        // Both keys may name the same file, and logCommand() would then pass it to tail twice.
        // unique() removes only neighbouring duplicates, hence the sort before it.
        std::sort(service.logPaths.begin(), service.logPaths.end());
        service.logPaths.erase(std::unique(service.logPaths.begin(), service.logPaths.end()), service.logPaths.end());
        services.push_back(std::move(service));
    }
}

// Compares whole lines, so "@@done" inside a longer line does not count as the script's last line.
bool hasLine(std::string_view text, std::string_view line)
{
    for (const std::string_view each : split(text, '\n'))
        if (each == line)
            return true;
    return false;
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// The error of a command that did not end with status 0: unknown outcome when its end never came
// back, else the tool's own message, or its status when it said nothing.
ServiceError failedFrom(const ProcessOutput &output, const CommandExecutor &executor, const std::string &command,
                        std::chrono::duration<double> timeout)
{
    // A command the runner stopped for its time or its flood was cut short as surely as one whose
    // connection broke.
    const bool lost = output.timedOut || output.outputLimitReached ||
                      (!executor.isLocal() && !output.wasSignalled && output.status == sshConnectionStatus);
    // Calling this a failure would claim that nothing changed, though the command may have done
    // its work before its end was lost. The separate kind lets the caller tell the two cases
    // apart.
    if (lost)
        return ServiceError::outcomeUnknown(
            "Non si sa se «" + command + "» è stato eseguito: " +
            incompleteness(output, !executor.isLocal(), timeout, CommandExecutor::scriptOutputLimit, "il comando")
                .value_or("") +
            ". Lo stato del servizio viene riletto.");
    std::string message = output.message();
    // A flood is not a message: it is said for what it is, not quoted.
    if (message.size() > ProcessError::messageLimit)
        message = "«" + command + "» è terminato con codice " + std::to_string(output.status) + " dopo aver scritto " +
                  limitText(ProcessError::messageLimit) + " di messaggi.";
    // The flood text above is never empty, so this covers only a command that ended without a
    // message.
    if (message.empty())
        message = "«" + command + "» è terminato con codice " + std::to_string(output.status) + ".";
    return ServiceError::failed(std::move(message));
}

} // namespace

// The manager is part of the id, so a "redis" under Homebrew and a "redis" in Docker stay
// distinct: "homebrew:redis" and "docker:redis".
std::string DatabaseService::id() const
{
    return std::string(rawValue(manager)) + ":" + name;
}

// These strings go into id(), so changing one changes the ids of that manager's services; label()
// holds the wording for display.
std::string_view DatabaseService::rawValue(Manager manager)
{
    switch (manager) {
    case Manager::systemd: return "systemd";
    case Manager::homebrew: return "homebrew";
    case Manager::docker: return "docker";
    }
    // Reached only by a value outside the cases above. With no default case, a compiler can warn
    // when a new enumerator is not handled.
    return {};
}

std::string_view DatabaseService::label(Manager manager)
{
    switch (manager) {
    case Manager::systemd: return "systemd";
    case Manager::homebrew: return "Homebrew";
    case Manager::docker: return "Docker";
    }
    return {};
}

std::string_view DatabaseService::rawValue(Status status)
{
    switch (status) {
    case Status::running: return "running";
    case Status::stopped: return "stopped";
    case Status::failed: return "failed";
    case Status::unknown: return "unknown";
    }
    return {};
}

std::string_view DatabaseService::label(Status status)
{
    switch (status) {
    case Status::running: return "In esecuzione";
    case Status::stopped: return "Fermo";
    case Status::failed: return "In errore";
    case Status::unknown: return "Sconosciuto";
    }
    return {};
}

// perform() writes this word straight into the command line of systemctl, brew services or docker,
// so it must remain a verb that all three accept.
std::string_view DatabaseService::rawValue(Action action)
{
    switch (action) {
    case Action::start: return "start";
    case Action::stop: return "stop";
    case Action::restart: return "restart";
    }
    return {};
}

std::string_view DatabaseService::label(Action action)
{
    switch (action) {
    case Action::start: return "Avvia";
    case Action::stop: return "Ferma";
    case Action::restart: return "Riavvia";
    }
    return {};
}

// The failed and outcomeUnknown kinds carry a finished sentence. The executor kind reads
// m_executorError without a test, so an error of that kind must have it set.
ErrorText ServiceError::text() const
{
    switch (m_kind) {
    case Kind::failed:
    case Kind::outcomeUnknown: return {m_message, {}, {}};
    case Kind::sudoPasswordRequired: return {"Serve la password di sudo per gestire questo servizio.", {}, {}};
    case Kind::executor: return m_executorError->text();
    }
    return {};
}

namespace ServiceManager {

std::string discoveryScript(std::chrono::seconds dockerTimeout)
{
    // With 0 or less, the watcher in bounded() would kill docker ps at once, so one second is the
    // minimum.
    const long long seconds = std::max<long long>(dockerTimeout.count(), 1);
    return std::string(scriptHead) + std::to_string(seconds) + std::string(scriptTail);
}

// Built on the first call with the default Docker limit and kept until the program ends, so the
// reference stays valid.
const std::string &discoveryScript()
{
    static const std::string text = discoveryScript(dockerTimeout);
    return text;
}

// Looks for a known part anywhere in the name, ignoring ASCII case, so it serves unit names,
// Homebrew names and image references alike: "library/MariaDB:11" gives mariadb. The first
// matching row wins, so "mysql-to-postgres" gives postgresql because that row comes before mysql.
// Valkey and KeyDB are treated as redis.
std::optional<DatabaseEngine> guessEngine(std::string_view name)
{
    const std::string lower = lowercased(name);
    static constexpr std::pair<std::string_view, DatabaseEngine> table[] = {
        {"mariadb", DatabaseEngine::mariadb}, {"postgres", DatabaseEngine::postgresql},
        {"mysql", DatabaseEngine::mysql},     {"redis", DatabaseEngine::redis},
        {"valkey", DatabaseEngine::redis},    {"keydb", DatabaseEngine::redis},
        {"mongo", DatabaseEngine::mongodb}};
    for (const auto &[part, engine] : table)
        if (contains(lower, part))
            return engine;
    return std::nullopt;
}

// Walks the lines once and reads them according to the last marker seen. systemd and docker lines
// become services on the spot, while brew lines are gathered for addHomebrew(). Lines that do not
// fit are skipped silently; sectionProblems() is what reports an incomplete listing.
std::vector<DatabaseService> parse(std::string_view output)
{
    std::vector<DatabaseService> services;
    std::string section;
    std::string brewBuffer;
    for (const std::string_view line : split(output, '\n')) {
        if (line.starts_with("@@")) {
            // An end marker becomes the section too: "@@end systemd 0" sets "end systemd 0", which
            // matches no branch, so lines between two sections are ignored.
            section = line.substr(2);
            continue;
        }
        if (section == "systemd") {
            const auto pieces = systemdPieces(line);
            // A unit that is referred to but not installed is listed as "not-found", and a masked
            // one as "masked"; neither is offered as a service.
            if (pieces.size() < 4 || pieces[1] != "loaded")
                continue;
            const std::string_view unit = pieces[0];
            DatabaseService service;
            service.engine = guessEngine(unit);
            // "postgresql@.service" is a template that cannot run by itself, while an instance
            // such as "postgresql@15-main.service" has text after the @ and is kept.
            if (!service.engine || contains(unit, "@."))
                continue;
            const std::string_view active = pieces[2];
            // Passing states such as "activating" or "reloading" become unknown rather than being
            // counted as running or stopped.
            service.status = active == "active"     ? DatabaseService::Status::running
                             : active == "failed"   ? DatabaseService::Status::failed
                             : active == "inactive" ? DatabaseService::Status::stopped
                                                    : DatabaseService::Status::unknown;
            // 8 is the length of ".service", so "redis-server.service" becomes "redis-server".
            // systemctl and journalctl add the suffix again when it is missing.
            service.name = unit.ends_with(".service") ? unit.substr(0, unit.size() - 8) : unit;
            service.detail = pieces.size() > 4 ? std::string(pieces[4]) : std::string();
            service.manager = DatabaseService::Manager::systemd;
            services.push_back(std::move(service));
        } else if (section == "brew") {
            // split() took the line breaks away; they are put back so that the JSON text stays as
            // brew wrote it.
            brewBuffer += line;
            brewBuffer += '\n';
        } else if (section == "docker") {
            const auto pieces = split(line, '|');
            // The format in the script prints four fields: name, image, state and status text. Any
            // other count means a damaged or foreign line.
            if (pieces.size() != 4)
                continue;
            DatabaseService service;
            // The image decides, not the container's name: a container "db" made from
            // "postgres:16" is found, and one merely called "redis-test" on another image is not.
            service.engine = guessEngine(pieces[1]);
            if (!service.engine)
                continue;
            // Other states, such as "paused" or "restarting", become unknown.
            service.status = pieces[2] == "running"                            ? DatabaseService::Status::running
                             : pieces[2] == "exited" || pieces[2] == "created" ? DatabaseService::Status::stopped
                                                                               : DatabaseService::Status::unknown;
            service.name = pieces[0];
            service.detail = std::string(pieces[1]) + " · " + std::string(pieces[3]);
            service.manager = DatabaseService::Manager::docker;
            services.push_back(std::move(service));
        }
    }
    // Must follow the loop, because the JSON is complete only then, and precede the sort, so that
    // Homebrew's services are ordered with the others.
    addHomebrew(brewBuffer, services);
    // Running services come first, then names in byte order. Entries equal in both keep the order
    // in which they were added, with Homebrew's after the rest.
    std::stable_sort(services.begin(), services.end(), [](const DatabaseService &a, const DatabaseService &b) {
        const bool aRunning = a.status == DatabaseService::Status::running;
        const bool bRunning = b.status == DatabaseService::Status::running;
        if (aRunning != bRunning)
            return aRunning;
        return a.name < b.name;
    });
    return services;
}

// Reads only the apt section, which parse() ignores. Without that section the list is empty,
// meaning that nothing is known about packages; with it there is a hint for every engine in the
// table, installed or not.
std::vector<InstallHint> installHints(std::string_view output)
{
    bool present = false;
    std::string section;
    std::vector<InstallHint> hints;
    for (const auto &apt : aptEngines)
        hints.push_back({apt.engine, std::string(apt.package), false});
    for (const std::string_view line : split(output, '\n')) {
        if (line.starts_with("@@")) {
            section = line.substr(2);
            present = present || section == "apt";
            continue;
        }
        if (section != "apt")
            continue;
        const auto pieces = split(line, '|');
        // The second letter of dpkg's status abbreviation is the package's state: "i" installed.
        if (pieces.size() != 2 || pieces[1].size() < 2 || pieces[1][1] != 'i')
            continue;
        // The flag is only ever set, so one installed package is enough: "postgresql-15|ii" marks
        // postgresql even if the line for "postgresql" itself says "un". A removed package whose
        // configuration remains, "rc", was already skipped above.
        for (std::size_t i = 0; i < std::size(aptEngines); ++i)
            if (pieces[0] == aptEngines[i].package || isVersionedPackage(pieces[0], aptEngines[i].versionedPrefix))
                hints[i].installed = true;
    }
    if (!present)
        hints.clear();
    return hints;
}

// Gives one reason, without a final full stop, for each section that opened but did not end well;
// discover() joins them into a sentence. A section that never opened is no problem, since the
// script prints its marker only when the tool is there.
std::vector<std::string> sectionProblems(std::string_view output, std::chrono::seconds dockerTimeout)
{
    struct Section {
        std::string_view name;
        std::string_view tool;
        bool opened = false;
        // Stays empty until the end marker is seen, which is how a section cut in the middle is
        // recognised.
        std::optional<int> status;
    };
    // The first string must equal the section's marker in the script; the second is the name shown
    // to the user.
    Section sections[] = {{"systemd", "systemctl", false, std::nullopt},
                          {"brew", "brew", false, std::nullopt},
                          {"docker", "docker ps", false, std::nullopt},
                          {"apt", "dpkg-query", false, std::nullopt}};
    std::string brewBuffer;
    Section *current = nullptr;
    for (const std::string_view line : split(output, '\n')) {
        if (!line.starts_with("@@")) {
            if (current && current->name == "brew")
                (brewBuffer += line) += '\n';
            continue;
        }
        // Any marker closes the open section, so the text gathered for brew holds nothing from
        // elsewhere.
        current = nullptr;
        const std::string_view marker = line.substr(2);
        for (Section &section : sections) {
            if (marker == section.name) {
                section.opened = true;
                current = &section;
            } else if (marker.starts_with("end ") && marker.substr(4).starts_with(section.name) &&
                       marker.size() > 4 + section.name.size() && marker[4 + section.name.size()] == ' ') {
                // For "end docker 137" the name starts at 4, the space is at 10 and the digits
                // start at 11, giving 137. from_chars leaves the value alone when it finds no
                // number, so an unreadable status stays -1 and is reported as a failure.
                int status = -1;
                const std::string_view digits = marker.substr(5 + section.name.size());
                std::from_chars(digits.data(), digits.data() + digits.size(), status);
                section.status = status;
            }
        }
    }
    std::vector<std::string> problems;
    for (const Section &section : sections) {
        if (!section.opened)
            continue;
        // This test comes first because the later ones read the status, which must exist. For
        // docker, 137 is then taken as the time limit of bounded() before the general non-zero
        // case can claim it.
        if (!section.status)
            problems.push_back("l'elenco di " + std::string(section.tool) + " si è interrotto a metà");
        else if (section.name == "docker" && *section.status == killedStatus)
            problems.push_back("docker ps non ha risposto entro " + std::to_string(dockerTimeout.count()) +
                               " s (i container non sono elencati)");
        else if (*section.status != 0)
            problems.push_back(std::string(section.tool) + " è terminato con codice " +
                               std::to_string(*section.status));
        else if (section.name == "brew") {
            // brew may end with 0 and still print something that is not a JSON array.
            // addHomebrew() then adds nothing and says nothing, so the gap has to be reported
            // here.
            const std::string trimmed = trimUnicodeWhitespace(brewBuffer);
            const Json json = Json::parse(trimmed, nullptr, false);
            if (json.is_discarded() || !json.is_array())
                problems.push_back("la risposta di brew non è un elenco leggibile");
        }
    }
    return problems;
}

// Fails only when the executor does. A partial answer still returns the services and hints that
// could be read, with the reasons in the incomplete field, so a caller must look there before
// taking an absent service as not installed.
Result<ServiceDiscovery, ExecutorError> discover(const CommandExecutor &executor, const DiscoveryLimits &limits)
{
    auto output = executor.run(discoveryScript(limits.dockerTimeout), std::nullopt, limits.timeout, limits.outputLimit);
    if (!output)
        return unexpected(output.error());
    const std::string text = output->text();
    ServiceDiscovery discovery{parse(text), installHints(text), std::nullopt};
    std::vector<std::string> reasons;
    // When the whole run was cut short, the sections are not examined: the last one would merely
    // report the same cut again.
    if (auto cut = incompleteness(*output, !executor.isLocal(), limits.timeout, limits.outputLimit, "la ricerca"))
        reasons.push_back(*cut);
    else
        reasons = sectionProblems(text, limits.dockerTimeout);
    // Covers an answer that stopped between two sections, where every opened section has a good
    // end marker and only the last line is absent.
    if (reasons.empty() && !hasLine(text, "@@done"))
        reasons.push_back("la risposta non è arrivata per intero");
    if (!reasons.empty()) {
        std::string sentence = "Elenco dei servizi incompleto: ";
        // Two reasons a and b become "a; b", and the full stop is added after the loop.
        for (std::size_t i = 0; i < reasons.size(); ++i)
            sentence += (i ? "; " : "") + reasons[i];
        discovery.incomplete = sentence + ".";
    }
    return discovery;
}

// Returns just the list and drops both the hints and the incomplete note; use discover() where a
// partial list must be told from a full one.
Result<std::vector<DatabaseService>, ExecutorError> services(const CommandExecutor &executor)
{
    auto discovery = discover(executor);
    if (!discovery)
        return unexpected(discovery.error());
    return std::move(discovery->services);
}

// Returns the problem as text, or nothing when the name may be used. perform() and logCommand()
// ask it before they build any command from the name.
std::optional<std::string> nameProblem(std::string_view name)
{
    if (name.empty())
        return "Il nome del servizio è vuoto.";
    return OutsideValue::argumentProblem(name, "servizio");
}

// Tries without a password first, and uses the given one only if sudo asks for it. The command is
// pasted into shell text as it stands, so its arguments must already be quoted, and it must be a
// single simple command: in "a; b" sudo would cover only a.
Result<void, ServiceError> runPrivileged(const std::string &command, const CommandExecutor &executor,
                                         const std::optional<std::string> &sudoPassword)
{
    // Root runs the command directly, so sudo need not exist there. For others -n makes sudo fail
    // instead of prompting, so the run does not wait for an answer that cannot come.
    auto first = executor.run("if [ \"$(id -u)\" = 0 ]; then " + command + "; else sudo -n " + command + "; fi",
                              std::nullopt, sudoTimeout);
    if (!first)
        return unexpected(ServiceError(first.error()));
    if (first->status == 0)
        return {};
    const std::string firstError = first->errorText();
    // Either phrase is taken as sudo's refusal to start the command, which makes a second run
    // acceptable. Any other failure may come from the command itself and is reported, not
    // repeated.
    if (!contains(firstError, "password is required") && !contains(firstError, "a terminal is required"))
        return unexpected(failedFrom(*first, executor, command, sudoTimeout));
    // Tells the caller to ask for a password and call again with it.
    if (!sudoPassword)
        return unexpected(ServiceError::sudoPasswordRequired());
    // The password travels on standard input only, never on a command line or in the environment.
    auto second = executor.run("sudo -S -p '' " + command, *sudoPassword + "\n", sudoTimeout);
    if (!second)
        return unexpected(ServiceError(second.error()));
    if (second->status == 0)
        return {};
    const std::string secondError = second->errorText();
    // A wrong password gives the same error as a missing one, so the caller can simply ask again.
    if (contains(secondError, "incorrect password") || contains(secondError, "Sorry, try again"))
        return unexpected(ServiceError::sudoPasswordRequired());
    return unexpected(failedFrom(*second, executor, command, sudoTimeout));
}

// Only systemd services go through sudo; brew and docker run directly as the executor's user, and
// the password is not used for them. A successful result means the tool ended with 0; the
// service's state is not read again here.
Result<void, ServiceError> perform(DatabaseService::Action action, const DatabaseService &service,
                                   const CommandExecutor &executor, const std::optional<std::string> &sudoPassword)
{
    if (auto problem = nameProblem(service.name))
        return unexpected(ServiceError::failed(*problem));
    const std::string verb(DatabaseService::rawValue(action));
    const std::string quoted = shellQuoted(service.name);
    if (service.manager == DatabaseService::Manager::systemd)
        return runPrivileged("systemctl " + verb + " " + quoted, executor, sudoPassword);
    const std::string command =
        (service.manager == DatabaseService::Manager::homebrew ? "brew services " : "docker ") + verb + " " + quoted;
    auto output = executor.run(command, std::nullopt, actionTimeout);
    if (!output)
        return unexpected(ServiceError(output.error()));
    // failedFrom() decides whether this is a plain failure or an action whose outcome is unknown.
    if (output->status != 0)
        return unexpected(failedFrom(*output, executor, command, actionTimeout));
    return {};
}

// Only builds the shell text; running it is left to the caller. An error means that the name or a
// log path was refused.
Result<std::string, ServiceError> logCommand(const DatabaseService &service, int lines, bool follow)
{
    if (auto problem = nameProblem(service.name))
        return unexpected(ServiceError::failed(*problem));
    // A negative count becomes 0, so -5 asks for no earlier lines instead of putting a second
    // minus sign into the options.
    const std::string count = std::to_string(std::max(lines, 0));
    const std::string quoted = shellQuoted(service.name);
    switch (service.manager) {
    case DatabaseService::Manager::systemd: {
        // In the script below, descriptor 3 is a copy of the real output. The order of
        // redirections matters: 2>&1 first sends errors into the captured text, then >&3 sends the
        // journal lines past the capture to the reader. Thus err holds errors only, and the lines
        // are not held back in a variable.
        const std::string last = "journalctl -u " + quoted + " -n " + count + " --no-pager -o short-iso";
        // Starts with no old lines, because the plain read has just printed them and they would
        // otherwise appear twice.
        const std::string next = "journalctl -u " + quoted + " -n 0 --no-pager -o short-iso -f";
        // The last lines are read first, with their status and their errors: a journal the login
        // may not read makes a follower write only errors and never end, so following starts only
        // once a plain read went through. Otherwise sudo without a prompt is tried, and when it
        // cannot run, the pane says why nothing comes.
        return "if command -v journalctl >/dev/null 2>&1; then\n"
               "  { err=$(" +
               last +
               " 2>&1 >&3 3>&-); status=$?; } 3>&1\n"
               "  if [ \"$status\" = 0 ] && [ -z \"$err\" ]; then\n" +
               (follow ? "    exec " + next + " 2>&1\n" : std::string("    :\n")) +
               "  elif sudo -n true >/dev/null 2>&1; then\n"
               "    exec sudo -n " +
               last + (follow ? " -f" : "") +
               " 2>&1\n"
               "  else\n"
               "    printf '%s\\n' \"$err\" | head -n 5 | cut -c 1-300\n"
               "    echo " +
               shellQuoted(std::string(unreadableJournalText)) +
               "\n"
               "  fi\n"
               "else\n"
               "  echo " +
               shellQuoted(std::string(missingJournalText)) +
               "\n"
               "fi";
    }
    case DatabaseService::Manager::homebrew: {
        // Given as a command that prints the explanation, not as an error, so the text appears
        // where the log would.
        if (service.logPaths.empty())
            return std::string("echo 'Homebrew non indica un file di log per questo servizio.'");
        // -F follows the file by name, so tail goes on with the new file after a log rotation.
        std::string command = "tail -n " + count + (follow ? " -F" : "");
        for (const auto &path : service.logPaths) {
            // The paths come from brew's output, so they get the same check as names. One refused
            // path fails the whole call rather than leaving a log out silently.
            if (auto problem = OutsideValue::argumentProblem(path, "file di log"))
                return unexpected(ServiceError::failed(*problem));
            command += " " + shellQuoted(path);
        }
        // tail's own complaints, such as a missing file, join the log text.
        return command + " 2>&1";
    }
    case DatabaseService::Manager::docker:
        // docker logs keeps the container's standard output and error apart; 2>&1 joins them,
        // since database servers often log to standard error.
        return "docker logs --tail " + count + (follow ? " -f" : "") + " " + quoted + " 2>&1";
    }
    return std::string();
}

} // namespace ServiceManager

} // namespace pelmar
