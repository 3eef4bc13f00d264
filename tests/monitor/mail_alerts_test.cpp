// MailAlerts and AlertMail: which changes are mailed (a table), a batch gathered in the window
// sent through the real SMTP sink with the machine checks and read back with Python's email
// package, a failing batch tried again a bounded number of times, the test mail, and the alias
// resolution of a machine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "monitor/alerts/mail_alerts.h"
#include "monitor/engine/monitor_clock.h"
#include "tests/support/mail_parse.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar::monitor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using S = HealthState;

TEST(MailAlerts, WhichChangesAreMailed)
{
    struct Case {
        S state, previous;
        bool onRecovery, mailed;
    };
    const std::vector<Case> cases = {
        {S::down, S::unknown, true, true}, {S::down, S::up, true, true},       {S::down, S::degraded, false, true},
        {S::down, S::down, true, false},   {S::up, S::down, true, true},       {S::degraded, S::down, true, true},
        {S::up, S::down, false, false},    {S::up, S::unknown, true, false},   {S::degraded, S::up, true, false},
        {S::up, S::degraded, true, false}, {S::unknown, S::down, true, false}, {S::unknown, S::up, true, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MailAlerts::deservesMail(c.state, c.previous, c.onRecovery), c.mailed)
            << rawValue(c.previous) << " -> " << rawValue(c.state) << " recovery " << c.onRecovery;
}

// The sender of this test process: other tests store mails in the same sink meanwhile.
std::string processSender()
{
    return "monitor-" + std::to_string(::getpid()) + "@example.com";
}

MailSettings sinkSettings()
{
    MailSettings s;
    s.mailAlerts = true;
    s.monitorInterval = 0;
    s.host = test::env("SMTP_HOST");
    s.port = test::envPort("SMTPS_PORT");
    s.security = "something else"; // reads as SSL/TLS
    s.username = " " + test::env("SMTP_USER") + "\t";
    s.from = processSender();
    s.to = "ops@example.com; oncall@example.org";
    return s;
}

std::set<fs::path> storedMails()
{
    std::set<fs::path> files;
    for (const auto &entry : fs::directory_iterator(test::env("SMTP_OUTDIR")))
        files.insert(entry.path());
    return files;
}

// The gathering window ends when the test says so; retry pauses end at once and are recorded.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool finished = false;
    std::vector<MailAlerts::Clock::duration> retries;

    void pause(MailAlerts::Clock::duration duration, std::stop_token stop)
    {
        std::unique_lock lock(mutex);
        if (duration == MailAlerts::gatheringWindow) {
            std::condition_variable_any any;
            cv.wait(lock, [&] { return open || stop.stop_requested(); });
            return;
        }
        retries.push_back(duration);
    }
    void release()
    {
        std::lock_guard guard(mutex);
        open = true;
        cv.notify_all();
    }
};

// The steps of the SMTP dialogue a scripted server can answer otherwise than with success.
enum class Step { greeting, hello, sender, recipient, data, messageEnd };

const char *stepName(Step step)
{
    switch (step) {
    case Step::greeting: return "greeting";
    case Step::hello: return "EHLO";
    case Step::sender: return "MAIL";
    case Step::recipient: return "RCPT";
    case Step::data: return "DATA";
    case Step::messageEnd: return "after the final dot";
    }
    return "?";
}

