/*
 * Takes one backup or one restore from its choices to its outcome. prepare() picks the default
 * format and has m_prepareTask check that the engine's tool answers where the connection lives;
 * canRun() combines that answer with the password, the file and the confirmations, and both start
 * methods go through it. A run works on copies captured by its work lambda, and the result reaches
 * a second lambda that ends in finish(). The phase moves from setup to running to done or failed,
 * and only useSafetyCopy() brings it back to setup.
 */
#include "app/transfer/backup_sheet_model.h"

#include <fstream>

#include "host/backup/dump_progress.h"

#include <QTimeZone>
#include <chrono>

#include "app/kit/app_model.h"
#include "app/kit/badges.h"
#include "app/kit/qt_text.h"
#include "core/base/unicode.h"
#include "core/paths/app_paths.h"
#include "core/process/process_output.h"
#include "host/backup/backup_run.h"

namespace pelmar::app {

namespace {

// SQLite is left out although it speaks SQL, so its backups offer no structure-only or data-only
// choice.
bool isSQLEngine(DatabaseEngine engine)
{
    return engine == DatabaseEngine::postgresql || engine == DatabaseEngine::mysql || engine == DatabaseEngine::mariadb;
}

} // namespace

// What the tool check brings back. The work lambda fills this value instead of the model's
// members, and the second lambda moves it into them.
struct BackupSheetModel::Prepared {
    std::optional<std::string> storedPassword;
    QString runsOn;
    QString toolStatus;
    bool toolMissing = false;
};

BackupSheetModel::BackupSheetModel(AppModel &app, ConnectionProfile profile, std::string database, Mode mode,
                                   Services services, QObject *parent)
    : QObject(parent), m_app(app), m_profile(std::move(profile)), m_database(std::move(database)), m_mode(mode),
      m_services(std::move(services))
{
    // Only what the caller left unset gets a default, so a caller can pass its own command target
    // or folder and keep the other default.
    if (!m_services.commandTarget)
        m_services.commandTarget = [](const ConnectionProfile &profile, const std::optional<SSHHostProfile> &host) {
            return ConnectionOpener::commandTarget(profile, host);
        };
    if (m_services.safetyFolder.empty())
        m_services.safetyFolder = AppPaths::supportFolder() / "Copie di sicurezza";
    // A setting that was never stored counts as on.
    safetyCopy = m_app.settings().boolean("safetyCopies").value_or(true);
}

BackupSheetModel::~BackupSheetModel() = default;

QString BackupSheetModel::title() const
{
    if (m_mode == Mode::backup)
        return tr("Backup di «%1»").arg(qText(m_database));
    return tr("Ripristino in «%1»").arg(targetDatabase.isEmpty() ? qText(m_database) : targetDatabase);
}

std::vector<BackupFormat> BackupSheetModel::formats() const
{
    return BackupPlanner::formats(m_profile.engine);
}

bool BackupSheetModel::offersDataOptions() const
{
    return m_mode == Mode::backup && isSQLEngine(m_profile.engine);
}

bool BackupSheetModel::hasDestinationField() const
{
    return m_mode == Mode::restore && m_profile.engine != DatabaseEngine::mongodb;
}

// A file must be chosen first, because the answer depends on its format. startRestore() asks
// again, so a replaceExisting left on from an earlier file has no effect when the present format
// cannot replace.
bool BackupSheetModel::offersReplace() const
{
    return m_mode == Mode::restore && m_restoreFile && BackupPlanner::canReplaceExisting(m_profile.engine, format);
}

// Stays true until the tool check delivers a password from the keychain, and for good when the
// profile does not save one. SQLite and connections without a username never ask.
bool BackupSheetModel::needsPassword() const
{
    return m_profile.engine != DatabaseEngine::sqlite && !m_storedPassword && !m_profile.username.empty();
}

bool BackupSheetModel::needsProductionConfirmation() const
{
    return m_mode == Mode::restore && requiresProductionConfirmation(m_profile.environment, m_app.settings());
}

bool BackupSheetModel::canRun() const
{
    // Leaving setup is what blocks a second start while a run is going.
    if (m_phase != Phase::setup || missingServer())
        return false;
    if (needsPassword() && password.isEmpty())
        return false;
    if (m_mode == Mode::restore) {
        // The command planned here is thrown away: it only shows whether this target and format
        // can be restored at all. startRestore() plans the one it runs.
        if (!m_restoreFile || !BackupPlanner::restoreCommand(makeTarget(), format))
            return false;
        if (needsProductionConfirmation() && !confirmedProduction)
            return false;
    } else if (formats().empty()) {
        return false;
    }
    return !m_toolMissing;
}

QString BackupSheetModel::restoreDescription() const
{
    if (m_profile.engine == DatabaseEngine::mysql || m_profile.engine == DatabaseEngine::mariadb)
        return tr("Il ripristino esegue le istruzioni del file sul database di destinazione: le tabelle con lo "
                  "stesso nome vengono sostituite. Con la copia di sicurezza attiva, Pelmar salva prima la "
                  "destinazione su questo computer.");
    return tr("Il ripristino esegue le istruzioni del file sul database di destinazione, in una sola transazione "
              "dove il motore lo permette. Con la copia di sicurezza attiva, Pelmar salva prima la destinazione "
              "su questo computer.");
}

// Built anew on each call from the profile and the current choices, so a target taken before a
// choice changes does not follow it. Both start methods therefore take theirs once, when the run
// begins.
BackupTarget BackupSheetModel::makeTarget() const
{
    BackupTarget target;
    target.engine = m_profile.engine;
    target.host = m_profile.host.empty() ? "127.0.0.1" : m_profile.host;
    target.port = int(m_profile.effectivePort().value_or(0));
    // With an SSH host the target carries host and port but no socket path.
    if (!m_profile.sshHostID)
        target.socketPath = m_profile.socketPath;
    target.username = m_profile.username;
    // The stored password wins over a typed one, which counts only while m_storedPassword is
    // empty.
    target.password = m_storedPassword ? *m_storedPassword : password.toStdString();
    // The order decides: in a restore a typed destination wins for every engine, SQLite included,
    // where it stands in place of the profile's file path. Without one, SQLite uses that path and
    // the other engines the database given to the constructor.
    if (m_mode == Mode::restore && !targetDatabase.isEmpty())
        target.database = targetDatabase.toStdString();
    else if (m_profile.engine == DatabaseEngine::sqlite)
        target.database = m_profile.filePath.value_or("");
    else
        target.database = m_database;
    target.authDatabase = m_profile.authDatabase;
    return target;
}

// The UTC date can differ from the local one: at 00:30 on 4 March in a zone one hour ahead, a
// database crm gives "crm-2025-03-03." and the extension. With no database name, the connection's
// display name takes its place.
QString BackupSheetModel::suggestedFileName(const QDateTime &now) const
{
    const QString base = m_database.empty() ? qText(m_profile.displayName()) : qText(m_database);
    return base + QLatin1Char('-') + now.toUTC().date().toString(Qt::ISODate) + QLatin1Char('.') +
           qText(backupFormatExtension(format));
}

// Shows the two largest units and drops the rest by integer division, so nothing is rounded up: 65
// gives "1 min 5 s", 3725 gives "1 h 2 min" and 90061 gives "1 g 1 h". A negative value, as when
// the clock was set back after the start, gives a dash.
QString BackupSheetModel::elapsedText(qint64 seconds)
{
    if (seconds < 0)
        return QStringLiteral("—");
    if (seconds >= 86400)
        return tr("%1 g %2 h").arg(seconds / 86400).arg(seconds % 86400 / 3600);
    if (seconds >= 3600)
        return tr("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
    if (seconds >= 60)
        return tr("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return tr("%1 s").arg(seconds);
}

// Only a backup feeds the byte counter, so a restore shows the elapsed time alone.
QString BackupSheetModel::progressLine(const QDateTime &now) const
{
    const QString elapsed = elapsedText(m_started.secsTo(now));
    if (m_mode == Mode::backup)
        return tr("%1 scritti · %2").arg(qText(byteCountText(bytes())), elapsed);
    return tr("In corso · %1").arg(elapsed);
}

QString BackupSheetModel::safetyCopyName(const QDateTime &now) const
{
    const auto list = formats();
    // The copy is a fresh dump in the engine's first format, whatever the format of the file being
    // restored. startRestore() makes the same choice for the dump command, and the two must stay
    // equal or the extension would not match the content.
    const BackupFormat copyFormat = list.empty() ? BackupFormat::sql : list.front();
    QString name = now.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")) + QLatin1Char(' ') +
                   qText(m_profile.displayName()) + QLatin1Char(' ') + qText(makeTarget().database) +
                   QStringLiteral(" prima del ripristino.") + qText(backupFormatExtension(copyFormat));
    // The name must stay a single path component, since startRestore() appends it to the safety
    // folder. For SQLite the database is a file path, so "/data/crm.db" becomes "-data-crm.db"
    // instead of naming subfolders.
    return name.replace(QLatin1Char('/'), QLatin1Char('-'));
}

QString BackupSheetModel::cancelledBackupText()
{
    return tr("Backup interrotto; il file parziale è stato eliminato.");
}

QString BackupSheetModel::cancelledRestoreText()
{
    return tr("Ripristino interrotto: il database potrebbe essere parzialmente aggiornato.");
}

void BackupSheetModel::prepare()
{
    prepareWork(false);
}

// Runs the tool check again for the current mode and format. keepFormat is true when
// chooseRestoreFile() has just read the format from the file; resetting it to the engine's default
// there would plan the restore with the wrong format.
void BackupSheetModel::prepareWork(bool keepFormat)
{
    if (!keepFormat) {
        const auto list = formats();
        format = list.empty() ? BackupFormat::sql : list.front();
    }
    // The tools would run here, straight against the database port, instead of on the server.
    if (const auto missing = missingServer()) {
        m_runsOn.clear();
        m_toolStatus = qText(*missing);
        m_toolMissing = true;
        emit changed();
        return;
    }
    const auto host = m_app.library().host(m_profile.sshHostID);
    const std::string tool = BackupPlanner::checkTool(m_profile.engine, m_mode == Mode::restore, format);
    const std::string formula = BackupPlanner::clientPackage(m_profile.engine);
    const Keychain keychain = m_app.keychain();
    const ConnectionProfile profile = m_profile;
    auto commandTarget = m_services.commandTarget;
    // Listeners see the new format at once, while the tool status stays as the previous check left
    // it until this one delivers its result.
    emit changed();
    m_prepareTask.start(
        this,
        [=]() {
            Prepared prepared;
            // Without a saved password this stays empty and replaces any earlier m_storedPassword,
            // so canRun() then waits for a typed one.
            if (profile.savesPassword)
                prepared.storedPassword = keychain.read(KeychainItem::connectionPassword(profile.id));
            const auto executor = commandTarget(profile, host).executor;
            prepared.runsOn = qText(executor->displayName());
            // Stays empty when the engine has no tool to check or the script could not be run.
            // Both cases, like a nonzero exit status, end as a missing tool below.
            std::optional<ProcessOutput> output;
            if (!tool.empty())
                if (auto ran =
                        executor->run(BackupPlanner::toolCheckScript(tool), std::nullopt, std::chrono::seconds(20)))
                    output = std::move(ran).value();
            if (output && output->status == 0) {
                prepared.toolStatus = qText(trimUnicodeWhitespace(repairUtf8(output->stdoutBytes)));
            } else {
                prepared.toolMissing = true;
                // Only the local message suggests an install command, with the tool's own name
                // when the planner knows no package for it. For a server the message just says
                // where the tool was looked for.
                prepared.toolStatus =
                    executor->isLocal() ? tr("%1 non trovato su questo computer. Installalo con il gestore di "
                                             "pacchetti (es. apt install %2).")
                                              .arg(qText(tool), qText(formula.empty() ? tool : formula))
                                        : tr("%1 non trovato su %2.").arg(qText(tool), qText(executor->displayName()));
            }
            return prepared;
        },
        [this](Prepared prepared) {
            m_storedPassword = std::move(prepared.storedPassword);
            m_runsOn = prepared.runsOn;
            m_toolStatus = prepared.toolStatus;
            m_toolMissing = prepared.toolMissing;
            emit changed();
        });
}

std::optional<std::string> BackupSheetModel::missingServer() const
{
    return ConnectionOpener::missingServer(m_profile, m_app.library().host(m_profile.sshHostID));
}

// Ignored outside setup, so the file cannot change under a run. A file whose format is not
// recognised is taken as SQL, and the tool check is repeated because the tool depends on the
// format.
void BackupSheetModel::chooseRestoreFile(const std::string &path)
{
    if (m_phase != Phase::setup)
        return;
    m_restoreFile = path;
    format = BackupPlanner::sniffFormat(path).value_or(BackupFormat::sql);
    prepareWork(true);
}

void BackupSheetModel::setFormat(BackupFormat value)
{
    format = value;
    emit changed();
}

// Both fields are set before the signal, so a listener that reads the message finds the one that
// belongs to the new phase.
void BackupSheetModel::finish(Phase phase, QString message)
{
    m_phase = phase;
    m_message = std::move(message);
    emit changed();
}

void BackupSheetModel::startBackup(const std::string &path)
{
    if (!canRun() || m_mode != Mode::backup)
        return;
    // Planned before the phase changes: if no command can be made, the model stays in setup and
    // nothing is emitted.
    auto command = BackupPlanner::dumpCommand(makeTarget(), BackupOptions{format, schemaOnly, dataOnly, {}});
    if (!command)
        return;
    m_outputPath = path;
    m_phase = Phase::running;
    m_started = QDateTime::currentDateTime();
    m_bytes->store(0);
    // A new object for each run, shared by three holders: the work lambda that uses it, the cancel
    // lambda, and m_run, through which stop() reaches it.
    m_run = std::make_shared<BackupRun>();
    auto run = m_run;
    auto counter = m_bytes;
    const auto host = m_app.library().host(m_profile.sshHostID);
    const ConnectionProfile profile = m_profile;
    auto commandTarget = m_services.commandTarget;
    emit changed();
    // An empty result means success, and a text is the failure to show. The byte callback writes
    // to the shared atomic counter, which bytes() can read while the dump is going.
    m_runTask.start(
        this,
        [=, command = *command]() -> std::optional<QString> {
            const auto executor = commandTarget(profile, host).executor;
            auto size =
                run->backup(*executor, command, path, [counter](std::int64_t written) { counter->store(written); });
            if (size)
                return std::nullopt;
            // Reached only without a size, so a stop that comes too late to prevent success still
            // ends as done. After a stop, the fixed text replaces the error that the interrupted
            // tool left.
            return run->isCancelled() ? cancelledBackupText() : qText(errorMessage(size.error()));
        },
        [this](std::optional<QString> failure) {
            if (failure)
                finish(Phase::failed, *failure);
            else
                finish(Phase::done, tr("Backup completato: %1").arg(qText(byteCountText(bytes()))));
        },
        [run] { run->cancel(); });
}

void BackupSheetModel::startRestore()
{
    if (!canRun() || m_mode != Mode::restore || !m_restoreFile)
        return;
    // One target serves the restore, the safety copy and the failure text, so the copy is taken
    // from the very database about to be changed.
    const BackupTarget target = makeTarget();
    auto command = BackupPlanner::restoreCommand(target, format, replaceExisting && offersReplace());
    if (!command)
        return;
    std::optional<PlannedCommand> copyCommand;
    std::filesystem::path copyPath;
    if (safetyCopy) {
        // Both option flags are false, so the copy holds structure and data.
        const auto list = formats();
        copyCommand = BackupPlanner::dumpCommand(
            target, BackupOptions{list.empty() ? BackupFormat::sql : list.front(), false, false, {}});
        copyPath = m_services.safetyFolder / safetyCopyName(QDateTime::currentDateTime()).toStdString();
    }
    m_phase = Phase::running;
    m_started = QDateTime::currentDateTime();
    m_run = std::make_shared<BackupRun>();
    auto run = m_run;
    const auto host = m_app.library().host(m_profile.sshHostID);
    const ConnectionProfile profile = m_profile;
    auto commandTarget = m_services.commandTarget;
    const std::string source = *m_restoreFile;
    const auto folder = m_services.safetyFolder;
    const bool statementByStatement =
        (m_profile.engine == DatabaseEngine::mysql || m_profile.engine == DatabaseEngine::mariadb) &&
        format == BackupFormat::sql;
    // Written by the work lambda and read by the second one after the work has returned. It is
    // shared through a pointer because each lambda captures its own copies.
    auto copyMade = std::make_shared<bool>(false);
    m_safetyCopyMade.reset();
    emit changed();
    m_runTask.start(
        this,
        [=, command = *command]() -> std::optional<QString> {
            const auto executor = commandTarget(profile, host).executor;
            // The copy comes first and any failure in it returns before run->restore(), leaving
            // the destination as it was. That is why these messages say the restore did not start.
            if (copyCommand) {
                auto failedCopy = [](const QString &text) {
                    return tr("La copia di sicurezza della destinazione non è riuscita, quindi il ripristino non è "
                              "partito: %1\n\nSe il database di destinazione non esiste ancora, togli «Prima salva "
                              "una copia».")
                        .arg(text);
                };
                auto made = AppPaths::createFolder(folder);
                if (!made)
                    return failedCopy(qText(errorMessage(made.error())));
                auto copied = run->backup(*executor, *copyCommand, copyPath.string());
                if (!copied)
                    return failedCopy(qText(errorMessage(copied.error())));
                *copyMade = true;
            }
            auto restored = run->restore(*executor, command, source);
            if (restored)
                return std::nullopt;
            // Tested before the error is read, so an interrupted client is not reported as a
            // faulty statement in the dump.
            if (run->isCancelled())
                return cancelledRestoreText();
            const QString failure = qText(errorMessage(restored.error()));
            // Each statement of such a dump commits on its own: say what the file already did.
            if (statementByStatement)
                return partialRestoreText(failure, source, target.database,
                                          *copyMade ? std::optional<std::string>(copyPath.string()) : std::nullopt);
            return failure;
        },
        [this, copyMade, copyPath](std::optional<QString> failure) {
            // Recorded only when the copy was finished and the restore then failed, the one case
            // in which useSafetyCopy() has something to go back to.
            if (failure && *copyMade)
                m_safetyCopyMade = copyPath.string();
            if (failure)
                finish(Phase::failed, *failure);
            else
                finish(Phase::done, tr("Ripristino completato."));
        },
        [run] { run->cancel(); });
}

void BackupSheetModel::useSafetyCopy()
{
    if (m_phase != Phase::failed || !m_safetyCopyMade)
        return;
    // Taken by value first, because the reset on the next line destroys the string.
    const std::string copy = *m_safetyCopyMade;
    m_safetyCopyMade.reset();
    // Must come before chooseRestoreFile(), which does nothing outside setup. targetDatabase is
    // left alone, so the copy goes back into the same destination.
    m_phase = Phase::setup;
    m_message.clear();
    // The earlier confirmation was for another file, so a production database has to be confirmed
    // again.
    confirmedProduction = false;
    chooseRestoreFile(copy);
}

QString BackupSheetModel::partialRestoreText(const QString &failure, const std::string &dumpFile,
                                             const std::string &database, const std::optional<std::string> &safetyCopy)
{
    const auto line = DumpProgress::failedLine(failure.toStdString());
    DumpProgress progress;
    if (line)
        if (std::ifstream in(dumpFile, std::ios::binary); in)
            progress = DumpProgress::of(in, *line);
    auto names = [](const std::vector<std::string> &list) {
        QStringList shown;
        for (const std::string &name : list)
            shown << QStringLiteral("«") + shownName(name, 80) + QStringLiteral("»");
        return shown.join(QStringLiteral(", "));
    };
    QStringList lines;
    lines << (line ? tr("Il ripristino si è fermato alla riga %1 del file: il database «%2» è stato modificato solo in "
                        "parte.")
                         .arg(*line)
                         .arg(shownName(database, 80))
                   : tr("Il ripristino si è fermato: il database «%1» può essere stato modificato in parte.")
                         .arg(shownName(database, 80)));
    if (!progress.replaced.empty())
        lines << tr("Tabelle già sostituite con quelle del file: %1.").arg(names(progress.replaced));
    if (progress.partial)
        lines << tr("Tabella ricreata con solo una parte delle sue righe: «%1».").arg(shownName(*progress.partial, 80));
    if (!progress.dropped.empty())
        lines << tr("Tabelle eliminate e non ricreate: %1.").arg(names(progress.dropped));
    // Said only when the line is known. Without it progress is empty because nothing was read,
    // which proves nothing about the tables.
    if (line && progress.isEmpty())
        lines << tr("Nessuna tabella era ancora stata sostituita.");
    // In this static method safetyCopy is the parameter, the path of a finished copy, and not the
    // on/off member of the same name.
    lines << (safetyCopy ? tr("La copia di sicurezza fatta prima del ripristino è «%1»: ripristinala per tornare a "
                              "com'era il database.")
                               .arg(shownName(*safetyCopy))
                         : tr("Prima del ripristino non è stata fatta una copia di sicurezza."));
    lines << QString() << tr("Errore: %1").arg(failure);
    return lines.join(QLatin1Char('\n'));
}

// Only asks the run to end; the phase changes when the work returns and finish() is called. Before
// the first run there is no object to cancel.
void BackupSheetModel::stop()
{
    if (m_run)
        m_run->cancel();
}

} // namespace pelmar::app
