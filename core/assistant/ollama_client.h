// OllamaClient: what the assistant asks of a local Ollama server: whether it runs and which chat
// models it offers (its "api/tags"), whether Ollama is installed here, and which model to choose
// when the user has chosen none. The server's address is the "assistant.ollamaAddress" setting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

inline constexpr std::string_view defaultOllamaAddress = "http://127.0.0.1:11434";

// The host (and port) of an http:// or https:// address of nothing but a host, an optional port
// and a final "/"; absent for anything else (a login, a path, a query or white space would
// change where requests go or what they carry). `plain` tells whether it is http://.
std::optional<std::string_view> serviceHost(std::string_view address, bool *plain = nullptr);
// Why the text cannot be the server's address (an http:// or https:// address of a host, an
// optional port, nothing after it but a "/"); absent when it can.
std::optional<std::string> ollamaAddressProblem(std::string_view address);
// The address with `path` appended ("api/chat"), one "/" between them.
std::string ollamaEndpoint(std::string_view address, std::string_view path);

struct OllamaClient {
    struct Model {
        std::string name;
        std::int64_t size = 0;
        bool operator==(const Model &) const = default;
    };

    struct Status {
        bool running = false;
        std::vector<Model> models; // running: the chat models, by name
        bool installed = false;    // stopped: Ollama's program is on this computer

        static Status runningWith(std::vector<Model> models) { return {true, std::move(models), false}; }
        static Status stopped(bool installed) { return {false, {}, installed}; }
        // Why no model can be used; absent exactly when the server runs with a model.
        std::optional<std::string> problem() const;
        bool operator==(const Status &) const = default;
    };

    // Asks the server with a 2 s time-out; every failure (no server, another status, a reply
    // that does not read as the list) is `stopped`. Never fails.
    static Status status(std::string_view address, const std::vector<std::filesystem::path> &programs = installPaths());
    // The reply of "api/tags" as the running list: embedding models dropped, sorted by name
    // (byte order); absent when it is not an object with a "models" array of name and size.
    static std::optional<std::vector<Model>> readTags(std::string_view body);
    // Where Ollama's program is looked for.
    static std::vector<std::filesystem::path> installPaths();
    static bool isInstalled(const std::vector<std::filesystem::path> &programs);
    // The first "coder" model, else the first "qwen" one, else the smallest (the first of equals).
    static std::optional<Model> defaultModel(const std::vector<Model> &models);
};

} // namespace pelmar
