// The shell's shared pieces: ssh's questions answered (stored, asked, refused) through the real
// askpass socket, the password prompt, colours and badges, connection icons, themed icons, shared
// texts and window frames.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRawFont>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionSlider>
#include <QStyleOptionToolBar>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/kit/app_model.h"
#include "app/kit/app_style.h"
#include "app/kit/askpass_answers.h"
#include "app/kit/badges.h"
#include "app/kit/brand_font.h"
#include "app/kit/connection_icons.h"
#include "app/kit/formatting.h"
#include "app/kit/password_prompt.h"
#include "app/kit/theme.h"
#include "app/kit/theme_icons.h"
#include "app/kit/woff_font.h"
#include "app/shell/window_frames.h"
#include "core/paths/path_text.h"
#include "core/secrets/in_memory_secret_store.h"
#include "ssh/askpass/askpass_request.h"
#include "ssh/session/ssh_environment.h"
#include "tests/support/first_difference.h"
#include "tests/support/test_env.h"

namespace {

using namespace pelmar;
using namespace pelmar::app;

struct AskpassFixture : ::testing::Test {
    QTemporaryDir home;
    std::unique_ptr<AppModel> app;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    struct Asked {
        QString title, message;
        bool secure, remember;
    };
    std::vector<Asked> asked;
    std::optional<PasswordAnswer> reply;
    std::vector<std::pair<std::optional<Uuid>, std::string>> aborted;
    std::unique_ptr<AskpassAnswers> answers;
    SSHHostProfile web;
    SSHFileAccess site;

    void SetUp() override
    {
        const std::filesystem::path root = home.path().toStdString();
        app = std::make_unique<AppModel>(AppModel::Files{root / "library.json", root / "settings.json", root / "Icons"},
                                         Keychain(std::make_shared<InMemorySecretStore>()));
        answers = std::make_unique<AskpassAnswers>(
            *app,
            [this](const QString &title, const QString &message, bool secure, bool remember) {
                asked.push_back({title, message, secure, remember});
                return reply;
            },
            [this] { return now; },
            [this](const std::optional<Uuid> &host, const std::string &message) {
                aborted.emplace_back(host, message);
            });
        web.id = Uuid::random();
        web.name = "web";
        web.hostname = "web.example";
        web.username = "deploy";
        web.identityFile = "~/.ssh/id_web";
        site = SSHFileAccess{Uuid::random(), "sito", "www-data", {}, {}};
        web.fileAccesses = {site};
        app->library().saveHost(web);
        ASSERT_TRUE(app->keychain().save("segreto", KeychainItem::sshPassword(web.id)).hasValue());
        ASSERT_TRUE(app->keychain().save("frase", KeychainItem::sshPassphrase(web.id)).hasValue());
        ASSERT_TRUE(app->keychain().save("del-sito", KeychainItem::sshPassword(site.id)).hasValue());
    }
    AskpassRequest request(const std::string &prompt, std::optional<Uuid> host, bool interactive = true)
    {
        AskpassRequest r;
        r.hostID = host;
        r.prompt = prompt;
        r.interactive = interactive;
        return r;
    }
};

TEST_F(AskpassFixture, StoredAnswersOnlyForOpenSSHsOwnPromptsOncePerHalfMinute)
{
    const std::string own = "deploy@web.example's password:";
    EXPECT_EQ(answers->answer(request(own, web.id)), "segreto");
    EXPECT_TRUE(asked.empty());
    // ssh asks again at once: the stored password was refused, so the user is asked.
    reply = PasswordAnswer{"nuovo", true};
    EXPECT_EQ(answers->answer(request(own, web.id)), "nuovo");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Accesso a web");
    EXPECT_TRUE(asked[0].secure);
    EXPECT_TRUE(asked[0].remember);
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "nuovo");
    now += std::chrono::seconds(31);
    EXPECT_EQ(answers->answer(request(own, web.id)), "nuovo");
    EXPECT_EQ(asked.size(), 1u);

    // Never a stored secret for what the server or another host wrote.
    reply = PasswordAnswer{"digitata", false};
    const struct {
        std::string prompt;
        bool secure;
    } asks[] = {
        {"(deploy@web.example) Password:", true},         // the server's keyboard-interactive text
        {"admin@jump.example's password:", true},         // a jump host
        {"Enter passphrase for key '/tmp/altra':", true}, // another key
        {"Verification code:", true},
        {"Are you sure you want to continue connecting (yes/no/[fingerprint])?", false},
    };
    for (const auto &a : asks) {
        asked.clear();
        EXPECT_EQ(answers->answer(request(a.prompt, web.id)), "digitata") << a.prompt;
        ASSERT_EQ(asked.size(), 1u) << a.prompt;
        EXPECT_EQ(asked[0].secure, a.secure) << a.prompt;
    }
    EXPECT_EQ(asked[0].title, "Conferma richiesta da web");
    EXPECT_FALSE(asked[0].remember);
    asked.clear();
    EXPECT_EQ(answers->answer(request("Enter passphrase for key '" + expandingTilde("~/.ssh/id_web") + "':", web.id)),
              "frase");
    EXPECT_TRUE(asked.empty());
    // An SFTP login with its own user: its own items and name.
    EXPECT_EQ(answers->answer(request("www-data@web.example's password:", site.id)), "del-sito");
}

TEST_F(AskpassFixture, RefusalsAbortTheStartingMaster)
{
    web.savesPassword = false;
    app->library().saveHost(web);
    EXPECT_FALSE(answers->answer(request("deploy@web.example's password:", web.id, false)));
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].first, web.id);
    EXPECT_EQ(aborted[0].second, "web chiede una password: apri il server o il database per inserirla.");
    reply.reset();
    EXPECT_FALSE(answers->answer(request("someone@somewhere's password:", std::nullopt)));
    ASSERT_EQ(aborted.size(), 2u);
    EXPECT_FALSE(aborted[1].first);
    EXPECT_EQ(aborted[1].second, "Accesso a server SSH annullato.");
    EXPECT_FALSE(asked.back().remember); // no server, nothing to remember in
}

