// errorMessage(): the one user text of an error.
#include "core/base/error.h"

namespace pelmar {

std::string errorMessage(const ErrorText &text)
{
    std::string message = text.description;
    for (const std::string *part : {&text.failureReason, &text.recoverySuggestion}) {
        if (part->empty())
            continue;
        if (!message.empty())
            message += "\n\n";
        message += *part;
    }
    return message;
}

} // namespace pelmar
