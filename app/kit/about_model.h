// The program's version text, the About pane's texts and the feedback mail; the version, build,
// feedback address, site and copyright notice are settings of the build.
#pragma once

#include <QString>
#include <QUrl>

namespace pelmar::app {

// "1.4 (210)", or "1.4.210" alone when the version already ends with ".<build>".
QString displayVersion(const QString &version, long long build);
// The build's own version text.
QString appVersionText();
// The version and build as the build gives them: the build is read as a signed decimal integer
// (optional sign, digits only), else 0; a missing version reads "?".
QString appVersionText(const QString &version, const QString &build);

QString feedbackAddress();
QUrl siteURL();

// The "mailto:" address of a feedback mail carrying the versions; empty when none can be made.
QUrl feedbackMailURL();
// Opens it in the user's mail program.
void openFeedbackMail();

struct AboutTexts {
    QString name;
    QString version;
    QString description;
    QString privacyHeadline;
    QString privacyNote;
    QString feedbackButton;
    QString feedbackNote;
    QString siteLabel;
    QString copyright;
    QString credits;
};

AboutTexts aboutTexts();

} // namespace pelmar::app