TEST_F(AskpassFixture, AServerInTheEditorAnswersFromMemoryOnly)
{
    // The editor's copy: another user than the saved one, and a typed password.
    SSHHostProfile edited = web;
    edited.username = "admin";
    answers->offerEdited(edited, std::string("digitata"));
    EXPECT_EQ(answers->answer(request("admin@web.example's password:", web.id)), "digitata");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "segreto") << "the typed one is not stored";
    // Refused once: the test fails there. No prompt opens (its answer would pass the test with
    // another password than the typed one), and nothing reaches the secret store.
    reply = PasswordAnswer{"a-mano", true};
    EXPECT_FALSE(answers->answer(request("admin@web.example's password:", web.id)));
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].second, "web ha rifiutato la password scritta.");
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "segreto");
    // A new offer (a corrected password) is tried at once.
    answers->offerEdited(edited, std::string("corretta"));
    EXPECT_EQ(answers->answer(request("admin@web.example's password:", web.id)), "corretta");
    // A server never saved, with no password typed: the test says what to type, and asks nothing.
    SSHHostProfile unsaved;
    unsaved.id = Uuid::random();
    unsaved.hostname = "nuovo.example";
    unsaved.username = "root";
    answers->offerEdited(unsaved, std::nullopt);
    reply = PasswordAnswer{"x", true};
    EXPECT_FALSE(answers->answer(request("root@nuovo.example's password:", unsaved.id)));
    EXPECT_TRUE(asked.empty());
    ASSERT_EQ(aborted.size(), 2u);
    EXPECT_EQ(aborted[1].second, "nuovo.example chiede una password: scrivila nel campo Password per provare.");
    EXPECT_FALSE(app->keychain().read(KeychainItem::sshPassword(unsaved.id)));
    // With no password typed, a saved server that keeps its passwords logs in with the stored one.
    answers->offerEdited(web, std::nullopt);
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "segreto");
    EXPECT_TRUE(asked.empty());
    // Withdrawn: the saved server's own stored answer again, and its prompts ask the user again.
    answers->withdrawEdited(web.id);
    now += std::chrono::seconds(31);
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "segreto");
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "x");
    EXPECT_EQ(asked.size(), 1u);
}

// "Riprova" after a refused login: the next prompt asks the user instead of sending the stored
// password again; the one after that is answered from the store as before.
TEST_F(AskpassFixture, ARetryAsksTheUserInsteadOfTheStoredPassword)
{
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "segreto");
    now += std::chrono::seconds(31);
    answers->askUserNext(web.id);
    reply = PasswordAnswer{"nuova", true};
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "nuova");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].remember);
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "nuova") << "remembered when asked to";
    now += std::chrono::seconds(31);
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "nuova");
    EXPECT_EQ(asked.size(), 1u) << "once asked, the store answers again";
}

TEST_F(AskpassFixture, RememberingIsOfferedOnlyWhereTheSecretIsUsed)
{
    web.savesPassword = false;
    app->library().saveHost(web);
    reply = PasswordAnswer{"typed", true};
    EXPECT_EQ(answers->answer(request("deploy@web.example's password:", web.id)), "typed");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].remember);
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "segreto") << "nothing written";
}

// Another computer moved the server (its copy arrives by sync with another address): its saved
// secrets are held back. ssh's own question for it offers them only after the question that names
// the new address; agreeing puts them back in use, typing a new one replaces them.
TEST_F(AskpassFixture, ASecretHeldBackByAMovedServerIsOfferedNamingTheNewAddress)
{
    std::vector<HeldSecretOffer> offered;
    std::optional<PasswordAnswer> heldReply;
    answers->setHeldSecretAsker(
        [&](const QString &title, const QString &, bool, bool remember, const HeldSecretOffer &offer) {
            asked.push_back({title, offer.question, true, remember});
            offered.push_back(offer);
            return heldReply;
        });
    const auto moveServer = [this] {
        SSHHostProfile moved = web;
        moved.hostname = "web2.example";
        moved.port = 2222;
        (void)app->library().merge({}, {moved}, {});
    };
    moveServer();
    ASSERT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), std::nullopt) << "held back, not in use";
    ASSERT_TRUE(app->library().holdsSecretsBack(web.id));
    const std::string own = "deploy@web2.example's password:";

    // Not asked for (a background start): refused, and the secret stays aside.
    EXPECT_FALSE(answers->answer(request(own, web.id, false)));
    EXPECT_TRUE(offered.empty());
    EXPECT_TRUE(app->library().holdsSecretsBack(web.id));

    // Cancelled: nothing sent, the secret stays aside.
    now += std::chrono::seconds(31);
    EXPECT_FALSE(answers->answer(request(own, web.id)));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].button, "Usa la password salvata…");
    EXPECT_EQ(offered[0].question, "Mandare la password salvata di «web» al nuovo indirizzo?");
    EXPECT_TRUE(offered[0].details.contains("deploy@web2.example:2222")) << offered[0].details.toStdString();
    EXPECT_TRUE(app->library().holdsSecretsBack(web.id));

    // The key's passphrase is offered in its own words.
    now += std::chrono::seconds(31);
    heldReply = PasswordAnswer{{}, false, true};
    EXPECT_EQ(answers->answer(request("Enter passphrase for key '" + expandingTilde("~/.ssh/id_web") + "':", web.id)),
              "frase");
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[1].button, "Usa la passphrase salvata…");
    // Agreeing put every secret of the server back in use: the password needs no second question.
    EXPECT_FALSE(app->library().holdsSecretsBack(web.id));
    now += std::chrono::seconds(31);
    EXPECT_EQ(answers->answer(request(own, web.id)), "segreto");
    EXPECT_EQ(offered.size(), 2u);

    // Moved again: a password typed and remembered replaces the one held back.
    SSHHostProfile back = web;
    back.hostname = "web2.example";
    back.port = 2222;
    web = back;
    app->library().saveHost(web);
    SSHHostProfile movedAgain = web;
    movedAgain.username = "admin";
    (void)app->library().merge({}, {movedAgain}, {});
    ASSERT_TRUE(app->library().holdsSecretsBack(web.id));
    now += std::chrono::seconds(31);
    heldReply = PasswordAnswer{"nuova", true, false};
    EXPECT_EQ(answers->answer(request("admin@web2.example's password:", web.id)), "nuova");
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id)), "nuova");
    EXPECT_EQ(app->keychain().read(KeychainItem::sshPassword(web.id).heldBack()), std::nullopt);
}

