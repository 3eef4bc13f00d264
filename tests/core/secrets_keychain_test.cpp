// Keychain rules on the in-memory store, and the libsecret back end against the real
// gnome-keyring of scripts/test-services (on its private D-Bus session).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/secrets/in_memory_secret_store.h"
#include "core/secrets/keychain.h"
#include "core/secrets/libsecret_store.h"
#include "tests/support/test_env.h"

namespace pelmar {

namespace {

// Checks how secrets are named, stored, read back and deleted through a keychain that delegates to
// an interchangeable store. One shared routine runs the same rules on an in-memory store and on
// the system's secret service, so both must behave alike. The in-memory test then reaches behind
// the keychain to plant items and force failures, and the secret service test compares results
// with a separate command line client. This fixed identifier is written in lower case, while the
// expected account texts carry it in upper case.
const Uuid kServer = *Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");

// Runs the save/read/delete rules that every store must give.
void checkKeychainRules(const Keychain &keychain)
{
    // Random identifiers keep a run clear of items that an earlier one left in a persistent
    // keyring.
    const Uuid server = Uuid::random();
    const Uuid connection = Uuid::random();
    const KeychainItem password = KeychainItem::sshPassword(server);
    // Three items share one server identifier, so only their kind keeps them apart.
    const KeychainItem passphrase = KeychainItem::sshPassphrase(server);
    const KeychainItem sudo = KeychainItem::sudoPassword(server);
    const KeychainItem database = KeychainItem::connectionPassword(connection);

    EXPECT_FALSE(keychain.read(database));
    // Removing what is not there counts as success, and so does the repeated removal further down.
    EXPECT_TRUE(keychain.remove(database));

    ASSERT_TRUE(keychain.save("first", password));
    // A second save under the same item replaces the secret; the accented letter checks that text
    // beyond ASCII survives.
    ASSERT_TRUE(keychain.save("second è", password));
    ASSERT_TRUE(keychain.save("phrase", passphrase));
    // An empty string is a stored secret, distinct from having none: it must read back as "" and
    // not as absent.
    ASSERT_TRUE(keychain.save("", sudo));
    EXPECT_EQ(keychain.read(password), "second è");
    EXPECT_EQ(keychain.read(passphrase), "phrase");
    EXPECT_EQ(keychain.read(sudo), "");
    EXPECT_FALSE(keychain.read(database));

    ASSERT_TRUE(keychain.remove(password));
    EXPECT_FALSE(keychain.read(password));
    EXPECT_EQ(keychain.read(passphrase), "phrase");
    EXPECT_EQ(keychain.read(sudo), "");
    EXPECT_TRUE(keychain.remove(password));

    // Together with the removal above this leaves the store as it was found, since the database
    // item was never saved.
    EXPECT_TRUE(keychain.remove(passphrase));
    EXPECT_TRUE(keychain.remove(sudo));
}

// Returns what the shell command wrote to standard output, or an empty string if the pipe cannot
// be opened. The exit status is not passed on, so a caller judges by the text alone.
std::string run(const std::string &command)
{
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

} // namespace

TEST(KeychainItem, AccountTextsAndLabels)
{
    struct Case {
        KeychainItem item;
        const char *account;
        const char *label;
    };
    const Case cases[] = {
        {KeychainItem::connectionPassword(kServer), "connection.6F9619FF-8B86-D011-B42D-00C04FC964FF.password",
         "Pelmar — password database"},
        {KeychainItem::sshPassword(kServer), "ssh.6F9619FF-8B86-D011-B42D-00C04FC964FF.password",
         "Pelmar — password SSH"},
        {KeychainItem::sshPassphrase(kServer), "ssh.6F9619FF-8B86-D011-B42D-00C04FC964FF.passphrase",
         "Pelmar — passphrase chiave SSH"},
        {KeychainItem::sudoPassword(kServer), "ssh.6F9619FF-8B86-D011-B42D-00C04FC964FF.sudo",
         "Pelmar — password sudo"},
        {KeychainItem::mailPassword(), "mail.smtp.password", "Pelmar — password del server di posta"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.item.account(), c.account);
        EXPECT_EQ(c.item.label(), c.label);
    }
    EXPECT_NE(KeychainItem::sshPassword(kServer), KeychainItem::sudoPassword(kServer));
    EXPECT_EQ(KeychainItem::sshPassword(kServer), KeychainItem::sshPassword(kServer));
    // Both items carry the same identifier, so the hashes can differ only if the kind of secret is
    // mixed in.
    EXPECT_NE(std::hash<KeychainItem>{}(KeychainItem::sshPassword(kServer)),
              std::hash<KeychainItem>{}(KeychainItem::connectionPassword(kServer)));
}

TEST(Keychain, InMemoryStoreFollowsTheRules)
{
    auto store = std::make_shared<InMemorySecretStore>();
    // The store stays shared with the test, which uses it below to act behind the keychain's back.
    const Keychain keychain(store);
    checkKeychainRules(keychain);

    // The label is the one given when the item was added.
    const KeychainItem item = KeychainItem::connectionPassword(kServer);
    ASSERT_TRUE(store->add(item.account(), "old label", "x"));
    ASSERT_TRUE(keychain.save("y", item));
    EXPECT_EQ(store->items().at(item.account()), (InMemorySecretStore::Item{"old label", "y"}));

    // Bytes that are not UTF-8 read as no secret; a failing store reads as no secret and
    // reports its save and delete failures with a text.
    ASSERT_TRUE(store->add(KeychainItem::mailPassword().account(), "l", "\xff\xfe"));
    EXPECT_FALSE(keychain.read(KeychainItem::mailPassword()));
    // The failure stays in force for the calls that follow, until it is cleared with an empty
    // value.
    store->setFailure(KeychainError{-25308, "Interazione con l'utente non consentita"});
    EXPECT_FALSE(keychain.read(item));
    auto saved = keychain.save("z", item);
    ASSERT_FALSE(saved);
    EXPECT_EQ(errorMessage(saved.error()),
              "Errore del portachiavi di sistema: Interazione con l'utente non consentita");
    EXPECT_FALSE(keychain.remove(item));
    store->setFailure(std::nullopt);
    // Still the earlier value, so neither the failed save of "z" nor the failed removal touched
    // the item.
    EXPECT_EQ(keychain.read(item), "y");
    // With no message to show, the text falls back to the numeric code.
    EXPECT_EQ(errorMessage(KeychainError{-25300, ""}), "Errore del portachiavi di sistema: -25300");
}

TEST(Keychain, SecretServiceFollowsTheRules)
{
    PELMAR_REQUIRE_ENV("DBUS_SESSION_BUS_ADDRESS");
    // Only the private test bus, never the user's own session.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", test::env("DBUS_SESSION_BUS_ADDRESS").c_str(), 1);
    // Built after the variable is set, because a D-Bus client takes the session address from the
    // environment when it connects.
    const Keychain keychain(std::make_shared<LibsecretStore>());
    checkKeychainRules(keychain);

    // An independent client sees the item under the service and account, with the first label.
    const KeychainItem item = KeychainItem::connectionPassword(Uuid::random());
    ASSERT_TRUE(keychain.save("uno", item));
    ASSERT_TRUE(keychain.save("due", item));
    const std::string lookup = run("secret-tool lookup service com.corvatinelo.pelmar account " + item.account());
    // The comparison is exact, so a stray line ending in the stored secret would show.
    EXPECT_EQ(lookup, "due");
    const std::string search =
        run("secret-tool search --all service com.corvatinelo.pelmar account " + item.account() + " 2>&1");
    EXPECT_NE(search.find("label = Pelmar — password database"), std::string::npos) << search;
    // Each item found starts with its object path in brackets. The first and last match coincide
    // only when there is a single one, and the label check above rules out an empty result.
    EXPECT_EQ(search.find("[/"), search.rfind("[/")) << "more than one item: " << search;

    // An item written by another tool with the same attributes is the same secret.
    const KeychainItem mail = KeychainItem::mailPassword();
    // printf adds no line feed, so the stored secret is exactly the seven letters.
    run("printf segreto | secret-tool store --label=altro service com.corvatinelo.pelmar account " + mail.account());
    EXPECT_EQ(keychain.read(mail), "segreto");
    // The mail account has no random part, so an item left here would still be present at the next
    // run.
    ASSERT_TRUE(keychain.remove(mail));
    ASSERT_TRUE(keychain.remove(item));
    EXPECT_EQ(run("secret-tool lookup service com.corvatinelo.pelmar account " + item.account()), "");
}

} // namespace pelmar
