// The connection editor's widgets: forms built from the model's sections, kept in step on every
// change of the model, and the dialogs of the icon, colour, files and keys.
#include "app/connection_editor/connection_editor_sheet.h"

#include <QApplication>
#include <QBuffer>
#include <QButtonGroup>
#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/kit/editor_widgets.h"
#include "app/kit/key_picker_menu.h"
#include "app/kit/long_words.h"
#include "app/kit/masked_address_field.h"
#include "app/kit/plain_text.h"
#include "app/kit/qt_text.h"
#include "app/kit/record_editors.h"
#include "app/kit/system_dialogs.h"
#include "app/kit/theme.h"
#include "app/kit/window_registry.h"
#include "app/remote_files/remote_folder_picker.h"
#include "app/server_editor/host_editor_sheet.h"

namespace pelmar::app {

namespace {

// The engine's badge in `color`, the engine's own where the connection names none.
QPixmap badgeOf(DatabaseEngine engine, int size, QColor color = {})
{
    // An engine colour is looked up when the caller passes none, as the engine list does with
    // badgeOf(engine, 16). A default QColor is invalid, and so is one built from text that is no
    // colour name, so both cases end here.
    if (!color.isValid())
        color = QColor(ConnectionEditorModel::engineColor(engine));
    return engineBadge(engine, size, color);
}

// QColor::name() gives the form #rrggbb, so pure red becomes "color: #ff0000;". An alpha value in
// the colour is dropped.
QString colorStyle(const QColor &color)
{
    return QStringLiteral("color: %1;").arg(color.name());
}

// The centred square of an image, 256 × 256, as PNG bytes.
QByteArray squaredIcon(const QImage &source)
{
    // A null image gives empty bytes, which the drop handler of the icon row takes as nothing to
    // set.
    if (source.isNull())
        return {};
    // The shorter side sets the square and half of what is left over is cut from each end. A 400 ×
    // 300 image has side 300 and is copied from x = 50, y = 0, then scaled from 300 to 256.
    // Smaller images are scaled up the same way. Since the copy is already square, ignoring the
    // aspect ratio distorts nothing.
    const int side = std::min(source.width(), source.height());
    const QImage square = source.copy((source.width() - side) / 2, (source.height() - side) / 2, side, side)
                              .scaled(256, 256, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    // The buffer writes straight into bytes, so the encoded PNG needs no temporary file and is
    // complete once save() returns.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    square.save(&buffer, "PNG");
    return bytes;
}

// A file's own image when it is one, else the icon the desktop shows for it.
QImage iconImage(const QString &path)
{
    QImageReader reader(path);
    // read() gives a null image for a file Qt cannot decode, and that result is the test for "not
    // an image"; the file's suffix is not checked here.
    QImage image = reader.read();
    if (!image.isNull())
        return image;
    return QFileIconProvider().icon(QFileInfo(path)).pixmap(256, 256).toImage();
}

// The icon row: a drop target for files and images.
class IconRow : public QWidget {
public:
    // Both callbacks must be set before the first drag reaches the row, since the event handlers
    // call them without a check and calling an empty std::function throws. makeField sets them
    // right after it builds the row.
    std::function<void(const QImage &)> dropped;
    std::function<void(bool)> targeted;

    explicit IconRow(QWidget *parent) : QWidget(parent) { setAcceptDrops(true); }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        // Without this acceptance Qt would send the row no drop for the drag. The same two kinds
        // of data are looked for again in dropEvent.
        if (event->mimeData()->hasUrls() || event->mimeData()->hasImage()) {
            event->acceptProposedAction();
            targeted(true);
        }
    }
    // After an accepted enter, Qt sends either a leave or a drop, never both for the same drag.
    // Each of them therefore has to switch the highlight off, or the border would stay on the
    // preview.
    void dragLeaveEvent(QDragLeaveEvent *) override { targeted(false); }
    void dropEvent(QDropEvent *event) override
    {
        targeted(false);
        const QMimeData *data = event->mimeData();
        // Only the first item counts; a link that is not a file is accepted and changes nothing.
        if (data->hasUrls() && !data->urls().isEmpty()) {
            event->acceptProposedAction();
            // Files go before image data: when a drag carries both, the return below keeps the
            // image from being read, and the file's own picture or desktop icon is used.
            const QUrl url = data->urls().front();
            if (url.isLocalFile())
                dropped(iconImage(url.toLocalFile()));
            return;
        }
        if (data->hasImage()) {
            event->acceptProposedAction();
            dropped(qvariant_cast<QImage>(data->imageData()));
        }
    }
};

} // namespace

// The sheet owns the model and reads the values it shows from there. User input goes to a setter
// or an action of the model, the model's changed signal runs refresh(), and refresh() writes the
// model's state back into the widgets. Sections and rows are not built here by name; refresh()
// creates them as the model lists them.
ConnectionEditorSheet::ConnectionEditorSheet(std::unique_ptr<ConnectionEditorModel> model, QWidget *parent)
    : QDialog(parent), m_model(std::move(model))
{
    setObjectName(QStringLiteral("connectionEditor"));
    setWindowTitle(m_model->isNew() ? tr("Nuovo database") : tr("Modifica database"));
    // The mark ties this window to the profile's id, the same id openEditorOf() and bringForward()
    // search with. A new connection gets no mark.
    if (!m_model->isNew())
        markRecordEditor(this, m_model->app(), m_model->profile().id);
    const EditorSheetFrame frame = makeEditorSheetFrame(this, QSize(520, 640), QStringLiteral("editor.form"));
    m_scroll = frame.scroll;
    m_sections = frame.sections;
    m_saveProblem = plainLabel(QString(), this);
    m_saveProblem->setObjectName(QStringLiteral("editor.saveProblem"));
    m_saveProblem->setWordWrap(true);
    m_saveProblem->setContentsMargins(20, 8, 20, 0);
    m_saveProblem->setStyleSheet(colorStyle(EditorColors::red.current()));
    m_saveProblem->hide();
    frame.below->addWidget(m_saveProblem);
    QHBoxLayout *bar = frame.bar;
    m_testAll = new QPushButton(this);
    m_testAll->setObjectName(QStringLiteral("editor.testAll"));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then
    // press the one that has the focus. Turning this off here and on the cancel button leaves
    // Return to the save button.
    m_testAll->setAutoDefault(false);
    m_cancel = new QPushButton(tr("Annulla"), this);
    m_cancel->setObjectName(QStringLiteral("editor.cancel"));
    m_cancel->setAutoDefault(false);
    m_save = makeDefaultButton(m_model->saveTitle(), QStringLiteral("editor.save"), this);
    bar->addWidget(m_testAll);
    bar->addStretch(1);
    bar->addWidget(m_cancel);
    bar->addWidget(m_save);

    connect(m_testAll, &QPushButton::clicked, m_model.get(), &ConnectionEditorModel::testAll);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Saving does not close the window by itself. The model emits finished when it is through, and
    // that signal leads to accept() and so to done(); until then the sheet stays open and can show
    // the save problem.
    connect(m_save, &QPushButton::clicked, m_model.get(), &ConnectionEditorModel::save);
    connect(m_model.get(), &ConnectionEditorModel::changed, this, &ConnectionEditorSheet::refresh);
    connect(m_model.get(), &ConnectionEditorModel::finished, this, &QDialog::accept);
    // A server made from here starts as a blank profile with a fresh id and creation time. It is
    // passed with isNew set, so the search for an editor already open is skipped and the model is
    // told, on save, that the server is new.
    connect(m_model.get(), &ConnectionEditorModel::newServerRequested, this, [this] {
        SSHHostProfile server;
        server.id = Uuid::random();
        server.createdAt = Timestamp::now().wholeSeconds();
        openServerEditor(server, true);
    });
    // The first call builds the form, since no section or row exists yet. It has to come after
    // m_scroll, m_sections, the buttons and the problem label are set, because refresh() uses them
    // without a check.
    refresh();
}

// Reached in two ways: the model asks for a new server, or the user presses the button that edits
// the server now in use. The saved server goes back to the model through the callback, together
// with isNew, so that the model can tell an added server from a changed one.
void ConnectionEditorSheet::openServerEditor(const SSHHostProfile &server, bool isNew)
{
    // The server's editor already open in another window is the one to use.
    if (!isNew && bringRecordEditorForward(m_model->app(), server.id))
        return;
    ConnectionEditorModel *model = m_model.get();
    auto editor = std::make_unique<HostEditorModel>(
        m_model->app(), server, isNew, [model, isNew](const SSHHostProfile &saved) { model->serverSaved(saved, isNew); });
    auto *dialog = new HostEditorSheet(std::move(editor), this);
    // Nothing else deletes the dialog before this sheet goes away, so without the attribute each
    // opened editor would stay in memory as a hidden child.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The tunnel choice shows what is chosen again, also when the editor closed without a save.
    connect(dialog, &QDialog::finished, this, &ConnectionEditorSheet::refresh);
    // open() returns at once and blocks just this window, unlike exec(), so the results arrive
    // through the callback and the finished signal rather than after this line.
    dialog->open();
}

// Members are destroyed before the QDialog base deletes the child widgets, so the model goes
// first. Connections that have the model as receiver or context end with it, and a signal from a
// dying widget cannot reach it through them.
ConnectionEditorSheet::~ConnectionEditorSheet() = default;

ConnectionEditorSheet *ConnectionEditorSheet::openEditorOf(const AppModel &app, const Uuid &connection)
{
    // The cast gives null when no editor was found, and also when the window found for this id is
    // of another class, so the caller has to check the result.
    return qobject_cast<ConnectionEditorSheet *>(openRecordEditor(app, connection));
}

bool ConnectionEditorSheet::bringForward(const AppModel &app, const Uuid &connection)
{
    return bringRecordEditorForward(app, connection);
}

// Showing the sheet opens the model and done() closes it again; the two calls belong together.
void ConnectionEditorSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_model->open();
    // Typing starts in the form: the pasted address for a new connection, else the name. Given
    // once the window is up, after the dialog has placed its own first focus.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // For a new connection the address field is tried first. When it is missing or hidden,
            // the name field is looked up instead, and when that is not visible either the focus
            // stays where the dialog put it.
            const char *first = m_model->isNew() ? "editor.url.field" : "editor.general.name";
            QWidget *field = findChild<QLineEdit *>(QString::fromLatin1(first));
            if (!field || !field->isVisible())
                field = findChild<QLineEdit *>(QStringLiteral("editor.general.name"));
            if (field && field->isVisible())
                field->setFocus(Qt::OtherFocusReason);
        },
        Qt::QueuedConnection);
}

