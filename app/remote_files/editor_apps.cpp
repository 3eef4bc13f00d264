// The desktop's editing applications: desktop entries, MIME associations and the start.
#include "app/remote_files/editor_apps.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <map>

#include "core/process/detached_launch.h"

namespace pelmar::app::EditorApps {

namespace {

// Finds the desktop applications that can edit a file and starts one of them with it. A file name
// becomes a MIME type by its extension, is widened with aliases and ancestors, and is then matched
// against the entries parsed from the installed desktop files, or against the defaults in the
// mimeapps.list files. `Entry` holds what the matching needs, and only its `EditorApp` part leaves
// this code. `launch` has `command` turn that into a program and its arguments, then starts it
// detached. Nothing is cached, so every query reads the folders again and sees newly installed
// applications.
struct Entry {
    EditorApp app;
    QStringList mimeTypes;
    // A hidden entry stays in the map so that it still masks an entry with the same id in a later
    // folder; `appsFor` and `defaultFor` skip it.
    bool hidden = false;
};

// The user's folder comes before the system ones. `installedEntries` and `defaultIDs` both take
// this order as precedence, so it must not change.
QStringList dataFolders()
{
    QStringList folders;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    // A variable that is set but empty counts as unset here.
    folders << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.local/share") : home);
    const QString dirs = qEnvironmentVariable("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share"));
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir;
    return folders;
}

// With none of the variables set this gives ~/.config and then /etc/xdg, again the user's folder
// first.
QStringList configFolders()
{
    QStringList folders;
    const QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    folders << (home.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : home);
    const QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    for (const QString &dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir;
    return folders;
}

// The [Desktop Entry] group of a desktop file; nothing for a file that is not an application.
std::optional<Entry> readEntry(const QString &path)
{
    QFile file(path);
    // Files above 1048576 bytes (1 << 20) are rejected before anything is read.
    if (file.size() > 1 << 20 || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QTextStream in(&file);
    bool inGroup = false;
    std::map<QString, QString> keys;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // Other groups, such as those for desktop actions, have `Name` and `Exec` keys of their
        // own, which must not mix with the main ones.
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (inGroup && !line.startsWith(QLatin1Char('#'))) {
            // Splitting at the first equals sign keeps later ones in the value: `Exec=env A=1 app`
            // gives `env A=1 app`. A line that starts with the sign has no key and is dropped.
            // `emplace` keeps the first value of a repeated key.
            const qsizetype equals = line.indexOf(QLatin1Char('='));
            if (equals > 0)
                keys.emplace(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
    }
    // Indexing the map yields an empty string for an absent key, so missing and empty values are
    // treated alike here and below.
    if (keys[QStringLiteral("Type")] != QLatin1String("Application") || keys[QStringLiteral("Exec")].isEmpty())
        return std::nullopt;
    auto words = splitExec(keys[QStringLiteral("Exec")].toStdString());
    if (!words || words->empty())
        return std::nullopt;
    Entry entry;
    entry.app.path = path.toStdString();
    const QString italian = keys[QStringLiteral("Name[it]")];
    entry.app.name = italian.isEmpty() ? keys[QStringLiteral("Name")] : italian;
    if (entry.app.name.isEmpty())
        entry.app.name = QFileInfo(path).completeBaseName();
    entry.app.icon = keys[QStringLiteral("Icon")];
    entry.app.exec = std::move(*words);
    entry.mimeTypes = keys[QStringLiteral("MimeType")].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    entry.hidden = keys[QStringLiteral("Hidden")] == QLatin1String("true");
    return entry;
}

// Every installed application by desktop id; the first folder that holds an id wins.
std::map<QString, Entry> installedEntries()
{
    std::map<QString, Entry> entries;
    for (const QString &folder : dataFolders()) {
        const QString root = folder + QStringLiteral("/applications");
        QDir dir(root);
        if (!dir.exists())
            continue;
        const auto files = dir.entryInfoList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Readable);
        for (const QFileInfo &info : files) {
            // The id is the bare file name, the same form that mimeapps.list and `commonEditors`
            // use for the lookups.
            const QString id = info.fileName();
            if (entries.count(id))
                continue;
            // A file that cannot be parsed leaves its id free, so a later folder may still supply
            // it.
            if (auto entry = readEntry(info.filePath()))
                entries.emplace(id, std::move(*entry));
        }
    }
    return entries;
}

// The desktop ids mimeapps.list gives as defaults for a type, in order of precedence.
QStringList defaultIDs(const QString &mimeType)
{
    QStringList files;
    // Configuration folders come before data folders, so a default set by the user is met before
    // one installed with the system.
    for (const QString &folder : configFolders())
        files << folder + QStringLiteral("/mimeapps.list");
    for (const QString &folder : dataFolders())
        files << folder + QStringLiteral("/applications/mimeapps.list");
    QStringList ids;
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QTextStream in(&file);
        bool inDefaults = false;
        while (!in.atEnd()) {
            // The type must be followed directly by the equals sign, so `text/x-c` does not match
            // a line for `text/x-c++src`. A line `text/plain=a.desktop;b.desktop;` adds both ids
            // in that order.
            const QString line = in.readLine().trimmed();
            if (line.startsWith(QLatin1Char('[')))
                inDefaults = line == QLatin1String("[Default Applications]");
            else if (inDefaults && line.startsWith(mimeType + QLatin1Char('=')))
                ids << line.mid(mimeType.size() + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts);
        }
    }
    return ids;
}

// Checks the desktop file's name and the file name of the first Exec word, both in lower case, for
// the program's name anywhere in them. `/opt/Pelmar/bin/Pelmar` matches through its last part, not
// its folder.
bool isThisProgram(const EditorApp &app)
{
    const QString path = QFileInfo(QString::fromStdString(app.path)).fileName().toLower();
    const QString program =
        app.exec.empty() ? QString() : QFileInfo(QString::fromStdString(app.exec.front())).fileName().toLower();
    return path.contains(QLatin1String("pelmar")) || program.contains(QLatin1String("pelmar"));
}

// The type itself comes first and its ancestors last, an order `defaultFor` relies on. A type the
// database does not know yields just its own name.
QStringList typeAndAncestors(const QString &mimeType)
{
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForName(mimeType);
    QStringList types{mimeType};
    if (type.isValid())
        types << type.aliases() << type.allAncestors();
    return types;
}

// Common editors offered besides the type's own applications, when installed.
const char *const commonEditors[] = {"org.gnome.TextEditor.desktop", "org.gnome.gedit.desktop",
                                     "org.kde.kate.desktop",         "mousepad.desktop",
                                     "code.desktop",                 "sublime_text.desktop",
                                     "dev.zed.Zed.desktop"};

} // namespace

// Splits on spaces and tabs outside double quotes. `app "a b" %f` gives `app`, `a b` and `%f`;
// field codes are left for `command` to expand. An unclosed quote makes the whole line invalid.
std::optional<std::vector<std::string>> splitExec(const std::string &exec)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                // Inside quotes a backslash is dropped only before a quote, backtick, dollar sign
                // or another backslash; before anything else it stays in the word.
                word += exec[++i];
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = true;
            // Marks a word as begun even if the quotes turn out to be empty, so `""` yields an
            // empty word.
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            // The string may have just been moved from, which leaves its content unspecified;
            // clearing it gives the next word a known start.
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

// A desktop entry goes through the same parser as the installed ones, but its hidden flag is not
// looked at, since the caller named the file. An entry that fails to parse is not tried as an
// executable.
std::optional<EditorApp> fromPath(const std::string &path)
{
    const QString qpath = QString::fromStdString(path);
    const QFileInfo info(qpath);
    if (!info.isFile())
        return std::nullopt;
    if (qpath.endsWith(QLatin1String(".desktop"))) {
        auto entry = readEntry(qpath);
        return entry ? std::optional<EditorApp>(entry->app) : std::nullopt;
    }
    if (!info.isExecutable())
        return std::nullopt;
    EditorApp app;
    app.path = info.absoluteFilePath().toStdString();
    app.name = info.fileName();
    // The path is a single word and is not split, so spaces in it survive. It holds no file code,
    // so `command` adds the file at the end.
    app.exec = {app.path};
    return app;
}

// Only the name is examined, so the file need not exist on this computer.
QString mimeTypeFor(const std::string &fileName)
{
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(QString::fromStdString(fileName), QMimeDatabase::MatchExtension);
    // The database answers an unknown extension with its generic default type; using plain text
    // instead means such files are still offered text editors.
    if (!type.isValid() || type.isDefault())
        return QStringLiteral("text/plain");
    return type.name();
}

std::vector<EditorApp> appsFor(const std::string &fileName)
{
    const QStringList types = typeAndAncestors(mimeTypeFor(fileName));
    const auto entries = installedEntries();
    std::vector<EditorApp> apps;
    QSet<QString> taken;
    for (const auto &[id, entry] : entries) {
        if (entry.hidden || isThisProgram(entry.app))
            continue;
        for (const QString &type : entry.mimeTypes)
            if (types.contains(type)) {
                apps.push_back(entry.app);
                taken.insert(id);
                // One matching type is enough; going on would list an application once for each
                // type that matches.
                break;
            }
    }
    for (const char *id : commonEditors) {
        const auto found = entries.find(QLatin1String(id));
        // `taken` keeps out an editor that already matched by type.
        if (found != entries.end() && !taken.contains(found->first) && !found->second.hidden)
            apps.push_back(found->second.app);
    }
    QCollator collator;
    // Numeric mode puts `App 2` before `App 10`. The sort is stable, so applications with equal
    // names keep the order in which they were added.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const EditorApp &a, const EditorApp &b) { return collator.compare(a.name, b.name) < 0; });
    return apps;
}

// The type is the outer loop, so a default for the exact type wins over one for an ancestor,
// whichever file each comes from. Ids that are not installed, are hidden or belong to this program
// are passed over and the search goes on.
std::optional<EditorApp> defaultFor(const std::string &fileName)
{
    const auto entries = installedEntries();
    for (const QString &type : typeAndAncestors(mimeTypeFor(fileName)))
        for (const QString &id : defaultIDs(type)) {
            const auto found = entries.find(id);
            if (found != entries.end() && !found->second.hidden && !isThisProgram(found->second.app))
                return found->second.app;
        }
    return std::nullopt;
}

std::pair<std::string, std::vector<std::string>> command(const EditorApp &app, const std::string &file)
{
    std::vector<std::string> words;
    bool placed = false;
    const std::string url =
        QUrl::fromLocalFile(QString::fromStdString(file)).toString(QUrl::FullyEncoded).toStdString();
    for (const std::string &word : app.exec) {
        // A word that is a file code alone becomes the file; codes inside a word are expanded in it.
        if (word == "%f" || word == "%F" || word == "%u" || word == "%U") {
            words.push_back(word[1] == 'f' || word[1] == 'F' ? file : url);
            placed = true;
            continue;
        }
        if (word == "%i") {
            // This code becomes two arguments, or none at all when the entry names no icon.
            if (!app.icon.isEmpty()) {
                words.push_back("--icon");
                words.push_back(app.icon.toStdString());
            }
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < word.size(); ++i) {
            // A percent sign at the very end of a word has no code after it and is kept as it is.
            if (word[i] != '%' || i + 1 == word.size()) {
                expanded += word[i];
                continue;
            }
            const char code = word[++i];
            if (code == '%')
                expanded += '%';
            else if (code == 'c')
                expanded += app.name.toStdString();
            else if (code == 'k')
                expanded += app.path;
            // Every other code (deprecated or for several files) stands for nothing here.
        }
        // A word made up only of dropped codes disappears instead of becoming an empty argument.
        if (!expanded.empty())
            words.push_back(std::move(expanded));
    }
    // An entry without a file code of its own gets the path as its last argument.
    if (!placed)
        words.push_back(file);
    if (words.empty())
        return {};
    std::string program = words.front();
    words.erase(words.begin());
    return {std::move(program), std::move(words)};
}

// Problems found before or at the start come back as a message, and nullopt means the program was
// started. A later unsuccessful exit is reported through `failed`, so a caller has to handle both.
std::optional<QString> launch(const EditorApp &app, const std::string &file, std::function<void(QString)> failed)
{
    auto [program, arguments] = command(app, file);
    if (program.empty())
        return QObject::tr("«%1» non indica un programma da avviare.").arg(app.name);
    std::string executable = program;
    // Only a bare name is searched for in PATH; one containing a slash is used as given. The
    // result is empty when nothing is found.
    if (executable.find('/') == std::string::npos)
        executable = QStandardPaths::findExecutable(QString::fromStdString(program)).toStdString();
    // The exit handler can run after `app` is gone, so it holds its own copy of the name.
    const QString name = app.name;
    // A program that was not found becomes an error result here, so it ends in the same message as
    // a start that failed.
    auto started = executable.empty() ? Result<void, int>(unexpected(ENOENT))
                                      : launchDetached(executable, arguments, [failed, name](ExitStatus exit) {
                                            // `failed` may be an empty function, and calling that
                                            // would throw. An exit with status 0 and no signal is
                                            // not reported.
                                            if (failed && (exit.wasSignalled || exit.status != 0))
                                                failed(QObject::tr("L'apertura con «%1» non è riuscita (codice %2).")
                                                           .arg(name)
                                                           .arg(exit.status));
                                        });
    if (!started)
        return QObject::tr("Non riesco ad avviare «%1».").arg(app.name);
    return std::nullopt;
}

} // namespace pelmar::app::EditorApps
