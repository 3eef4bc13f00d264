// The hub listing, the resumable fetch over the drivers' libcurl wrapper, and the download's
// steps. The file is written as "<name>.arriving" and takes its name only once its size and
// SHA-256 match the listing, so a file under its real name has always passed both checks.
#include "core/assistant/local_model_download.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "core/assistant/ollama_client.h"
#include "core/base/json.h"
#include "core/base/openssl_library.h"
#include "core/paths/app_paths.h"
#include "core/http/https_get.h"

namespace pelmar {

namespace fs = std::filesystem;

// Fetches one model file from the hub into a partial folder, verifies it and moves the finished
// folder into place. The run function drives the steps: remoteFile asks for the listing and
// wantedFile picks the single acceptable entry, fetchOnce appends to or restarts the arriving
// file, fileSHA256 checks it, and renames publish first the file and then its folder. Whatever an
// interrupted transfer left on disk is the only state carried to the next attempt or run. Failures
// travel as DownloadError values with Italian texts, and one cancel flag is polled throughout the
// long steps.
DownloadError DownloadError::status(long code)
{
    return {Kind::status, {"Hugging Face ha risposto con il codice " + std::to_string(code) + ".", {}, {}}};
}

DownloadError DownloadError::incomplete(const std::string &path)
{
    return {Kind::incomplete, {"Il file «" + path + "» è arrivato incompleto: Riprendi lo scarica di nuovo.", {}, {}}};
}

// Returned both when no entry matches and when several do, since wantedFile accepts exactly one.
DownloadError DownloadError::noWeights()
{
    return {Kind::noWeights, {"Il modello non è più disponibile su Hugging Face.", {}, {}}};
}

// The advice to resume works because run deletes the mismatching file first, so the next fetch
// starts from byte zero.
DownloadError DownloadError::checksum(const std::string &path)
{
    return {Kind::checksum,
            {"Il file «" + path + "» non corrisponde all'impronta SHA-256 indicata da Hugging Face: non è stato usato.",
             {}, "Riprendi per scaricarlo di nuovo."}};
}

DownloadError DownloadError::invalid(const std::string &what)
{
    return {Kind::invalid, {"L'elenco dei file di Hugging Face non è valido: " + what + ".", {}, {}}};
}

namespace LocalModelDownload {

namespace {

// The cast matters: isalnum has undefined behaviour for negative values, which a plain char
// holding a non-ASCII byte can have.
bool isNameCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
}

// Refusing a leading dot excludes "." and "..", and also ".partial", so no model id can name the
// folder where unfinished downloads live. Slashes fail the character test, so a name is a single
// path component.
bool isSafeName(std::string_view name)
{
    if (name.empty() || name.front() == '.' || name.size() > 200)
        return false;
    for (const char c : name)
        if (!isNameCharacter(c))
            return false;
    return true;
}

bool isLoopbackHost(std::string_view host)
{
    // The port is cut only when there is no bracket, because an IPv6 address has colons of its
    // own. "localhost:8080" becomes "localhost", while "[::1]:8080" takes the other branch, which
    // accepts nothing or a colon after the bracket.
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
        host = host.substr(0, colon);
    else if (host.starts_with("[::1]"))
        return host == "[::1]" || host.substr(5).starts_with(":");
    return host == "127.0.0.1" || host == "localhost";
}

// Keeps only the characters a URL may carry unescaped; a space (0x20) becomes "%20". A slash would
// be encoded too, so fileAddress passes one path segment at a time.
std::string percentEncoded(std::string_view name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '_' || c == '-' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// A missing or unreadable file gives -1, which cannot equal a listed size because wantedFile
// accepts only positive ones.
std::int64_t sizeOnDisk(const fs::path &file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// 64 hex digits are the 32 bytes of a SHA-256. Either letter case passes here; wantedFile lowers
// it afterwards.
bool isHex64(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// One attempt at the file: continues the arriving file from its size with a Range request when
// some of it is there; a server that answers 200 instead sends it whole and the file restarts.
Result<void, DownloadError> fetchOnce(const Request &request, const std::string &url, const fs::path &arriving,
                                      std::int64_t expected)
{
    std::int64_t offset = sizeOnDisk(arriving);
    // No file yet (-1) or one longer than the listing cannot be continued, so the transfer starts
    // over.
    if (offset < 0 || offset > expected)
        offset = 0;
    std::ofstream out;
    bool opened = false;
    long status = 0;
    bool writeFailed = false;
    std::int64_t written = 0;
    HTTPSRequest http;
    http.url = url;
    // Plain HTTP is allowed only if the address already uses it, and remoteFile, which run calls
    // first, refuses such an address unless it is this computer's.
    http.plainHTTPAllowed = url.starts_with("http://");
    http.redirects = 5;
    http.timeout = std::chrono::hours(48);
    http.stallLimit = std::chrono::seconds(60);
    http.abandon = request.cancel;
    if (offset > 0)
        http.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    // The output file is opened at the first piece, once the status is known, and not before:
    // opening it earlier for truncation would lose the resumable bytes. Returning false from this
    // callback ends the transfer.
    auto streamed = httpStream(http, [&](long replyStatus, std::string_view piece) {
        status = replyStatus;
        if (!opened) {
            // A partial reply is appended only if a range was asked for; otherwise its bytes might
            // not belong at the start of the file.
            if (status == 206 && offset > 0) {
                out.open(arriving, std::ios::binary | std::ios::app);
            } else if (status == 200) {
                // The reply starts from byte zero, so the old offset must not count in the
                // progress or the size limit.
                offset = 0;
                out.open(arriving, std::ios::binary | std::ios::trunc);
            } else {
                // The body of any other reply, such as an error page, must not get into the model
                // file.
                return false;
            }
            opened = true;
            if (!out)
                return !(writeFailed = true);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out)
            return !(writeFailed = true);
        written += static_cast<std::int64_t>(piece.size());
        // More than the listing announced is a wrong file: stop rather than fill the disk.
        if (offset + written > expected)
            return false;
        // Progress includes the resumed part: with 1000 bytes on disk and a first piece of 200, it
        // reports 1200.
        if (request.progress)
            request.progress(offset + written, expected);
        return !(request.cancel && request.cancel->load());
    });
    // Closing flushes what the stream still buffers, so the caller's size check and hash read the
    // whole file.
    out.close();
    // Cancellation and a failed write are tested before the transfer's own result, because both
    // stop it from the callback and would otherwise be reported as an interrupted download or a
    // status.
    if (request.cancel && request.cancel->load())
        return unexpected(DownloadError::cancelled());
    if (writeFailed)
        return unexpected(DownloadError::failed("Il file «" + arriving.filename().string() + "» non si scrive sul disco."));
    if (!streamed)
        return unexpected(DownloadError::failed("Il download si è interrotto: " + errorMessage(streamed.error().text())));
    // A reply without a body never reaches the callback, so its status is taken from the stream's
    // result.
    if (!opened && *streamed != 200 && *streamed != 206)
        return unexpected(DownloadError::status(*streamed));
    if (!opened && *streamed == 200 && expected == 0) {
        std::ofstream empty(arriving, std::ios::binary | std::ios::trunc);
    }
    if (opened && status != 200 && status != 206)
        return unexpected(DownloadError::status(status));
    // Success here does not prove the file complete; run still compares its size and hash.
    return {};
}

} // namespace

// Exactly one slash between two safe names: "a/b" passes, while "a", "/b" and "a/b/c" fail. The id
// is used unescaped both in addresses and as a folder path, so run and remoteFile check it before
// using it.
bool isValidModelID(std::string_view id)
{
    const auto slash = id.find('/');
    if (slash == std::string_view::npos || id.find('/', slash + 1) != std::string_view::npos)
        return false;
    return isSafeName(id.substr(0, slash)) && isSafeName(id.substr(slash + 1));
}

bool isSafeRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing slash is seen: for "a/" the second round
    // starts at 2 and finds an empty part, which is refused. For "a/b" the start ends at 4, past
    // the size of 3.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        for (const char c : part)
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
        start = end + 1;
    }
    return true;
}

// Absent means the address can be used. The host returned by serviceHost may still carry a port,
// which isLoopbackHost handles.
std::optional<std::string> hubAddressProblem(std::string_view address)
{
    bool plain = false;
    const auto host = serviceHost(address, &plain);
    // Plain HTTP only to this computer: a model from the network must come over TLS.
    if (!host || (plain && !isLoopbackHost(*host)))
        return std::string("L'indirizzo dell'archivio dei modelli non è valido: serve https.");
    return std::nullopt;
}

// Every entry must have a well-formed type, path and size, even those that are then skipped, so
// one malformed entry rejects the whole listing. The path, hash and size limits apply only to
// files with the wanted ending.
Result<HubFile, DownloadError> wantedFile(std::string_view listing)
{
    auto parsed = parseOutsideJSON(listing);
    if (!parsed || !parsed->is_array())
        return unexpected(DownloadError::invalid("non è un elenco"));
    std::vector<HubFile> wanted;
    for (const auto &entry : *parsed) {
        if (!entry.is_object())
            return unexpected(DownloadError::invalid("una voce non è un oggetto"));
        const auto type = entry.find("type");
        const auto path = entry.find("path");
        const auto size = entry.find("size");
        if (type == entry.end() || !type->is_string() || path == entry.end() || !path->is_string() ||
            size == entry.end() || !size->is_number_integer())
            return unexpected(DownloadError::invalid("una voce non ha tipo, percorso e dimensione"));
        const auto name = path->get<std::string>();
        if (type->get<std::string>() != "file" || !name.ends_with("Q4_K_M.gguf"))
            continue;
        // The path comes from the network and is later joined to the partial folder, so it must
        // not climb out of it.
        if (!isSafeRelativePath(name))
            return unexpected(DownloadError::invalid("il percorso «" + name + "» esce dalla cartella del modello"));
        HubFile file{name, size->get<std::int64_t>(), {}};
        // An oid that is absent or not 64 hex digits leaves the hash empty, which is refused
        // below: without it the download could not be verified.
        if (const auto lfs = entry.find("lfs"); lfs != entry.end() && lfs->is_object())
            if (const auto oid = lfs->find("oid"); oid != lfs->end() && oid->is_string() && isHex64(oid->get<std::string>()))
                file.sha256 = oid->get<std::string>();
        // Lower case, because run compares this as text with the lower-case digits that fileSHA256
        // writes.
        for (auto &c : file.sha256)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (file.sha256.empty())
            return unexpected(DownloadError::invalid("manca l'impronta SHA-256 di «" + name + "»"));
        // The upper limit is 1 TiB. Excluding zero also means a total passed to the progress
        // callback is positive.
        if (file.size <= 0 || file.size > (std::int64_t(1) << 40))
            return unexpected(DownloadError::invalid("la dimensione di «" + name + "» non è plausibile"));
        wanted.push_back(std::move(file));
    }
    // Two candidates would make the choice a guess: the repository is not the one we know.
    if (wanted.size() != 1)
        return unexpected(DownloadError::noWeights());
    return wanted.front();
}

// Both the address and the id are checked before any request is made, so run relies on this call
// to vet the hub before fetchOnce uses it.
Result<HubFile, DownloadError> remoteFile(std::string_view hub, const std::string &id, const std::atomic<bool> &cancel)
{
    if (auto problem = hubAddressProblem(hub))
        return unexpected(DownloadError::failed(*problem));
    if (!isValidModelID(id))
        return unexpected(DownloadError::failed("Il nome del modello «" + id + "» non è valido."));
    HTTPSRequest http;
    std::string base(hub);
    if (base.ends_with('/'))
        base.pop_back();
    http.url = base + "/api/models/" + id + "/tree/main";
    http.plainHTTPAllowed = http.url.starts_with("http://");
    http.timeout = std::chrono::seconds(30);
    http.abandon = &cancel;
    auto reply = httpSend(http);
    // Checked before the reply, so that a request abandoned by the user is reported as cancelled
    // and not as a hub that does not answer.
    if (cancel.load())
        return unexpected(DownloadError::cancelled());
    if (!reply)
        return unexpected(DownloadError::failed("Hugging Face non risponde: " + errorMessage(reply.error().text())));
    if (reply->status != 200)
        return unexpected(DownloadError::status(reply->status));
    return wantedFile(reply->body);
}

// The path is encoded segment by segment so that its slashes survive: id "o/m" with "a b/c.gguf"
// ends in "/o/m/resolve/main/a%20b/c.gguf". The id needs no encoding, since isValidModelID admits
// only characters that are legal there.
std::string fileAddress(std::string_view hub, const std::string &id, const std::string &path)
{
    std::string url(hub);
    if (url.ends_with('/'))
        url.pop_back();
    url += "/" + id + "/resolve/main";
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        url += "/" + percentEncoded(std::string_view(path).substr(start, end - start));
        start = end + 1;
    }
    return url;
}

Result<std::string, DownloadError> fileSHA256(const fs::path &file, const std::atomic<bool> &cancel)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return unexpected(DownloadError::failed("Il file «" + file.filename().string() + "» non si legge."));
    const auto library = openSsl();
    if (!library)
        return unexpected(DownloadError::failed(library.error()));
    const OpenSslLibrary &openssl = **library;
    // The context is freed by the library's own function on every return path, including
    // cancellation.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(openssl.EVP_MD_CTX_new(), openssl.EVP_MD_CTX_free);
    if (!context || openssl.EVP_DigestInit_ex(context.get(), openssl.EVP_sha256(), nullptr) != 1)
        return unexpected(DownloadError::failed("Il calcolo dell'impronta SHA-256 non parte."));
    // Reading 1 MiB at a time keeps memory use flat for files of several gigabytes and gives the
    // cancel flag a regular check.
    std::vector<char> buffer(1 << 20);
    while (in) {
        if (cancel.load())
            return unexpected(DownloadError::cancelled());
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually falls short and sets the failure bits, yet its bytes count: a file
        // of 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
        if (in.gcount() > 0)
            openssl.EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // The loop also ends on a read error. Only reaching the end of the file proves that the digest
    // covers all of it.
    if (!in.eof())
        return unexpected(DownloadError::failed("Il file «" + file.filename().string() + "» non si legge."));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    openssl.EVP_DigestFinal_ex(context.get(), digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two digits, high half first: 0xA7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// Being under the models folder normally keeps it on the same filesystem, which the final rename
// in run needs.
fs::path partialFolder(const fs::path &models, const std::string &id) { return models / ".partial" / id; }
fs::path installedFolder(const fs::path &models, const std::string &id) { return models / id; }
// The suffix is added to the full name, so "x.gguf" becomes "x.gguf.arriving" and keeps its
// extension.
fs::path arrivingFile(const fs::path &file) { return fs::path(file.string() + ".arriving"); }

// Only empty folders go, so unfinished downloads of other models stay resumable. Errors are
// ignored, since a leftover folder does no harm to the installed model.
void removeEmptyPartials(const fs::path &models)
{
    const auto partial = models / ".partial";
    std::error_code error;
    // Ids have two levels: an emptied model folder goes, then an emptied organisation folder.
    for (const auto &organisation : fs::directory_iterator(partial, error)) {
        std::error_code inner;
        for (const auto &model : fs::directory_iterator(organisation.path(), inner))
            if (model.is_directory(inner) && fs::is_empty(model.path(), inner))
                fs::remove(model.path(), inner);
        if (organisation.is_directory(inner) && fs::is_empty(organisation.path(), inner))
            fs::remove(organisation.path(), inner);
    }
    if (fs::is_empty(partial, error))
        fs::remove(partial, error);
}

// Returns the installed folder. Most failures leave the partial folder behind, and a later call
// with the same id continues from it.
Result<fs::path, DownloadError> run(const Request &request)
{
    static const std::atomic<bool> never{false};
    // A request without a cancel flag gets one that stays false, so the steps below need no null
    // checks.
    const std::atomic<bool> &cancel = request.cancel ? *request.cancel : never;
    const auto &id = request.model.id;
    if (!isValidModelID(id))
        return unexpected(DownloadError::failed("Il nome del modello «" + id + "» non è valido."));
    const auto partial = partialFolder(request.models, id);
    if (auto made = AppPaths::createFolder(partial); !made)
        return unexpected(DownloadError::failed(errorMessage(made.error())));
    auto file = remoteFile(request.hub, id, cancel);
    if (!file)
        return unexpected(file.error());
    const auto total = file->size;
    // Tells the caller the total before the first byte arrives.
    if (request.progress)
        request.progress(0, total);
    const auto destination = partial / file->path;
    const auto arriving = arrivingFile(destination);
    // A file already under its final name with the listed size skips the transfer and the hash, so
    // a run stopped after that rename only has to write the manifest and move the folder.
    if (sizeOnDisk(destination) != file->size) {
        std::error_code error;
        fs::remove(destination, error);
        if (auto made = AppPaths::createFolder(destination.parent_path()); !made)
            return unexpected(DownloadError::failed(errorMessage(made.error())));
        const auto url = fileAddress(request.hub, id, file->path);
        // Counting starts at 1, so with attempts = 3 there are at most three fetches and two
        // pauses, and the first fetch always happens.
        for (int attempt = 1;; ++attempt) {
            auto fetched = fetchOnce(request, url, arriving, file->size);
            // A transfer that ended without error but with the wrong size is deleted and
            // restarted, while one that broke off with an error keeps its bytes for the next
            // attempt to continue.
            if (fetched && sizeOnDisk(arriving) != file->size) {
                fs::remove(arriving, error);
                fetched = unexpected(DownloadError::incomplete(file->path));
            }
            if (fetched) {
                auto digest = fileSHA256(arriving, cancel);
                // Not retried: a cancelled or failed hash calculation would not be helped by
                // fetching the file again.
                if (!digest)
                    return unexpected(digest.error());
                if (*digest != file->sha256) {
                    // A wrong file must not be resumed from either: it goes.
                    fs::remove(arriving, error);
                    fetched = unexpected(DownloadError::checksum(file->path));
                }
            }
            if (fetched)
                break;
            if (fetched.error().kind == DownloadError::Kind::cancelled || attempt >= request.attempts)
                return unexpected(fetched.error());
            // The pause is slept in slices of at most 50 ms so that cancelling takes effect
            // quickly: 120 ms becomes about 50, 50 and 20.
            const auto until = std::chrono::steady_clock::now() + request.retryPause;
            while (std::chrono::steady_clock::now() < until) {
                if (cancel.load())
                    return unexpected(DownloadError::cancelled());
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
            }
        }
        fs::rename(arriving, destination, error);
        if (error)
            return unexpected(DownloadError::failed("Il file «" + file->path + "» non prende il suo nome: " +
                                                    systemErrorText(error.value())));
    }
    if (request.progress)
        request.progress(total, total);
    // The last look at the cancel flag: from here the manifest and the move run to their end or to
    // an error.
    if (cancel.load())
        return unexpected(DownloadError::cancelled());

    // Written before the folder moves, so the installed folder appears together with its manifest.
    // A later run reads the id back from it to recognise the folder as its own.
    const Json manifest{{"id", id}, {"name", request.model.name}, {"bytes", total}};
    if (auto written = AppPaths::writeJSON(manifest, partial / "pelmar-model.json", AppPaths::JsonStyle::compact); !written)
        return unexpected(DownloadError::failed(errorMessage(written.error())));
    const auto final = installedFolder(request.models, id);
    std::error_code error;
    // symlink_status does not follow links: a dangling link still counts as occupying the place,
    // and a link to a folder is not taken for a directory, so it is never replaced.
    if (fs::exists(fs::symlink_status(final, error))) {
        // Only an earlier download of the same model is replaced; a folder of the user's stays.
        bool ours = false;
        if (auto existing = AppPaths::readOutsideFile(final / "pelmar-model.json", 1 << 16))
            if (auto read = parseOutsideJSON(*existing); read && read->is_object())
                ours = read->value("id", std::string()) == id && fs::is_directory(fs::symlink_status(final, error));
        if (!ours)
            return unexpected(DownloadError::failed("Nella cartella dei modelli c'è già una cartella «" +
                                                    final.filename().string() + "»."));
        // A directory cannot be renamed over one that has contents. The earlier copy is removed
        // only now, when its replacement is complete and verified.
        fs::remove_all(final, error);
    }
    // Creates the organisation level of the id, which the rename would not create itself.
    if (auto made = AppPaths::createFolder(final.parent_path()); !made)
        return unexpected(DownloadError::failed(errorMessage(made.error())));
    // Moves the model file and its manifest together, in one step.
    fs::rename(partial, final, error);
    if (error)
        return unexpected(DownloadError::failed("Il modello non si sposta nella cartella dei modelli: " +
                                                systemErrorText(error.value())));
    // The move can leave the organisation folder under ".partial" empty.
    removeEmptyPartials(request.models);
    return final;
}

} // namespace LocalModelDownload

} // namespace pelmar