// accept(), reject() and the window's close button all end up here, which makes it the one place
// where the model is closed. That happens before the base class hides the dialog and sends its
// signals.
void ConnectionEditorSheet::done(int result)
{
    m_model->close();
    QDialog::done(result);
}

bool ConnectionEditorSheet::eventFilter(QObject *watched, QEvent *event)
{
    // Return in the URL field fills the form instead of pressing "Crea".
    if (event->type() == QEvent::KeyPress && watched->objectName() == QLatin1String("editor.url.field")) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Key_Return is the main key and Key_Enter the one on the number pad; both have to be
        // caught, since QDialog presses the default button for either.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            m_model->applyURL();
            // Returning true ends the handling of the key press here: neither the field nor the
            // dialog sees it, so the save button is not pressed.
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Creates a section the first time its key is asked for and gives back the same widgets from then
// on. The box is not placed here; refresh() puts it at its position. A section that drops out of
// the form is hidden and kept in the map, so it returns with the same widgets.
ConnectionEditorSheet::SectionWidgets &ConnectionEditorSheet::section(const QString &key)
{
    auto found = m_sectionWidgets.find(key);
    if (found != m_sectionWidgets.end())
        return *found;
    const EditorFormSection made =
        makeEditorFormSection(m_scroll->widget(), QStringLiteral("editor.section.") + key, QString());
    SectionWidgets widgets;
    widgets.box = made.box;
    widgets.header = made.header;
    widgets.form = made.form;
    widgets.footer = made.footer;
    return *m_sectionWidgets.insert(key, widgets);
}

// Like section(), this makes a row once per key and then reuses it. Label and field start without
// a parent and get one when refresh() adds them to a form, which is also what lets one row serve
// different sections. What the user typed or selected in a widget outlives a rebuild of the form.
ConnectionEditorSheet::RowWidgets &ConnectionEditorSheet::row(const QString &key)
{
    auto found = m_rows.find(key);
    if (found != m_rows.end())
        return *found;
    RowWidgets widgets;
    widgets.label = new QLabel;
    // widgets is passed along because makeField may also fill in its reason label. This has to
    // happen before the struct is copied into the map, or updateRow would find no label there.
    widgets.field = makeField(key, widgets);
    // The key decides the name, so "server.port" becomes "editor.server.port". It replaces a name
    // makeField gave the outer widget; the names of widgets inside it stay, and updateRow finds
    // them by those.
    widgets.field->setObjectName(QStringLiteral("editor.") + key);
    // The form scrolls, and a wheel turn over a combo box would otherwise change its value while
    // the user just wants to move down the page.
    ignoreWheelUnlessFocused(widgets.field);
    return *m_rows.insert(key, widgets);
}

// The order of preference is a picture chosen but not yet saved, then the stored icon file, then
// the engine's badge. The badge also steps in when the bytes or the file cannot be loaded, since
// the pixmap is still null then.
QPixmap ConnectionEditorSheet::iconPreview() const
{
    const ConnectionProfile &p = m_model->profile();
    QPixmap picture;
    if (!m_model->pendingIcon().isEmpty()) {
        picture.loadFromData(m_model->pendingIcon(), "PNG");
    } else if (m_model->showsCustomIcon() && p.icon) {
        picture.load(QString::fromStdString((m_model->iconsFolder() / *p.icon).string()));
    }
    if (picture.isNull())
        return badgeOf(p.engine, 40, QColor(m_model->badgeColor()));
    // 80 device pixels at a ratio of 2 make 40 × 40 logical pixels, the size of the preview label.
    // The painter works in logical units, which is why the drawing below uses 40 and not 80.
    QPixmap rounded(QSize(80, 80));
    rounded.setDevicePixelRatio(2.0);
    // A new pixmap has undefined content, so without the fill the corners outside the rounded clip
    // could show leftovers.
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 40, 40), 10.4, 10.4);
    painter.setClipPath(path);
    painter.drawPixmap(QRect(0, 0, 40, 40), picture);
    return rounded;
}