// A mail server that answers one step of the dialogue with `reply` (empty: it says nothing and
// holds the connection) and every other step with success. Counts the connections it took and
// the messages it received whole; serves until destroyed.
class ScriptedMailServer {
public:
    ScriptedMailServer(Step step, std::string reply) : m_step(step), m_reply(std::move(reply))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~ScriptedMailServer()
    {
        m_thread.request_stop();
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    int connections() const { return m_connections.load(); }
    int messages() const { return m_messages.load(); }

private:
    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int fd = ::accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++m_connections;
            talk(fd, stop);
            ::close(fd);
        }
    }
    // Says the scripted reply at `step`, or `success` at any other step; false once silent.
    bool answer(int fd, Step step, std::string_view success)
    {
        const std::string_view text = step == m_step ? std::string_view(m_reply) : success;
        if (text.empty())
            return false;
        return ::write(fd, text.data(), text.size()) > 0;
    }
    void talk(int fd, std::stop_token stop)
    {
        bool speaking = answer(fd, Step::greeting, "220 hi\r\n");
        std::string line;
        bool inData = false;
        for (char c = 0; !stop.stop_requested();) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            if (::read(fd, &c, 1) != 1)
                return;
            line.push_back(c);
            if (!speaking)
                continue; // silent: reads on, answers nothing
            if (inData) {
                if (line.ends_with("\r\n.\r\n")) {
                    ++m_messages;
                    inData = false;
                    line.clear();
                    speaking = answer(fd, Step::messageEnd, "250 queued\r\n");
                }
                continue;
            }
            if (c != '\n')
                continue;
            if (line.starts_with("DATA")) {
                speaking = answer(fd, Step::data, "354 go\r\n");
                inData = m_step != Step::data;
                line = "\r\n";
                continue;
            }
            if (line.starts_with("EHLO") || line.starts_with("HELO"))
                speaking = answer(fd, Step::hello, "250 ok\r\n");
            else if (line.starts_with("MAIL"))
                speaking = answer(fd, Step::sender, "250 ok\r\n");
            else if (line.starts_with("RCPT"))
                speaking = answer(fd, Step::recipient, "250 ok\r\n");
            else if (!line.starts_with("QUIT"))
                speaking = answer(fd, Step::hello, "250 ok\r\n");
            line.clear();
        }
    }

    const Step m_step;
    const std::string m_reply;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_messages{0};
    std::jthread m_thread;
};

MailSettings scriptedServerSettings(int port)
{
    MailSettings s;
    s.mailAlerts = true;
    s.host = "127.0.0.1";
    s.port = port;
    s.security = "none";
    s.from = "monitor@example.com";
    s.to = "ops@example.com";
    return s;
}

// Alerts that mail through the scripted server with the real client under `limit`, pausing
// through `gate` and counting their sends.
MailAlerts::Services scriptedServerServices(const ScriptedMailServer &server, Gate &gate, std::atomic<int> &sends,
                                            std::chrono::milliseconds limit)
{
    MailAlerts::Services services;
    services.settings = [port = server.port()] { return scriptedServerSettings(port); };
    services.pause = [&gate](auto duration, std::stop_token stop) { gate.pause(duration, stop); };
    services.send = [&sends, limit](const smtp::MailMessage &message, const smtp::SMTPConfiguration &configuration,
                                    std::stop_token stop) {
        ++sends;
        return smtp::SMTPClient::send(message, configuration, limit, stop);
    };
    return services;
}

AlertItem item(const std::string &name, S state)
{
    AlertItem i;
    i.kind = AlertItem::Kind::connection;
    i.name = name;
    i.engine = DatabaseEngine::postgresql;
    i.environment = ConnectionEnvironment::production;
    i.detail = "app";
    i.address = "db:5432";
    i.state = state;
    i.date = SampleClock::now();
    i.message = "Connessione rifiutata";
    return i;
}

