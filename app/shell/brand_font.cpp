// Loads the Space Grotesk files that the setup script installs.
#include "app/shell/brand_font.h"

#include "app/shell/build_tree.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QString>

#include <future>

#ifndef PELMAR_FONT_FOLDER
#define PELMAR_FONT_FOLDER ""
#endif

namespace pelmar::app {

namespace {

// The files of a folder to register. The setup's folder holds every weight of two subsets in two
// formats ("space-grotesk-latin-700-normal.woff2"): the brand's text is bold, or regular where
// asked, so only those two faces of the Latin subset are taken, each once (every face costs about
// a millisecond at start, and a face of the extended subset alone lacks the Latin letters). A
// folder of other files is taken whole.
QStringList faceFiles(const QDir &dir)
{
    const QStringList all = dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf"), QStringLiteral("*.woff"),
                                           QStringLiteral("*.woff2")},
                                          QDir::Files, QDir::Name);
    QStringList chosen;
    for (const char *weight : {"-latin-400-normal.", "-latin-700-normal."}) {
        QString found;
        for (const QString &name : all)
            if (name.contains(QLatin1String(weight)) && (found.isEmpty() || name.endsWith(QLatin1String(".woff2"))))
                found = name;
        if (!found.isEmpty())
            chosen.push_back(found);
    }
    return chosen.isEmpty() ? all : chosen;
}

QString loadFamily()
{
    for (const QString &folder : brandFontFolders(QCoreApplication::applicationFilePath())) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        QString family;
        for (const QString &name : faceFiles(dir)) {
            const int id = QFontDatabase::addApplicationFont(dir.filePath(name));
            if (id < 0)
                continue;
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (family.isEmpty() && !families.isEmpty())
                family = families.first();
        }
        if (!family.isEmpty())
            return family;
    }
    return {};
}

// The family's loading, started by the first call from any thread (the font database may be used
// from any thread; a static's first use is thread-safe).
std::shared_future<QString> loadingFamily()
{
    static const std::shared_future<QString> family = std::async(std::launch::async, loadFamily).share();
    return family;
}

} // namespace

QStringList brandFontFolders(const QString &programPath)
{
    QStringList folders = {QFileInfo(programPath).absolutePath() + QStringLiteral("/fonts")};
    if (*PELMAR_FONT_FOLDER && isOfThisBuildTree(programPath.toStdString()))
        folders.push_back(QStringLiteral(PELMAR_FONT_FOLDER));
    return folders;
}

void startLoadingBrandFont()
{
    (void)loadingFamily();
}

QFont brandFont(int pixelSize, bool bold)
{
    static const QString family = loadingFamily().get();
    QFont font;
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace pelmar::app