// The dialog has no filter, as any file will do: iconImage() falls back to the desktop's icon for
// files that are not pictures. Cancelling gives an empty path and leaves the icon as it is.
void ConnectionEditorSheet::chooseIcon()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Scegli un'immagine, o qualsiasi file per usarne "
                                                               "l'icona"), inHomeFolder());
    if (path.isEmpty())
        return;
    m_model->setPendingIcon(squaredIcon(iconImage(path)));
}

// Builds the widget for a row key and wires it to the model, without filling in a value; updateRow
// does that on each refresh. The two are a pair: updateRow casts the field to the type made here
// without checking, so a changed widget type has to be changed there too. Keys with the same
// meaning in different sections, such as cloud.host and server.host, share a branch and a setter.
QWidget *ConnectionEditorSheet::makeField(const QString &key, RowWidgets &widgets)
{
    ConnectionEditorModel *model = m_model.get();
    const auto lineEdit = [&](std::function<void(const QString &)> write, bool secret = false) {
        auto *edit = new QLineEdit;
        if (secret)
            edit->setEchoMode(QLineEdit::Password);
        // textEdited is sent for the user's typing and not for setText(), so values written by
        // refresh() do not come back to the model as edits. That is why this needs no m_refreshing
        // check, unlike the check box below.
        connect(edit, &QLineEdit::textEdited, model, [write](const QString &text) { write(text); });
        return edit;
    };
    const auto checkBox = [&](const QString &title, std::function<void(bool)> write) {
        auto *box = new QCheckBox(title);
        // toggled is also sent when the code calls setChecked(). While refresh() writes the state,
        // the flag stops that signal from calling the setter, which could otherwise start another
        // change in the middle of the refresh.
        connect(box, &QCheckBox::toggled, model, [this, write](bool on) {
            if (!m_refreshing)
                write(on);
        });
        return box;
    };
    // One builder for the certificate, key and CA rows. read is called at the moment of the click,
    // so the dialog starts in the folder of the path the model holds then, not the one it held
    // when the row was made. Removing the file writes nullopt.
    const auto pemRow = [&](std::function<void(const std::optional<std::string> &)> write,
                            std::function<std::optional<std::string>()> read) {
        auto *path = new PathRow(QStringLiteral("editor.") + key, true);
        auto *choose = new QPushButton(tr("Scegli"), path);
        choose->setObjectName(QStringLiteral("editor.") + key + QStringLiteral(".choose"));
        path->choosers()->addWidget(choose);
        connect(path, &PathRow::removeRequested, model, [write] { write(std::nullopt); });
        connect(choose, &QPushButton::clicked, this, [this, write, read] {
            QFileDialog dialog(this, tr("Scegli un file PEM (.pem, .crt, .key)"));
            dialog.setFileMode(QFileDialog::ExistingFile);
            // Hidden entries are listed because keys and certificates are often kept in folders
            // whose name starts with a dot, such as .ssh.
            dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            if (const auto current = read())
                dialog.setDirectory(QFileInfo(QString::fromStdString(*current)).absolutePath());
            if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                write(dialog.selectedFiles().front().toStdString());
        });
        return path;
    };
    const auto redLabel = [] {
        auto *label = plainLabel(QString());
        label->setWordWrap(true);
        label->setStyleSheet(colorStyle(EditorColors::red.current()));
        return label;
    };
    // Puts a control and an explanatory label side by side and leaves the label in widgets.reason,
    // which is how updateRow recognises such a row. The field of the row is then the surrounding
    // box, so the control has to be looked up inside it.
    const auto withReason = [&](QWidget *control) {
        auto *box = new QWidget;
        auto *line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        control->setParent(box);
        line->addWidget(control);
        widgets.reason = plainLabel(QString(), box);
        widgets.reason->setWordWrap(true);
        widgets.reason->setStyleSheet(colorStyle(secondaryText.current()));
        line->addWidget(widgets.reason, 1);
        return box;
    };

    if (key == QLatin1String("general.icon")) {
        auto *rowWidget = new IconRow(nullptr);
        auto *line = new QHBoxLayout(rowWidget);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        auto *preview = new QLabel(rowWidget);
        preview->setObjectName(QStringLiteral("editor.icon.preview"));
        preview->setFixedSize(40, 40);
        preview->setToolTip(tr("Trascina qui un'immagine o un file per usarne l'icona"));
        auto *image = new QPushButton(tr("Immagine"), rowWidget);
        image->setObjectName(QStringLiteral("editor.icon.choose"));
        auto *reset = new QPushButton(tr("Ripristina"), rowWidget);
        reset->setObjectName(QStringLiteral("editor.icon.reset"));
        auto *color = new QPushButton(rowWidget);
        color->setObjectName(QStringLiteral("editor.icon.color"));
        color->setToolTip(tr("Colore del database"));
        color->setFixedSize(36, 24);
        line->addWidget(preview);
        line->addWidget(image);
        line->addWidget(reset);
        line->addStretch(1);
        line->addWidget(color);
        connect(image, &QPushButton::clicked, this, &ConnectionEditorSheet::chooseIcon);
        connect(reset, &QPushButton::clicked, model, &ConnectionEditorModel::resetAppearance);
        connect(color, &QPushButton::clicked, this, [this] {
            const QColor chosen = QColorDialog::getColor(QColor(m_model->badgeColor()), this, tr("Colore"));
            // A cancelled colour dialog returns an invalid colour, which changes nothing. A valid
            // one is stored as upper-case text, for example #3366CC.
            if (chosen.isValid())
                m_model->setBadgeColor(chosen.name(QColor::HexRgb).toUpper());
        });
        rowWidget->dropped = [this](const QImage &dropped) {
            // A drop that gives no picture ends in empty bytes and is ignored here, so the current
            // icon stays.
            if (const QByteArray png = squaredIcon(dropped); !png.isEmpty())
                m_model->setPendingIcon(png);
        };
        rowWidget->targeted = [preview](bool on) {
            // The border is the sign that a drop will be taken. An empty style sheet removes it
            // again.
            preview->setStyleSheet(
                on ? QStringLiteral("border: 2px solid %1; border-radius: 10px;").arg(brandAccent.current().name())
                   : QString());
        };
        return rowWidget;
    }
    if (key == QLatin1String("general.url")) {
        auto *box = new QWidget;
        auto *line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        auto *edit = new MaskedAddressField;
        connect(edit, &MaskedAddressField::addressEdited, model, &ConnectionEditorModel::setUrlText);
        // This name is used in two more places: eventFilter() recognises the field by it, and
        // showEvent() looks for it to set the focus. Changing it here alone would make Return
        // press the save button.
        edit->setObjectName(QStringLiteral("editor.url.field"));
        // Key presses in the field go through ConnectionEditorSheet::eventFilter() first, which
        // calls the model's applyURL() on Return, just as the button does.
        edit->installEventFilter(this);
        auto *fill = new QPushButton(tr("Compila"), box);
        fill->setObjectName(QStringLiteral("editor.url.apply"));
        fill->setAutoDefault(false);
        line->addWidget(edit, 1);
        line->addWidget(fill);
        box->setToolTip(tr("Incolla l'indirizzo del database (anche una riga DATABASE_URL di un file .env): Pelmar "
                           "compila motore, server, porta, utente, password, database e TLS."));
        connect(fill, &QPushButton::clicked, model, &ConnectionEditorModel::applyURL);
        return box;
    }
    // These rows hold a warning text and no input; updateRow writes the message.
    if (key == QLatin1String("general.urlProblem") || key == QLatin1String("file.problem") ||
        key == QLatin1String("server.portProblem"))
        return redLabel();
    if (key == QLatin1String("general.name"))
        return lineEdit([model](const QString &t) { model->setName(t); });
    if (key == QLatin1String("general.engine")) {
        auto *combo = new QComboBox;
        // The enum value is stored as the entry's data and read back from there when one is
        // picked, so the order of the list has no meaning for this combo box.
        for (const DatabaseEngine engine : allDatabaseEngines)
            combo->addItem(QIcon(badgeOf(engine, 16)), qText(displayName(engine)), static_cast<int>(engine));
        // activated is sent for a choice made by the user and not for setCurrentIndex(), so the
        // refresh does not set the engine again.
        connect(combo, &QComboBox::activated, model, [model, combo](int index) {
            model->setEngine(static_cast<DatabaseEngine>(combo->itemData(index).toInt()));
        });
        return combo;
    }
    if (key == QLatin1String("general.environment")) {
        auto *combo = new QComboBox;
        for (const ConnectionEnvironment environment : allConnectionEnvironments)
            combo->addItem(tr(label(environment).data()), static_cast<int>(environment));
        // Here the row number itself becomes the enum value, so allConnectionEnvironments has to
        // list the values in numeric order starting at 0. updateRow selects by the stored data,
        // and both agree as long as that order holds. The TLS list works the same way.
        connect(combo, &QComboBox::activated, model,
                [model](int index) { model->setEnvironment(static_cast<ConnectionEnvironment>(index)); });
        return combo;
    }
    if (key == QLatin1String("cloud.host") || key == QLatin1String("server.host"))
        return lineEdit([model](const QString &t) { model->setHost(t); });
    if (key == QLatin1String("cloud.username") || key == QLatin1String("access.username"))
        return lineEdit([model](const QString &t) { model->setUsername(t); });
    if (key == QLatin1String("cloud.d1Database") || key == QLatin1String("cloud.database") ||
        key == QLatin1String("access.database"))
        return lineEdit([model](const QString &t) { model->setDatabase(t); });
    // The warehouse has no field of its own: it is kept in the profile's authDatabase, the same
    // field the authentication database uses.
    if (key == QLatin1String("cloud.warehouse") || key == QLatin1String("access.authDatabase"))
        return lineEdit([model](const QString &t) { model->setAuthDatabase(t); });
    // A cloud token is handled as the password, with the same setter and hidden characters.
    // updateRow reads it back from the model and not from the profile.
    if (key == QLatin1String("cloud.token") || key == QLatin1String("access.password"))
        return lineEdit([model](const QString &t) { model->setPassword(t); }, true);
    if (key == QLatin1String("cloud.savesPassword") || key == QLatin1String("access.savesPassword"))
        return checkBox({}, [model](bool on) { model->setSavesPassword(on); });
    // The service account's key file and the database file both go through setFilePath(), so the
    // profile holds one path whose meaning depends on the engine. The key decides the title and
    // filter of the dialog, and whether there is a button for a new file.
    if (key == QLatin1String("cloud.keyFile") || key == QLatin1String("file.database")) {
        auto *path = new PathRow(QStringLiteral("editor.") + key, false);
        auto *choose = new QPushButton(tr("Scegli"), path);
        choose->setObjectName(QStringLiteral("editor.") + key + QStringLiteral(".choose"));
        path->choosers()->addWidget(choose);
        const bool keyFile = key == QLatin1String("cloud.keyFile");
        connect(choose, &QPushButton::clicked, this, [this, keyFile] {
            // The engine is read at the click, because the row is made once and the user may have
            // picked another engine since.
            const QString engine = qText(displayName(m_model->profile().engine));
            const QString chosen =
                keyFile ? QFileDialog::getOpenFileName(this, tr("Scegli la chiave JSON del service account"), inHomeFolder(),
                                                       tr("JSON (*.json)"))
                        : QFileDialog::getOpenFileName(this, tr("Scegli un database %1").arg(engine), inHomeFolder(),
                                                       tr("Database (*.sqlite *.db *.duckdb);;Tutti i file (*)"));
            if (!chosen.isEmpty())
                m_model->setFilePath(chosen.toStdString());
        });
        if (!keyFile) {
            auto *create = new QPushButton(tr("Nuovo"), path);
            create->setObjectName(QStringLiteral("editor.file.database.create"));
            path->choosers()->addWidget(create);
            connect(create, &QPushButton::clicked, this, [this] {
                const bool duck = m_model->profile().engine == DatabaseEngine::duckdb;
                const QString engine = qText(displayName(m_model->profile().engine));
                // The save dialog just returns a path; the file is made by the model's
                // createDatabaseFile(). The suggested name follows the engine: database.duckdb for
                // DuckDB, database.sqlite otherwise.
                const QString chosen =
                    QFileDialog::getSaveFileName(this, tr("Crea un nuovo database %1").arg(engine),
                                                 QDir::home().filePath(duck ? QStringLiteral("database.duckdb")
                                                                            : QStringLiteral("database.sqlite")));
                if (!chosen.isEmpty())
                    m_model->createDatabaseFile(chosen.toStdString());
            });
        }
        return path;
    }
    if (key == QLatin1String("test.database")) {
        auto *test = new InlineTestRow(tr("Prova database"), QStringLiteral("editor.test.database.run"));
        connect(test, &InlineTestRow::triggered, model, &ConnectionEditorModel::startTest);
        auto *use = new QPushButton(test);
        use->setObjectName(QStringLiteral("editor.test.useDetected"));
        // The button starts hidden, and updateRow shows it when the model reports that the test
        // found a different engine from the one chosen.
        use->hide();
        test->trailing()->addWidget(use);
        connect(use, &QPushButton::clicked, model, [model] {
            // The mismatch is asked for again at the click, as the optional may be empty by then;
            // in that case nothing happens.
            if (const auto detected = model->detectedMismatch())
                model->useDetectedEngine(*detected);
        });
        return test;
    }
    if (key == QLatin1String("access.redisDatabase")) {
        auto *combo = new QComboBox;
        // The entries run from db0 to db15, so the row number is the database number and needs no
        // stored data. updateRow clamps to the same range, so the two have to change together.
        for (int i = 0; i < 16; ++i)
            combo->addItem(QStringLiteral("db%1").arg(i));
        connect(combo, &QComboBox::activated, model, [model](int index) { model->setRedisDatabaseIndex(index); });
        return combo;
    }
    if (key == QLatin1String("server.ssh")) {
        auto *combo = new QComboBox;
        // The list is still empty here, as updateRow fills it on each refresh. An entry carries
        // the server's id as text, or no data when the choice stands for no server, and the latter
        // reaches the model as nullopt.
        connect(combo, &QComboBox::activated, model, [model, combo](int index) {
            const QVariant tag = combo->itemData(index);
            model->chooseSSH(tag.isValid() ? Uuid::parse(tag.toString().toStdString()) : std::nullopt);
        });
        return combo;
    }
    if (key == QLatin1String("server.hostSummary")) {
        auto *edit = new QPushButton(tr("Modifica server"));
        edit->setAutoDefault(false);
        connect(edit, &QPushButton::clicked, this, [this] {
            // The server is fetched at the click, so the editor opens with what the model holds
            // now. Without a server the click does nothing.
            if (const auto host = m_model->sshHost())
                openServerEditor(*host, false);
        });
        return edit;
    }
    if (key == QLatin1String("server.tunnelTest")) {
        auto *test = new InlineTestRow(tr("Prova tunnel"), QStringLiteral("editor.server.tunnelTest.run"));
        connect(test, &InlineTestRow::triggered, model, &ConnectionEditorModel::testTunnel);
        return test;
    }
    if (key == QLatin1String("server.kind")) {
        auto *box = new QWidget;
        auto *line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        auto *group = new QButtonGroup(box);
        // The ids are 1 for the socket and 0 for TCP, and the handler below turns id 1 into true.
        // A QButtonGroup is exclusive by default, so checking one button unchecks the other.
        for (const auto &[title, socket] : {std::pair{tr("TCP"), false}, std::pair{tr("Socket Unix"), true}}) {
            auto *button = new QPushButton(title, box);
            button->setObjectName(socket ? QStringLiteral("editor.server.kind.socket")
                                         : QStringLiteral("editor.server.kind.tcp"));
            button->setCheckable(true);
            button->setAutoDefault(false);
            button->setStyleSheet(QStringLiteral("QPushButton:checked { background: %1; color: white; }")
                                      .arg(brandAccent.current().name()));
            group->addButton(button, socket ? 1 : 0);
            line->addWidget(button);
        }
        line->addStretch(1);
        connect(group, &QButtonGroup::idClicked, model, [model](int id) { model->setUseSocket(id == 1); });
        return box;
    }
    if (key == QLatin1String("server.socket"))
        return lineEdit([model](const QString &t) { model->setSocketPath(t); });
    if (key == QLatin1String("server.port"))
        return lineEdit([model](const QString &t) { model->setPortText(t); });
    if (key == QLatin1String("server.tls")) {
        auto *combo = new QComboBox;
        for (const TLSMode mode : allTLSModes)
            combo->addItem(tr(label(mode).data()), static_cast<int>(mode));
        connect(combo, &QComboBox::activated, model,
                [model](int index) { model->setTLS(static_cast<TLSMode>(index)); });
        return combo;
    }
    if (key == QLatin1String("server.certificate"))
        return pemRow([model](const auto &p) { model->setCertificatePath(p); },
                      [model] { return model->profile().tlsCertificatePath; });
    if (key == QLatin1String("server.key"))
        return pemRow([model](const auto &p) { model->setKeyPath(p); },
                      [model] { return model->profile().tlsKeyPath; });
    if (key == QLatin1String("server.ca"))
        return pemRow([model](const auto &p) { model->setCAPath(p); }, [model] { return model->profile().tlsCAPath; });
    if (key == QLatin1String("site.dedicated"))
        return checkBox(tr("Utente SFTP dedicato"), [model](bool on) { model->setDedicatedSiteUser(on); });
    if (key == QLatin1String("site.username"))
        return lineEdit([model](const QString &t) { model->setSiteUsername(t); });
    if (key == QLatin1String("site.password"))
        return lineEdit([model](const QString &t) { model->setSitePassword(t); }, true);
    if (key == QLatin1String("site.key")) {
        auto *path = new PathRow(QStringLiteral("editor.site.key"), true);
        auto *choose = new KeyPickerMenu(
            QStringLiteral("editor.site.key.choose"),
            {[model] { model->loadAgentKeys(); }, [model]() -> const std::vector<AgentKeys::Key> & { return model->agentKeys(); },
             [model] { return model->agentKeysLoaded(); }},
            [model](const std::string &key) { model->setSiteIdentityFile(key); }, path);
        path->choosers()->addWidget(choose);
        connect(path, &PathRow::removeRequested, model, [model] { model->setSiteIdentityFile(std::nullopt); });
        connect(model, &ConnectionEditorModel::changed, choose, &KeyPickerMenu::refresh);
        return path;
    }
    if (key == QLatin1String("site.remoteFolder")) {
        auto *box = new QWidget;
        auto *line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        auto *edit = lineEdit([model](const QString &t) { model->setSiteRemoteFolder(t); });
        edit->setParent(box);
        edit->setObjectName(QStringLiteral("editor.site.remoteFolder.field"));
        auto *browse = new QPushButton(tr("Sfoglia"), box);
        browse->setObjectName(QStringLiteral("editor.site.remoteFolder.browse"));
        browse->setAutoDefault(false);
        browse->setToolTip(tr("Scegli la cartella sul server con questo utente"));
        connect(browse, &QPushButton::clicked, this, [this] {
            const auto host = m_model->sshHost();
            const auto access = m_model->siteAccessForBrowsing();
            // Browsing needs both a server to connect to and the access data of the site; if one
            // is missing, no picker opens.
            if (!host || !access)
                return;
            // The picker works with a host derived for this site access, and starts from the
            // remote folder already set, if there is one. The folder chosen goes through the same
            // setter as typed text.
            auto picker = std::make_unique<RemoteFolderPickerModel>(host->forFileAccess(access), access->remoteFolder);
            auto *sheet = new RemoteFolderPicker(
                std::move(picker),
                [this](const std::string &folder) { m_model->setSiteRemoteFolder(QString::fromStdString(folder)); },
                this);
            sheet->setAttribute(Qt::WA_DeleteOnClose);
            sheet->open();
        });
        line->addWidget(edit, 1);
        line->addWidget(browse);
        return box;
    }
    if (key == QLatin1String("site.test")) {
        auto *test = new InlineTestRow(tr("Prova SFTP"), QStringLiteral("editor.site.test.run"));
        connect(test, &InlineTestRow::triggered, model, &ConnectionEditorModel::testSFTP);
        // The row's field is the box made by withReason(), not the test row itself, so updateRow
        // has to search inside it.
        return withReason(test);
    }
    if (key == QLatin1String("site.localFolder")) {
        auto *path = new PathRow(QStringLiteral("editor.site.localFolder"), true);
        auto *choose = new QPushButton(tr("Scegli"), path);
        path->choosers()->addWidget(choose);
        connect(path, &PathRow::removeRequested, model, [model] { model->setSiteLocalFolder(std::nullopt); });
        connect(choose, &QPushButton::clicked, this, [this] {
            const auto current = m_model->siteLocalFolder();
            // The dialog starts in the folder already set, or in the home folder when there is
            // none.
            const QString chosen = QFileDialog::getExistingDirectory(
                this, tr("Scegli"), current ? QString::fromStdString(*current) : QDir::homePath());
            if (!chosen.isEmpty())
                m_model->setSiteLocalFolder(chosen.toStdString());
        });
        return path;
    }
    if (key == QLatin1String("options.readOnly"))
        return checkBox(tr("Sola lettura"), [model](bool on) { model->setReadOnly(on); });
    if (key == QLatin1String("options.monitored"))
        return checkBox(tr("Monitora disponibilità"), [model](bool on) { model->setMonitored(on); });
    if (key == QLatin1String("options.history"))
        return checkBox(tr("Salva la cronologia delle query"), [model](bool on) { model->setKeepsHistory(on); });
    if (key == QLatin1String("options.sync"))
        return checkBox(tr("Sincronizza con il cloud"), [model](bool on) { model->setSyncsWithICloud(on); });
    if (key == QLatin1String("notes.text")) {
        auto *notes = new QPlainTextEdit;
        notes->setMinimumHeight(50);
        wrapLongWordsAnywhere(notes);
        notes->setMaximumHeight(90);
        connect(notes, &QPlainTextEdit::textChanged, model, [this, notes] {
            // QPlainTextEdit has no signal for user edits alone: textChanged also comes from
            // setPlainText(). The flag keeps text written by refresh() from being stored as a new
            // edit.
            if (!m_refreshing)
                m_model->setNotes(notes->toPlainText());
        });
        return notes;
    }
    // A key with no branch above gets an empty widget, so row() can name it and add it to a form
    // without checking for null.
    return new QWidget;
}

