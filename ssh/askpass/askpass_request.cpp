// Reading the helper's request and classifying OpenSSH's prompts.
#include "ssh/askpass/askpass_request.h"

#include <algorithm>
#include <vector>

#include "core/base/openssl_library.h"
#include "core/process/process_output.h"

namespace pelmar {

namespace {

std::string lowercased(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view needle)
{
    return text.find(needle) != std::string_view::npos;
}

} // namespace

bool AskpassRequest::isServerPrompt() const
{
    // ssh writes "(%s@%s) " before every keyboard-interactive prompt of the server.
    if (!startsWith(prompt, "("))
        return false;
    const std::size_t close = prompt.find(") ");
    return close != std::string::npos && prompt.substr(0, close).find('@') != std::string::npos;
}

AskpassRequest::Kind AskpassRequest::kind() const
{
    if (isServerPrompt()) {
        const std::string text = lowercased(prompt.substr(prompt.find(") ") + 2));
        if (contains(text, "verification code") || contains(text, "one-time") || contains(text, "otp"))
            return Kind::otp;
        return Kind::other;
    }
    // ssh's own prompts: "Enter passphrase for key '%s': ", "%s@%s's password: " and the host-key
    // question ending in "(yes/no/[fingerprint])? ".
    if (startsWith(prompt, "Enter passphrase for ") && endsWith(prompt, ":"))
        return Kind::passphrase;
    if (contains(prompt, "Are you sure you want to continue connecting (yes/no") && endsWith(prompt, "?"))
        return Kind::confirmation;
    if (endsWith(prompt, "'s password:"))
        return Kind::password;
    return Kind::other;
}

AskpassRequest AskpassRequest::parse(std::string_view bytes, std::string_view expectedToken, bool &tokenMatches)
{
    const std::string text = repairUtf8(bytes);
    // Split at line feeds, keeping empty pieces; a carriage return and line feed pair stays whole.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && !(i > 0 && text[i - 1] == '\r')) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));

    AskpassRequest request;
    request.hostID = Uuid::parse(pieces[0]);
    if (pieces.size() >= 2)
        request.prompt = trimUnicodeWhitespace(pieces[1]);
    if (pieces.size() >= 3)
        request.interactive = pieces[2] != "quiet";
    // Without OpenSSL's constant-time comparison no token is taken.
    const auto openssl = openSsl();
    tokenMatches = openssl && pieces.size() >= 4 && !expectedToken.empty() &&
                   pieces[3].size() == expectedToken.size() &&
                   (*openssl)->CRYPTO_memcmp(pieces[3].data(), expectedToken.data(), expectedToken.size()) == 0;
    return request;
}

} // namespace pelmar
