// Qt's own dialogs as the program shows them: in Italian (Qt's translations, the Italian locale
// for numbers and dates everywhere) and, for files, starting in the user's home folder rather
// than in whatever folder the process was started from.
#pragma once

#include <QString>

class QCoreApplication;

namespace pelmar::app {

// Sets the default locale (Qt's and ICU's) to Italian and installs Qt's Italian translations ("qtbase_it" from Qt's
// translations folder) on `application`; false when that file could not be loaded (the dialogs
// then stay English, nothing else changes).
bool useItalian(QCoreApplication &application);

// Where a file dialog starts: the home folder, with `fileName` as the proposed name when given.
QString inHomeFolder(const QString &fileName = {});

} // namespace pelmar::app
