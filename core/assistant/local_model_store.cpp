// The store's scans, derived lists, folders and file operations.
#include "core/assistant/local_model_store.h"

#include <algorithm>

#include "core/assistant/gguf_check.h"
#include "core/assistant/llama_runtime.h"
#include "core/assistant/local_model_catalogue.h"
#include "core/assistant/local_model_download.h"
#include "core/base/json.h"
#include "core/paths/app_paths.h"
#include "core/settings/settings_store.h"

namespace pelmar {

namespace fs = std::filesystem;

namespace {

// Works on the text of the path, without touching the disk: links stay unresolved and the folder
// need not exist. lexically_normal keeps a trailing slash, which shows as an empty filename, so
// "/a/./b/" first becomes "/a/b/" and then "/a/b". The root is left alone.
fs::path standardized(const fs::path &folder)
{
    auto path = folder.lexically_normal();
    if (path.has_filename() == false && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

// Compares spellings, so a link and its target count as different folders here. The scan settles
// that case with canonical paths.
bool sameFolder(const fs::path &a, const fs::path &b) { return standardized(a) == standardized(b); }

// What the scan takes over from a downloaded model's manifest. The size comes from here too and is
// not measured again from the file.
struct Manifest {
    std::string id;
    std::string name;
    std::int64_t bytes = 0;
};

// Gives nothing on the first missing key or wrong type. The scan then treats the folder as one
// without a manifest, so a GGUF file in it is still listed, under the folder's path instead of a
// hub id.
std::optional<Manifest> readManifest(const fs::path &folder)
{
    auto text = AppPaths::readOutsideFile(folder / LocalModelStore::manifestName, 1 << 16);
    if (!text)
        return std::nullopt;
    auto json = parseOutsideJSON(*text);
    if (!json || !json->is_object())
        return std::nullopt;
    const auto id = json->find("id");
    const auto name = json->find("name");
    const auto bytes = json->find("bytes");
    if (id == json->end() || !id->is_string() || name == json->end() || !name->is_string() || bytes == json->end() ||
        !bytes->is_number_integer())
        return std::nullopt;
    // A manifest is read from disk: an id that is not a hub id would become a path later.
    if (!LocalModelDownload::isValidModelID(id->get<std::string>()))
        return std::nullopt;
    return Manifest{id->get<std::string>(), name->get<std::string>(), bytes->get<std::int64_t>()};
}

// is_regular_file follows links, so a link to a GGUF file counts, while a failed query or a
// dangling link gives false. The suffix is matched with its case: "a.GGUF" is passed over.
bool isModelFile(const fs::directory_entry &entry)
{
    std::error_code error;
    const auto name = entry.path().filename().string();
    // Projector files of vision models are not language models on their own.
    return entry.is_regular_file(error) && name.ends_with(".gguf") && !name.starts_with(".") &&
           !name.starts_with("mmproj");
}

// A missing value, or one that is not an array, reads as an empty list, and items that are not
// strings are skipped, so a damaged setting costs its bad entries and not the rest.
std::vector<std::string> storedPaths(const SettingsStore &settings)
{
    std::vector<std::string> paths;
    if (auto value = settings.value(LocalModelStore::previousFoldersKey); value && value->is_array())
        for (const auto &item : *value)
            if (item.is_string())
                paths.push_back(item.get<std::string>());
    return paths;
}

void storePaths(SettingsStore &settings, const std::vector<std::string> &paths)
{
    (void)settings.set(LocalModelStore::previousFoldersKey, Json(paths));
}

// Names in the order of the file manager: letter case aside, digits by their value.
bool naturalLess(const std::string &a, const std::string &b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            // Both digit runs are measured to their ends first, then compared as text, so a number
            // of any length works without overflowing an integer.
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            const auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Leading zeros go before the comparison. For a run of zeros alone find_first_not_of
            // gives npos, and min turns that into the run's length, leaving an empty string that
            // sorts before other numbers.
            const auto ta = na.substr(std::min(na.find_first_not_of('0'), na.size()));
            const auto tb = nb.substr(std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number: "9" against "10" is 1
            // digit against 2, so "9" comes first. Runs of equal length can then be compared as
            // text.
            if (ta.size() != tb.size())
                return ta.size() < tb.size();
            if (ta != tb)
                return ta < tb;
            // Equal values, such as "07" and "7", are stepped over whole, since the two runs may
            // differ in length.
            i = ei;
            j = ej;
            continue;
        }
        // The cast matters: tolower is undefined for a negative char, which a byte of a UTF-8
        // letter can be.
        const auto ca = std::tolower(static_cast<unsigned char>(a[i]));
        const auto cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb)
            return ca < cb;
        ++i;
        ++j;
    }
    // One name has run out, so the one with nothing left comes first: "model" before "model 2".
    // Names that end together are equal, as a strict ordering for the sort requires.
    return a.size() - i < b.size() - j;
}

} // namespace

std::string_view rawValue(InstalledModel::Source source)
{
    switch (source) {
    case InstalledModel::Source::pelmar: return "pelmar";
    case InstalledModel::Source::own: return "own";
    case InstalledModel::Source::lmStudio: return "lmStudio";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can still warn when a new source is left out.
    return "own";
}

// The map is walked in id order and the sort is stable, so models with equal names keep the order
// of their ids. Unsupported models are included; problem() gives the reason for them.
std::vector<InstalledModel> LocalModelList::others() const
{
    std::vector<InstalledModel> list;
    for (const auto &[id, model] : installed)
        if (model.source != InstalledModel::Source::pelmar)
            list.push_back(model);
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return naturalLess(a.name, b.name); });
    return list;
}

