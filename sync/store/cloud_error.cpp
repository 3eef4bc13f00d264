// The Italian texts of the cloud store's errors and which of them the engine retries.
#include "sync/store/cloud_error.h"

namespace pelmar {

// Decides from the code alone; detail plays no part. The texts below that announce a new attempt,
// those of requestRateLimited and zoneBusy, hold only while these codes stay in this list.
bool CloudError::isRetryable() const
{
    switch (code) {
    case Code::networkUnavailable:
    case Code::networkFailure:
    case Code::serviceUnavailable:
    case Code::requestRateLimited:
    case Code::zoneBusy:
    case Code::accountTemporarilyUnavailable:
    // Retryable like the network cases, although its text asks the user to check user and
    // password.
    case Code::notAuthenticated:
    case Code::operationCancelled:
        return true;
    // A code added to the enum lands here and does not count as retryable until it gets a case
    // above. serverRecordChanged and changeTokenExpired end here as well, so a caller that wants
    // to go on after them must test the code itself.
    default:
        return false;
    }
}

std::string CloudError::localizedDescription() const
{
    // With no default, GCC and Clang can warn (-Wswitch) about an enum value that has no case;
    // adding a default would silence that.
    switch (code) {
    case Code::internalError: return "Errore interno dell'archivio cloud.";
    case Code::partialFailure: return "Alcune modifiche non sono state salvate nell'archivio cloud.";
    case Code::networkUnavailable: return "Rete non disponibile: l'archivio cloud non è raggiungibile.";
    case Code::networkFailure: return "Errore di rete durante lo scambio con l'archivio cloud.";
    case Code::badContainer: return "L'archivio cloud indicato non è valido.";
    case Code::serviceUnavailable: return "L'archivio cloud non è disponibile al momento.";
    case Code::requestRateLimited: return "Troppe richieste all'archivio cloud: nuovo tentativo tra poco.";
    case Code::missingEntitlement: return "Questa build di Pelmar non può usare l'archivio cloud.";
    case Code::notAuthenticated: return "Accesso all'archivio cloud non riuscito: controlla utente e password.";
    case Code::permissionFailure: return "Permesso negato sull'archivio cloud.";
    case Code::unknownItem: return "Il record non esiste nell'archivio cloud.";
    case Code::invalidArguments: return "Richiesta non valida per l'archivio cloud.";
    case Code::serverRecordChanged: return "Il record è stato modificato su un altro computer.";
    case Code::serverRejectedRequest: return "L'archivio cloud ha rifiutato la richiesta.";
    case Code::assetFileNotFound: return "Un file allegato non è stato trovato.";
    case Code::assetFileModified: return "Un file allegato è cambiato durante l'invio.";
    case Code::incompatibleVersion: return "L'archivio cloud è stato scritto da una versione più recente di Pelmar.";
    case Code::constraintViolation: return "Esiste già un record con lo stesso nome.";
    case Code::operationCancelled: return "Operazione annullata.";
    case Code::changeTokenExpired: return "Le modifiche lette in precedenza non sono più disponibili: l'archivio viene riletto.";
    case Code::batchRequestFailed: return "Il gruppo di modifiche non è stato salvato.";
    case Code::zoneBusy: return "L'archivio cloud è occupato: nuovo tentativo tra poco.";
    case Code::badDatabase: return "L'archivio cloud contiene dati non validi.";
    case Code::quotaExceeded: return "Spazio esaurito nell'archivio cloud.";
    case Code::zoneNotFound: return "La zona non esiste nell'archivio cloud.";
    case Code::limitExceeded: return "La richiesta supera i limiti dell'archivio cloud.";
    case Code::userDeletedZone: return "La zona è stata eliminata dall'archivio cloud.";
    case Code::accountTemporarilyUnavailable: return "L'archivio cloud non è raggiungibile al momento.";
    }
    // Reached by a value with no case above, such as an integer cast to Code. Without this line
    // the function would then end without returning, which is undefined behaviour.
    return "Errore dell'archivio cloud.";
}

// Puts the fixed text for the code first and this error's own detail second, and leaves the third
// part empty. The detail goes through as it stands, so whoever sets it decides its wording.
ErrorText CloudError::text() const
{
    return {localizedDescription(), detail, {}};
}

} // namespace pelmar
