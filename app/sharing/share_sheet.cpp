// The share sheet's widgets.
#include "app/sharing/share_sheet.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/kit/plain_text.h"
#include "app/kit/theme.h"
#include "app/sync/store_location_picker.h"
#include "app/sync/store_place.h"

namespace pelmar::app {

// One method's card: its title and description on a rounded card, outlined in the accent when
// chosen; a click anywhere on it chooses it.
class MethodCard : public QFrame {
public:
    // The class has no Q_OBJECT and so no signal of its own; the click is reported through the
    // `choose` function. The card does not mark itself as chosen: that comes back through
    // setChosen().
    MethodCard(const QString &title, const QString &description, std::function<void()> choose, QWidget *parent)
        : QFrame(parent), m_choose(std::move(choose))
    {
        setCursor(Qt::PointingHandCursor);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(10, 10, 10, 10);
        column->setSpacing(6);
        auto *heading = new QLabel(title, this);
        QFont font = heading->font();
        font.setWeight(QFont::DemiBold);
        heading->setFont(font);
        auto *text = new QLabel(description, this);
        text->setWordWrap(true);
        text->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
        column->addWidget(heading);
        column->addWidget(text);
        column->addStretch(1);
    }
    // Only changes the look and never calls m_choose, so ShareSheet::refresh() can set it at every
    // change without starting another one.
    void setChosen(bool chosen)
    {
        m_chosen = chosen;
        update();
    }
    bool isChosen() const { return m_chosen; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(tileColor.current());
        painter.setPen(m_chosen ? QPen(brandAccent.current(), 1.5) : Qt::NoPen);
        // The pen is 1.5 wide and centred on the path, so half of it, 0.75, would fall outside the
        // widget and be cut. Pulling each side in by 0.75 keeps the outline whole: a 200 by 80
        // card draws a 198.5 by 78.5 rectangle.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 12, 12);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // The choice is made on release, and only if the pointer is still over the card, so a
        // press can be taken back by dragging away, as on a normal button.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_choose();
    }

private:
    std::function<void()> m_choose;
    bool m_chosen = false;
};

namespace {

QLabel *secondaryLabel(const QString &name, QWidget *parent)
{
    auto *label = plainLabel(QString(), parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1").arg(secondaryText.current().name()));
    return label;
}

// Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a text field
// could then press one of them. Switching that off leaves "Salva file" as the default button.
QPushButton *button(const QString &text, const QString &name, QWidget *parent)
{
    auto *made = new QPushButton(text, parent);
    made->setObjectName(name);
    made->setAutoDefault(false);
    return made;
}

} // namespace

// Builds every widget of both methods once, then lets refresh() decide what is seen. The model is
// a member and exists before the widgets, so the cards and panels can connect to it while they are
// built.
ShareSheet::ShareSheet(AppModel &app, std::set<Uuid> ids, QWidget *parent)
    : QDialog(parent), m_model(app, std::move(ids))
{
    setObjectName(QStringLiteral("share.sheet"));
    setWindowTitle(tr("Condividi"));
    setFixedWidth(520);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    m_title = plainLabel(QString(), this);
    m_title->setObjectName(QStringLiteral("share.title"));
    QFont font = m_title->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);
    column->addWidget(m_title);

    auto *cards = new QHBoxLayout;
    cards->setSpacing(12);
    cards->setContentsMargins(0, 4, 0, 4);
    using Method = ShareSheetModel::Method;
    // A card only tells the model which method was picked. The model emits changed(), and
    // refresh() then moves the outline and switches the panel.
    m_fileCard = new MethodCard(tr("File"), tr("Una copia, una volta. Le modifiche successive non arrivano."),
                                [this] { m_model.setMethod(Method::file); }, this);
    m_fileCard->setObjectName(QStringLiteral("share.cardFile"));
    m_cloudCard = new MethodCard(tr("Cloud"),
                                 tr("Resta aggiornato per tutti: le modifiche di chi condivide arrivano da sole."),
                                 [this] { m_model.setMethod(Method::cloud); }, this);
    m_cloudCard->setObjectName(QStringLiteral("share.cardCloud"));
    cards->addWidget(m_fileCard, 1);
    cards->addWidget(m_cloudCard, 1);
    column->addLayout(cards);

    // The order of the two pages matters: refresh() selects 0 for the file panel and 1 for the
    // cloud panel.
    m_sections = new QStackedWidget(this);
    m_sections->addWidget(buildFilePanel());
    m_sections->addWidget(buildCloudPanel(app));
    column->addWidget(m_sections);