// Downloads whose id the catalogue no longer has. Names are compared byte by byte here, so
// capitals come before small letters, unlike in others().
std::vector<InstalledModel> LocalModelList::outdated() const
{
    std::vector<InstalledModel> list;
    for (const auto &[id, model] : installed)
        if (model.source == InstalledModel::Source::pelmar && !LocalModel::catalogueEntry(id))
            list.push_back(model);
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.name < b.name; });
    return list;
}

// Leaves out models with an unsupported header and those whose size gives a memory problem,
// smallest first. Models found elsewhere are not considered until they are moved.
std::vector<InstalledModel> LocalModelList::usable(std::int64_t memory) const
{
    std::vector<InstalledModel> list;
    for (const auto &[id, model] : installed)
        if (!unsupported.contains(id) && !LocalModelFit::memoryProblem(model.bytes, memory))
            list.push_back(model);
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a.bytes < b.bytes; });
    return list;
}

// The pointer is into this list's own vector, so it holds only while the list lives unchanged. Two
// previous folders may hold the same id; the one scanned first is returned.
const InstalledModel *LocalModelList::elsewhereModel(const std::string &id) const
{
    for (const auto &model : elsewhere)
        if (model.id == id)
            return &model;
    return nullptr;
}

// An unsupported model is reported as such even when it is also too large, because more memory
// would not make it load.
std::optional<std::string> LocalModelList::problem(const InstalledModel &model, std::int64_t memory) const
{
    if (const auto found = unsupported.find(model.id); found != unsupported.end())
        return found->second;
    return LocalModelFit::memoryProblem(model.bytes, memory);
}

LocalModelStore::LocalModelStore(SettingsStore &settings, fs::path supportFolder, fs::path home)
    : m_settings(settings), m_support(std::move(supportFolder)), m_home(std::move(home))
{
}

fs::path LocalModelStore::modelsFolder() const
{
    // A relative path would depend on the process's working directory, so it is ignored in favour
    // of the default.
    if (auto stored = m_settings.text(modelsFolderKey); stored && fs::path(*stored).is_absolute())
        return fs::path(*stored);
    return defaultFolder();
}

std::string LocalModelStore::hubAddress() const
{
    return m_settings.text(hubAddressKey).value_or(std::string(defaultHubAddress));
}