TEST(MailAlerts, SendsOneMailPerBatchThroughTheSink)
{
    PELMAR_REQUIRE_ENV("SMTP_HOST");
    Gate gate;
    std::vector<std::pair<std::string, std::optional<int>>> checked;
    std::atomic<int> sends{0};
    MailAlerts::Services services;
    services.settings = [] { return sinkSettings(); };
    services.password = [] { return test::env("PASSWORD"); };
    services.machineName = [] { return std::string("banco <prova>"); };
    services.icon = [] { return std::string(500, 'P'); };
    services.sshOptions = [](const std::string &) {
        return std::map<std::string, std::string>{{"hostname", "10.0.0.9"}, {"port", "porta"}};
    };
    services.machineCheck = [&](const std::string &address, std::optional<int> port) {
        checked.emplace_back(address, port);
        return MachineCheck{address, std::nullopt, port, true};
    };
    services.pause = [&](auto duration, std::stop_token stop) { gate.pause(duration, stop); };
    services.send = [&](const smtp::MailMessage &message, const smtp::SMTPConfiguration &configuration,
                        std::stop_token) {
        ++sends;
        auto sent = smtp::SMTPClient::send(message, configuration, 20s);
        std::lock_guard guard(gate.mutex);
        gate.finished = true;
        gate.cv.notify_all();
        return sent;
    };
    services.tlsFiles = TLSFiles{std::nullopt, std::nullopt, test::env("TLS_CA")};
    MailAlerts alerts(services);

    const auto before = storedMails();
    alerts.record(item("Negozio <&>", S::down), AlertMachine{"db", 5432, "shop"}, S::up);
    alerts.record(item("Statistiche", S::up), AlertMachine{"stats", 5432, std::nullopt}, S::down);
    alerts.record(item("Ignorato", S::up), std::nullopt, S::unknown);
    EXPECT_EQ(alerts.pendingCount(), 2u);
    gate.release();
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.cv.wait_for(lock, 30s, [&] { return gate.finished; }));
    }
    for (int i = 0; i < 100 && alerts.isSending(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(alerts.lastResult().has_value());
    EXPECT_EQ(alerts.lastResult()->reply, std::optional<std::string>("250 OK stored"));
    EXPECT_EQ(sends.load(), 1);
    // Only the unreachable item's machine is checked; a port that is no number keeps the own one.
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0], (std::pair<std::string, std::optional<int>>{"10.0.0.9", 5432}));

    std::string stored;
    for (const auto &file : storedMails())
        if (!before.contains(file)) {
            std::string content = test::fileContent(file);
            if (content.find("X-Env-From: " + processSender() + "\r\n") != std::string::npos)
                stored = std::move(content);
        }
    const auto parsed = test::parseMail(stored);
    EXPECT_TRUE(parsed["defects"].empty()) << parsed["defects"].dump();
    EXPECT_EQ(parsed["headers"]["Subject"], "Pelmar: 1 non raggiungibili, 1 di nuovo raggiungibili");
    ASSERT_EQ(parsed["parts"].size(), 5u);
    const std::string plain = parsed["parts"][1]["text"];
    EXPECT_NE(plain.find("• Negozio <&> (Produzione) — Non raggiungibile"), std::string::npos) << plain;
    EXPECT_NE(plain.find("  La macchina è accesa: non risponde al ping, ma la porta 5432 accetta connessioni."),
              std::string::npos);
    EXPECT_NE(plain.find("Controllato da Pelmar su «banco <prova>»"), std::string::npos);
    const std::string html = parsed["parts"][3]["text"];
    EXPECT_NE(html.find("Negozio &lt;&amp;&gt;"), std::string::npos);
    EXPECT_EQ(html.find("Negozio <&>"), std::string::npos);
    EXPECT_NE(html.find("banco &lt;prova&gt;"), std::string::npos);
    EXPECT_NE(html.find("Di nuovo raggiungibile"), std::string::npos);
    EXPECT_NE(html.find("2 elementi · controllo ogni 1 s"), std::string::npos);
    EXPECT_NE(html.find("cid:pelmar-icon"), std::string::npos);
    EXPECT_EQ(parsed["parts"][4]["cid"], "<pelmar-icon>");
}

