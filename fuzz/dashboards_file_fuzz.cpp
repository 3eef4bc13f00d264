// Fuzzes the dashboards file's reader and what the dashboard builds from it: any file content (or
// any list under one connection's member) never crashes the reader, the panels it gives have
// distinct ids and are no more than the list held, each reads back from its own encoding, and
// every panel's body (value, bars, lines, pie, table) builds and draws offscreen over rows the
// input also chooses (numbers, NaN, infinities, texts), however many panels there are.
#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <unistd.h>

#include "app/dashboards/dashboard_file.h"
#include "app/dashboards/panel_renderers.h"
#include "core/query/query_result.h"

namespace {

using namespace pelmar;

const Uuid connection = *Uuid::parse("ABCDEF01-1111-4111-8111-11111111AAAA");

std::filesystem::path &location()
{
    static std::filesystem::path path = std::filesystem::temp_directory_path() /
                                        ("pelmar-fuzz-dashboards-" + std::to_string(::getpid())) / "dashboards.json";
    return path;
}

// Rows the panel's SQL text chooses: one per line, cells parted by commas, the first the label.
QueryResult rowsOf(const std::string &text)
{
    QueryResult result;
    result.columns = {ResultColumn{"etichetta"}, ResultColumn{"a"}, ResultColumn{"b"}};
    std::vector<DBValue> cells;
    std::string cell;
    const auto endRow = [&] {
        if (cells.empty() && cell.empty())
            return;
        cells.push_back(cell == "NULL" ? DBValue::null() : DBValue::text(cell));
        cell.clear();
        cells.resize(3, DBValue::null());
        result.rows.push_back(std::span<const DBValue>(cells));
        cells.clear();
    };
    for (char c : text.substr(0, 4096)) {
        if (c == '\n') {
            endRow();
            if (result.rows.size() >= 300)
                break;
        } else if (c == ',' && cells.size() < 2) {
            cells.push_back(DBValue::text(cell));
            cell.clear();
        } else {
            cell += c;
        }
    }
    endRow();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication application(*argc, *argv);
    std::filesystem::create_directories(location().parent_path());
    // The folder of the file each input is written to goes with the process.
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(location().parent_path(), error);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace pelmar::app;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // A whole file, or a list under the connection's member.
    const std::string content = !input.empty() && input.front() == '{'
                                    ? std::string(input)
                                    : "{\"" + connection.text() + "\":" + std::string(input) + "}";
    std::ofstream(location(), std::ios::binary | std::ios::trunc) << content;
    const DashboardFile file(location());
    const std::vector<DashboardPanel> panels = file.load(connection);
    if (panels.size() > size)
        std::abort();
    std::set<Uuid> ids;
    for (const DashboardPanel &panel : panels) {
        if (!ids.insert(panel.id).second)
            std::abort(); // two panels of one id: one would show the other's result
        const auto back = DashboardFile::decode(DashboardFile::encode(panel));
        if (!back || !(*back == panel))
            std::abort();
    }
    // The bodies of the first panels, built and drawn as a card shows them.
    std::size_t built = 0;
    for (const DashboardPanel &panel : panels) {
        if (++built > 6)
            break;
        const QueryResult result = rowsOf(panel.sql);
        QWidget card;
        card.resize(320, 220);
        const PanelColor color = panel.color.value_or(PanelColor::teal);
        QWidget *body = nullptr;
        switch (panel.kind) {
        case PanelKind::value: body = makeValuePanel(result, 40, QColor(Qt::blue), &card); break;
        case PanelKind::pie: body = makePiePanel(result, color, &card); break;
        case PanelKind::table: body = makeTablePanel(result, QColor(Qt::black), false, &card); break;
        default: body = makeChartPanel(result, panel.kind, color, &card); break;
        }
        if (!body)
            std::abort();
        body->resize(card.size());
        (void)card.grab();
    }
    return 0;
}