// Stored folders come first, then the default one when it is not in use. Repeats are found by
// standardized path, but the stored spelling is returned, because forgetPreviousFolder removes by
// exact text.
std::vector<fs::path> LocalModelStore::previousFolders() const
{
    std::vector<fs::path> candidates;
    for (const auto &path : storedPaths(m_settings))
        candidates.emplace_back(path);
    const auto current = modelsFolder();
    if (!sameFolder(current, defaultFolder()))
        candidates.push_back(defaultFolder());
    std::vector<fs::path> folders;
    std::set<fs::path> seen;
    for (const auto &folder : candidates)
        if (seen.insert(standardized(folder)).second && !sameFolder(folder, current))
            folders.push_back(folder);
    return folders;
}

void LocalModelStore::setModelsFolder(const fs::path &folder)
{
    // Read before the setting changes, since modelsFolder() would give the new folder afterwards.
    // Going from /d/A to /d/B stores /d/A as previous; going back removes /d/A from the list and
    // adds /d/B.
    const auto old = modelsFolder();
    auto paths = storedPaths(m_settings);
    std::erase(paths, folder.string());
    // The default folder is not stored because previousFolders() adds it by itself.
    if (!sameFolder(old, defaultFolder()) && std::find(paths.begin(), paths.end(), old.string()) == paths.end())
        paths.push_back(old.string());
    storePaths(m_settings, paths);
    // The default is kept as the absence of the setting, so modelsFolder() falls through to
    // defaultFolder().
    if (sameFolder(folder, defaultFolder()))
        (void)m_settings.remove(modelsFolderKey);
    else
        (void)m_settings.set(modelsFolderKey, folder.string());
}

void LocalModelStore::forgetPreviousFolder(const fs::path &folder)
{
    auto paths = storedPaths(m_settings);
    std::erase(paths, folder.string());
    storePaths(m_settings, paths);
}

// Starts with no folders visited, for a scan that stands alone. Scans that must not repeat one
// another's folders share a set through the other overload.
void LocalModelStore::scan(const fs::path &folder, int depth, InstalledModel::Source source,
                           std::vector<InstalledModel> &into)
{
    std::set<fs::path> visited;
    scan(folder, depth, source, into, visited);
}

// Adds at most one model per folder and stops descending where it finds one. Results are appended,
// so what `into` already holds stays.
void LocalModelStore::scan(const fs::path &folder, int depth, InstalledModel::Source source,
                           std::vector<InstalledModel> &into, std::set<fs::path> &visited)
{
    std::error_code error;
    // A folder reached again (a link to a folder above, or two links to one folder) is read
    // once: a loop ends there, and one model never shows twice.
    const auto canonical = fs::canonical(folder, error);
    // canonical fails on a folder that does not exist, so a missing root simply adds nothing.
    if (error || !visited.insert(canonical).second)
        return;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error)
        return;
    // Directory order is unspecified. Sorting makes the choice of file repeatable: with a.gguf and
    // b.gguf in one folder, a.gguf is taken.
    std::sort(entries.begin(), entries.end());
    std::optional<fs::path> modelFile;
    for (const auto &entry : entries)
        if (isModelFile(entry)) {
            modelFile = entry.path();
            break;
        }
    // On failure file_size returns the largest unsigned value, which the cast would turn into -1,
    // so 0 is given instead.
    const auto size = [](const fs::path &file) {
        std::error_code sizeError;
        const auto bytes = fs::file_size(file, sizeError);
        return sizeError ? std::int64_t(0) : static_cast<std::int64_t>(bytes);
    };
    // Both are needed: a manifest without a model file does not make a model. The source is pelmar
    // whichever root is being scanned, so a download is recognised in a previous folder too.
    if (auto manifest = readManifest(folder); manifest && modelFile) {
        into.push_back({manifest->id, manifest->name, folder, *modelFile, manifest->bytes, InstalledModel::Source::pelmar});
        return;
    }
    if (modelFile) {
        // Without a manifest the folder's path serves as the id, which is why resolve() accepts an
        // absolute path.
        into.push_back({folder.string(), folder.filename().string(), folder, *modelFile, size(*modelFile), source});
        return;
    }
    // The root is depth 0, so folders down to depth 3 are examined but those at depth 3 are not
    // entered further. A download at org/name sits at depth 2.
    if (depth > 2)
        return;
    // Real folders before links, so that a model reached both ways is listed at its own path.
    for (const bool links : {false, true})
        for (const auto &entry : entries) {
            // is_directory follows a link while is_symlink asks about the entry itself, so a link
            // to a folder waits for the second pass and a dangling one is skipped in both.
            std::error_code inner;
            // Hidden folders (".partial" among them) are never entered.
            if (!entry.path().filename().string().starts_with(".") && entry.is_directory(inner) &&
                entry.is_symlink(inner) == links)
                scan(entry.path(), depth + 1, source, into, visited);
        }
}

