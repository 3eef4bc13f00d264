// SMTPClient against the aiosmtpd sink of the test services (SMTPS, STARTTLS, plaintext, AUTH,
// a wrong password, an untrusted certificate) and against scripted peers (a stalled server,
// bare-LF replies, an endless reply line, AUTH LOGIN only); the stored mails are read back with
// Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/base/uuid.h"
#include "drivers/smtp/smtp_client.h"
#include "tests/drivers/wire_peer.h"
#include "tests/support/mail_parse.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar::smtp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SMTPConfiguration sinkConfiguration(SMTPSecurity security)
{
    SMTPConfiguration c;
    c.host = " " + test::env("SMTP_HOST") + " ";
    c.port = test::envPort(security == SMTPSecurity::tls ? "SMTPS_PORT" : "SMTP_PORT");
    c.security = security;
    c.username = test::env("SMTP_USER");
    c.password = test::env("PASSWORD");
    c.from = "monitor@example.com";
    c.to = {"ops@example.com", "oncall@example.org"};
    c.tlsFiles = TLSFiles{std::nullopt, std::nullopt, test::env("TLS_CA")};
    return c;
}

std::set<fs::path> storedMails()
{
    std::set<fs::path> files;
    for (const auto &entry : fs::directory_iterator(test::env("SMTP_OUTDIR")))
        files.insert(entry.path());
    return files;
}

// The mails whose envelope sender is `sender`: other tests store mails in the same sink meanwhile.
std::vector<std::string> mailsFrom(const std::string &sender)
{
    std::vector<std::string> found;
    for (const auto &file : storedMails()) {
        std::string content = test::fileContent(file);
        if (content.find("X-Env-From: " + sender + "\r\n") != std::string::npos)
            found.push_back(std::move(content));
    }
    return found;
}

// A sender of this run alone.
std::string uniqueSender()
{
    return "monitor-" + Uuid::random().lowercaseText().substr(0, 12) + "@example.com";
}

MailMessage sampleMessage()
{
    return {"Pelmar: «db» non è raggiungibile", ".riga\nseconda riga è qui", "<p>«db» &amp; altro</p>", {}};
}