    m_problem = plainLabel(QString(), this);
    m_problem->setObjectName(QStringLiteral("share.problem"));
    m_problem->setWordWrap(true);
    column->addWidget(m_problem);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Made without a text: refresh() writes "Annulla" or "Fine" according to the method.
    m_close = button(QString(), QStringLiteral("share.close"), this);
    m_close->setFixedWidth(92);
    m_save = new QPushButton(tr("Salva file"), this);
    m_save->setObjectName(QStringLiteral("share.save"));
    m_save->setFixedWidth(92);
    m_save->setDefault(true);
    m_save->setStyleSheet(QStringLiteral("QPushButton:enabled { background: %1; color: white; border-radius: 5px; padding: 4px; }")
                              .arg(brandAccent.current().name()));
    buttons->addWidget(m_close);
    buttons->addWidget(m_save);
    column->addLayout(buttons);

    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &ShareSheet::saveFile);
    connect(&m_model, &ShareSheetModel::changed, this, &ShareSheet::refresh);
    // The sheet closes by itself only after a successful write. A failed one emits changed() with
    // a problem, and the sheet stays open with what was typed.
    connect(&m_model, &ShareSheetModel::saved, this, &QDialog::accept);
    // Must come after both panels and the buttons are built, since it uses nearly all of the
    // member pointers.
    refresh();
}

// The two passphrase fields sit in a panel of their own so that refresh() can show or hide them
// together with the passwords choice.
QWidget *ShareSheet::buildFilePanel()
{
    auto *panel = new QWidget(this);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_includePasswords = new QCheckBox(tr("Includi le password"), panel);
    m_includePasswords->setObjectName(QStringLiteral("share.includePasswords"));
    column->addWidget(m_includePasswords);
    m_passphrasePanel = new QWidget(panel);
    auto *fields = new QVBoxLayout(m_passphrasePanel);
    fields->setContentsMargins(0, 0, 0, 0);
    m_passphrase = new QLineEdit(m_passphrasePanel);
    m_passphrase->setObjectName(QStringLiteral("share.passphrase"));
    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setPlaceholderText(tr("Frase segreta"));
    m_repeated = new QLineEdit(m_passphrasePanel);
    m_repeated->setObjectName(QStringLiteral("share.passphraseRepeat"));
    m_repeated->setEchoMode(QLineEdit::Password);
    m_repeated->setPlaceholderText(tr("Ripeti la frase segreta"));
    fields->addWidget(m_passphrase);
    fields->addWidget(m_repeated);
    column->addWidget(m_passphrasePanel);
    m_fileFooter = secondaryLabel(QStringLiteral("share.fileFooter"), panel);
    column->addWidget(m_fileFooter);
    // This does not loop with refresh(), which sets the box from the model: a check box emits
    // toggled() only when its state changes, and the model ignores a value it already has.
    connect(m_includePasswords, &QCheckBox::toggled, &m_model, &ShareSheetModel::setIncludesPasswords);
    return panel;
}

// Creates the widgets for all the cloud states side by side; refresh() shows the ones that fit the
// current state. Only the footer is there in each of them.
QWidget *ShareSheet::buildCloudPanel(AppModel &app)
{
    auto *panel = new QWidget(this);
    auto *column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_cloudText = secondaryLabel(QStringLiteral("share.cloudText"), panel);
    column->addWidget(m_cloudText);
    // The picker is given the same sharePlaceKeys by which ShareSheetModel filters setting
    // changes, so a place chosen here brings the sheet from "needs a location" to "ready" without
    // a direct connection between the two.
    m_locationPicker = new StoreLocationPicker(app, sharePlaceKeys, StoreLocationPicker::shareTexts(), panel);
    column->addWidget(m_locationPicker);
    m_location = secondaryLabel(QStringLiteral("share.location"), panel);
    column->addWidget(m_location);

    m_sharedRow = new QWidget(panel);
    auto *shared = new QHBoxLayout(m_sharedRow);
    shared->setContentsMargins(0, 0, 0, 0);
    auto *sharedLabel = new QLabel(tr("Già condiviso nel cloud"), m_sharedRow);
    sharedLabel->setObjectName(QStringLiteral("share.alreadyShared"));
    shared->addWidget(sharedLabel);
    shared->addStretch(1);
    m_stopping = secondaryLabel(QStringLiteral("share.stopping"), m_sharedRow);
    m_stopping->setText(tr("Un momento…"));
    // secondaryLabel() turns wrapping on. In this row, next to a stretch and a button, the short
    // text could be squeezed onto two lines.
    m_stopping->setWordWrap(false);
    shared->addWidget(m_stopping);
    m_stop = button(tr("Smetti di condividere"), QStringLiteral("share.stop"), m_sharedRow);
    m_stop->setToolTip(tr("Chi l'ha ricevuto non lo vedrà più"));
    m_stop->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    shared->addWidget(m_stop);
    column->addWidget(m_sharedRow);

    m_invite = button(tr("Crea l'invito"), QStringLiteral("share.invite"), panel);
    column->addWidget(m_invite, 0, Qt::AlignLeft);
    m_linkRow = new QWidget(panel);
    auto *link = new QHBoxLayout(m_linkRow);
    link->setContentsMargins(0, 0, 0, 0);
    m_link = new QLineEdit(m_linkRow);
    m_link->setObjectName(QStringLiteral("share.link"));
    m_link->setReadOnly(true);
    auto *copy = button(tr("Copia"), QStringLiteral("share.copy"), m_linkRow);
    auto *mail = button(tr("Invia per e-mail"), QStringLiteral("share.mail"), m_linkRow);
    link->addWidget(m_link, 1);
    link->addWidget(copy);
    link->addWidget(mail);
    column->addWidget(m_linkRow);

    m_cloudFooter = secondaryLabel(QStringLiteral("share.cloudFooter"), panel);
    m_cloudFooter->setText(tr("Chi riceve l'invito lo apre in Pelmar e vede il database con le tue modifiche. Le "
                              "password non si condividono: ognuno usa la sua."));
    column->addWidget(m_cloudFooter);

    connect(m_invite, &QPushButton::clicked, &m_model, &ShareSheetModel::invite);
    connect(m_stop, &QPushButton::clicked, &m_model, &ShareSheetModel::stopSharing);
    // The link is asked of the model at the moment of the click, not read from the text field.
    connect(copy, &QPushButton::clicked, this, [this] { QApplication::clipboard()->setText(m_model.invitationLink()); });
    connect(mail, &QPushButton::clicked, this, [this] {
        // An empty QUrl, which the model returns when there is no link, is not valid, so the mail
        // program is not started.
        if (const QUrl url = m_model.invitationMail(); url.isValid())
            QDesktopServices::openUrl(url);
    });
    return panel;
}