// The name and the address of the offer came from another computer: characters that reorder or
// hide text are written out, never passed to the question that sends the secret.
TEST_F(AskpassFixture, AHeldSecretsQuestionShowsTheMovedServersOddCharactersWrittenOut)
{
    std::vector<HeldSecretOffer> offered;
    answers->setHeldSecretAsker([&](const QString &, const QString &, bool, bool, const HeldSecretOffer &offer) {
        offered.push_back(offer);
        return std::optional<PasswordAnswer>{};
    });
    SSHHostProfile moved = web;
    moved.name = "web\u202Elamron\u200B\a";
    moved.username = "deploy\u2066x\u2069";
    moved.hostname = "web2.example";
    (void)app->library().merge({}, {moved}, {});
    ASSERT_TRUE(app->library().holdsSecretsBack(web.id));
    EXPECT_FALSE(answers->answer(request(moved.username + "@web2.example's password:", web.id)));
    ASSERT_EQ(offered.size(), 1u);
    for (const QString &text : {offered[0].question, offered[0].details}) {
        SCOPED_TRACE(text.toStdString());
        for (const char16_t hidden : {u'\u202E', u'\u200B', u'\a', u'\u2066', u'\u2069'})
            EXPECT_FALSE(text.contains(QChar(hidden))) << int(hidden);
    }
    EXPECT_TRUE(offered[0].question.contains("<U+202E>")) << offered[0].question.toStdString();
    EXPECT_TRUE(offered[0].details.contains("web2.example")) << offered[0].details.toStdString();
    EXPECT_TRUE(offered[0].details.contains("<U+2066>")) << offered[0].details.toStdString();
}

TEST_F(AskpassFixture, TheProgramsAskpassHelperGetsTheStoredAnswerOverTheSocket)
{
    const auto runtime = std::filesystem::path(home.path().toStdString()) / "run";
    SSHEnvironment::setControlFolder(runtime.string());
    app->start();
    ASSERT_TRUE(app->askpassListening());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELMAR_ASKPASS", "1");
    env.insert("PELMAR_ASKPASS_SOCKET", QString::fromStdString(SSHEnvironment::askpassSocketPath()));
    env.insert("PELMAR_ASKPASS_HOST", QString::fromStdString(web.id.text()));
    env.insert("PELMAR_ASKPASS_TOKEN", QString::fromStdString(SSHEnvironment::askpassToken()));
    QProcess helper;
    helper.setProcessEnvironment(env);
    helper.start(PELMAR_DESKTOP_BINARY, {"deploy@web.example's password: "});
    // The answer hops to this thread: keep its event loop turning while the helper waits.
    ASSERT_TRUE(QTest::qWaitFor([&] { return helper.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(helper.exitCode(), 0);
    EXPECT_EQ(helper.readAllStandardOutput().trimmed(), QByteArray("segreto"));
    app->shutDown().waitForFinished();
    SSHEnvironment::setControlFolder(std::nullopt);
    SSHEnvironment::setAskpassExecutable(std::nullopt);
}

TEST(PasswordPrompt, FieldAndRememberChoice)
{
    const struct {
        bool secure, remember, untick;
        QString typed;
        bool accept;
        std::optional<bool> rememberAnswer; // absent: cancelled
        bool hasCheckbox;
        QLineEdit::EchoMode echo;
    } cases[] = {
        {true, true, false, "pw", true, true, true, QLineEdit::Password},
        {true, true, true, "pw", true, false, true, QLineEdit::Password},
        {false, true, false, "yes", true, false, false, QLineEdit::Normal},
        {true, false, false, "", true, false, false, QLineEdit::Password},
        {true, true, false, "pw", false, std::nullopt, true, QLineEdit::Password},
    };
    for (const auto &c : cases) {
        bool checked = false;
        QTimer::singleShot(0, [&] {
            QWidget *dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            auto *field = dialog->findChild<QLineEdit *>("passwordPrompt.field");
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->echoMode(), c.echo);
            auto *box = dialog->findChild<QCheckBox *>("passwordPrompt.remember");
            EXPECT_EQ(box != nullptr, c.hasCheckbox);
            if (box && c.untick)
                box->setChecked(false);
            QTest::keyClicks(field, c.typed);
            checked = true;
            QTest::mouseClick(
                dialog->findChild<QPushButton *>(c.accept ? "passwordPrompt.ok" : "passwordPrompt.cancel"),
                Qt::LeftButton);
        });
        const auto answer = PasswordPrompt::ask("Accesso a web", "deploy@web's password:", c.secure, c.remember);
        EXPECT_TRUE(checked);
        ASSERT_EQ(answer.has_value(), c.rememberAnswer.has_value());
        if (answer) {
            EXPECT_EQ(answer->text, c.typed);
            EXPECT_EQ(answer->remember, *c.rememberAnswer);
        }
    }
}

TEST(PasswordPrompt, AHeldSecretIsSentOnlyAfterItsQuestionWhoseDefaultIsCancel)
{
    const HeldSecretOffer offer{"nota", "Usa la password salvata…",
                                "Mandare la password salvata di «web» al nuovo "
                                "indirizzo?",
                                "ora porta a deploy@web2.example:2222", "Usa la password salvata"};
    const auto question = [] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (top->objectName() == "passwordPrompt.releaseQuestion" && top->isVisible())
                return qobject_cast<QMessageBox *>(top);
        return static_cast<QMessageBox *>(nullptr);
    };
    for (const bool agree : {false, true}) {
        bool cancelledFirst = false;
        QTimer::singleShot(0, [&] {
            QWidget *dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(dialog->findChild<QLabel *>("passwordPrompt.heldNote"));
            auto *release = dialog->findChild<QPushButton *>("passwordPrompt.release");
            ASSERT_NE(release, nullptr);
            // First the question is cancelled with Return (its default): the prompt stays.
            QTimer::singleShot(0, [&] {
                QMessageBox *box = question();
                ASSERT_NE(box, nullptr);
                EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                QTest::keyClick(box, Qt::Key_Return);
                cancelledFirst = true;
            });
            release->click();
            EXPECT_TRUE(cancelledFirst);
            EXPECT_TRUE(dialog->isVisible());
            QTimer::singleShot(0, [&] {
                QMessageBox *box = question();
                ASSERT_NE(box, nullptr);
                if (agree)
                    box->findChild<QPushButton *>("passwordPrompt.releaseConfirm")->click();
                else
                    box->button(QMessageBox::Cancel)->click();
            });
            release->click();
            if (!agree) {
                QTest::keyClicks(dialog->findChild<QLineEdit *>("passwordPrompt.field"), "scritta");
                dialog->findChild<QPushButton *>("passwordPrompt.ok")->click();
            }
        });
        const auto answer =
            PasswordPrompt::askOfferingHeld("Accesso a web", "deploy@web2.example's password:", true, true, offer);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->useHeld, agree);
        EXPECT_EQ(answer->text, agree ? QString() : QStringLiteral("scritta"));
    }
}