// Writes the model's current values into a row that already exists. It runs for each shown row on
// each refresh(), also in answer to the user's own typing, so it must not disturb a field in use:
// lines keep their cursor and the notes are left alone when the text is the same. A key added to
// makeField needs its branch here as well, or it gets no value beyond label and enabled state.
void ConnectionEditorSheet::updateRow(const ConnectionEditorModel::Row &row, RowWidgets &widgets)
{
    const ConnectionProfile &p = m_model->profile();
    const QString &key = row.key;
    // Switches carry their own title; test rows are their button.
    const bool checkboxLabel = key.startsWith(QLatin1String("options.")) || key == QLatin1String("site.dedicated") ||
                               key.endsWith(QLatin1String("savesPassword"));
    const bool testRow = key == QLatin1String("test.database") || key == QLatin1String("server.tunnelTest") ||
                         key == QLatin1String("site.test");
    widgets.label->setText(checkboxLabel || testRow ? QString() : row.label);
    // Disabling a widget in Qt disables its children too. A box with a reason label is therefore
    // left enabled, or the explanation inside it would be greyed out as well.
    widgets.field->setEnabled(row.enabled || widgets.reason);
    if (widgets.reason) {
        widgets.reason->setText(row.disabledReason);
        widgets.reason->setVisible(!row.disabledReason.isEmpty() && !row.enabled);
    }
    const auto setLine = [&](QLineEdit *edit, const QString &value) {
        // A keystroke can run through the model and back to here while the user is still typing.
        // Plain setText() would move the cursor to the end, so a letter typed in the middle of a
        // word would be followed by the next one in the wrong place.
        setTextKeepingCursor(edit, value);
        edit->setPlaceholderText(row.placeholder);
    };
    const auto setCheck = [&](bool on) {
        QCheckBox *box = qobject_cast<QCheckBox *>(widgets.field);
        if (!box)
            box = widgets.field->findChild<QCheckBox *>();
        if (box) {
            // The model's row label becomes the title of the box and replaces the one given in
            // makeField; the label column stays empty for these rows.
            box->setText(row.label);
            box->setChecked(on);
            box->setEnabled(row.enabled);
        }
    };
    const auto setCombo = [&](int data) {
        auto *combo = static_cast<QComboBox *>(widgets.field);
        // findData() returns -1 for a value that is not in the list, and the combo box then shows
        // no selection.
        combo->setCurrentIndex(combo->findData(data));
    };

    if (key == QLatin1String("general.icon")) {
        widgets.field->findChild<QLabel *>(QStringLiteral("editor.icon.preview"))->setPixmap(iconPreview());
        // There is something to reset when the connection has its own picture or its own colour.
        // The colour button below is hidden while a picture is shown, since the colour belongs to
        // the badge that the picture replaces.
        widgets.field->findChild<QPushButton *>(QStringLiteral("editor.icon.reset"))
            ->setVisible(m_model->showsCustomIcon() || p.color.has_value());
        auto *color = widgets.field->findChild<QPushButton *>(QStringLiteral("editor.icon.color"));
        color->setVisible(!m_model->showsCustomIcon());
        color->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(m_model->badgeColor()));
    } else if (key == QLatin1String("general.url")) {
        auto *edit = widgets.field->findChild<MaskedAddressField *>();
        edit->setAddress(m_model->urlText());
        edit->setPlaceholderText(row.placeholder);
        // An address of blanks alone counts as empty, so "   " leaves the button disabled.
        widgets.field->findChild<QPushButton *>()->setEnabled(!m_model->urlText().trimmed().isEmpty());
    } else if (key == QLatin1String("general.urlProblem") || key == QLatin1String("file.problem") ||
               key == QLatin1String("server.portProblem")) {
        static_cast<QLabel *>(widgets.field)->setText(QStringLiteral("⚠ ") + row.text);
    } else if (key == QLatin1String("general.name")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.name));
    } else if (key == QLatin1String("general.engine")) {
        setCombo(static_cast<int>(p.engine));
    } else if (key == QLatin1String("general.environment")) {
        setCombo(static_cast<int>(p.environment));
    } else if (key == QLatin1String("cloud.host") || key == QLatin1String("server.host")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.host));
    } else if (key == QLatin1String("cloud.username") || key == QLatin1String("access.username")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.username));
    } else if (key == QLatin1String("cloud.d1Database") || key == QLatin1String("cloud.database") ||
               key == QLatin1String("access.database")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.database));
    } else if (key == QLatin1String("cloud.warehouse") || key == QLatin1String("access.authDatabase")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.authDatabase));
    } else if (key == QLatin1String("cloud.token") || key == QLatin1String("access.password")) {
        setLine(static_cast<QLineEdit *>(widgets.field), m_model->password());
    } else if (key == QLatin1String("cloud.savesPassword") || key == QLatin1String("access.savesPassword")) {
        setCheck(p.savesPassword);
    } else if (key == QLatin1String("cloud.keyFile") || key == QLatin1String("file.database") ||
               key == QLatin1String("server.certificate") || key == QLatin1String("server.key") ||
               key == QLatin1String("server.ca") || key == QLatin1String("site.key") ||
               key == QLatin1String("site.localFolder")) {
        static_cast<PathRow *>(widgets.field)->setPath(row.text, row.placeholder);
    } else if (key == QLatin1String("test.database")) {
        auto *test = static_cast<InlineTestRow *>(widgets.field);
        const auto mismatch = m_model->detectedMismatch();
        auto *use = test->findChild<QPushButton *>(QStringLiteral("editor.test.useDetected"));
        if (mismatch) {
            // A mismatch is shown as a failed test carrying the mismatch text. The lines below
            // come after setState() so that they have the last word on the outcome label: orange,
            // with a warning sign, and the test's own text in the tooltip.
            TestState shown = TestState::failure(m_model->mismatchText());
            test->setState(shown, !m_model->canTestDatabase());
            // The label is found by the name given to the test row in makeField plus ".outcome".
            // The result is used without a check, so the two names have to stay in step.
            auto *outcome = test->findChild<QLabel *>(QStringLiteral("editor.test.database.run.outcome"));
            outcome->setText(QStringLiteral("⚠ ") + m_model->mismatchText());
            outcome->setToolTip(m_model->test().text);
            outcome->setStyleSheet(colorStyle(EditorColors::orange.current()));
            use->setText(m_model->useDetectedTitle());
        } else {
            test->setState(m_model->test(), !m_model->canTestDatabase());
        }
        use->setVisible(mismatch.has_value());
    } else if (key == QLatin1String("access.redisDatabase")) {
        // An index outside the list is moved to its nearest end: -1 selects db0 and 20 selects
        // db15.
        static_cast<QComboBox *>(widgets.field)->setCurrentIndex(std::clamp(m_model->redisDatabaseIndex(), 0, 15));
    } else if (key == QLatin1String("server.ssh")) {
        auto *combo = static_cast<QComboBox *>(widgets.field);
        // The choices can differ from one refresh to the next, so the list is rebuilt each time.
        // Clearing and filling move the current index but do not send activated, so the model gets
        // no choice from this.
        combo->clear();
        for (const auto &choice : m_model->sshChoices()) {
            if (choice.divider) {
                combo->insertSeparator(combo->count());
                continue;
            }
            combo->addItem(choice.title, choice.tag ? QVariant(qText(choice.tag->text())) : QVariant());
            if (!choice.enabled) {
                // QComboBox uses a QStandardItemModel by default, and the item's flag is how a
                // single entry is greyed out. The cast and the item are both checked, so with
                // another kind of model the entry would just stay selectable.
                auto *items = qobject_cast<QStandardItemModel *>(combo->model());
                if (QStandardItem *item = items ? items->item(combo->count() - 1) : nullptr) {
                    item->setEnabled(false);
                    item->setToolTip(ConnectionEditorModel::unavailableText());
                }
            }
        }
        const auto selection = m_model->sshSelection();
        // Without a selected server the search is for an entry that has no data. findData()
        // returns the first match and a divider has no data either, so the choice for no server
        // has to come before any divider. A selected id that is no longer listed gives -1 and a
        // blank box.
        combo->setCurrentIndex(selection ? combo->findData(qText(selection->text())) : combo->findData(QVariant()));
    } else if (key == QLatin1String("server.tunnelTest")) {
        static_cast<InlineTestRow *>(widgets.field)->setState(m_model->tunnelTest(), false);
    } else if (key == QLatin1String("server.kind")) {
        const auto buttons = widgets.field->findChildren<QPushButton *>();
        for (QPushButton *button : buttons)
            button->setChecked((button->objectName() == QLatin1String("editor.server.kind.socket")) ==
                               m_model->useSocket());
    } else if (key == QLatin1String("server.socket")) {
        setLine(static_cast<QLineEdit *>(widgets.field), qText(p.socketPath.value_or("")));
    } else if (key == QLatin1String("server.port")) {
        setLine(static_cast<QLineEdit *>(widgets.field), m_model->portText());
    } else if (key == QLatin1String("server.tls")) {
        setCombo(static_cast<int>(p.tls));
    } else if (key == QLatin1String("site.dedicated")) {
        // There is no separate flag for a dedicated user: the box is checked exactly when the
        // model holds site access data. The user name and remote folder below are therefore shown
        // as empty when that data is absent.
        setCheck(m_model->siteAccess().has_value());
    } else if (key == QLatin1String("site.username")) {
        setLine(static_cast<QLineEdit *>(widgets.field),
                qText(m_model->siteAccess() ? m_model->siteAccess()->username : ""));
    } else if (key == QLatin1String("site.password")) {
        setLine(static_cast<QLineEdit *>(widgets.field), m_model->sitePassword());
    } else if (key == QLatin1String("site.remoteFolder")) {
        const auto &access = m_model->siteAccess();
        setLine(widgets.field->findChild<QLineEdit *>(),
                qText(access && access->remoteFolder ? *access->remoteFolder : ""));
        widgets.field->setEnabled(true);
    } else if (key == QLatin1String("site.test")) {
        widgets.field->findChild<InlineTestRow *>()->setState(m_model->sftpTest(), false);
    } else if (key == QLatin1String("options.readOnly")) {
        setCheck(p.isReadOnly);
    } else if (key == QLatin1String("options.monitored")) {
        setCheck(p.isMonitored);
    } else if (key == QLatin1String("options.monitored")) {
        setCheck(p.isMonitored);
    } else if (key == QLatin1String("options.history")) {
        setCheck(m_model->keepsHistoryChoice());
    } else if (key == QLatin1String("options.sync")) {
        setCheck(m_model->syncsWithICloudChoice());
    } else if (key == QLatin1String("notes.text")) {
        auto *notes = static_cast<QPlainTextEdit *>(widgets.field);
        // setPlainText() resets the cursor and the undo history. After a keystroke the model
        // already holds the same text, so the comparison leaves the editor untouched; it is
        // rewritten when the model has a different text.
        if (notes->toPlainText() != qText(p.notes))
            notes->setPlainText(qText(p.notes));
    }
}

