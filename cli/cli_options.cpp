// Parsing the command line and the help text.
#include "cli/cli_options.h"

#include <fmt/format.h>

#include "cli/usage.h"

namespace pelmar::cli {

Result<CliOptions, Error> CliOptions::parse(const std::vector<std::string> &arguments)
{
    CliOptions options;
    bool formatGiven = false;
    bool onlyOperands = false;
    auto setFormat = [&](OutputFormat format) -> Status {
        if (formatGiven && options.format != format)
            return unexpected(Error("Scegli una sola uscita: --csv oppure --json."));
        options.format = format;
        formatGiven = true;
        return {};
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (!onlyOperands && argument == "--") {
            onlyOperands = true;
        } else if (!onlyOperands && (argument == "-h" || argument == "--help")) {
            options.help = true;
        } else if (!onlyOperands && (argument == "-e" || argument == "--execute")) {
            if (i + 1 >= arguments.size())
                return unexpected(Error(fmt::format("Manca l'istruzione SQL dopo {}.", argument)));
            if (options.sql)
                return unexpected(Error(
                    "L'opzione -e si dà una volta sola: metti più istruzioni nello stesso testo, separate da «;»."));
            options.sql = arguments[++i];
        } else if (!onlyOperands && argument.rfind("--execute=", 0) == 0) {
            if (options.sql)
                return unexpected(Error(
                    "L'opzione -e si dà una volta sola: metti più istruzioni nello stesso testo, separate da «;»."));
            options.sql = argument.substr(10);
        } else if (!onlyOperands && argument == "--csv") {
            if (auto set = setFormat(OutputFormat::csv); !set)
                return unexpected(set.error());
        } else if (!onlyOperands && argument == "--json") {
            if (auto set = setFormat(OutputFormat::json); !set)
                return unexpected(set.error());
        } else if (!onlyOperands && argument == "--yes") {
            options.confirmDangerous = true;
        } else if (!onlyOperands && argument.size() > 1 && argument[0] == '-') {
            return unexpected(Error(fmt::format("Opzione sconosciuta: {}", argument), "",
                                    "Le opzioni sono elencate da «pelmar --help»."));
        } else if (options.target.empty()) {
            options.target = argument;
        } else {
            return unexpected(Error(fmt::format("Argomento in più: {}", argument), "",
                                    "Indica una sola connessione; l'SQL va dopo -e, tra virgolette."));
        }
    }
    if (!options.help && options.target.empty())
        return unexpected(
            Error("Indica la connessione: il nome o l'id di una connessione salvata, un indirizzo o un file.", "",
                  "Le opzioni sono elencate da «pelmar --help»."));
    return options;
}

std::string helpText()
{
    return fmt::format(
        "Uso: {}\n"
        "\n"
        "pelmar CONNESSIONE [opzioni]\n"
        "\n"
        "CONNESSIONE è il nome o l'id di una connessione salvata in Pelmar, un indirizzo\n"
        "(postgres://utente@server/db, redis://server) oppure un file SQLite.\n"
        "\n"
        "Senza -e le istruzioni arrivano dallo standard input, una dopo l'altra, separate da «;».\n"
        "Con Redis ogni riga è un comando.\n"
        "\n"
        "Opzioni:\n"
        "  -e, --execute SQL  esegue le istruzioni date e termina\n"
        "  --csv              stampa i risultati come CSV\n"
        "  --json             stampa ogni risultato come una riga JSON: {{\"columns\": [...], \"rows\": [[...]]}}\n"
        "  --yes              sulle connessioni di produzione esegue anche le istruzioni pericolose\n"
        "                     (UPDATE o DELETE senza WHERE, DROP, TRUNCATE)\n"
        "  -h, --help         mostra questo aiuto\n"
        "\n"
        "La password viene dal portachiavi di sistema quando la connessione la salva; altrimenti\n"
        "viene chiesta sul terminale, senza mostrarla. Non si passa mai sulla riga di comando.\n"
        "Le connessioni in sola lettura rifiutano le istruzioni che scrivono.\n"
        "\n"
        "Messaggi ed errori vanno sullo standard error. Stato di uscita: 0 riuscito,\n"
        "1 connessione o istruzione non riuscita, 2 riga di comando non valida.\n",
        usageLine);
}

} // namespace pelmar::cli
