#include "app/dashboards/dashboard_file.h"

#include <algorithm>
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
};

ReadFile readFile(const std::filesystem::path &location)
{
    ReadFile read;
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
    const ReadFile read = readFile(m_location);
    Json root = read.root ? *read.root : Json::object();
    const std::string key = connectionID.text();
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
        return outcome; // the unreadable content is not replaced until its copy is safe
    outcome.movedAside = dropsUnreadable;
    if (list.empty())
        root.erase(key);
    else
        root[key] = std::move(list);
    outcome.written = bool(AppPaths::writeJSON(root, m_location, AppPaths::JsonStyle::compact, true));
    return outcome;
}

} // namespace pelmar::app