TEST(MailAlerts, AFailedBatchIsTriedAgainABoundedNumberOfTimes)
{
    PELMAR_REQUIRE_ENV("SMTP_HOST");
    Gate gate;
    std::atomic<int> sends{0};
    MailAlerts::Services services;
    services.settings = [] {
        MailSettings s = sinkSettings();
        s.to = ""; // no recipient: the SMTP client refuses before connecting
        return s;
    };
    services.machineCheck = [](const std::string &address, std::optional<int> port) {
        return MachineCheck{address, std::nullopt, port, false};
    };
    services.pause = [&](auto duration, std::stop_token stop) { gate.pause(duration, stop); };
    services.send = [&](const smtp::MailMessage &message, const smtp::SMTPConfiguration &configuration,
                        std::stop_token) {
        ++sends;
        return smtp::SMTPClient::send(message, configuration, 5s);
    };
    MailAlerts alerts(services);
    alerts.record(item("Negozio", S::down), std::nullopt, S::unknown);
    gate.release();
    // The third failure is recorded once no send is in progress.
    EXPECT_TRUE(test::waitUntil([&] { return sends.load() >= 3 && !alerts.isSending(); }));
    // No state shows that a fourth attempt will never come: a short grace lets a wrong one show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sends.load(), 3);
    {
        std::lock_guard guard(gate.mutex);
        EXPECT_EQ(gate.retries, (std::vector<MailAlerts::Clock::duration>{30s, 120s}));
    }
    ASSERT_TRUE(alerts.lastResult().has_value());
    EXPECT_EQ(alerts.lastResult()->error,
              std::optional<std::string>("Posta non configurata: manca un destinatario valido."));

    // The test mail goes out while alerts are off, and reports its own error.
    EXPECT_EQ(alerts.sendTest(), std::optional<std::string>("Posta non configurata: manca un destinatario valido."));
}

