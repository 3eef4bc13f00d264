// One running program per user: the first start listens on "desktop.sock" in the checked
// per-user runtime folder; a later start hands its link or file to it and exits. A message is one
// frame "<length>\n<bytes>" (an empty one only brings the program forward) answered by "1" when
// taken or "0" when refused. Only peers of this user are heard, and a message is only ever a link
// or a file path, checked like every link from outside.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <filesystem>
#include <string>
#include <thread>

class QSocketNotifier;

namespace pelmar::app {

class InstanceChannel : public QObject {
    Q_OBJECT
public:
    enum class HandOff { noInstance, delivered, refused };

    // The socket's path inside the prepared runtime folder, named after the data folder (one
    // program per data folder); empty when the folder can't be used.
    static std::string socketPath();
    static std::string socketPathFor(const std::filesystem::path &controlFolder, const std::filesystem::path &dataFolder);

    // Run before the application object exists: hands `message` to a running program. Waits at
    // most 3 s for its answer.
    static HandOff handOff(const std::string &path, const std::string &message);
    // What a command-line argument hands over: links as they are, paths made absolute.
    static std::string messageForArgument(const std::string &argument);

    // The listening socket of `path` made on a thread of its own as soon as the start finds no
    // program to hand off to, while Qt sets up: the files it makes and removes can wait on the
    // disk. listen() takes it; a socket not taken is closed and its file removed.
    class ListeningAhead {
    public:
        explicit ListeningAhead(std::string path);
        ~ListeningAhead();
        ListeningAhead(const ListeningAhead &) = delete;
        ListeningAhead &operator=(const ListeningAhead &) = delete;

    private:
        friend class InstanceChannel;
        std::string m_path;
        int m_fd = -1;
        std::thread m_thread;
    };

    explicit InstanceChannel(QObject *parent = nullptr);
    ~InstanceChannel() override;

    // Listens on `path`, with the socket `ahead` made for it when there is one; a stale socket
    // file (nobody answers) is replaced. False when another program answers there or the socket
    // can't be made.
    bool listen(const QString &path, ListeningAhead *ahead = nullptr);
    bool isListening() const;
    // Closes the socket and removes its file: a start from now on is a program of its own. The
    // program says so as it begins to quit, before it waits for its work to end.
    void stopListening();

signals:
    // A checked link or file URL, or an empty text for "come forward".
    void received(const QString &url);

private:
    class Peer;

    void accept();
    void read(Peer *peer);
    void answer(Peer *peer, bool taken);

    // The listening socket, a plain one watched by the event loop (no network module at start).
    int m_fd = -1;
    std::string m_path;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace pelmar::app
