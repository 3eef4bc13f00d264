/*
 * Applies a permission change to items on this computer or on the server. On the server a
 * recursive change is first tried as a shell command and, when that fails, repeated as a walk over
 * SFTP; owner and inheritance exist only as commands, which may move to a second runner and to
 * sudo. The local and SFTP walks share one ordering and one mode rule, and both list the tree
 * before changing it. Work stops at the first error, and what was already changed stays changed.
 */
#include "ssh/files/file_permissions.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "core/base/ascii.h"
#include "core/process/shell_words.h"
#include "core/safety/outside_value.h"
#include "ssh/files/remote_files.h"
#include "ssh/session/ssh_master.h"
#include "ssh/sftp/sftp_client.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// The capital X gives execute only to folders and to files that already have an execute bit. An
// empty class is fine for chmod, where "o=" clears it, but an ACL entry needs its permissions
// written, hence "-".
std::string classSpec(std::uint32_t bits, bool acl)
{
    std::string text;
    if (bits & 4)
        text += 'r';
    if (bits & 2)
        text += 'w';
    if (bits & 1)
        text += 'X';
    if (acl && text.empty())
        text = "-";
    return text;
}

// Mode 0750 gives "u=rwX,g=rX,o=" for chmod and "u::rwX,g::rX,o::-" for an ACL. Only the nine
// access bits are read.
std::string specOf(std::uint32_t mode, const char *separator, bool acl)
{
    const std::uint32_t classes[3] = {(mode >> 6) & 7, (mode >> 3) & 7, mode & 7};
    const char letters[3] = {'u', 'g', 'o'};
    std::string spec;
    for (int i = 0; i < 3; ++i) {
        if (i)
            spec += ',';
        spec += letters[i];
        spec += separator;
        spec += classSpec(classes[i], acl);
    }
    return spec;
}

// A pane item that is a link to a folder also has isDirectory set; walking it would change a tree
// that lies elsewhere.
bool isRealFolder(const FileItem &item)
{
    return item.isDirectory && !item.isSymlink;
}

// The three command builders call this first, so a refused path never reaches a command text.
Result<void, SSHError> checkPath(const std::string &path)
{
    // Server paths of the browser are absolute: a leading "/" also keeps a path from reading as
    // an option of chmod, chown, find or setfacl.
    if (path.empty() || path[0] != '/' || OutsideValue::hasControlOrLineBreak(path))
        return unexpected(SSHError{"Il percorso «" + path + "» non si può usare in un comando."});
    return {};
}

const char *const noChangeText = "Il server non ha applicato la modifica.";
const char *const sudoText = "Serve l'amministratore (sudo) per cambiare il proprietario, e sudo chiede una password: "
                             "usa il Terminale con «sudo chown …».";
const char *const confinedText =
    "L'account per i file non ha una shell e l'account SSH non vede lo stesso percorso (account chiuso nella sua "
    "cartella): cambia proprietario o ereditarietà dal Terminale.";
const char *const noACLText = "Il server non ha setfacl: i nuovi file ereditano il gruppo della cartella, non i "
                              "permessi (quelli dipendono dall'umask di chi li crea).";

} // namespace

std::string PermissionChange::chmodSpec() const
{
    return specOf(mode, "=", false);
}

std::string PermissionChange::defaultACLSpec() const
{
    return specOf(mode, "::", true);
}

// The loop takes three bits at a time from the low end and puts each digit in front: 02750 yields
// 0, 5, 7, 2 and so "2750". Zero would give no digits at all, hence its own case.
std::string PermissionChange::octalMode() const
{
    const std::uint32_t bits = mode & 07777;
    if (bits == 0)
        return "0";
    std::string digits;
    for (std::uint32_t v = bits; v; v >>= 3)
        digits.insert(digits.begin(), char('0' + (v & 7)));
    return digits;
}

// Each class that may read a folder may also enter it: for 0640, the read bits 0440 shifted by two
// are 0110, giving 0750. Set-user-id and sticky are kept for the top folder only; set-group-id
// passes to the folders beneath as well.
std::uint32_t PermissionChange::folderMode(bool top) const
{
    const std::uint32_t bits = mode & (top ? 07777 : 02777);
    return bits | ((bits & 0444) >> 2);
}

