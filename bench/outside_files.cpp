// Speed of reading files from outside: wide dictionaries (one object of many keys) in a TablePlus
// export as JSON (linear in the number of keys) and as an XML property list (libplist compares
// each key with the ones before it; dictionaries are bounded to 65,536 keys). Each size is its own
// comparison, in alternation with the same bytes parsed by the general library alone, with no
// mapping on top (nlohmann::json for JSON, libplist's plist_from_xml for the property list): the
// ratio is what the import adds to parsing. The time per key of each side shows the growth.
#include <benchmark/benchmark.h>

#include <plist/plist.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_env.h"
#include "core/import/tableplus_import.h"

namespace {

using namespace pelmar;

std::string wideJSON(int keys)
{
    std::string json = "[{";
    for (int i = 0; i < keys; ++i)
        json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return json + "\"Driver\":\"PostgreSQL\",\"DatabaseHost\":\"db\"}]";
}

std::string widePlist(int keys)
{
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><dict>";
    for (int i = 0; i < keys; ++i)
        xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    return xml +
           "<key>Driver</key><string>MySQL</string><key>DatabaseHost</key><string>db</string></dict></array></plist>";
}

bool importedOne(const std::string &bytes)
{
    auto connections = TablePlusImport::decryptExport(bytes, std::nullopt);
    return connections && connections->size() == 1;
}

void compareImport(benchmark::State &state, const std::string &bytes, auto anchor)
{
    bench::alternateAndCompare(
        state, [&] { return importedOne(bytes); }, anchor, "the dictionary was not read");
    const double keys = double(state.range(0));
    state.counters["keys"] = keys;
    state.counters["pelmar_ns_per_key"] = state.counters["pelmar_ms"] * 1e6 / keys;
    state.counters["anchor_ns_per_key"] = state.counters["anchor_ms"] * 1e6 / keys;
}

void wideDictionaryJSON(benchmark::State &state)
{
    const std::string bytes = wideJSON(static_cast<int>(state.range(0)));
    compareImport(state, bytes, [&] {
        const nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
        return !parsed.is_discarded() && parsed.size() == 1;
    });
}
BENCHMARK(wideDictionaryJSON)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Unit(benchmark::kMillisecond)->MinTime(2);

void wideDictionaryPlist(benchmark::State &state)
{
    const std::string bytes = widePlist(static_cast<int>(state.range(0)));
    compareImport(state, bytes, [&] {
        plist_t root = nullptr;
        plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        if (!root)
            return false;
        const bool read = plist_array_get_size(root) == 1;
        plist_free(root);
        return read;
    });
}
BENCHMARK(wideDictionaryPlist)->RangeMultiplier(4)->Range(1 << 9, 1 << 15)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
