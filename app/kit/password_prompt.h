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
// The same with a held-back secret offered: a note under the field and the offer's button, which
// asks its question (Cancel the default) and, when the user agrees, answers with `useHeld`.
std::optional<PasswordAnswer> askOfferingHeld(const QString &title, const QString &message, bool secure,
                                              bool remember, const HeldSecretOffer &offer);

} // namespace PasswordPrompt

} // namespace pelmar::app