TEST(Badges, ColoursTagsAndTheProductionRule)
{
    EXPECT_EQ(colorFromHex("#1E90FF"), colorFromHex(" 1e90ff"));
    ASSERT_TRUE(colorFromHex("#1E90FF"));
    EXPECT_EQ(hexString(*colorFromHex("#1e90ff")), "#1E90FF");
    for (const QString bad : {"#FFF", "1E90FF\n", "#1E90FG", "", "#-00001"})
        EXPECT_FALSE(colorFromHex(bad)) << bad.toStdString();
    EXPECT_EQ(colorFromHex("-00000"), QColor(0, 0, 0));
    EXPECT_EQ(colorFromHex("+FFFFF"), QColor(0x0F, 0xFF, 0xFF));
    EXPECT_EQ(engineColor(DatabaseEngine::redis), QColor::fromRgbF(0.80f, 0.22f, 0.18f));
    EXPECT_EQ(engineColor(DatabaseEngine::duckdb), QColor(0x4A, 0x4A, 0x4A));
    EXPECT_EQ(environmentLabel(ConnectionEnvironment::development, true), "Locale");
    EXPECT_EQ(environmentTint(ConnectionEnvironment::production, true), EditorColors::red.current());
    EXPECT_EQ(environmentTint(ConnectionEnvironment::development, false), EditorColors::cyan.current());
    QTemporaryDir home;
    SettingsStore settings(home.path().toStdString() + "/settings.json");
    settings.registerDefaults({{"confirmProductionWrites", true}});
    EXPECT_TRUE(requiresProductionConfirmation(ConnectionEnvironment::production, settings));
    EXPECT_FALSE(requiresProductionConfirmation(ConnectionEnvironment::development, settings));
    ASSERT_TRUE(settings.set("confirmProductionWrites", false).hasValue());
    EXPECT_FALSE(requiresProductionConfirmation(ConnectionEnvironment::production, settings));
}

TEST(ConnectionIcons, SavedUnderNewNamesLoadedOnceAndRemoved)
{
    QTemporaryDir home;
    ConnectionIcons icons(home.path().toStdString() + "/Icons", 2);
    QImage wide(600, 300, QImage::Format_ARGB32);
    wide.fill(Qt::red);
    const Uuid id = Uuid::random();
    const auto first = icons.save(wide, id);
    const auto second = icons.save(wide, id);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->starts_with(id.text() + "-"));
    EXPECT_TRUE(first->ends_with(".png"));
    const auto loaded = icons.icon(first);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), QSize(256, 256));
    EXPECT_EQ(icons.cachedCount(), 1);
    EXPECT_FALSE(icons.icon(std::string("../library.json")));
    EXPECT_FALSE(icons.icon(std::string("manca.png")));
    EXPECT_TRUE(icons.remove(first).hasValue());
    EXPECT_FALSE(icons.icon(first));
    EXPECT_FALSE(icons.remove(first).hasValue()); // already gone
    EXPECT_TRUE(icons.remove(std::nullopt).hasValue());
    // The cache keeps at most its limit.
    for (int i = 0; i < 5; ++i)
        (void)icons.icon(icons.save(wide, id));
    EXPECT_LE(icons.cachedCount(), 2);
}

// A desktop's theme gives its own icon; "hicolor", the theme of last resort, leaves the bundled
// drawing in front.
// Two themes that both hold red action icons: "Prova", a desktop's theme, and "hicolor", the theme
// of last resort, which holds programs' own icons and is never searched for action icons.
TEST(ThemedIcons, TheDesktopsThemeFirstTheBundledDrawingUnderHicolor)
{
    QTemporaryDir icons;
    for (const QString &theme : {QStringLiteral("Prova"), QStringLiteral("hicolor")}) {
        const QString folder = icons.path() + "/" + theme + "/16x16/actions";
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile index(icons.path() + "/" + theme + "/index.theme");
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write("[Icon Theme]\nName=" + theme.toUtf8() +
                    "\nDirectories=16x16/actions\n\n[16x16/actions]\nSize=16\nType=Fixed\n");
        QImage red(16, 16, QImage::Format_ARGB32);
        red.fill(Qt::red);
        for (const char *name : {"edit-find", "window-close", "edit-clear"})
            ASSERT_TRUE(red.save(folder + "/" + name + ".png"));
    }
    const QStringList paths = QIcon::themeSearchPaths();
    const QString theme = QIcon::themeName();
    QIcon::setThemeSearchPaths({icons.path()});
    const auto centre = [](const QIcon &icon) { return icon.pixmap(16, 16).toImage().pixelColor(8, 8); };
    AppStyle style;
    const auto clearButton = [&] { return style.standardIcon(QStyle::SP_LineEditClearButton); };

    QIcon::setThemeName(QStringLiteral("Prova"));
    EXPECT_EQ(centre(themedIcon(QStringLiteral("edit-find"), Qt::blue)), QColor(Qt::red));
    EXPECT_EQ(centre(desktopIcon(QStringLiteral("window-close"))), QColor(Qt::red));
    EXPECT_EQ(centre(clearButton()), QColor(Qt::red));

    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon bundled = themedIcon(QStringLiteral("edit-find"), Qt::blue);
    EXPECT_FALSE(bundled.isNull());
    EXPECT_NE(centre(bundled), QColor(Qt::red));
    // No drawing of its own and no desktop theme: no icon, rather than a search of hicolor.
    EXPECT_TRUE(themedIcon(QStringLiteral("window-close"), Qt::blue).isNull());
    EXPECT_TRUE(desktopIcon(QStringLiteral("window-close")).isNull());
    const QIcon builtIn = clearButton();
    EXPECT_FALSE(builtIn.isNull());
    EXPECT_NE(centre(builtIn), QColor(Qt::red));

    QIcon::setThemeSearchPaths(paths);
    QIcon::setThemeName(theme);
}

