// Loads the Space Grotesk files that the setup script installs.
#include "app/shell/brand_font.h"

#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QString>

#include <future>

#ifndef PELMAR_FONT_FOLDER
#define PELMAR_FONT_FOLDER ""
#endif

namespace pelmar::app {

namespace {

QString loadFamily()
{
    QStringList folders = {QCoreApplication::applicationDirPath() + QStringLiteral("/fonts"),
                           QStringLiteral(PELMAR_FONT_FOLDER)};
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        const QDir dir(folder);
        for (const QString &name : dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf"),
                                                  QStringLiteral("*.woff"), QStringLiteral("*.woff2")},
                                                 QDir::Files)) {
            const int id = QFontDatabase::addApplicationFont(dir.filePath(name));
            if (id < 0)
                continue;
            const QStringList families = QFontDatabase::applicationFontFamilies(id);
            if (!families.isEmpty())
                return families.first();
        }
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
