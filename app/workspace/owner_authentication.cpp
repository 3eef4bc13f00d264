// The polkit form of the owner authentication.
#include "app/workspace/owner_authentication.h"

#include <unistd.h>

#include "app/kit/task.h"
#include "core/process/process_runner.h"

namespace pelmar::app {

QString PolkitOwnerAuthentication::unavailableText(const QString &cause)
{
    QString text = QObject::tr("Non è possibile verificare la tua identità con polkit, quindi le scritture restano "
                               "bloccate.");
    if (!cause.trimmed().isEmpty())
        text += QStringLiteral("\n\n") + cause.trimmed();
    text += QStringLiteral("\n\n") +
            QObject::tr("Per sbloccare senza verifica, disattiva «Chiedi la password di sistema per sbloccare» "
                        "nelle Impostazioni, sezione Sicurezza.");
    return text;
}

OwnerAuthenticationOutcome PolkitOwnerAuthentication::outcome(int status, const QString &errorText)
{
    switch (status) {
    case 0: return OwnerAuthenticationOutcome::granted();
    case 1:
    case 3: return OwnerAuthenticationOutcome::refused();
    case 2:
        return OwnerAuthenticationOutcome::unavailable(
            unavailableText(QObject::tr("Nessun agente di autenticazione del desktop ha posto la domanda.")));
    default: return OwnerAuthenticationOutcome::unavailable(unavailableText(errorText));
    }
}

void PolkitOwnerAuthentication::authenticate(QObject *context, const QString &reason,
                                             std::function<void(OwnerAuthenticationOutcome)> done)
{
    (void)reason; // polkit words the question from the action's own message
    const std::string pid = std::to_string(::getpid());
    runTask(
        context,
        [pid]() -> OwnerAuthenticationOutcome {
            const auto executable = ProcessRunner::locate("pkcheck");
            if (!executable)
                return OwnerAuthenticationOutcome::unavailable(
                    unavailableText(QObject::tr("Il programma pkcheck non è installato.")));
            ProcessRunOptions options;
            options.timeout = std::chrono::minutes(5);
            auto output = ProcessRunner::run(
                *executable, {"--action-id", actionID, "--process", pid, "--allow-user-interaction"}, options);
            if (!output)
                return OwnerAuthenticationOutcome::unavailable(
                    unavailableText(QString::fromStdString(errorMessage(output.error()))));
            if (output->wasSignalled)
                return OwnerAuthenticationOutcome::refused();
            return outcome(output->status, QString::fromStdString(output->errorText()));
        },
        std::move(done));
}

std::shared_ptr<OwnerAuthentication> systemOwnerAuthentication()
{
    return std::make_shared<PolkitOwnerAuthentication>();
}

} // namespace pelmar::app