// The program icon's pictures rendered ahead are its drawing at their sizes, and the icon gives
// them at those sizes (other sizes are drawn). After a change of the drawing, running this test
// with PELMAR_UPDATE_ICON_PICTURES set writes them anew into the sources.
TEST(ProgramIcon, ThePicturesRenderedAheadAreTheDrawing)
{
    QSvgRenderer drawing(QStringLiteral(":/icons/pelmar.svg"));
    ASSERT_TRUE(drawing.isValid());
    const bool update = qEnvironmentVariableIsSet("PELMAR_UPDATE_ICON_PICTURES");
    for (const QSize &size : programIconSides()) {
        const int side = size.width();
        SCOPED_TRACE(side);
        QImage drawn(size, QImage::Format_RGBA8888_Premultiplied);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        drawing.render(&painter);
        painter.end();
        if (update) {
            QFile out(QString::fromStdString(test::sourceDir()) + "/app/resources/icons/pelmar-" +
                      QString::number(side) + ".rgba");
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            for (int y = 0; y < side; ++y)
                out.write(reinterpret_cast<const char *>(drawn.constScanLine(y)), qint64(side) * 4);
            continue;
        }
        const QImage ahead = programIconPictureImage(programIconPicture().arg(side), side);
        ASSERT_FALSE(ahead.isNull());
        // Another version of Qt may round an edge pixel apart; the picture is the same.
        int apart = 0;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const QColor a = ahead.pixelColor(x, y), b = drawn.pixelColor(x, y);
                if (std::abs(a.red() - b.red()) > 8 || std::abs(a.green() - b.green()) > 8 ||
                    std::abs(a.blue() - b.blue()) > 8 || std::abs(a.alpha() - b.alpha()) > 8)
                    ++apart;
            }
        EXPECT_LE(apart, side * side / 100) << "rendered ahead from another drawing";
        const QImage given =
            programIcon().pixmap(size).toImage().convertToFormat(QImage::Format_RGBA8888_Premultiplied);
        EXPECT_EQ(given, ahead);
    }
    // A picture of another size, or none, is no picture: the icon draws that size.
    EXPECT_TRUE(programIconPictureImage(programIconPicture().arg(32), 16).isNull());
    EXPECT_TRUE(programIconPictureImage(programIconPicture().arg(24), 24).isNull());
    const QImage drawn96 = programIcon().pixmap(96, 96).toImage();
    ASSERT_EQ(drawn96.size(), QSize(96, 96));
    EXPECT_GT(qAlpha(drawn96.pixel(48, 48)), 0);
}

