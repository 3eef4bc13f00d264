// PasswordPrompt: asks the user for one secret or answer in a modal alert with one field and, when
// wanted, "Ricorda nel portachiavi di sistema". It only asks: storing is the caller's business.
#pragma once

#include <optional>

#include "app/kit/askpass_answers.h"

class QWidget;

namespace pelmar::app {

namespace PasswordPrompt {

// A sheet on the active window when it shows no other modal dialog, else application-modal.
std::optional<PasswordAnswer> ask(const QString &title, const QString &message, bool secure, bool remember);

} // namespace PasswordPrompt

} // namespace pelmar::app
