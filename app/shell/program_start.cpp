#include "app/shell/program_start.h"

#include <QApplication>
#include <QThreadPool>
#include <QVariant>

#include "app/kit/brand_font.h"
#include "app/kit/system_dialogs.h"
#include "app/kit/theme_icons.h"
#include "app/shell/application_shell.h"
#include "app/shell/screen_report.h"
#include "app/shell/start_ahead.h"
#include "app/shell/stores_ahead.h"
#include "app/sync/cloud_sync_controller.h"
#include "core/library/library_store.h"
#include "core/process/descriptor_limit.h"
#include "core/secrets/keychain.h"
#include "core/secrets/queued_secret_store.h"

namespace pelmar::app {

namespace {

// Marks an application object whose set-up ran.
constexpr const char *setUpMark = "pelmarSetUp";

} // namespace

ProgramStart::ProgramStart(std::string socketPath)
    : m_socketPath(std::move(socketPath)), m_listeningAhead(m_socketPath), m_files(AppModel::standardFiles())
{
    // Before any window, connection or monitor pass opens its descriptors.
    raiseDescriptorLimit();
    // The library is read and decoded on a thread of its own while Qt sets up; so are the SQLite
    // stores beside it, and the system's font configuration, which the first window's text needs.
    m_libraryAhead = std::make_unique<LibraryReadAhead>(m_files.library);
    m_files.libraryAhead = m_libraryAhead.get();
    m_storesAhead = std::make_unique<StoresAhead>(m_files.library.parent_path());
    m_files.storesAhead = m_storesAhead.get();
    m_fontConfigurationAhead = std::jthread(readFontConfiguration);
}

ProgramStart::~ProgramStart()
{
    m_shell.reset();
    m_model.reset();
}

void ProgramStart::setUpApplication(QApplication &application)
{
    if (application.property(setUpMark).toBool())
        return;
    application.setProperty(setUpMark, true);
    startLoadingBrandFont();
    QApplication::setApplicationName(QStringLiteral("Pelmar"));
    QApplication::setOrganizationDomain(QStringLiteral("corvatinelo.com"));
    QApplication::setDesktopFileName(QStringLiteral("com.corvatinelo.pelmar"));
    // Once the program is named: nothing the connection reads of it changes meanwhile.
    m_sessionBusAhead = std::jthread(connectSessionBus);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(programIcon());
    (void)useItalian(application);
}

void ProgramStart::launch(const std::string &link)
{
    if (m_shell)
        return;
    // Secret saves and removals never wait on the GUI thread.
    Keychain keychain(std::make_shared<QueuedSecretStore>(Keychain::system().store()));
    m_model = std::make_unique<AppModel>(m_files, keychain, makeCloudSyncController);
    m_shell = std::make_unique<ApplicationShell>(*m_model);
    m_shell->launch(QString::fromStdString(m_socketPath), QString::fromStdString(link), &m_listeningAhead);
    // For journeys that start this program on its own: what its windows show, as files.
    startScreenReports(m_shell.get());
}

bool ProgramStart::finish()
{
    m_shell.reset();
    m_model.reset();
    if (m_sessionBusAhead.joinable())
        m_sessionBusAhead.join();
    // Work still running on the pool (a hung server) may not hold the process.
    return QThreadPool::globalInstance()->waitForDone(500);
}

} // namespace pelmar::app