// A window's top tool bar is Fusion's picture to the pixel, in every position of its line and in
// both appearances; a tool bar outside a main window gets no picture, as in Fusion.
TEST(AppStyle, TheTopToolBarIsFusionsPicture)
{
    const AppStyle style;
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QMainWindow window;
    QToolBar *inWindow = window.addToolBar(QStringLiteral("barra"));
    QWidget plain;
    QToolBar loose(&plain);
    const auto picture = [](const QStyle &drawing, const QStyleOptionToolBar &option, const QWidget *widget) {
        QImage image(option.rect.size() + QSize(4, 4), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        drawing.drawControl(QStyle::CE_ToolBar, &option, &painter, widget);
        return image;
    };
    for (const QColor window : {QColor(236, 236, 236), QColor(40, 42, 48)})
        for (const auto line : {QStyleOptionToolBar::OnlyOne, QStyleOptionToolBar::Beginning,
                                QStyleOptionToolBar::Middle, QStyleOptionToolBar::End}) {
            SCOPED_TRACE(testing::Message() << window.name().toStdString() << " line " << line);
            QStyleOptionToolBar option;
            option.initFrom(inWindow);
            option.rect = QRect(2, 1, 1280, 38);
            option.state |= QStyle::State_Horizontal;
            option.palette.setColor(QPalette::Window, window);
            option.toolBarArea = Qt::TopToolBarArea;
            option.positionOfLine = line;
            EXPECT_EQ(picture(style, option, inWindow), picture(*fusion, option, inWindow));
            EXPECT_EQ(picture(style, option, &loose), picture(*fusion, option, &loose));
        }
}

// Scroll bars are Fusion's picture to the pixel, though the style draws a long one's groove and
// slider in tiles: across and along, long (tiles) and short (none), thin and wide, wherever the
// slider stands and however it is hovered or held, enabled or not, in both appearances and
// directions, at two pixel ratios and an offset.
TEST(AppStyle, ScrollBarsAreFusionsPicture)
{
    const AppStyle style;
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    struct Bar {
        Qt::Orientation orientation;
        QSize size;
        int maximum;
        int pageStep;
    };
    const std::vector<Bar> bars = {
        {Qt::Vertical, {14, 784}, 1'000'000, 34}, {Qt::Vertical, {16, 1500}, 2'000, 60},
        {Qt::Vertical, {12, 89}, 7, 3},           {Qt::Vertical, {14, 60}, 10, 5},
        {Qt::Horizontal, {1184, 14}, 300, 1000},  {Qt::Horizontal, {900, 14}, 100'000, 20},
        {Qt::Horizontal, {89, 12}, 7, 3},         {Qt::Horizontal, {1500, 16}, 2'000, 60},
        {Qt::Vertical, {120, 300}, 50, 10},       {Qt::Horizontal, {300, 120}, 50, 10},
    };
    struct Look {
        QStyle::State state;
        QStyle::SubControls active;
    };
    const std::vector<Look> looks = {
        {QStyle::State_Enabled, QStyle::SC_None},
        {QStyle::State_Enabled | QStyle::State_MouseOver, QStyle::SC_ScrollBarSlider},
        {QStyle::State_Enabled | QStyle::State_Sunken, QStyle::SC_ScrollBarSlider},
        {QStyle::State_Enabled | QStyle::State_Sunken, QStyle::SC_ScrollBarAddLine},
        {QStyle::State_None, QStyle::SC_None},
    };
    const auto picture = [](const QStyle &drawing, const QStyleOptionSlider &option, qreal ratio, QPoint offset) {
        QImage image((option.rect.size() + QSize(6, 8)) * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::magenta);
        QPainter painter(&image);
        painter.translate(offset);
        drawing.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, nullptr);
        return image;
    };
    std::array<int, 2> tiled = {0, 0};
    for (const bool dark : {false, true})
        for (const Bar &bar : bars)
            for (const int at : {0, bar.maximum / 7, bar.maximum / 3, bar.maximum * 2 / 3, bar.maximum})
                for (const Look &look : looks)
                    for (const qreal ratio : {1.0, 2.0})
                        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
                            SCOPED_TRACE(testing::Message()
                                         << (dark ? "dark " : "light ") << bar.size.width() << "x" << bar.size.height()
                                         << " at " << at << " state " << int(look.state) << " ratio " << ratio
                                         << " direction " << int(direction));
                            QStyleOptionSlider option;
                            option.palette = paletteFor(dark);
                            option.rect = QRect(QPoint(0, 0), bar.size);
                            option.orientation = bar.orientation;
                            option.state = look.state | (bar.orientation == Qt::Horizontal ? QStyle::State_Horizontal
                                                                                           : QStyle::State_None);
                            option.subControls = QStyle::SC_All;
                            option.activeSubControls = look.active;
                            option.minimum = 0;
                            option.maximum = bar.maximum;
                            option.pageStep = bar.pageStep;
                            option.singleStep = 1;
                            option.sliderPosition = option.sliderValue = at;
                            option.direction = direction;
                            const QPoint offset(3, 5);
                            const QImage ours = picture(style, option, ratio, offset);
                            const QImage theirs = picture(*fusion, option, ratio, offset);
                            EXPECT_EQ(ours, theirs) << test::firstDifference(ours, theirs);
                            const bool vertical = bar.orientation == Qt::Vertical;
                            const int length = vertical ? bar.size.height() : bar.size.width();
                            const int thickness = vertical ? bar.size.width() : bar.size.height();
                            if (ratio == 1.0 && thickness <= AppStyle::scrollBarTile &&
                                length > AppStyle::scrollBarTile)
                                ++tiled[vertical ? 0 : 1];
                        }
    EXPECT_GT(tiled[0], 0) << "some vertical bars are long enough for tiles";
    EXPECT_GT(tiled[1], 0) << "some horizontal bars are long enough for tiles";
}

// The style answers the tool bar's extension arrow and the line fields' clear button itself (so
// that no image plugin is asked about PNG at start): Fusion's pictures, the arrows' shape drawn in
// the palette's text colour, so that "››" reads on a dark tool bar as on a light one.
TEST(AppStyle, ExtensionArrowAndClearButtonAreFusionsPictures)
{
    const AppStyle style;
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    for (const int size : {8, 16, 32})
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled})
            EXPECT_EQ(style.standardIcon(QStyle::SP_LineEditClearButton).pixmap(size, mode).toImage(),
                      fusion->standardIcon(QStyle::SP_LineEditClearButton).pixmap(size, mode).toImage())
                << "clear button at " << size;
    const QPalette before = QGuiApplication::palette();
    for (const bool dark : {true, false}) {
        QApplication::setPalette(paletteFor(dark));
        const QColor text = QGuiApplication::palette().color(QPalette::ButtonText);
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        for (const QStyle::StandardPixmap icon :
             {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton})
            for (const int size : {8, 16, 32}) {
                SCOPED_TRACE(testing::Message() << "icon " << icon << " at " << size << (dark ? " dark" : " light"));
                const QImage ours =
                    style.standardIcon(icon).pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
                const QImage theirs =
                    fusion->standardIcon(icon).pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
                ASSERT_EQ(ours.size(), theirs.size());
                int drawn = 0;
                for (int y = 0; y < ours.height(); ++y)
                    for (int x = 0; x < ours.width(); ++x) {
                        const QRgb pixel = ours.pixel(x, y);
                        EXPECT_EQ(qAlpha(pixel), qAlpha(theirs.pixel(x, y))) << x << "," << y;
                        drawn += qAlpha(pixel) > 0;
                        if (qAlpha(pixel) == 255) {
                            EXPECT_EQ(QColor(pixel).rgb(), text.rgb()) << x << "," << y;
                        }
                    }
                EXPECT_GT(drawn, 0);
                EXPECT_GT(std::abs(text.lightness() - window.lightness()), 100) << "the arrow stands out";
            }
    }
    QApplication::setPalette(before);
}