// Reads the header and does not load the model; nothing returned means no objection. Memory is
// judged apart, in problem().
std::optional<std::string> LocalModelStore::supportProblem(const InstalledModel &model)
{
    auto header = GGUFCheck::readHeader(model.file);
    if (!header)
        return errorMessage(header.error());
    if (!header->architecture)
        return std::string("Nel file GGUF manca general.architecture: non è un modello di testo che llama.cpp sa caricare.");
    if (!LlamaRuntime::knowsArchitecture(*header->architecture))
        return "llama.cpp non conosce ancora l'architettura «" + *header->architecture + "» di questo modello.";
    return std::nullopt;
}

// The caller's set is filled along the way, so refresh() can go on to the previous folders without
// reading these again.
std::map<std::string, InstalledModel> LocalModelStore::installedModels(std::set<fs::path> &visited) const
{
    std::vector<InstalledModel> found;
    scan(modelsFolder(), 0, InstalledModel::Source::own, found, visited);
    std::map<std::string, InstalledModel> installed;
    for (auto &model : found)
        installed[model.id] = std::move(model);
    found.clear();
    scan(lmStudioFolder(), 0, InstalledModel::Source::lmStudio, found, visited);
    // emplace leaves an existing entry in place, so for an id found in both roots the copy in the
    // models folder wins.
    for (auto &model : found)
        installed.emplace(model.id, std::move(model));
    return installed;
}

// More than a read: it also drops previous folders from the settings when they add nothing. The
// order matters, since elsewhere and partials are both judged against the finished installed map.
LocalModelList LocalModelStore::refresh()
{
    LocalModelList list;
    // One set of folders for every root: a root inside another, or linked to it, adds nothing.
    std::set<fs::path> visited;
    list.installed = installedModels(visited);
    for (const auto &folder : previousFolders()) {
        std::vector<InstalledModel> found;
        scan(folder, 0, InstalledModel::Source::own, found, visited);
        bool kept = false;
        for (auto &model : found)
            if (!list.installed.contains(model.id)) {
                list.elsewhere.push_back(std::move(model));
                kept = true;
            }
        // previousFolders() returned its own vector, so changing the stored list inside the loop
        // does not disturb the iteration.
        if (!kept && !sameFolder(folder, defaultFolder()))
            forgetPreviousFolder(folder);
    }
    // Downloads passed their checks when they arrived; the header is read again at load.
    const auto check = [&](const InstalledModel &model) {
        if (model.source != InstalledModel::Source::pelmar)
            if (auto problem = supportProblem(model))
                list.unsupported[model.id] = *problem;
    };
    for (const auto &[id, model] : list.installed)
        check(model);
    for (const auto &model : list.elsewhere)
        check(model);
    std::error_code error;
    // A partial folder counts for a catalogue model that is not installed from any root; one left
    // beside an installed model is not offered for resuming.
    for (const auto &model : LocalModel::catalogue())
        if (!list.installed.contains(model.id) &&
            fs::exists(LocalModelDownload::partialFolder(modelsFolder(), model.id), error))
            list.partials.insert(model.id);
    return list;
}

