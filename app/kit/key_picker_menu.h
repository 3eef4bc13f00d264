// KeyPickerMenu: the "Scegli" button of a private-key row, shared by the editors of servers,
// connections and SFTP accesses. Its menu lists the SSH agent's keys (asked for when it first
// opens) and "File di una chiave", the key-file dialog that opens in ~/.ssh with hidden files
// shown. What the user picks (a public-key line or a key path) goes to the choose callback.
#pragma once

#include <QToolButton>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ssh/agent/agent_keys.h"

class QMenu;

namespace pelmar::app {

class KeyPickerMenu : public QToolButton {
    Q_OBJECT
public:
    // Where the agent's keys come from: the owner's model asks and keeps them.
    struct Source {
        std::function<void()> load;
        std::function<const std::vector<AgentKeys::Key> &()> keys;
        std::function<bool()> loaded;
    };

    KeyPickerMenu(const QString &objectName, Source source, std::function<void(const std::string &)> choose,
                  QWidget *parent = nullptr);

    // The owner's model changed: an open menu shows the keys that arrived meanwhile.
    void refresh();

    // The key-file dialog; the chosen key (see keyFileChoice), none when cancelled.
    static std::optional<std::string> chooseKeyFile(QWidget *parent);

private:
    void fill();

    QMenu *m_menu;
    Source m_source;
    std::function<void(const std::string &)> m_choose;
};

// A key file chosen in the file dialog: the private key beside a chosen ".pub" when it exists,
// the home folder written as "~".
std::string keyFileChoice(const std::string &path);

} // namespace pelmar::app
