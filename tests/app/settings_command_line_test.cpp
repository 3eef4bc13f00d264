// Installing the command-line tool: through a stand-in pkexec on an injected PATH (success,
// refused, cancelled), into the user's own folder, and the "Aggiorna" rule, with a source folder
// whose name holds quotes and a backslash.
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/settings/command_line_installer.h"
#include "app/settings/settings_pages_model.h"
#include "app/kit/app_model.h"
#include "core/secrets/in_memory_secret_store.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar;
using namespace pelmar::app;

// The stream is a temporary, closed at the end of its statement, so the text is on file before the
// mode becomes 0755. An existing file is overwritten, which lets tests swap pkexec or age an
// installed copy.
void writeScript(const fs::path &file, const std::string &body)
{
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | fs::perms::group_exec |
                              fs::perms::others_exec);
}

TEST(CommandLineInstaller, SystemWideThroughPkexecAndForTheUser)
{
    QTemporaryDir root;
    const fs::path base = root.path().toStdString();
    const fs::path sourceFolder = base / "it's \"a\" \\ folder";
    fs::create_directories(sourceFolder);
    const fs::path source = sourceFolder / "pelmar";
    writeScript(source, "echo pelmar");
    const fs::path bin = base / "bin";
    fs::create_directories(bin);
    const std::string searchPath = bin.string();
    // Neither target folder exists yet, so installing has to create them as well.
    CommandLineInstaller installer(source, base / "usr local" / "bin", base / "home" / ".local" / "bin");
    EXPECT_EQ(installer.state(installer.systemTarget()), CommandLineInstaller::State::notInstalled);

    // The order matters: "granted" comes last because it alone installs, and the checks after the
    // loop look at its result. pkexec exits with 126 when the user dismisses the prompt, which is
    // no error and carries no message; for 127 its error text becomes the problem, without the
    // line end.
    const struct {
        const char *what;
        std::string pkexec;
        CommandLineInstaller::Outcome outcome;
        std::string problem;
    } cases[] = {
        {"refused", "echo 'Error executing command as another user: Not authorized' >&2; exit 127",
         CommandLineInstaller::Outcome::failed, "Error executing command as another user: Not authorized"},
        {"cancelled", "exit 126", CommandLineInstaller::Outcome::cancelled, ""},
        {"granted", "exec \"$@\"", CommandLineInstaller::Outcome::installed, ""},
    };
    for (const auto &c : cases) {
        writeScript(bin / "pkexec", c.pkexec);
        const auto result = installer.installSystemWide(searchPath);
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.problem, c.problem) << c.what;
    }
    EXPECT_EQ(installer.state(installer.systemTarget()), CommandLineInstaller::State::current);
    // The installed copy must be exactly 0755, so that other users can run it too.
    EXPECT_EQ(fs::status(installer.systemTarget()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    // The file stays in place with other contents, so the state depends on more than its
    // existence.
    writeScript(installer.systemTarget(), "echo older");
    EXPECT_EQ(installer.state(installer.systemTarget()), CommandLineInstaller::State::different);
    // Without pkexec the user is told to use the personal folder.
    const auto missing = installer.installSystemWide((base / "empty").string());
    // The folder "empty" is never created, so the search finds no pkexec.
    EXPECT_EQ(missing.outcome, CommandLineInstaller::Outcome::failed);

    // No search path is passed here: the personal folder needs no pkexec.
    EXPECT_EQ(installer.installForUser().outcome, CommandLineInstaller::Outcome::installed);
    EXPECT_EQ(installer.state(installer.userTarget()), CommandLineInstaller::State::current);
}

TEST(CommandLineInstaller, TheSettingsPageOffersUpdateOnlyForADifferentCopy)
{
    QTemporaryDir root;
    const fs::path base = root.path().toStdString();
    AppModel app({base / "library.json", base / "settings.json", base / "Icons"},
                 Keychain(std::make_shared<InMemorySecretStore>()));
    writeScript(base / "pelmar", "echo pelmar");
    fs::create_directories(base / "bin");
    writeScript(base / "bin" / "pkexec", "exec \"$@\"");
    SettingsPagesModel pages(app);
    // The page gets its own source, targets and search path, so the test cannot write outside its
    // temporary folder.
    pages.setCommandLineInstaller(std::make_shared<CommandLineInstaller>(base / "pelmar", base / "system", base / "user"),
                                  (base / "bin").string());
    EXPECT_EQ(pages.commandLineButton(), "Installa");
    EXPECT_EQ(pages.commandLineStatus(), "Non installato");
    pages.installCommandLine(true);
    // Installing runs in the background, and this wait keeps the event loop going until it ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !pages.commandLineRunning(); }, 10000));
    EXPECT_TRUE(pages.commandLineProblem().isEmpty());
    EXPECT_EQ(pages.commandLineButton(), ""); // the same bytes: nothing to offer
    EXPECT_EQ(pages.commandLineStatus().toStdString(), (base / "system" / "pelmar").string());
    writeScript(base / "system" / "pelmar", "echo older");
    // Nobody tells the page that the file changed, so the button must come from a fresh look at
    // the disk.
    EXPECT_EQ(pages.commandLineButton(), "Aggiorna");
}

} // namespace
