// What a screenshot scene of an area uses: saving a window's picture and waiting for a state.
// An area adds its scenes in a file of its own beside screenshots.cpp:
//   static pelmar::screenshots::SceneRegistration registration(renderMyArea);
#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "core/library/connection_profile.h"

class QPixmap;
class QWidget;

namespace pelmar {
class SQLSession;
}

namespace pelmar::screenshots {

// Shows `window` and writes <name>[-light].png into `folder`.
bool save(QWidget *window, const QDir &folder, const QString &name, bool dark);
// Writes a picture made up by the scene (a window with a menu drawn over it) the same way.
bool savePicture(const QPixmap &picture, const QDir &folder, const QString &name, bool dark);
// Processes events until `condition` holds or the time is up; returns the condition.
bool waitFor(const std::function<bool()> &condition, int milliseconds = 10000);

// PELMAR_HOME pointed at `folder` for a scene, and back to what it was when the scene ends.
class SceneHome {
public:
    explicit SceneHome(const QString &folder);
    ~SceneHome();
    SceneHome(const SceneHome &) = delete;
    SceneHome &operator=(const SceneHome &) = delete;

private:
    QByteArray m_previous;
};

// The "Negozio" SQLite connection of the workspace scenes: a new file at `path` made by `statements`;
// none when the file cannot be opened.
std::optional<ConnectionProfile> sqliteShop(const QString &path, std::initializer_list<const char *> statements);
// A session on the file of `shop`; none when it cannot be opened.
std::shared_ptr<SQLSession> openShop(const ConnectionProfile &shop);

using SceneRenderer = bool (*)(const QDir &folder, bool dark);
struct SceneRegistration {
    explicit SceneRegistration(SceneRenderer render);
};
std::vector<SceneRenderer> &registeredScenes();

} // namespace pelmar::screenshots