// The brand font's files are read on a thread of its own while the program sets up; the font the
// windows then ask for is that family, the font database resolves it, and bold and regular text
// are each drawn in the face made for that weight (bold was once the light face thickened).
TEST(BrandFont, ReadAheadOfItsFirstUseAndResolved)
{
    startLoadingBrandFont();
    startLoadingBrandFont(); // once only
    const QFont font = brandFont(22);
    EXPECT_TRUE(font.family().startsWith(QStringLiteral("Space Grotesk"))) << font.family().toStdString();
    EXPECT_EQ(QFontInfo(font).family(), font.family());
    EXPECT_EQ(font.pixelSize(), 22);
    EXPECT_TRUE(font.bold());
    EXPECT_EQ(QRawFont::fromFont(font).styleName(), QStringLiteral("Bold"));
    EXPECT_EQ(QRawFont::fromFont(brandFont(22, false)).styleName(), QStringLiteral("Regular"));
}

namespace {

QByteArray big32(quint32 value)
{
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return QByteArray(bytes, 4);
}

struct WoffTable {
    const char *tag;
    QByteArray data;
    bool packed;
};

// A WOFF of `tables`, each stored as it is or zlib-packed; `change` edits the directory entry of
// the first table (offset, stored length, length) before the file is put together.
QByteArray woffOf(const std::vector<WoffTable> &tables,
                  const std::function<void(quint32 &, quint32 &, quint32 &)> &change = {})
{
    QByteArray directory, data;
    const quint32 start = 44 + 20 * quint32(tables.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const QByteArray stored = tables[i].packed ? qCompress(tables[i].data).mid(4) : tables[i].data;
        quint32 offset = start + quint32(data.size()), storedLength = quint32(stored.size()),
                length = quint32(tables[i].data.size());
        if (i == 0 && change)
            change(offset, storedLength, length);
        directory += QByteArray(tables[i].tag, 4) + big32(offset) + big32(storedLength) + big32(length) + big32(0x1234);
        data += stored + QByteArray((4 - stored.size() % 4) % 4, '\0');
    }
    QByteArray header = "wOFF" + big32(0x00010000);
    header += big32(quint32(44 + directory.size() + data.size()));
    header += big32(quint32(tables.size()) << 16) + big32(1000) + QByteArray(24, '\0');
    return header + directory + data;
}

} // namespace

