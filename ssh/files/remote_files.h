// RemoteFiles: the file source of one SSH server. It keeps at most one SFTP channel, opened on
// first use; callers that need it while it opens wait for that one opening; a dead channel is
// replaced, and an operation whose channel was lost under it runs once more on a fresh one.
// Thread-safe; every operation blocks its caller.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "ssh/files/file_item.h"
#include "ssh/sftp/sftp_client.h"

namespace pelmar {

struct SSHHostProfile;

class RemoteFiles : public FileSource {
public:
    using Opener = std::function<Result<std::shared_ptr<SFTPClient>, SFTPError>(SFTPCancellation *)>;

    explicit RemoteFiles(Opener opener);
    // Opens through the server's control master from the shared SSH manager.
    static Opener masterOpener(const SSHHostProfile &host);
    ~RemoteFiles() override;

    // A live channel, for the other server-side work of the window.
    Result<std::shared_ptr<SFTPClient>, SFTPError> client();

    Result<std::string, SFTPError> home() override;
    Result<std::vector<FileItem>, SFTPError> list(const std::string &folder) override;
    Result<void, SFTPError> makeFolder(const std::string &path) override;
    Result<void, SFTPError> move(const std::string &from, const std::string &to) override;
    Result<void, SFTPError> remove(const std::string &path) override;
    Result<bool, SFTPError> exists(const std::string &path) override;
    Result<std::string, SFTPError> canonicalPath(const std::string &path) override;
    Result<void, SFTPError> replaceWith(const std::string &replacement, const std::string &target) override;

    // Closes the channel and ends an opening under way (its channel is closed as it comes up);
    // a later operation opens a new one.
    void close();

    // How long a listing waits for the target of its links: a server that does not answer
    // leaves them shown as links alone.
    std::chrono::milliseconds linkPatience{10000};

    // One listed entry as a pane item; `target` holds the followed attributes of a link.
    static FileItem item(const SFTPEntry &entry, const std::optional<SFTPAttributes> &target);

private:
    using Opened = Result<std::shared_ptr<SFTPClient>, SFTPError>;
    template <typename T>
    Result<T, SFTPError> withChannel(const std::function<Result<T, SFTPError>(SFTPClient &)> &work);

    Opener m_opener;
    std::mutex m_mutex;
    std::shared_ptr<SFTPClient> m_client;
    std::shared_ptr<std::shared_future<Opened>> m_opening;
    std::shared_ptr<SFTPCancellation> m_openingCancel;
};

} // namespace pelmar
