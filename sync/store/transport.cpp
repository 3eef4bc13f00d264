// What every transport shares: the check of store paths and the texts of transport errors.
#include "sync/store/transport.h"

namespace pelmar {

// Turns a back end's failure into a text for the user and decides which paths a back end may be
// given. The error kind picks a fixed sentence, with the general one standing for unspecified
// failures, and the back end's own detail is passed along unchanged. The path check is separate
// and keeps no state.
ErrorText TransportError::text() const
{
    const char *description = "Operazione sull'archivio cloud non riuscita.";
    switch (kind) {
    case Kind::notFound: description = "Il file non esiste nell'archivio cloud."; break;
    case Kind::alreadyExists: description = "Il file esiste già nell'archivio cloud."; break;
    case Kind::unreachable: description = "L'archivio cloud non è raggiungibile."; break;
    case Kind::denied: description = "Accesso all'archivio cloud negato."; break;
    case Kind::full: description = "Spazio esaurito nell'archivio cloud."; break;
    case Kind::busy: description = "L'archivio cloud è occupato."; break;
    case Kind::tooLarge: description = "Il file dell'archivio cloud è troppo grande."; break;
    case Kind::invalid: description = "Richiesta o risposta non valida dell'archivio cloud."; break;
    case Kind::failed: break;
    }
    return {description, detail, {}};
}

bool isValidTransportPath(std::string_view path)
{
    if (path.empty() || path.size() > 1024)
        return false;
    std::size_t start = 0;
    // The comparison includes the end so that a trailing slash yields one more, empty component:
    // "a/" is refused at start = 2. After a normal last component, start passes the size and the
    // loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // Refusing a leading dot also rules out "." and "..", so no path can climb out of its
        // folder.
        if (part.empty() || part.size() > 128 || part.front() == '.' || part.front() == '-')
            return false;
        for (char c : part) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                                 c == '_' || c == '.';
            if (!allowed)
                return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace pelmar