// A server that goes silent after the message's end may hold it: the alert is not sent again,
// and the last result says the outcome is unknown.
TEST(MailAlerts, NoReplyAfterTheMessageIsNeverSentAgain)
{
    ScriptedMailServer server(Step::messageEnd, "");
    ASSERT_NE(server.port(), 0);
    Gate gate;
    std::atomic<int> sends{0};
    MailAlerts alerts(scriptedServerServices(server, gate, sends, 1s));
    alerts.record(item("Negozio", S::down), std::nullopt, S::unknown);
    gate.release();
    EXPECT_TRUE(test::waitUntil([&] { return alerts.lastResult().has_value() && !alerts.isSending(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sends.load(), 1);
    EXPECT_EQ(server.messages(), 1);
    {
        std::lock_guard guard(gate.mutex);
        EXPECT_TRUE(gate.retries.empty());
    }
    ASSERT_TRUE(alerts.lastResult()->error);
    EXPECT_NE(alerts.lastResult()->error->find("l'esito dell'invio non è noto"), std::string::npos)
        << *alerts.lastResult()->error;
}

// Every step of the dialogue answered with a temporary refusal, a permanent one or silence: a 4xx
// anywhere (a greylisting 451 after the final dot among them) says the server holds nothing and
// the alert is tried again; a 5xx is final; only silence after the final dot leaves the outcome
// unknown and stops the retries. Silence elsewhere is a broken dialogue, tried again.
TEST(MailAlerts, EveryReplyAtEveryStepGetsItsNumberOfAttempts)
{
    constexpr int retried = 1 + static_cast<int>(std::size(MailAlerts::retryPauses));
    struct Reply {
        const char *text;
        int attemptsBeforeTheEnd; // at every step before the message's end
        int attemptsAtTheEnd;     // after the final dot
    };
    const Reply replies[] = {
        {"421 4.3.2 going down\r\n", retried, retried},
        {"450 4.2.0 mailbox busy\r\n", retried, retried},
        {"451 4.7.1 greylisted, try again later\r\n", retried, retried},
        {"452 4.3.1 out of storage\r\n", retried, retried},
        {"550 5.1.1 no such user\r\n", 1, 1},
        {"554 5.7.1 rejected\r\n", 1, 1},
        {"", retried, 1},
    };
    const Step steps[] = {Step::greeting, Step::hello, Step::sender, Step::recipient, Step::data, Step::messageEnd};
    for (const Reply &reply : replies) {
        for (const Step step : steps) {
            const int expected = step == Step::messageEnd ? reply.attemptsAtTheEnd : reply.attemptsBeforeTheEnd;
            SCOPED_TRACE(std::string(stepName(step)) + " answered \"" + reply.text + "\"");
            ScriptedMailServer server(step, reply.text);
            ASSERT_NE(server.port(), 0);
            Gate gate;
            std::atomic<int> sends{0};
            // Silence waits for the whole limit; a reply comes well within it on any machine.
            MailAlerts alerts(scriptedServerServices(server, gate, sends, *reply.text ? 20s : 500ms));
            alerts.record(item("Negozio", S::down), std::nullopt, S::unknown);
            gate.release();
            EXPECT_TRUE(test::waitUntil([&] {
                std::lock_guard guard(gate.mutex);
                return sends.load() >= expected && static_cast<int>(gate.retries.size()) == expected - 1 &&
                       !alerts.isSending() && alerts.lastResult().has_value();
            }));
            // No state shows that a further attempt will never come: a short grace lets one show.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(sends.load(), expected);
            ASSERT_TRUE(alerts.lastResult().has_value());
            EXPECT_TRUE(alerts.lastResult()->error.has_value());
        }
    }
}

// The pause runs on a clock that goes on during sleep: when that clock jumps past the pause's end
// (a resume after a suspend) the pause ends within a slice, not a whole pause later.
TEST(MonitorClock, APauseEndsSoonAfterTheBootClockPassesItsEnd)
{
    std::atomic<std::int64_t> offset{0};
    const auto start = std::chrono::steady_clock::now();
    const auto clock = [&] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start) +
               std::chrono::nanoseconds(offset.load());
    };
    std::atomic<bool> ended{false};
    std::jthread pausing([&](std::stop_token stop) {
        SystemMonitorClock::pauseOn(clock, 1h, stop, 10ms);
        ended = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ended.load());
    offset = std::chrono::nanoseconds(2h).count();
    EXPECT_TRUE(test::waitUntil([&] { return ended.load(); }));

    // A stop ends a pause at once whatever its length.
    std::atomic<bool> stopped{false};
    std::jthread other([&](std::stop_token stop) {
        SystemMonitorClock().pause(1h, stop);
        stopped = true;
    });
    other.request_stop();
    EXPECT_TRUE(test::waitUntil([&] { return stopped.load(); }));
    EXPECT_GT(SystemMonitorClock::bootTime(), std::chrono::nanoseconds::zero());
}

TEST(AlertMail, TextsOfTheCases)
{
    const auto now = SampleClock::now();
    struct Case {
        std::vector<S> states;
        std::string subject;
    };
    const std::vector<Case> cases = {
        {{S::down}, "Pelmar: «A0» non è raggiungibile"},
        {{S::degraded}, "Pelmar: «A0» è di nuovo raggiungibile"},
        {{S::down, S::down, S::degraded}, "Pelmar: 2 non raggiungibili, 1 di nuovo raggiungibili"},
        {{S::up, S::up}, "Pelmar: 2 elementi di nuovo raggiungibili"},
        {{S::down, S::down}, "Pelmar: 2 elementi non raggiungibili"},
        {{}, "Pelmar: 0 elementi non raggiungibili"},
    };
    for (const auto &c : cases) {
        std::vector<AlertItem> items;
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            auto it = item("A" + std::to_string(i), c.states[i]);
            it.date = now;
            items.push_back(it);
        }
        const auto mail = AlertMail::alertMail(items, "pc", 60, std::nullopt);
        EXPECT_EQ(mail.subject, c.subject);
        EXPECT_TRUE(mail.images.empty());
        EXPECT_NE(mail.html->find("background:#ff79c6"), std::string::npos); // the logo square without icon
    }
    const auto test = AlertMail::testMail("pc", 15, std::nullopt, now);
    EXPECT_EQ(test.subject, "Pelmar: email di prova");
    EXPECT_NE(test.body.find("La macchina non risponde: né al ping né alla porta 22."), std::string::npos);
    EXPECT_NE(test.html->find("3 elementi · controllo ogni 15 s"), std::string::npos);
}

} // namespace
} // namespace pelmar::monitor
