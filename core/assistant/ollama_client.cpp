// The Ollama client over the drivers' HTTP request.
#include "core/assistant/ollama_client.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "core/assistant/assistant_text.h"
#include "core/base/json.h"
#include "core/http/https_get.h"

namespace pelmar {

// Returns a view into `address`, so the result is valid only as long as the caller's text. The
// scheme is matched in lower case only.
std::optional<std::string_view> serviceHost(std::string_view address, bool *plain)
{
    std::string_view rest;
    if (address.starts_with("http://"))
        rest = address.substr(7);
    else if (address.starts_with("https://"))
        rest = address.substr(8);
    else
        return std::nullopt;
    // Set as soon as the scheme is known, so `plain` can be written even when the result is
    // absent; without a scheme it stays untouched.
    if (plain)
        *plain = address.starts_with("http://");
    if (rest.ends_with('/'))
        rest.remove_suffix(1);
    if (rest.empty())
        return std::nullopt;
    // The cast matters: std::isalnum is undefined for negative values, which bytes of UTF-8 text
    // can be. Brackets and colons let an IPv6 host such as "[::1]:11434" through.
    for (const char c : rest)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']'))
            return std::nullopt;
    return rest;
}

std::optional<std::string> ollamaAddressProblem(std::string_view address)
{
    if (serviceHost(address))
        return std::nullopt;
    return std::string("L'indirizzo di Ollama non è valido: scrivilo come http://127.0.0.1:11434.");
}

std::string ollamaEndpoint(std::string_view address, std::string_view path)
{
    // The address is not checked here, so callers run ollamaAddressProblem first. `path` must not
    // start with "/", or the URL would get two.
    std::string url(address);
    if (!url.ends_with('/'))
        url += '/';
    url += path;
    return url;
}

std::optional<std::string> OllamaClient::Status::problem() const
{
    if (!running)
        return installed ? std::string("Ollama è installato ma non è avviato. Aprilo (o avvia «ollama serve» nel "
                                       "Terminale) e i suoi modelli compariranno qui.")
                         : std::string("Ollama non è installato su questo computer. È un'app gratuita (ollama.com) che "
                                       "fa girare modelli in locale: se lo usi già, Pelmar può usare i suoi modelli.");
    if (models.empty())
        return std::string("Ollama è avviato ma non ha modelli. Scaricane uno dal Terminale, per esempio «ollama pull "
                           "qwen3.5:9b», poi torna qui.");
    return std::nullopt;
}

// One malformed entry rejects the whole reply, which status() then reports as stopped. An empty
// "models" array is a valid, empty list: the server runs but has nothing to offer.
std::optional<std::vector<OllamaClient::Model>> OllamaClient::readTags(std::string_view body)
{
    auto parsed = parseOutsideJSON(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto list = parsed->find("models");
    if (list == parsed->end() || !list->is_array())
        return std::nullopt;
    std::vector<Model> models;
    for (const auto &entry : *list) {
        if (!entry.is_object())
            return std::nullopt;
        const auto name = entry.find("name");
        const auto size = entry.find("size");
        if (name == entry.end() || !name->is_string() || size == entry.end() || !size->is_number_integer())
            return std::nullopt;
        Model model{name->get<std::string>(), size->get<std::int64_t>()};
        // Filtered by name alone; if every model is dropped, problem() says that Ollama has no
        // models.
        if (!containsIgnoringCase(model.name, "embed"))
            models.push_back(std::move(model));
    }
    std::stable_sort(models.begin(), models.end(), [](const Model &a, const Model &b) { return a.name < b.name; });
    return models;
}

OllamaClient::Status OllamaClient::status(std::string_view address, const std::vector<std::filesystem::path> &programs)
{
    // An invalid address sends no request and goes straight to the stopped result.
    if (!ollamaAddressProblem(address)) {
        HTTPSRequest request;
        request.url = ollamaEndpoint(address, "api/tags");
        request.timeout = std::chrono::milliseconds(2000);
        request.plainHTTPAllowed = true;
        auto reply = httpSend(request);
        if (reply && reply->status == 200)
            if (auto models = readTags(reply->body))
                return Status::runningWith(std::move(*models));
    }
    // Every failure above ends here, so the disk is searched for the program only when no list was
    // read.
    return Status::stopped(isInstalled(programs));
}

std::vector<std::filesystem::path> OllamaClient::installPaths()
{
    std::vector<std::filesystem::path> paths{"/usr/local/bin/ollama", "/usr/bin/ollama"};
    // With an empty HOME the path would become relative and be looked up in the working directory.
    if (const char *home = std::getenv("HOME"); home && *home)
        paths.push_back(std::filesystem::path(home) / ".local/bin/ollama");
    return paths;
}

bool OllamaClient::isInstalled(const std::vector<std::filesystem::path> &programs)
{
    // The error_code overload keeps exists() from throwing: a path that cannot be examined counts
    // as absent.
    std::error_code error;
    return std::any_of(programs.begin(), programs.end(),
                       [&](const auto &path) { return std::filesystem::exists(path, error); });
}

std::optional<OllamaClient::Model> OllamaClient::defaultModel(const std::vector<Model> &models)
{
    if (models.empty())
        return std::nullopt;
    // The words are the outer loop, so a word's rank beats the list's order: from "qwen3:8b" and
    // "starcoder2:3b" the second is chosen, as it contains "coder".
    for (const std::string_view word : {"coder", "qwen"})
        for (const auto &model : models)
            if (containsIgnoringCase(model.name, word))
                return model;
    // Dereferencing is valid because the empty list returned earlier; min_element yields the first
    // of equal sizes.
    return *std::min_element(models.begin(), models.end(),
                             [](const Model &a, const Model &b) { return a.size < b.size; });
}

} // namespace pelmar
