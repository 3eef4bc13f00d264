// Version texts and the feedback mail.
#include "app/kit/about_model.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QSysInfo>
#include <QUrlQuery>

#ifndef PELMAR_VERSION
// The build can define each of these macros as a quoted literal. The fallbacks keep the file
// compiling otherwise, because QStringLiteral needs a literal to put its prefix on.
#define PELMAR_VERSION ""
#endif
#ifndef PELMAR_BUILD_NUMBER
#define PELMAR_BUILD_NUMBER ""
#endif
#ifndef PELMAR_FEEDBACK_ADDRESS
#define PELMAR_FEEDBACK_ADDRESS ""
#endif
#ifndef PELMAR_SITE_URL
#define PELMAR_SITE_URL ""
#endif
#ifndef PELMAR_COPYRIGHT
#define PELMAR_COPYRIGHT ""
#endif

namespace pelmar::app {

namespace {

// Translations are looked up under the fixed context "About", so changing that word would lose the
// existing ones.
QString tr(const char *text)
{
    return QCoreApplication::translate("About", text);
}

// A signed decimal integer: an optional sign and digits only, in range; else 0.
long long buildNumber(const QString &text)
{
    if (text.isEmpty())
        return 0;
    // The sign only moves the start of the digit check; a lone "+" or "-" has no digits left and
    // gives 0.
    int start = (text[0] == QLatin1Char('+') || text[0] == QLatin1Char('-')) ? 1 : 0;
    if (start == text.size())
        return 0;
    // toLongLong() alone would ignore surrounding spaces, so " 210" has to be turned down here.
    for (int i = start; i < text.size(); ++i)
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return 0;
    bool ok = false;
    // Only digits reach this point, so a failed conversion means the number does not fit in a long
    // long.
    const long long value = text.toLongLong(&ok);
    return ok ? value : 0;
}

} // namespace

QString displayVersion(const QString &version, long long build)
{
    // The dot belongs to the comparison: with build 210, "1.4.210" is returned as it is, while
    // "1.4210" becomes "1.4210 (210)".
    const QString suffix = QStringLiteral(".") + QString::number(build);
    if (version.endsWith(suffix))
        return version;
    return version + QStringLiteral(" (") + QString::number(build) + QStringLiteral(")");
}

QString appVersionText(const QString &version, const QString &build)
{
    // An empty version with build "12a" reads "? (0)".
    return displayVersion(version.isEmpty() ? QStringLiteral("?") : version, buildNumber(build));
}

QString appVersionText()
{
    return appVersionText(QStringLiteral(PELMAR_VERSION), QStringLiteral(PELMAR_BUILD_NUMBER));
}

QString feedbackAddress()
{
    return QStringLiteral(PELMAR_FEEDBACK_ADDRESS);
}

QUrl siteURL()
{
    // Parsed once, on the first call; later calls return copies.
    static const QUrl url(QStringLiteral(PELMAR_SITE_URL));
    return url;
}

QUrl feedbackMailURL()
{
    const QString address = feedbackAddress();
    // In a mailto URL a "?" would begin the header fields, so such an address yields an empty URL,
    // which openFeedbackMail() takes as nothing to open.
    if (address.isEmpty() || address.contains(QLatin1Char('?')) || address.contains(QLatin1Char('/')))
        return {};
    // The two-argument arg() fills both places in one pass, so a "%2" inside the version text
    // would stay untouched. The leading line breaks leave room for the user's message above the
    // versions.
    const QString body = tr("\n\n---\nPelmar %1\n%2").arg(appVersionText(), QSysInfo::prettyProductName());
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), tr("Pelmar: segnalazione o feedback"));
    query.addQueryItem(QStringLiteral("body"), body);
    url.setQuery(query);
    return url.isValid() ? url : QUrl();
}

void openFeedbackMail()
{
    if (const QUrl url = feedbackMailURL(); !url.isEmpty())
        QDesktopServices::openUrl(url);
}

AboutTexts aboutTexts()
{
    // Only the host name is shown, without scheme or path.
    const QString site = siteURL().host();
    AboutTexts texts;
    texts.name = QStringLiteral("Pelmar");
    texts.version = tr("Versione ") + appVersionText();
    texts.description = tr("Client di database nativo per Linux: PostgreSQL, MySQL, MariaDB, SQLite, Redis e "
                           "MongoDB, con i server, i terminali e i file che ci stanno intorno.");
    texts.privacyHeadline = tr("I tuoi dati restano tuoi");
    // The sentence is joined from separately translated pieces around the host, so translations
    // must keep the spaces at the joins.
    texts.privacyNote =
        tr("Pelmar non raccoglie e non invia dati: database, server, query e impostazioni restano su questo "
           "computer, le password nel portachiavi di sistema. Se attivi la sincronizzazione con il cloud vanno "
           "anche nella cartella cloud che scegli. Pelmar si collega solo ai server che configuri tu e a ") +
        site + tr(" per controllare gli aggiornamenti (invia soltanto il numero di build e la lingua).");
    texts.feedbackButton = tr("Invia segnalazione o feedback");
    texts.feedbackNote =
        tr("Scrivi a ") + feedbackAddress() + tr(": il messaggio parte con la versione di Pelmar e del sistema.");
    texts.siteLabel = site;
    texts.copyright = QStringLiteral(PELMAR_COPYRIGHT);
    texts.credits = tr("Software libero usato: ") + QStringLiteral("Qt, Asio, libmongoc, libvterm") +
                    tr(" e il carattere Space Grotesk.");
    return texts;
}

} // namespace pelmar::app
