// The catalogue's entries and the memory and disk rules, in 64-bit integer arithmetic.
#include "core/assistant/local_model_catalogue.h"

#include "core/base/unicode.h"

#include <cmath>
#include <sys/statvfs.h>
#include <unistd.h>

namespace pelmar {

// Holds the list of offered models and decides which of them this machine can run. Sizes and
// memory go in as plain byte counts: memoryProblem judges memory alone, fitProblem adds the disk
// to it, and recommendedModel walks the catalogue from its end with the memory rule. An absent
// result means the model fits, otherwise the result is the Italian text to show. The entries must
// stay ordered from smallest to largest, because the recommendation relies on that order.
std::vector<LocalModel> LocalModel::catalogue()
{
    return {
        {"mistralai/Ministral-3-3B-Instruct-2512-GGUF", "Ministral 3 3B", 2779150244,
         "Il piccolo: query comuni su poche tabelle. Va anche sui computer con 8 GB."},
        {"mistralai/Ministral-3-8B-Instruct-2512-GGUF", "Ministral 3 8B", 5630652158,
         "Il miglior equilibrio: query con più join, primi per gruppo e funzioni di finestra. Va sui computer con 16 GB."},
    };
}

std::optional<LocalModel> LocalModel::catalogueEntry(const std::string &id)
{
    for (auto &model : catalogue())
        if (model.id == id)
            return model;
    return std::nullopt;
}

namespace LocalModelFit {

namespace {

// Italian digits: "." between thousands, "," before the decimals.
std::string italianNumber(double value, int decimals)
{
    // Only 1 asks for a decimal; other values of decimals give a whole number. Rounding comes
    // before the split, so a carry reaches the whole part: 1.96 becomes 20 and then "2,0".
    const double scale = decimals == 1 ? 10.0 : 1.0;
    const auto scaled = static_cast<long long>(std::llround(value * scale));
    const auto digits = std::to_string(scaled / static_cast<long long>(scale));
    std::string whole;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A dot goes in wherever a multiple of three digits remains: in "1234" that is at i = 1,
        // giving "1.234".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            whole += '.';
        whole += digits[i];
    }
    if (decimals == 1)
        whole += "," + std::to_string(scaled % 10);
    return whole;
}

} // namespace

std::int64_t physicalMemory()
{
    // 0 stands for an unknown size, and memoryProblem then reports a problem for every catalogue
    // entry.
    static const std::int64_t memory = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long size = sysconf(_SC_PAGESIZE);
        return pages > 0 && size > 0 ? std::int64_t(pages) * size : std::int64_t(0);
    }();
    return memory;
}

std::optional<std::int64_t> availableCapacity(const std::filesystem::path &folder)
{
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
    return std::int64_t(info.f_bavail) * std::int64_t(info.f_frsize);
}

std::string gigabytes(std::int64_t bytes)
{
    const double value = double(bytes) / double(std::int64_t(1) << 30);
    // The test uses the rounded tenths, so 3.98 gives 40 and reads "4 GB", not "4,0 GB".
    const bool whole = std::llround(value * 10) % 10 == 0;
    return italianNumber(value, whole ? 0 : 1) + " GB";
}

std::string sizeText(std::int64_t bytes)
{
    // Below a gigabyte one decimal of GB says nothing (a 40 MB model would read "0,0 GB").
    if (bytes < 1000000)
        return byteCountText(bytes);
    if (bytes < 1000000000) {
        const double megabytes = double(bytes) / 1e6;
        return italianNumber(megabytes, std::llround(megabytes * 10) % 10 == 0 ? 0 : 1) + " MB";
    }
    return italianNumber(double(bytes) / 1e9, 1) + " GB";
}

std::optional<std::string> memoryProblem(std::int64_t bytes, std::int64_t memory)
{
    // The file's size, 15% more and 1 GiB. For the 2779150244-byte model this is 4269764604, just
    // under half of 8 GiB (4294967296).
    const std::int64_t need = bytes + (bytes * 15) / 100 + 1073741824;
    if (need <= memory / 2)
        return std::nullopt;
    return "Mentre risponde gli servono circa " + gigabytes(need) + " di memoria. Questo computer ne ha " +
           gigabytes(memory) +
           " e Pelmar ne usa al massimo la metà, per lasciare spazio al sistema e alle altre app: con questo "
           "modello il computer rallenterebbe.";
}

std::optional<std::string> fitProblem(const LocalModel &model, std::int64_t memory, std::optional<std::int64_t> available)
{
    if (auto problem = memoryProblem(model.bytes, memory))
        return problem;
    if (!available)
        return std::nullopt;
    const std::int64_t need = model.bytes + 2147483648;
    if (*available >= need)
        return std::nullopt;
    return "Sul disco servono " + sizeText(need) + " liberi, ce ne sono " + sizeText(*available) + ".";
}

std::optional<LocalModel> recommendedModel(std::int64_t memory)
{
    const auto catalogue = LocalModel::catalogue();
    // Backwards, so the largest fitting entry wins: 16 GiB gets the second model, 8 GiB the first.
    for (auto entry = catalogue.rbegin(); entry != catalogue.rend(); ++entry)
        if (!memoryProblem(entry->bytes, memory))
            return *entry;
    return std::nullopt;
}

} // namespace LocalModelFit

} // namespace pelmar