// Scans the disk afresh and leaves the settings alone, unlike refresh(). An id missing from the
// installed models is then tried as a folder.
std::optional<InstalledModel> LocalModelStore::resolve(const std::string &id) const
{
    std::set<fs::path> visited;
    auto installed = installedModels(visited);
    if (const auto found = installed.find(id); found != installed.end())
        return found->second;
    // An id of a folder is a path: inside the models folder unless it is absolute.
    std::vector<InstalledModel> found;
    const fs::path folder = fs::path(id).is_absolute() ? fs::path(id) : modelsFolder() / fs::path(id);
    if (!fs::path(id).is_absolute() && !LocalModelDownload::isSafeRelativePath(id))
        return std::nullopt;
    // Starting at depth 3 examines this one folder without entering its subfolders, so at most one
    // model comes back. Its id may differ from the one asked for: a relative "foo" without a
    // manifest returns the folder's full path as id.
    scan(folder, 3, InstalledModel::Source::own, found);
    if (found.empty())
        return std::nullopt;
    return found.front();
}

void LocalModelStore::deleteDownloaded(const std::string &id, const LocalModelList &list)
{
    // The installed copy is preferred; one in a previous folder is deleted only when no installed
    // model has the id.
    const InstalledModel *model = nullptr;
    if (const auto found = list.installed.find(id); found != list.installed.end())
        model = &found->second;
    else
        model = list.elsewhereModel(id);
    // Folders of the user's own models and of lmStudioFolder() are left untouched. The id is
    // checked because it becomes part of the partial folder's path below.
    if (!model || model->source != InstalledModel::Source::pelmar || !LocalModelDownload::isValidModelID(id))
        return;
    std::error_code error;
    fs::remove_all(model->folder, error);
    // For org/name this is the org folder, removed once its last model is gone. The models folder
    // itself stays even when empty, and is_empty gives false on an error.
    const auto emptied = model->folder.parent_path();
    if (fs::is_empty(emptied, error) && !sameFolder(emptied, modelsFolder()))
        fs::remove(emptied, error);
    fs::remove_all(LocalModelDownload::partialFolder(modelsFolder(), id), error);
    LocalModelDownload::removeEmptyPartials(modelsFolder());
}

Result<fs::path, Error> LocalModelStore::move(const InstalledModel &model) const
{
    const bool downloaded = model.source == InstalledModel::Source::pelmar;
    if (downloaded && !LocalModelDownload::isValidModelID(model.id))
        return unexpected(Error("Il nome del modello «" + model.id + "» non è valido."));
    // A download goes back to org/name under the models folder, while another model keeps just its
    // folder name: /old/x/mine becomes mine.
    const auto destination = downloaded ? modelsFolder() / model.id : modelsFolder() / model.folder.filename();
    std::error_code error;
    // symlink_status does not follow links, so even a dangling link counts as taken. Without this
    // check a rename could replace an empty folder on POSIX systems.
    if (fs::exists(fs::symlink_status(destination, error)))
        return unexpected(Error("Nella cartella dei modelli c'è già una cartella «" + destination.filename().string() + "»."));
    // rename does not create missing parents, and the org folder of a download may not exist yet.
    if (auto made = AppPaths::createFolder(destination.parent_path()); !made)
        return unexpected(made.error());
    fs::rename(model.folder, destination, error);
    if (error == std::errc::cross_device_link) {
        // Another disk: a copy, then the original goes once the copy is whole.
        error.clear();
        fs::copy(model.folder, destination, fs::copy_options::recursive, error);
        // Kept apart from `error`, so that cleaning up after a failed copy cannot hide why it
        // failed, and an original that resists removal does not turn a finished copy into a
        // failure.
        std::error_code cleanup;
        if (!error)
            fs::remove_all(model.folder, cleanup);
        else
            fs::remove_all(destination, cleanup);
    }
    if (error)
        return unexpected(Error("Il modello non si è spostato: " + systemErrorText(error.value())));
    // The move is already done here, so an error while tidying the old parent does not change the
    // result.
    const auto parent = model.folder.parent_path();
    if (fs::is_empty(parent, error))
        fs::remove(parent, error);
    return destination;
}

} // namespace pelmar
