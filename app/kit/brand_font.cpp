// Loads the Space Grotesk files that the setup script installs.
#include "app/kit/brand_font.h"

#include "app/kit/build_tree.h"
#include "app/kit/woff_font.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QString>

#include <future>
#include <optional>

#ifndef PELMAR_FONT_INSTALLED_FOLDER
#define PELMAR_FONT_INSTALLED_FOLDER "../share/pelmar/fonts"
#endif
#ifndef PELMAR_FONT_FOLDER
#define PELMAR_FONT_FOLDER ""
#endif

namespace pelmar::app {

namespace {

// The files of a folder to register. The setup's folder holds every weight of two subsets in two
// formats ("space-grotesk-latin-700-normal.woff2"): the brand's text is bold, or regular where
// asked, so only those two faces of the Latin subset are taken, each once (every face costs about
// a millisecond at start, and a face of the extended subset alone lacks the Latin letters). Of
// the formats, a plain font file is taken first, then a WOFF, which is unpacked once here (see
// woff_font.h), and a WOFF2 last: FreeType unpacks it again for every face it opens. A folder of
// other files is taken whole.
QStringList faceFiles(const QDir &dir)
{
    const QStringList all = dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf"), QStringLiteral("*.woff"),
                                           QStringLiteral("*.woff2")},
                                          QDir::Files, QDir::Name);
    const auto rank = [](const QString &name) {
        if (name.endsWith(QLatin1String(".woff2")))
            return 2;
        return name.endsWith(QLatin1String(".woff")) ? 1 : 0;
    };
    QStringList chosen;
    for (const char *weight : {"-latin-400-normal.", "-latin-700-normal."}) {
        QString found;
        for (const QString &name : all)
            if (name.contains(QLatin1String(weight)) && (found.isEmpty() || rank(name) < rank(found)))
                found = name;
        if (!found.isEmpty())
            chosen.push_back(found);
    }
    return chosen.isEmpty() ? all : chosen;
}

// A WOFF registered as the font file it wraps; any other file, or a WOFF that does not unpack,
// as it is.
int registerFace(const QString &path)
{
    if (path.endsWith(QLatin1String(".woff"))) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            if (const std::optional<QByteArray> plain = sfntFromWoff(file.readAll()))
                if (const int id = QFontDatabase::addApplicationFontFromData(*plain); id >= 0)
                    return id;
    }
    return QFontDatabase::addApplicationFont(path);
}

QString loadFamily()
{
    for (const QString &folder : brandFontFolders(QCoreApplication::applicationFilePath())) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        QString family;
        for (const QString &name : faceFiles(dir)) {
            const int id = registerFace(dir.filePath(name));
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
    const QString programFolder = QFileInfo(programPath).absolutePath();
    QStringList folders = {programFolder + QStringLiteral("/fonts"),
                           QDir::cleanPath(programFolder + QLatin1Char('/') + QStringLiteral(PELMAR_FONT_INSTALLED_FOLDER))};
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
