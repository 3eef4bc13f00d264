#include "app/dashboards/dashboard_file.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "core/paths/app_paths.h"

namespace pelmar::app {

namespace {

struct ReadFile {
    std::optional<Json> root; // absent: missing, unreadable or not a JSON object
    bool present = false;     // there were bytes to read
    std::string bytes;
    std::optional<AppPaths::FileIdentity> identity; // the file read, taken before its bytes
};

ReadFile readFile(const std::filesystem::path &location)
{
    ReadFile read;
    read.identity = AppPaths::fileIdentity(location);
    std::ifstream in(location, std::ios::binary);
    if (!in)
        return read;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    read.bytes = buffer.str();
    read.present = true;
    auto parsed = parseJSON(read.bytes);
    if (parsed && parsed->is_object())
        read.root = std::move(*parsed);
    return read;
}

// How many times a change is made again on another writer's version before that version is left
// beside the file, where the exchange put it.
constexpr int rewriteAttempts = 5;

// Reads the file once, hands it to `change` for the root to write (nothing: nothing is written),
// and writes that in one exchange with the file read. When another window or process wrote the
// file in between, the exchange keeps their version aside: it is read, the change made on it and
// written in turn, and the kept copy removed once its content is in the file. A version the change
// cannot be made on goes back in place as it was. Whether the file holds the change now.
bool rewrite(const std::filesystem::path &location, const std::function<void()> &betweenReadAndWrite,
             const std::function<std::optional<Json>(const ReadFile &)> &change)
{
    ReadFile read = readFile(location);
    std::optional<AppPaths::FileIdentity> expected = read.identity;
    std::optional<std::filesystem::path> folded; // another writer's version, kept aside, now in `read`
    bool changed = false;
    for (int attempt = 0; attempt < rewriteAttempts; ++attempt) {
        const std::optional<Json> root = change(read);
        if (!root && !folded)
            return false;
        if (betweenReadAndWrite)
            betweenReadAndWrite();
        const std::string bytes = root ? compactJSON(*root) : read.bytes;
        auto replaced = AppPaths::replaceFileChecked(location, bytes, expected, [&] {
            return location.parent_path() /
                   ("." + location.filename().string() + ".elsewhere-" + Uuid::random().text().substr(0, 8));
        });
        if (!replaced)
            return false;
        changed = root.has_value();
        std::error_code error;
        if (folded)
            std::filesystem::remove(*folded, error);
        folded.reset();
        if (!replaced->kept)
            return changed;
        read = readFile(*replaced->kept);
        expected = replaced->written;
        folded = replaced->kept;
    }
    // The last write was made over yet another version, left beside the file.
    return false;
}

// Copies an unreadable content beside the file under the first name no copy holds yet, so that an
// earlier copy is never written over (another writer that takes the name meanwhile has its copy
// moved to the next free one). Where it went; nothing when every name is taken or the write fails.
std::optional<std::filesystem::path> copyAside(const std::filesystem::path &file, const std::string &bytes)
{
    const auto freeName = [&](int from) -> std::optional<std::filesystem::path> {
        for (int number = from; number <= DashboardFile::asideCopyLimit; ++number) {
            const auto name = DashboardFile::asideLocation(file, number);
            std::error_code error;
            // A name nothing holds, not even a dangling link.
            if (std::filesystem::symlink_status(name, error).type() == std::filesystem::file_type::not_found)
                return name;
        }
        return std::nullopt;
    };
    const auto name = freeName(1);
    if (!name)
        return std::nullopt;
    bool keptOther = true;
    auto written = AppPaths::replaceFileChecked(*name, bytes, std::nullopt, [&] {
        const auto next = freeName(1);
        keptOther = next.has_value();
        return next ? *next : name->parent_path() / ("." + name->filename().string() + ".elsewhere-" +
                                                    Uuid::random().text().substr(0, 8));
    });
    if (!written || !keptOther)
        return std::nullopt;
    return name;
}

} // namespace

std::filesystem::path DashboardFile::defaultLocation()
{
    return AppPaths::supportFolder() / "dashboards.json";
}

std::filesystem::path DashboardFile::asideLocation(const std::filesystem::path &file, int number)
{
    const std::string suffix = number > 1 ? "-" + std::to_string(number) : std::string();
    return file.parent_path() / (file.stem().string() + ".illeggibile" + suffix + ".json");
}

std::int64_t DashboardFile::refreshFromFile(const Json &value)
{
    // The file may come from sync or a shared folder: any number is brought into the editor's
    // range (below it, by hand; above it, the longest), as the timers take no more than that.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), longestPanelRefresh));
    if (value.is_number_integer())
        return std::clamp<std::int64_t>(value.get<std::int64_t>(), 0, longestPanelRefresh);
    if (value.is_number_float())
        return static_cast<std::int64_t>(std::clamp(value.get<double>(), 0.0, double(longestPanelRefresh)));
    return -1;
}

Json DashboardFile::encode(const DashboardPanel &panel)
{
    Json object = Json::object();
    object["id"] = panel.id.text();
    object["title"] = panel.title;
    object["sql"] = panel.sql;
    object["kind"] = std::string(panelKindText(panel.kind));
    object["refresh"] = panel.refresh;
    if (panel.color)
        object["color"] = std::string(panelColorText(*panel.color));
    return object;
}

std::optional<DashboardPanel> DashboardFile::decode(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    JsonReader reader(value);
    DashboardPanel panel;
    const auto id = Uuid::parse(reader.required<std::string>("id"));
    panel.title = reader.required<std::string>("title");
    panel.sql = reader.required<std::string>("sql");
    panel.kind = reader.requiredRaw<PanelKind>("kind", panelKindFromText, PanelKind::value);
    panel.refresh = refreshFromFile(reader.required<Json>("refresh"));
    panel.color = reader.optionalRaw<PanelColor>("color", panelColorFromText);
    if (!reader.ok() || !id || panel.refresh < 0)
        return std::nullopt;
    panel.id = *id;
    return panel;
}

std::vector<DashboardPanel> DashboardFile::load(const Uuid &connectionID) const
{
    std::vector<DashboardPanel> panels;
    const ReadFile read = readFile(m_location);
    if (!read.root)
        return panels;
    const auto member = read.root->find(connectionID.text());
    if (member == read.root->end() || !member->is_array())
        return panels;
    // Each panel is known by its id (its state, its loop, its card): an id met again, from a file
    // copied or written by hand, is given a fresh one, so that no panel shows another's result.
    std::set<Uuid> seen;
    for (const Json &item : *member)
        if (auto panel = decode(item)) {
            if (!seen.insert(panel->id).second) {
                do
                    panel->id = Uuid::random();
                while (!seen.insert(panel->id).second);
            }
            panels.push_back(std::move(*panel));
        }
    return panels;
}

DashboardSaveOutcome DashboardFile::save(const std::vector<DashboardPanel> &panels, const Uuid &connectionID) const
{
    DashboardSaveOutcome outcome;
    const std::string key = connectionID.text();
    std::optional<std::string> lastCopied;
    outcome.written = rewrite(m_location, m_betweenReadAndWrite, [&](const ReadFile &read) -> std::optional<Json> {
        outcome.asideFailed = false;
        Json root = read.root ? *read.root : Json::object();
        Json list = Json::array();
        for (const auto &panel : panels)
            list.push_back(encode(panel));
        bool dropsUnreadable = read.present && !read.root;
        if (auto member = root.find(key); member != root.end()) {
            if (member->is_array()) {
                // Panels this program cannot read (a newer kind) go back in after the known ones.
                for (const Json &item : *member)
                    if (!decode(item))
                        list.push_back(item);
            } else {
                dropsUnreadable = true;
            }
        }
        // Each unreadable version met is copied once: another writer's, met on a later attempt,
        // goes to a copy of its own.
        if (dropsUnreadable && read.bytes != lastCopied) {
            auto copy = copyAside(m_location, read.bytes);
            if (!copy) {
                outcome.asideFailed = true;
                return std::nullopt; // the unreadable content is not replaced until its copy is safe
            }
            outcome.asideCopies.push_back(std::move(*copy));
            lastCopied = read.bytes;
        }
        if (list.empty())
            root.erase(key);
        else
            root[key] = std::move(list);
        return root;
    });
    return outcome;
}

bool DashboardFile::move(const std::map<Uuid, Uuid> &moves) const
{
    return rewrite(m_location, m_betweenReadAndWrite, [&](const ReadFile &read) -> std::optional<Json> {
        if (!read.root)
            return std::nullopt;
        Json root = *read.root;
        bool moved = false;
        for (const auto &[from, to] : moves) {
            const auto member = root.find(from.text());
            // A dashboard already kept under the id that stays is never written over.
            if (from == to || member == root.end() || root.contains(to.text()))
                continue;
            Json dashboard = std::move(*member);
            root.erase(member);
            root[to.text()] = std::move(dashboard);
            moved = true;
        }
        if (!moved)
            return std::nullopt;
        return root;
    });
}

} // namespace pelmar::app