// Empties a section's form but keeps its widgets for later. takeRow() is used because removeRow()
// would delete them, while m_rows still points to them. Clearing the key list makes refresh() fill
// the form again the next time the section is shown.
void ConnectionEditorSheet::takeRows(SectionWidgets &widgets)
{
    while (widgets.form->rowCount() > 0) {
        const auto taken = widgets.form->takeRow(0);
        // Wide rows are added without a label, so the label item can be null. The widgets are
        // hidden because they remain children of the section's box and would otherwise still be
        // drawn there without a place in the layout.
        if (taken.labelItem && taken.labelItem->widget())
            taken.labelItem->widget()->hide();
        if (taken.fieldItem && taken.fieldItem->widget())
            taken.fieldItem->widget()->hide();
        // The layout items belong to the caller after takeRow(). Deleting them does not delete the
        // widgets they refer to, and deleting a null item is allowed.
        delete taken.labelItem;
        delete taken.fieldItem;
    }
    widgets.rows.clear();
}

// Brings the whole sheet in line with the model. Sections no longer listed are emptied first, then
// each listed section is placed and its rows rebuilt if their keys changed, then the values are
// written, and last the buttons and the save problem.
void ConnectionEditorSheet::refresh()
{
    // From here until the flag is cleared at the end, check boxes and notes do not report their
    // changes to the model. A return added in between would leave the flag set, and the user's
    // clicks on check boxes and edits of the notes would then be lost.
    m_refreshing = true;
    const auto sections = m_model->sections();
    QSet<QString> shown;
    for (const auto &model : sections)
        shown.insert(model.key);
    // A hidden section gives its rows back first: a row widget (the test row) can move to another.
    for (auto it = m_sectionWidgets.begin(); it != m_sectionWidgets.end(); ++it) {
        if (shown.contains(it.key()))
            continue;
        it->box->hide();
        takeRows(*it);
    }
    int position = 0;
    for (const auto &model : sections) {
        SectionWidgets &widgets = section(model.key);
        // Hidden boxes stay in the layout and slide behind the shown ones. If A, B, C becomes A,
        // C, then C is found at 2 instead of 1 and moved, giving A, C, B. When B returns it is
        // moved from 2 to 1, and C is already right at 2. A box not yet in the layout gives -1 and
        // is inserted.
        if (m_sections->indexOf(widgets.box) != position) {
            m_sections->removeWidget(widgets.box);
            m_sections->insertWidget(position, widgets.box);
        }
        ++position;
        widgets.box->show();
        widgets.header->setText(model.header);
        widgets.header->setVisible(!model.header.isEmpty());
        widgets.footer->setText(model.footer.join(QStringLiteral("\n\n")));
        // A list of empty strings is not an empty list, so the joined text is tested as well. It
        // is joined without a separator, because two empty paragraphs would otherwise give the
        // line breaks between them and count as text.
        widgets.footer->setVisible(!model.footer.isEmpty() && !model.footer.join(QString()).isEmpty());
        QStringList keys;
        for (const auto &row : model.rows)
            keys << row.key;
        // The form is rebuilt when the keys or their order differ from what it holds. While they
        // are the same, as with most typing, no row is taken out or hidden and just the values
        // below are updated.
        if (keys != widgets.rows) {
            // Rows come out (their widgets kept) and go back in the model's order.
            takeRows(widgets);
            for (const QString &key : keys) {
                RowWidgets &r = row(key);
                // These rows span both columns and have no label. The ending is compared with its
                // capital letter, so it matches general.urlProblem and server.portProblem but not
                // file.problem, which is why that key is named on its own.
                const bool wide = key == QLatin1String("general.icon") || key.endsWith(QLatin1String("Problem")) ||
                                  key == QLatin1String("file.problem") || key == QLatin1String("notes.text");
                if (wide) {
                    widgets.form->addRow(r.field);
                } else {
                    widgets.form->addRow(r.label, r.field);
                    // takeRows() hid the widgets explicitly, and adding them to a layout does not
                    // undo that, so label and field both have to be shown again.
                    r.label->show();
                }
                r.field->show();
            }
            widgets.rows = keys;
        }
        // This runs whether or not the form was rebuilt, because a new row has no value yet and an
        // old one may show an outdated one.
        for (const auto &row : model.rows)
            updateRow(row, this->row(row.key));
    }

    m_testAll->setText(m_model->testAllTitle());
    m_testAll->setEnabled(m_model->canTestAll());
    m_save->setEnabled(m_model->canSave());
    // The problem text is cleared and its label hidden as soon as the model has none, so a message
    // from an earlier attempt does not stay on screen.
    m_saveProblem->setText(m_model->saveProblem().value_or(QString()));
    m_saveProblem->setVisible(m_model->saveProblem().has_value());
    m_refreshing = false;
}

} // namespace pelmar::app
