#include "app/dashboards/dashboard_file.h"

#include <algorithm>
#include <functional>
#include <fstream>
#include <optional>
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
// written in turn, and the kept copy removed once its content is in the file.
bool rewrite(const std::filesystem::path &location, const std::function<void()> &betweenReadAndWrite,
             const std::function<std::optional<Json>(const ReadFile &)> &change)
{
    ReadFile read = readFile(location);
    std::optional<AppPaths::FileIdentity> expected = read.identity;
    std::optional<std::filesystem::path> folded; // another writer's version, kept aside, now in `read`
    bool written = false;
    for (int attempt = 0; attempt < rewriteAttempts; ++attempt) {
        const std::optional<Json> root = change(read);
        if (!root && !folded)
            return written;
        if (betweenReadAndWrite)
            betweenReadAndWrite();
        // Nothing to change on another writer's version: it goes back in place as it was.
        const std::string bytes = root ? compactJSON(*root) : read.bytes;
        auto replaced = AppPaths::replaceFileChecked(location, bytes, expected, [&] {
            return location.parent_path() /
                   ("." + location.filename().string() + ".elsewhere-" + Uuid::random().text().substr(0, 8));
        });
        if (!replaced)
            return written;
        written = true;
        std::error_code error;
        if (folded)
            std::filesystem::remove(*folded, error);
        folded.reset();
        if (!replaced->kept)
            return true;
        read = readFile(*replaced->kept);
        expected = replaced->written;
        folded = replaced->kept;
    }
    return written;
}

} // namespace

std::filesystem::path DashboardFile::defaultLocation()
{
    return AppPaths::supportFolder() / "dashboards.json";
}

std::filesystem::path DashboardFile::asideLocation(const std::filesystem::path &file)
{
    return file.parent_path() / (file.stem().string() + ".illeggibile.json");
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
    for (const Json &item : *member)
        if (auto panel = decode(item))
            panels.push_back(std::move(*panel));
    return panels;
}

DashboardSaveOutcome DashboardFile::save(const std::vector<DashboardPanel> &panels, const Uuid &connectionID) const
{
    DashboardSaveOutcome outcome;
    const std::string key = connectionID.text();
    outcome.written = rewrite(m_location, m_betweenReadAndWrite, [&](const ReadFile &read) -> std::optional<Json> {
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
        if (dropsUnreadable && !AppPaths::writeFileAtomically(asideLocation(m_location), read.bytes, true))
            return std::nullopt; // the unreadable content is not replaced until its copy is safe
        outcome.movedAside = outcome.movedAside || dropsUnreadable;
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