namespace FilePermissions {

// The runner holds its own share of the master, which therefore lives at least as long as the
// runner. Each command is run with the same time limit.
CommandRunner masterRunner(std::shared_ptr<SSHMaster> master)
{
    return [master](const std::string &command) {
        return master->run(command, std::nullopt, std::chrono::seconds(commandTimeoutSeconds));
    };
}

Result<std::string, SSHError> recursiveChmodCommand(const PermissionChange &change, const std::string &path)
{
    if (auto checked = checkPath(path); !checked)
        return unexpected(checked.error());
    // Files first, then the folders depth first: a folder changes after its contents, so that a
    // mode without the search bit does not lock the walk out of them. Folders stay openable.
    PermissionChange top = change;
    top.mode = change.folderMode(true);
    PermissionChange beneath = change;
    beneath.mode = change.folderMode(false);
    // Three steps joined by "&&", so a failure stops the rest and shows in the exit status. For
    // 0640 the files get "u=rw,g=r,o=" and the folders 750. Links are left out because chmod would
    // follow them, and "-mindepth 1" leaves the top folder to the last step, which may carry bits
    // the others do not.
    std::string command = shellCommand({"find", path, "-depth", "!", "-type", "l", "!", "-type", "d", "-exec", "chmod",
                                        change.chmodSpec(), "{}", "+"}) +
                          " && " +
                          shellCommand({"find", path, "-depth", "-mindepth", "1", "-type", "d", "-exec", "chmod",
                                        beneath.octalMode(), "{}", "+"}) +
                          " && " + shellCommand({"chmod", top.octalMode(), path});
    return command;
}

Result<std::string, SSHError> chownCommand(const PermissionChange &change, const std::string &path, bool realFolder)
{
    if (auto checked = checkPath(path); !checked)
        return unexpected(checked.error());
    for (const auto &[value, label] : {std::pair{change.owner, "proprietario"}, std::pair{change.group, "gruppo"}}) {
        if (auto problem = OutsideValue::argumentProblem(value, label))
            return unexpected(SSHError{*problem});
        // In chown's argument a colon divides owner from group, so one inside a name would change
        // the other part too.
        if (value.find(':') != std::string::npos)
            return unexpected(SSHError{"Il " + std::string(label) + " «" + value + "» non può contenere «:»."});
    }
    // Owner "anna" alone gives "anna", group "web" alone gives ":web", which leaves the owner as
    // it is. The caller makes sure that at least one is set.
    const std::string who = change.group.empty() ? change.owner : change.owner + ":" + change.group;
    std::vector<std::string> words{"chown"};
    if (change.recursive && realFolder)
        words.push_back("-R");
    // The owner text is always one quoted word, as the path is.
    return shellCommand(words) + " " + shellQuoted(who) + " " + shellQuoted(path);
}

Result<std::string, SSHError> inheritCommand(const PermissionChange &change, const std::string &path)
{
    if (auto checked = checkPath(path); !checked)
        return unexpected(checked.error());
    // The set-group-id bit makes new entries take the folder's group, the default ACL gives them
    // permissions. A missing setfacl is no failure: the command then succeeds and prints NOACL,
    // which applyOnServer looks for. A setfacl that fails prints neither word and fails the
    // command.
    return shellCommand({"find", path, "-type", "d", "-exec", "chmod", "g+s", "{}", "+"}) +
           " && if command -v setfacl >/dev/null 2>&1; then " +
           shellCommand({"setfacl", "-R", "-d", "-m", change.defaultACLSpec(), path}) +
           " && echo ACL; else echo NOACL; fi";
}

// Returns the standard output on success, else the command's own error text. Sudo is tried only
// when that text reads as a lack of rights, compared in lower case because the system writes
// "Operation not permitted" and "Permission denied".
Result<std::string, SSHError> run(const std::string &command, const CommandRunner &runner, bool trySudo)
{
    auto output = runner(command);
    if (!output)
        return unexpected(output.error());
    if (output.value().status == 0)
        return output.value().text();
    const std::string errorText = trimUnicodeWhitespace(output.value().errorText());
    const std::string lowered = asciiLowercased(errorText);
    // With "-n" sudo fails at once where it would otherwise ask for a password.
    if (trySudo && (lowered.find("not permitted") != std::string::npos ||
                    lowered.find("permission denied") != std::string::npos)) {
        // The whole command runs as root, every step of it, not only the first.
        auto elevated = runner(shellCommand({"sudo", "-n", "sh", "-c", command}));
        if (!elevated)
            return unexpected(elevated.error());
        if (elevated.value().status != 0)
            return unexpected(SSHError{sudoText});
        return elevated.value().text();
    }
    return unexpected(SSHError{errorText.empty() ? std::string(noChangeText) : errorText});
}

Result<std::string, SSHError> runWithFallback(const std::string &command, const CommandRunner &primary,
                                              const std::optional<CommandRunner> &fallback)
{
    // While a fallback exists the primary runs without sudo; elevation is left to the last runner
    // tried.
    auto first = run(command, primary, !fallback.has_value());
    if (first || !fallback)
        return first;
    auto second = run(command, *fallback, true);
    // The second login not finding the path means the two accounts see different trees, which the
    // bare system message would not explain.
    if (!second && second.error().message.find("No such file") != std::string::npos)
        return unexpected(SSHError{confinedText});
    return second;
}

namespace {

// One rule for every recursive walk: each item beneath the folder gets the new bits (files lose
// execute unless they had it), and a folder changes only after everything in it, so that a mode
// without the search bit never locks the walk out of a folder it has still to change.
struct Beneath {
    std::string path;
    bool folder = false;
    std::uint32_t current = 0;
    std::size_t depth = 0;
};

// A file without any execute bit gets the mode cut by 0666: 0755 becomes 0644 for a file at 0644,
// but stays 0755 for one at 0700. Special bits are never given to files beneath.
std::uint32_t modeBeneath(const PermissionChange &change, const Beneath &item)
{
    if (item.folder)
        return change.folderMode(false);
    return change.mode & ((item.current & 0111) ? 0777 : 0666);
}

template <typename Set>
Result<void, SFTPError> applyBeneath(const PermissionChange &change, std::vector<Beneath> items, const Set &set)
{
    // Files come first in the order they were listed, then folders from the deepest up: "/a/b/c"
    // before "/a/b".
    std::stable_sort(items.begin(), items.end(), [](const Beneath &a, const Beneath &b) {
        if (a.folder != b.folder)
            return !a.folder;
        return a.folder && a.depth > b.depth;
    });
    for (const auto &item : items)
        if (auto done = set(item.path, modeBeneath(change, item)); !done)
            return done;
    return {};
}

// Counting slashes is enough, since only paths of one listing are compared and they share the same
// prefix.
std::size_t depthOf(const std::string &path)
{
    return std::size_t(std::count(path.begin(), path.end(), '/'));
}

} // namespace

Result<void, SFTPError> applyOverSFTP(SFTPClient &client, const std::string &folder, const PermissionChange &change)
{
    std::string root = folder;
    if (root.empty() || root.back() != '/')
        root += '/';
    auto entries = client.listRecursively(root);
    if (!entries)
        return unexpected(entries.error());
    std::vector<Beneath> items;
    // Links are skipped, so that a mode set by path does not land on a target outside the folder.
    // An entry without permissions counts as not executable.
    for (const auto &entry : entries.value())
        if (!entry.isSymlink())
            items.push_back(
                {entry.path, entry.isDirectory(), entry.attributes.permissions().value_or(0), depthOf(entry.path)});
    if (auto done = applyBeneath(
            change, std::move(items),
            [&](const std::string &path, std::uint32_t mode) { return client.setPermissions(path, mode); });
        !done)
        return done;
    // The top folder is absent from the sorted items and comes last, with its special bits.
    return client.setPermissions(folder, change.folderMode(true));
}

Result<void, SFTPError> applyOnComputer(const PermissionChange &change, const std::vector<FileItem> &items,
                                        LocalSystem &system)
{
    const auto setLocal = [&](const std::string &path, std::uint32_t mode) -> Result<void, SFTPError> {
        if (system.chmod(path.c_str(), mode & 07777) != 0)
            return unexpected(SFTPError::localFile(errno, path));
        return {};
    };
    for (const auto &item : items) {
        // A single item gets the mode exactly as given, with no search bits added, even when it is
        // a folder.
        if (!change.recursive || !isRealFolder(item)) {
            if (auto set = setLocal(item.path, change.mode); !set)
                return set;
            continue;
        }
        // The whole tree is read before anything changes.
        std::vector<Beneath> beneath;
        std::error_code error;
        fs::recursive_directory_iterator walk(item.path, error), end;
        if (error)
            return unexpected(SFTPError::localFile(error.value(), item.path));
        // The iterator does not enter linked folders by default, and lstat below sees a link as a
        // link.
        for (; walk != end; walk.increment(error)) {
            if (error)
                return unexpected(SFTPError::localFile(error.value(), item.path));
            const std::string path = walk->path().string();
            struct stat entry {};
            if (system.lstat(path.c_str(), &entry) != 0)
                return unexpected(SFTPError::localFile(errno, path));
            if (S_ISLNK(entry.st_mode))
                continue;
            beneath.push_back({path, S_ISDIR(entry.st_mode), std::uint32_t(entry.st_mode & 07777), depthOf(path)});
        }
        // A failed increment turns the iterator into the end one, which leaves the loop before its
        // own check; without this test a half-read tree would pass for a whole one.
        if (error)
            return unexpected(SFTPError::localFile(error.value(), item.path));
        if (auto done = applyBeneath(change, std::move(beneath), setLocal); !done)
            return done;
        if (auto set = setLocal(item.path, change.folderMode(true)); !set)
            return set;
    }
    return {};
}

// For each item the order is mode, owner, inheritance. The mode comes before chown because only
// the owner or root may change it, and the login may give the item away. The returned note is a
// remark on a successful run, not an error.
Result<std::optional<std::string>, Error> applyOnServer(const PermissionChange &change,
                                                        const std::vector<FileItem> &items, RemoteFiles &files,
                                                        const CommandRunner &primary,
                                                        const std::optional<CommandRunner> &fallback)
{
    auto failed = [](const auto &error) { return unexpected(Error(errorMessage(error))); };
    std::optional<std::string> note;
    for (const auto &item : items) {
        const bool realFolder = isRealFolder(item);
        if (change.recursive && realFolder) {
            auto command = recursiveChmodCommand(change, item.path);
            if (!command)
                return failed(command.error());
            // Any failure leads to the SFTP walk, which starts again from the beginning; modes
            // already set by the command are simply set again.
            if (auto ran = run(command.value(), primary, false); !ran) {
                // The file login may have no shell: the same work over SFTP.
                auto channel = files.client();
                if (!channel)
                    return failed(channel.error());
                if (auto walked = applyOverSFTP(*channel.value(), item.path, change); !walked)
                    return failed(walked.error());
            }
        } else {
            auto channel = files.client();
            if (!channel)
                return failed(channel.error());
            if (auto set = channel.value()->setPermissions(item.path, change.mode); !set)
                return failed(set.error());
        }
        if (!change.owner.empty() || !change.group.empty()) {
            auto command = chownCommand(change, item.path, realFolder);
            if (!command)
                return failed(command.error());
            if (auto ran = runWithFallback(command.value(), primary, fallback); !ran)
                return failed(ran.error());
        }
        if (change.inherit && realFolder) {
            auto command = inheritCommand(change, item.path);
            if (!command)
                return failed(command.error());
            auto ran = runWithFallback(command.value(), primary, fallback);
            if (!ran)
                return failed(ran.error());
            // The search is for NOACL because "ACL" is part of both answers. One note serves all
            // the items.
            if (ran.value().find("NOACL") != std::string::npos && !note)
                note = noACLText;
        }
    }
    return note;
}

} // namespace FilePermissions

} // namespace pelmar
