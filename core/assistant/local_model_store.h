// LocalModelStore: the local models the assistant can run, rebuilt from the disk on each refresh:
// downloaded models (a folder with the manifest "pelmar-model.json") and the user's own GGUF
// models in the models folder and in LM Studio's folder, models left in earlier models folders,
// why the runtime cannot load a found model, and deleting and moving them. Only two settings are
// kept: the models folder and the earlier ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace pelmar {

class SettingsStore;

struct InstalledModel {
    enum class Source { pelmar, own, lmStudio };
    std::string id; // the catalogue id for a download; the folder's path for the others
    std::string name;
    std::filesystem::path folder;
    std::filesystem::path file; // the GGUF file the runtime loads
    std::int64_t bytes = 0;
    Source source = Source::own;
    bool operator==(const InstalledModel &) const = default;
};

struct LocalModelList {
    std::map<std::string, InstalledModel> installed;
    std::vector<InstalledModel> elsewhere;         // in earlier folders, id not installed
    std::map<std::string, std::string> unsupported; // id -> why the runtime cannot load it
    std::set<std::string> partials;                 // catalogue ids with a partial folder on disk
    bool operator==(const LocalModelList &) const = default;

    // Installed models that are not downloads, by name; downloads no longer in the catalogue.
    std::vector<InstalledModel> others() const;
    std::vector<InstalledModel> outdated() const;
    // Installed, supported and within half of `memory`, smallest first.
    std::vector<InstalledModel> usable(std::int64_t memory) const;
    const InstalledModel *elsewhereModel(const std::string &id) const;
    // The model's unsupported reason, else its memory problem.
    std::optional<std::string> problem(const InstalledModel &model, std::int64_t memory) const;
};

class LocalModelStore {
public:
    static constexpr const char *modelsFolderKey = "assistant.modelsFolder";
    static constexpr const char *previousFoldersKey = "assistant.previousModelsFolders";
    static constexpr const char *hubAddressKey = "assistant.hubAddress";
    static constexpr const char *manifestName = "pelmar-model.json";

    // `home` is the user's home folder (LM Studio's models are under it).
    LocalModelStore(SettingsStore &settings, std::filesystem::path supportFolder, std::filesystem::path home);

    std::filesystem::path defaultFolder() const { return m_support / "Models"; }
    std::filesystem::path modelsFolder() const;
    std::filesystem::path lmStudioFolder() const { return m_home / ".lmstudio" / "models"; }
    std::string hubAddress() const;
    std::vector<std::filesystem::path> previousFolders() const;
    void setModelsFolder(const std::filesystem::path &folder);
    void forgetPreviousFolder(const std::filesystem::path &folder);

    // Appends the models found in `folder` up to three levels down, each folder read once
    // (links followed, by the canonical folder).
    static void scan(const std::filesystem::path &folder, int depth, InstalledModel::Source source,
                     std::vector<InstalledModel> &into);
    static void scan(const std::filesystem::path &folder, int depth, InstalledModel::Source source,
                     std::vector<InstalledModel> &into, std::set<std::filesystem::path> &visited);
    // Why the runtime cannot load the model; absent when it can. Downloads are not asked.
    static std::optional<std::string> supportProblem(const InstalledModel &model);

    // Scans everything, forgets earlier folders left without a model, checks support.
    LocalModelList refresh();
    // The model the assistant would load for `id`: an installed one, else a folder at an
    // absolute path, else one inside the models folder.
    std::optional<InstalledModel> resolve(const std::string &id) const;

    // Removes a downloaded model's folder (others are never deleted) and its partial files.
    void deleteDownloaded(const std::string &id, const LocalModelList &list);
    // Moves the model into the models folder; the destination path, or why not.
    Result<std::filesystem::path, Error> move(const InstalledModel &model) const;

private:
    std::map<std::string, InstalledModel> installedModels(std::set<std::filesystem::path> &visited) const;

    SettingsStore &m_settings;
    std::filesystem::path m_support;
    std::filesystem::path m_home;
};

std::string_view rawValue(InstalledModel::Source source);

} // namespace pelmar