// A WOFF unpacks into the font file it wraps: the offset table, a record per table (tag,
// checksum, offset, length) and each table padded to four bytes. A file that is cut short, or
// whose tables lie outside it or do not unpack to their stated length, gives nothing.
TEST(BrandFont, AWoffUnpacksIntoItsFontFileOrNothing)
{
    const QByteArray head(54, 'h');
    const QByteArray name = QByteArray("Space Grotesk ").repeated(20);
    const std::optional<QByteArray> sfnt = sfntFromWoff(woffOf({{"head", head, false}, {"name", name, true}}));
    ASSERT_TRUE(sfnt);
    const QByteArray expected = big32(0x00010000) +
                                QByteArray::fromHex("0002"
                                                    "0020"
                                                    "0001"
                                                    "0000") +
                                "head" + big32(0x1234) + big32(44) + big32(54) + "name" + big32(0x1234) +
                                big32(44 + 56) + big32(quint32(name.size())) + head + QByteArray(2, '\0') + name;
    EXPECT_EQ(sfnt->toHex().toStdString(), expected.toHex().toStdString());

    const QByteArray good = woffOf({{"head", head, false}, {"name", name, true}});
    struct Case {
        const char *what;
        QByteArray woff;
    };
    const Case broken[] = {
        {"cut short", good.left(good.size() - 1)},
        {"longer than it says", good + "x"},
        {"not a WOFF", "wOF2" + good.mid(4)},
        {"only a header", good.left(40)},
        {"a table past the end",
         woffOf({{"head", head, false}}, [](quint32 &offset, quint32 &, quint32 &) { offset += 8; })},
        {"stored longer than its length",
         woffOf({{"head", head, false}}, [](quint32 &, quint32 &stored, quint32 &) { stored += 1; })},
        {"unpacking short of its length",
         woffOf({{"name", name, true}}, [](quint32 &, quint32 &, quint32 &length) { length += 1; })},
        {"unpacking past its length",
         woffOf({{"name", name, true}}, [](quint32 &, quint32 &, quint32 &length) { length -= 1; })},
        {"no tables", woffOf({})},
        {"more tables than a font file can list", woffOf(std::vector<WoffTable>(4096, WoffTable{"abcd", "x", false}))},
    };
    for (const Case &c : broken)
        EXPECT_FALSE(sfntFromWoff(c.woff)) << c.what;

    // The setup's files unpack into the same faces as FreeType reads from them.
    const QDir fonts(brandFontFolders(QCoreApplication::applicationFilePath()).value(2));
    for (const char *face : {"space-grotesk-latin-400-normal.woff", "space-grotesk-latin-700-normal.woff"}) {
        QFile file(fonts.filePath(QString::fromLatin1(face)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << face;
        const QByteArray woff = file.readAll();
        const std::optional<QByteArray> plain = sfntFromWoff(woff);
        ASSERT_TRUE(plain) << face;
        const QRawFont unpacked(*plain, 13), read(woff, 13);
        ASSERT_TRUE(unpacked.isValid() && read.isValid()) << face;
        EXPECT_TRUE(unpacked.familyName().startsWith(QStringLiteral("Space Grotesk"))) << face;
        EXPECT_EQ(unpacked.familyName(), read.familyName()) << face;
        EXPECT_EQ(unpacked.styleName(), read.styleName()) << face;
        EXPECT_EQ(unpacked.weight(), read.weight()) << face;
        const QList<quint32> glyphs = unpacked.glyphIndexesForString(QStringLiteral("Pelmar 2026"));
        EXPECT_EQ(glyphs, read.glyphIndexesForString(QStringLiteral("Pelmar 2026"))) << face;
        EXPECT_EQ(unpacked.advancesForGlyphIndexes(glyphs), read.advancesForGlyphIndexes(glyphs)) << face;
    }
}

// Every folder of the brand font is found from where the program is: an installed program (any
// prefix) reads beside itself and in its prefix's data folder; a program of the build tree (the
// tests) also the build's copy of the faces, never the sources' folder.
TEST(BrandFont, TheFacesAreFoundFromWhereTheProgramIs)
{
    EXPECT_EQ(brandFontFolders(QStringLiteral("/usr/bin/pelmar-desktop")),
              (QStringList{QStringLiteral("/usr/bin/fonts"), QStringLiteral("/usr/share/pelmar/fonts")}));
    EXPECT_EQ(brandFontFolders(QStringLiteral("/opt/pelmar/bin/pelmar-desktop")),
              (QStringList{QStringLiteral("/opt/pelmar/bin/fonts"), QStringLiteral("/opt/pelmar/share/pelmar/fonts")}));
    const QStringList built = brandFontFolders(QCoreApplication::applicationFilePath());
    ASSERT_EQ(built.size(), 3);
    EXPECT_TRUE(QDir(built[2]).exists(QStringLiteral("space-grotesk-latin-400-normal.woff"))) << built[2].toStdString();
    EXPECT_FALSE(built[2].contains(QStringLiteral("third_party"))) << "not the sources' folder";
    // The program of the build tree finds the faces beside itself.
    EXPECT_TRUE(QDir(QFileInfo(QStringLiteral(PELMAR_DESKTOP_BINARY)).absolutePath() + QStringLiteral("/fonts"))
                    .exists(QStringLiteral("space-grotesk-latin-400-normal.woff")));
}

TEST(SharedTexts, SubtitlesLatenciesDurations)
{
    ConnectionProfile pg;
    pg.engine = DatabaseEngine::postgresql;
    pg.host = "";
    EXPECT_EQ(subtitle(pg, std::nullopt), "127.0.0.1:5432");
    ConnectionProfile file;
    file.engine = DatabaseEngine::sqlite;
    EXPECT_EQ(subtitle(file, std::nullopt), "");
    file.filePath = QDir::homePath().toStdString() + "/dati/negozio.db";
    EXPECT_EQ(subtitle(file, std::nullopt), "~/dati/negozio.db");
    SSHHostProfile server;
    server.hostname = "web.example";
    server.port = 22;
    EXPECT_EQ(subtitle(pg, server), "web.example");
    server.port = 2222;
    server.configAlias = "";
    EXPECT_EQ(subtitle(pg, server), "web.example:2222");
    server.configAlias = "web";
    EXPECT_EQ(subtitle(pg, server), "web");
    EXPECT_EQ(latencyText(0.999), "<1 ms");
    EXPECT_EQ(latencyText(-3), "<1 ms");
    EXPECT_EQ(latencyText(1), "1 ms");
    EXPECT_EQ(latencyText(1.5), "2 ms");
    EXPECT_EQ(latencyText(12.5), "13 ms");
    EXPECT_EQ(durationText(3600), "1 ora");
    EXPECT_EQ(durationText(3725), "1 ora, 2 minuti, 5 secondi");
    EXPECT_EQ(durationText(120), "2 minuti");
}

TEST(WindowFrames, SavedTextsAndPlacement)
{
    EXPECT_EQ(parseSavedFrame("10 20 800 600 0 0 1920 1080"), QRect(10, 20, 800, 600));
    EXPECT_EQ(parseSavedFrame("x 10 20 800 600"), QRect(10, 20, 800, 600));
    EXPECT_FALSE(parseSavedFrame("10 20 0 600"));
    EXPECT_FALSE(parseSavedFrame("10 20 800"));
    EXPECT_FALSE(parseSavedFrame(""));

    const ScreenArea left{QRect(0, 0, 1920, 1080), QRect(0, 30, 1920, 1050)};
    const ScreenArea right{QRect(1920, 0, 1280, 800), QRect(1920, 0, 1280, 770)};
    const struct {
        const char *what;
        PlacementInput input;
        std::optional<QRect> placed;
    } cases[] = {
        {"own frame fits",
         {QRect(100, 100, 800, 600), {}, QRect(0, 0, 10, 10), {left, right}, {}, 0, {QPoint(100, 100)}, {}},
         QRect(100, 100, 800, 600)},
        {"family frame steps off a window at its spot",
         {{}, QRect(100, 100, 800, 600), QRect(), {left}, {}, 0, {QPoint(100, 100)}, {}},
         QRect(124, 124, 800, 600)},
        {"on a screen that is gone: centred",
         {QRect(5000, 5000, 800, 600), {}, QRect(), {left}, {}, 0, {}, {}},
         QRect(560, 255, 800, 600)},
        {"too large: the usable area",
         {QRect(-50, 0, 3000, 2000), {}, QRect(), {left}, {}, 0, {}, {}},
         QRect(0, 30, 1920, 1050)},
        {"follows the anchor's screen, same offset",
         {QRect(100, 130, 800, 600), {}, QRect(), {left, right}, 1, 0, {}, {}},
         QRect(2020, 100, 800, 600)},
        {"no screen at all", {QRect(0, 0, 10, 10), {}, QRect(), {}, {}, {}, {}, {}}, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(placeWindow(c.input), c.placed) << c.what;
    EXPECT_EQ(bestScreen(QRect(1800, 0, 400, 400), {left, right}), 1u);
    EXPECT_EQ(WindowFrameKeeper::keyFor("host", thisMacID()),
              "PelmarWindowFrame.host.00000000-0000-4000-8000-00000000AC01");
}

TEST(WindowFrames, KeeperRestoresAndSaves)
{
    QTemporaryDir home;
    SettingsStore settings(home.path().toStdString() + "/settings.json");
    const Uuid id = Uuid::random();
    ASSERT_TRUE(settings.set("PelmarWindowFrame.workspace", "40 60 700 500").hasValue());
    auto *window = new QWidget;
    window->resize(300, 200);
    new WindowFrameKeeper(*window, settings, "workspace", id, false);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->size(), QSize(700, 500));
    window->resize(640, 480);
    window->close();
    delete window;
    const auto own = parseSavedFrame(settings.text("PelmarWindowFrame.workspace." + id.text()).value_or(""));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->size(), QSize(640, 480));
    EXPECT_EQ(settings.text("PelmarWindowFrame.workspace"), settings.text("PelmarWindowFrame.workspace." + id.text()));
}

} // namespace
