// Qt's translations and the start folder of file dialogs.
#include "app/kit/system_dialogs.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <unicode/locid.h>

namespace pelmar::app {

bool useItalian(QCoreApplication &application)
{
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    QLocale::setDefault(italian);
    // The libraries below the program format with ICU's default locale: the same one.
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("it_IT"), status);
    auto *translator = new QTranslator(&application);
    if (!translator->load(italian, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

QString inHomeFolder(const QString &fileName)
{
    return fileName.isEmpty() ? QDir::homePath() : QDir::home().filePath(fileName);
}

} // namespace pelmar::app
