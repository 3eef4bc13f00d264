// DashboardFile: "dashboards.json", the panels of every saved connection keyed by the
// connection's upper-case id. Each save reads the file again and replaces the one connection's
// member. What cannot be read is never dropped: a panel of an unknown shape stays in its
// connection's member as it was written, a member that is no list of panels stays as it is, and a
// file that is not a JSON object is copied aside before the first save replaces it, each unreadable
// version to a name of its own, never over an earlier copy (up to asideCopyLimit of them). The file is
// written atomically and owner-only, in one exchange with the file as it was read: a version
// another window or process wrote in between is read again and the change made on it, so that
// neither write is lost.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include "app/dashboards/dashboard_panel.h"
#include "core/base/json.h"

namespace pelmar::app {

// What a save did: whether the file holds the panels now, where the unreadable contents it
// replaced were copied first, and whether it gave up because such a content could not be copied
// (the file then keeps that content and not the panels).
struct DashboardSaveOutcome {
    bool written = false;
    std::vector<std::filesystem::path> asideCopies;
    bool asideFailed = false;
};

class DashboardFile {
public:
    // The file in the application-support folder.
    static std::filesystem::path defaultLocation();
    // How many copies of unreadable contents may lie beside the file: past them a save that would
    // replace another one gives up rather than write over a copy.
    static constexpr int asideCopyLimit = 20;
    // Where an unreadable file is copied before it is replaced: the first copy's name, then the
    // `number`th's ("dashboards.illeggibile-2.json").
    static std::filesystem::path asideLocation(const std::filesystem::path &file, int number = 1);

    // `betweenReadAndWrite` runs after each read of the file and before its write: where another
    // writer may come in (a test's).
    explicit DashboardFile(std::filesystem::path location = defaultLocation(),
                           std::function<void()> betweenReadAndWrite = {})
        : m_location(std::move(location)), m_betweenReadAndWrite(std::move(betweenReadAndWrite))
    {
    }

    const std::filesystem::path &location() const { return m_location; }
    // The connection's readable panels, in order; none when the file or member is missing or
    // unreadable.
    std::vector<DashboardPanel> load(const Uuid &connectionID) const;
    // Replaces the connection's member (removed when `panels` is empty); its unreadable panels
    // follow the readable ones. On a failure the file keeps its content.
    DashboardSaveOutcome save(const std::vector<DashboardPanel> &panels, const Uuid &connectionID) const;
    // Moves each connection's member, whatever it holds (panels this program cannot read too), to
    // the id the connection took, unless a dashboard is kept under that id already; one read of
    // the file and one write for all of them. Whether the file was written; a file that is
    // missing or not a JSON object is left as it is.
    bool move(const std::map<Uuid, Uuid> &moves) const;

    static Json encode(const DashboardPanel &panel);
    // A stored refresh as a panel's: a number brought into the range the editor offers (0 to
    // longestPanelRefresh); -1 for anything that is no number.
    static std::int64_t refreshFromFile(const Json &value);
    // Nothing for an object that is not a whole panel (a missing member, an unknown kind).
    static std::optional<DashboardPanel> decode(const Json &value);

private:
    std::filesystem::path m_location;
    std::function<void()> m_betweenReadAndWrite;
};

} // namespace pelmar::app