TEST(SMTPClient, SendsThroughTheSinkInEverySecurityMode)
{
    PELMAR_REQUIRE_ENV("SMTP_HOST");
    struct Case {
        std::string name;
        SMTPSecurity security;
        bool login;
    };
    const std::vector<Case> cases = {
        {"SMTPS with AUTH PLAIN", SMTPSecurity::tls, true},
        {"STARTTLS with AUTH PLAIN", SMTPSecurity::startTLS, true},
        {"plaintext without login", SMTPSecurity::none, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = sinkConfiguration(c.security);
        if (!c.login)
            configuration.username.clear();
        configuration.from = uniqueSender();
        auto sent = SMTPClient::send(sampleMessage(), configuration, 20s);
        ASSERT_TRUE(sent.hasValue()) << sent.error().text().description;
        EXPECT_EQ(*sent, "250 OK stored");
        const auto mails = mailsFrom(configuration.from);
        ASSERT_EQ(mails.size(), 1u);
        const std::string &stored = mails.front();
        EXPECT_NE(stored.find("X-Env-To: ops@example.com,oncall@example.org\r\n"), std::string::npos);
        EXPECT_NE(stored.find("X-Auth-User: " + std::string(c.login ? test::env("SMTP_USER") : "") + "\r\n"),
                  std::string::npos);
        const auto parsed = test::parseMail(stored);
        EXPECT_TRUE(parsed["defects"].empty()) << parsed["defects"].dump();
        EXPECT_EQ(parsed["headers"]["Subject"], "Pelmar: «db» non è raggiungibile");
        ASSERT_EQ(parsed["parts"].size(), 3u);
        EXPECT_EQ(parsed["parts"][1]["text"], std::string(".riga\nseconda riga è qui"));
    }
}

TEST(SMTPClient, RefusalsAndConfigurationErrors)
{
    PELMAR_REQUIRE_ENV("SMTP_HOST");
    struct Case {
        std::string name;
        std::function<void(SMTPConfiguration &)> change;
        SMTPError::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"wrong password", [](auto &c) { c.password = "nope"; }, SMTPError::Kind::rejected,
         "Il server di posta ha rifiutato l'accesso (535)"},
        {"untrusted certificate", [](auto &c) { c.tlsFiles.reset(); }, SMTPError::Kind::transport, ""},
        {"no AUTH on plaintext",
         [](auto &c) {
             c.security = SMTPSecurity::none;
             c.port = test::envPort("SMTP_PORT");
         },
         SMTPError::Kind::authenticationUnavailable, "Il server di posta non accetta l'accesso"},
        {"cleartext login to another machine",
         [](auto &c) {
             c.security = SMTPSecurity::none;
             c.host = "192.0.2.10";
         },
         SMTPError::Kind::plaintextLogin, "Senza sicurezza"},
        {"empty host", [](auto &c) { c.host = " \t"; }, SMTPError::Kind::notConfigured,
         "Posta non configurata: manca il server SMTP."},
        {"sender without at sign", [](auto &c) { c.from = "monitor"; }, SMTPError::Kind::notConfigured,
         "Posta non configurata: manca il mittente."},
        {"injected sender", [](auto &c) { c.from = "a@b>\r\nRCPT TO:<x@y"; }, SMTPError::Kind::notConfigured,
         "manca il mittente"},
        {"recipient with angle bracket",
         [](auto &c) {
             c.to = {"ops@example.com", "x@y>"};
         },
         SMTPError::Kind::notConfigured, "manca un destinatario valido"},
        {"no recipient", [](auto &c) { c.to.clear(); }, SMTPError::Kind::notConfigured, "manca un destinatario valido"},
        {"recipient refused", [](auto &c) { c.to = {"bad@@"}; }, SMTPError::Kind::rejected,
         "Il server di posta ha rifiutato il destinatario bad@@"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = sinkConfiguration(SMTPSecurity::startTLS);
        const std::string sender = uniqueSender();
        configuration.from = sender;
        c.change(configuration);
        auto sent = SMTPClient::send(sampleMessage(), configuration, 20s);
        ASSERT_FALSE(sent.hasValue());
        EXPECT_EQ(sent.error().kind(), c.kind) << sent.error().text().description;
        EXPECT_NE(sent.error().text().description.find(c.text), std::string::npos) << sent.error().text().description;
        EXPECT_TRUE(mailsFrom(sender).empty());
    }
}

// A scripted server: the greeting, then each reply after each command line it reads.
void scriptedServer(int fd, const std::vector<std::string> &replies, std::vector<std::string> *commands)
{
    for (const auto &reply : replies) {
        if (!reply.empty() && !wire_test::sendAll(fd, reply))
            return;
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        if (commands)
            commands->push_back(line);
        if (line.starts_with("DATA")) {
            wire_test::sendAll(fd, "354 go\r\n");
            std::string data;
            while (!data.ends_with("\r\n.\r\n") && ::read(fd, &c, 1) == 1)
                data.push_back(c);
        }
    }
}

SMTPConfiguration peerConfiguration(int port)
{
    SMTPConfiguration c;
    c.host = "127.0.0.1";
    c.port = port;
    c.security = SMTPSecurity::none;
    c.username = "user";
    c.password = "secret";
    c.from = "a@example.com";
    c.to = {"b@example.com"};
    return c;
}

TEST(SMTPClient, ToleratesBareLineFeedsAndLogsInWithLogin)
{
    auto peer = wire_test::ScriptedPeer::tcp();
    std::vector<std::string> commands;
    peer.serve([&](int fd) {
        scriptedServer(fd,
                       {"220 hi\n", "250-peer\n250-AUTH=LOGIN\n250 SIZE 10\n", "334 VXNlcm5hbWU6\r\n",
                        "334 UGFzc3dvcmQ6\r\n", "235 ok\n", "250 sender\n", "250 rcpt\n", "250 queued as X\n", ""},
                       &commands);
    });
    auto sent = SMTPClient::send(sampleMessage(), peerConfiguration(peer.port()), 10s);
    peer.join();
    ASSERT_TRUE(sent.hasValue()) << sent.error().text().description;
    EXPECT_EQ(*sent, "250 queued as X");
    ASSERT_GE(commands.size(), 4u);
    EXPECT_TRUE(commands[0].starts_with("EHLO [127.0.0.1]"));
    EXPECT_EQ(commands[1], "AUTH LOGIN\r");
    EXPECT_EQ(commands[2], "dXNlcg==\r");
    EXPECT_EQ(commands[3], "c2VjcmV0\r");
}

// Silence after the message's end: the server may hold it, so the failure says the outcome is
// unknown and is marked as one not to send again; a refusal of the message is marked so too, and
// a failure before the message is not.
TEST(SMTPClient, NoReplyAfterTheMessageLeavesTheOutcomeUnknown)
{
    struct Case {
        const char *name;
        std::vector<std::string> replies;
        SMTPError::Kind kind;
        bool afterMessage;
    };
    const std::vector<Case> cases = {
        {"silent after the message", {"220 hi\r\n", "250 peer\r\n", "250 sender\r\n", "250 rcpt\r\n", ""},
         SMTPError::Kind::outcomeUnknown, true},
        {"message refused", {"220 hi\r\n", "250 peer\r\n", "250 sender\r\n", "250 rcpt\r\n", "554 no\r\n", ""},
         SMTPError::Kind::rejected, true},
        {"recipient refused", {"220 hi\r\n", "250 peer\r\n", "250 sender\r\n", "450 busy\r\n", ""},
         SMTPError::Kind::rejected, false},
        {"silent before the message", {"220 hi\r\n", "250 peer\r\n", ""}, SMTPError::Kind::transport, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = wire_test::ScriptedPeer::tcp();
        peer.serve([&](int fd) { scriptedServer(fd, c.replies, nullptr); });
        SMTPConfiguration configuration = peerConfiguration(peer.port());
        configuration.username.clear();
        auto sent = SMTPClient::send(sampleMessage(), configuration, 1s);
        ASSERT_FALSE(sent.hasValue());
        EXPECT_EQ(sent.error().kind(), c.kind);
        EXPECT_EQ(sent.error().isAfterMessage(), c.afterMessage);
        if (c.kind == SMTPError::Kind::outcomeUnknown) {
            EXPECT_NE(sent.error().text().description.find("l'esito dell'invio non è noto"), std::string::npos);
        }
        peer.join();
    }
}

TEST(SMTPClient, AStalledOrRunawayServerEndsTheDialogue)
{
    struct Case {
        std::string name;
        std::string greeting;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"stalled", "", "in tempo"},
        {"endless line", std::string(10000, '2'), "troppo lunga"},
        {"not a reply", "hello there\r\n", "risposta SMTP \"hello there\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = wire_test::ScriptedPeer::tcp();
        peer.serve([&](int fd) {
            if (!c.greeting.empty())
                wire_test::sendAll(fd, c.greeting);
            wire_test::receiveUntilIdle(fd, 2500);
        });
        const auto started = std::chrono::steady_clock::now();
        auto sent = SMTPClient::send(sampleMessage(), peerConfiguration(peer.port()), 1s);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(sent.hasValue());
        EXPECT_EQ(sent.error().kind(), SMTPError::Kind::transport);
        EXPECT_NE(sent.error().text().description.find(c.text), std::string::npos) << sent.error().text().description;
        EXPECT_LT(took, 2s);
        peer.join();
    }
}

TEST(SMTPConfiguration, AddressesAndSecurity)
{
    EXPECT_EQ(SMTPConfiguration::addresses("a@x, b@y;c@z\n\td@w  a@x"),
              (std::vector<std::string>{"a@x", "b@y", "c@z", "d@w", "a@x"}));
    EXPECT_TRUE(SMTPConfiguration::addresses(" ,; ").empty());
    EXPECT_EQ(securityFromRaw("startTLS"), SMTPSecurity::startTLS);
    EXPECT_FALSE(securityFromRaw("STARTTLS"));
    EXPECT_EQ(defaultPort(SMTPSecurity::none), 25);
    EXPECT_EQ(securityTitle(SMTPSecurity::none), "Nessuna");
}

} // namespace
} // namespace pelmar::smtp