// Copies the whole state of the model into the widgets and is run at every changed(). It keeps
// nothing between calls, so a new piece of state needs only a line here and a changed() from the
// model.
void ShareSheet::refresh()
{
    using Method = ShareSheetModel::Method;
    using State = ShareSheetModel::CloudState;
    const bool file = m_model.method() == Method::file;
    m_title->setText(m_model.title());
    m_fileCard->setChosen(file);
    m_cloudCard->setChosen(!file);
    m_sections->setCurrentIndex(file ? 0 : 1);

    m_includePasswords->setChecked(m_model.includesPasswords());
    m_passphrasePanel->setVisible(m_model.includesPasswords());
    m_fileFooter->setText(m_model.fileFooter());
    // The footer turns red while passwords are included, because its text is then a warning about
    // how to hand over the passphrase.
    m_fileFooter->setStyleSheet(QStringLiteral("color: %1")
                                    .arg((m_model.includesPasswords() ? EditorColors::red : secondaryText).current().name()));

    // One connection with a place set but not yet shared shows the location and "Crea l'invito".
    // Once shared, those two give way to the stop row and the link row. With no place, the
    // explanation and the picker are shown; with several connections, the explanation alone.
    const State state = m_model.cloudState();
    const bool ready = state == State::ready;
    m_cloudText->setText(m_model.cloudText());
    m_cloudText->setVisible(!ready);
    m_locationPicker->setVisible(state == State::needsLocation);
    m_location->setText(m_model.locationText());
    m_location->setVisible(ready && !m_model.isShared());
    const bool shared = ready && m_model.isShared();
    m_sharedRow->setVisible(shared);
    // While a stop is under way the button is disabled and the waiting text appears beside it.
    // Both live in m_sharedRow, so they are seen only while the database counts as shared.
    m_stop->setEnabled(!m_model.isStopping());
    m_stopping->setVisible(m_model.isStopping());
    m_invite->setVisible(ready && !shared);
    m_invite->setEnabled(!m_model.isInviting());
    m_invite->setText(m_model.isInviting() ? tr("Un momento…") : tr("Crea l'invito"));
    m_linkRow->setVisible(shared);
    m_link->setText(m_model.invitationLink());
    // setText() leaves the cursor at the end, which would scroll a long link to its tail; going
    // back to 0 shows its beginning.
    m_link->setCursorPosition(0);

    const QString problem = m_model.problem();
    m_problem->setText(problem.isEmpty() ? QString() : QStringLiteral("⚠ ") + problem);
    m_problem->setStyleSheet(QStringLiteral("color: %1;").arg(EditorColors::red.current().name()));
    m_problem->setVisible(!problem.isEmpty());

    // In the file method closing gives up the file, while cloud actions take effect as soon as
    // they are pressed and leave nothing to cancel.
    m_close->setText(file ? tr("Annulla") : tr("Fine"));
    m_save->setVisible(file);
    m_save->setEnabled(!m_model.isSaving());
    // Showing and hiding parts changes the height needed. The width is fixed at 520, so only the
    // height follows.
    adjustSize();
}

// Checks the passphrase, asks for a path, then hands both to the model. Leaving at either of the
// first two steps writes nothing.
void ShareSheet::saveFile()
{
    // A passphrase that cannot seal is told before the file is chosen.
    if (!m_model.acceptsPassphrase(m_passphrase->text(), m_repeated->text()))
        return;
    QFileDialog dialog(this, tr("Salva il file di condivisione"), QDir::homePath() + QLatin1Char('/') + m_model.proposedFileName());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(tr("Condivisioni di Pelmar (*.pelmar)"));
    // A name typed without a suffix gets this one: "clienti" becomes "clienti.pelmar".
    dialog.setDefaultSuffix(QStringLiteral("pelmar"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    // The call returns before the file is written. The result arrives through the model's saved()
    // or changed(), and the model checks the passphrase again itself.
    m_model.saveFile(dialog.selectedFiles().front(), m_passphrase->text(), m_repeated->text());
}

} // namespace pelmar::app
