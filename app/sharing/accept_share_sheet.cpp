// The invitation sheet's widgets.
#include "app/sharing/accept_share_sheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/sharing/shares_model.h"
#include "app/kit/app_model.h"
#include "app/kit/plain_text.h"
#include "app/kit/theme.h"

namespace pelmar::app {

// The link handed in is already in the field when its signals are connected further down, so the
// constructor ends with its own refresh(). That call parses the link and sets the first enabled
// and visible states.
AcceptShareSheet::AcceptShareSheet(AppModel &app, const QString &link, QWidget *parent) : QDialog(parent), m_app(app)
{
    setObjectName(QStringLiteral("acceptShare.sheet"));
    setWindowTitle(tr("Accetta un invito"));
    setFixedWidth(520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto *title = new QLabel(tr("Accetta un invito"), this);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    column->addWidget(title);

    m_link = new QLineEdit(link, this);
    m_link->setObjectName(QStringLiteral("acceptShare.link"));
    m_link->setPlaceholderText(tr("Incolla qui il link pelmar://share/accept?… che hai ricevuto"));
    // A link is often wider than the field: with the cursor at 0 its beginning shows, not its end.
    m_link->setCursorPosition(0);
    column->addWidget(m_link);
    m_summary = plainLabel(QString(), this);
    m_summary->setObjectName(QStringLiteral("acceptShare.summary"));
    m_summary->setWordWrap(true);
    m_summary->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    column->addWidget(m_summary);

    m_passwordRow = new QWidget(this);
    auto *passwordForm = new QFormLayout(m_passwordRow);
    passwordForm->setContentsMargins(0, 0, 0, 0);
    m_password = new QLineEdit(m_passwordRow);
    m_password->setObjectName(QStringLiteral("acceptShare.password"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setPlaceholderText(tr("Resta nel portachiavi di sistema; vuota se c'è già"));
    passwordForm->addRow(tr("Password WebDAV"), m_password);
    column->addWidget(m_passwordRow);

    m_problem = plainLabel(QString(), this);
    m_problem->setObjectName(QStringLiteral("acceptShare.problem"));
    m_problem->setWordWrap(true);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    column->addWidget(m_problem);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(tr("Annulla"), this);
    cancel->setObjectName(QStringLiteral("acceptShare.cancel"));
    cancel->setFixedWidth(92);
    // Push buttons in a dialog are auto-default by default. Turned off here, so that Enter goes to
    // "Accetta" and does not close the sheet when this button has the focus.
    cancel->setAutoDefault(false);
    m_accept = new QPushButton(tr("Accetta"), this);
    m_accept->setObjectName(QStringLiteral("acceptShare.accept"));
    m_accept->setFixedWidth(92);
    m_accept->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(m_accept);
    column->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_accept, &QPushButton::clicked, this, &AcceptShareSheet::acceptInvitation);
    // A shown problem belongs to the link that was tried, so any edit drops it. It is cleared
    // before refresh(), which decides the label's visibility from its text.
    connect(m_link, &QLineEdit::textChanged, this, [this] {
        m_problem->clear();
        refresh();
    });
    refresh();
}

// Derives the whole state of the sheet from the link text and m_accepting. Whoever changes
// m_accepting or the problem text must call it afterwards.
void AcceptShareSheet::refresh()
{
    const QString text = m_link->text().trimmed();
    // Reset before parsing, so that an empty or refused text leaves no earlier invitation to
    // accept. References into m_invitation do not survive this call.
    m_invitation.reset();
    QString summary;
    if (!text.isEmpty()) {
        auto parsed = ShareInvitation::parse(text.toStdString());
        if (parsed) {
            m_invitation = std::move(parsed).value();
            const ShareLocation &location = m_invitation->location;
            // The two-argument arg() fills both places in one pass, so a "%2" inside a title stays
            // as written. Title "Clienti", user "anna" and address "server/dati" give "«Clienti»,
            // da anna su server/dati"; without a user, "«Clienti», da server/dati".
            summary = tr("«%1», da %2").arg(QString::fromStdString(m_invitation->title),
                                            QString::fromStdString(location.user.empty()
                                                                       ? location.address
                                                                       : location.user + " su " + location.address));
        } else {
            summary = QString::fromStdString(errorMessage(parsed.error()));
        }
    }
    m_summary->setText(summary);
    m_summary->setVisible(!summary.isEmpty());
    // Hiding the row does not empty its field: a password typed for one link is still there after
    // the link changes to one that needs none.
    m_passwordRow->setVisible(m_invitation && m_invitation->location.kind == ShareLocation::Kind::webdav &&
                              !m_invitation->location.user.empty());
    m_problem->setVisible(!m_problem->text().isEmpty());
    m_accept->setEnabled(m_invitation.has_value() && !m_accepting);
    m_link->setEnabled(!m_accepting);
    // The width is fixed, so this fits the height to the rows now shown.
    adjustSize();
}

void AcceptShareSheet::acceptInvitation()
{
    // One acceptance at a time: the flag stays set until the callback below runs.
    if (!m_invitation || m_accepting)
        return;
    m_accepting = true;
    m_problem->clear();
    refresh();
    // isVisible() keeps out a password left in a hidden row. An empty field becomes nullopt, not
    // an empty password, which tells "none typed" apart from a value.
    const std::optional<std::string> password =
        m_passwordRow->isVisible() && !m_password->text().isEmpty() ? std::optional(m_password->text().toStdString())
                                                                     : std::nullopt;
    // An empty problem means success, and accept() here is the dialog's own, which closes it. On a
    // refusal the flag is already down when refresh() runs, so the link and the button come back
    // for another try.
    m_app.shares().accept(*m_invitation, password, this, [this](const QString &problem) {
        m_accepting = false;
        if (problem.isEmpty()) {
            accept();
            return;
        }
        m_problem->setText(problem);
        refresh();
    });
}

} // namespace pelmar::app
