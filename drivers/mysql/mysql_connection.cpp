// MySQLConnection: packets, the handshake and authentication, and the text-protocol commands.
#include "drivers/mysql/mysql_connection.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "core/base/unicode.h"
#include "core/session/row_sink.h"
#include "drivers/connect/cancel_guard.h"
#include "drivers/mysql/mysql_auth.h"
#include "drivers/wire/byte_buffer.h"

namespace pelmar {

using namespace mysql;

namespace {

// A view on the text's own bytes, valid as long as the text is.
std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// Compares in lower case, so the spelling of the name inside the version string does not matter.
bool containsMariaDB(std::string_view version)
{
    std::string lower(version);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("mariadb") != std::string::npos;
}

const char *const clearOverPlainText =
    "il server chiede la password in chiaro (mysql_clear_password) su una connessione non cifrata. "
    "Attiva TLS per questa connessione o collegati tramite socket unix.";
const char *const keyOverPlainText =
    "il server chiede la password completa su una connessione non cifrata e la chiave pubblica RSA del server "
    "non è disponibile. Attiva TLS per questa connessione, indica il file della chiave pubblica del server "
    "oppure consenti di richiederla al server.";

ConnectionError badLength()
{
    return ConnectionError::protocolViolation("lunghezza di un valore non valida");
}

// Kinds without a counterpart of their own are shown as text.
DBValueKind valueKind(CellKind kind)
{
    switch (kind) {
    case CellKind::bytes: return DBValueKind::bytes;
    case CellKind::number: return DBValueKind::number;
    case CellKind::temporal: return DBValueKind::temporal;
    case CellKind::json: return DBValueKind::json;
    default: return DBValueKind::text;
    }
}

// One cell as its column types it, at the end of the row being built. `readable`: the bytes of
// the packet from `data` on; `valid`: they are already known to be UTF-8.
inline void appendCell(ResultRows &rows, CellKind kind, const std::uint8_t *data, std::size_t size,
                       std::size_t readable, bool valid)
{
    // Bytes go in untouched. Any other kind has to be UTF-8: a cell that is not is decoded with
    // replacements and stored as that new text, while a valid one is passed as a view on the
    // packet.
    const std::string_view raw(reinterpret_cast<const char *>(data), size);
    if (kind != CellKind::bytes && !valid && !isUtf8(data, size)) {
        rows.append(valueKind(kind), decodeUtf8Lossy({data, size}));
        return;
    }
    rows.append(valueKind(kind), raw, readable);
}

ConnectionError malformedRow()
{
    return ConnectionError::protocolViolation("una riga non corrisponde alla descrizione delle sue colonne");
}

// One text-protocol row, one value per column, as a new row of `rows`; false for a row that does
// not match its columns: a value missing, one that runs past the packet, bytes after the last.
bool parseRow(std::span<const std::uint8_t> packet, const std::vector<CellKind> &kinds, ResultRows &rows)
{
    const std::uint8_t *p = packet.data();
    const std::size_t size = packet.size();
    // Every value takes at least one byte (0xFB or its length): a shorter row would make cells
    // out of nothing, as many as the columns, from a packet of a few bytes.
    if (size < kinds.size())
        return false;
    std::size_t pos = 0;
    // A row of ASCII bytes only (the common case) needs no check per cell.
    const bool ascii = isAscii(std::string_view(reinterpret_cast<const char *>(p), size));
    // The row is opened before its values are checked, so a false return can leave a partial row
    // in `rows`. The callers end the whole result with an error then.
    rows.beginRow(kinds.size());
    for (CellKind kind : kinds) {
        if (pos >= size)
            return false;
        // The first byte is the length itself up to 0xFA, 0xFB for NULL, or announces a longer
        // length field.
        const std::uint8_t first = p[pos++];
        std::uint64_t length = first;
        if (first == 0xFB) {
            rows.appendNull();
            continue;
        }
        if (first >= 0xFC) {
            // 0xFC, 0xFD and 0xFE are followed by 2, 3 and 8 bytes, lowest first: FC 2C 01 is a
            // length of 300. 0xFF is no length and gets the width 0, which is refused.
            const std::size_t width = first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 0;
            if (width == 0 || size - pos < width)
                return false;
            length = 0;
            for (std::size_t i = 0; i < width; ++i)
                length |= std::uint64_t(p[pos + i]) << (8 * i);
            pos += width;
        }
        // Compared with what is left instead of adding to `pos`: an 8-byte length from the server
        // could make the sum wrap round and pass.
        if (length > size - pos)
            return false;
        appendCell(rows, kind, p + pos, std::size_t(length), size - pos, ascii);
        pos += std::size_t(length);
    }
    // Bytes left over after the last column mean that the row and its description do not belong
    // together.
    return pos == size;
}

// Returns only the first four characters after leading white space, in lower case: enough to
// recognise a USE statement without copying a long text. "  USE shop" gives "use ".
std::string trimmedLower(std::string_view sql)
{
    std::size_t start = 0;
    while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start])))
        ++start;
    std::string head(sql.substr(start, 4));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    return head;
}

} // namespace

MySQLConnection::MySQLConnection(std::shared_ptr<WireConnection> wire) : m_wire(std::move(wire)) {}

// Drops the bytes already read only once they exceed compactAfter, so that the work is not done
// for every small packet. Pointers into the buffer must not be used across this call.
void MySQLConnection::compact()
{
    ByteBuffer &buffer = m_wire->buffer();
    if (buffer.readerIndex() > compactAfter)
        buffer.discardReadBytes();
}

// Releases the packet that readPacket last returned as a view on the buffer. Setting the count to
// zero makes a second call harmless.
void MySQLConnection::consumePending()
{
    if (m_pendingSkip == 0)
        return;
    m_wire->buffer().skip(m_pendingSkip);
    m_pendingSkip = 0;
    compact();
}

// Returns the payload of the next packet without its 4-byte header. The span lies in the wire's
// buffer or, for a packet sent in several chunks, in m_joined; either way it holds only until the
// next readPacket or consumePending, so callers copy what they need later.
MySQLResult<std::span<const std::uint8_t>> MySQLConnection::readPacket()
{
    ByteBuffer &buffer = m_wire->buffer();
    consumePending();
    m_joined.clear();
    bool joining = false;
    for (;;) {
        if (auto filled = m_wire->fillBuffer(4); !filled)
            return unexpected(std::move(filled).error());
        const std::uint8_t *header = buffer.readPointer();
        // Three bytes of length, lowest first, then the sequence number: 05 00 00 02 announces 5
        // bytes, and the next packet sent will carry number 3.
        const std::size_t length = std::size_t(header[0]) | std::size_t(header[1]) << 8 | std::size_t(header[2]) << 16;
        // Kept in one byte, so that 255 is followed by 0 as the protocol counts.
        m_sequence = std::uint8_t(header[3] + 1);
        if (auto filled = m_wire->fillBuffer(4 + length); !filled)
            return unexpected(std::move(filled).error());
        if (!joining && length < largestChunk) {
            // A packet in one chunk is not copied. Its bytes stay in the buffer and are only
            // marked for skipping, since skipping them now would release what is being returned.
            m_pendingSkip = 4 + length;
            return std::span<const std::uint8_t>(buffer.readPointer() + 4, length);
        }
        // The pointer is fetched again after the second fill instead of relying on `header` to
        // have stayed in place.
        const std::uint8_t *chunk = buffer.readPointer() + 4;
        // The limit is on the sum of the chunks, checked before each is added, so an endless run
        // of full chunks cannot fill the memory.
        if (m_joined.size() + length > largestPacket)
            return unexpected(ConnectionError::protocolViolation("pacchetto di " +
                                                                 std::to_string(m_joined.size() + length) + " byte"));
        m_joined.insert(m_joined.end(), chunk, chunk + length);
        buffer.skip(4 + length);
        compact();
        joining = true;
        // Only a chunk below the full size ends a packet. One whose length is an exact multiple of
        // it is closed by an empty chunk.
        if (length < largestChunk)
            return std::span<const std::uint8_t>(m_joined);
    }
}

// Sends the payload in chunks, each with its length and the running sequence number. An empty
// payload still sends one header with length 0, which runQuery uses as its refusal of a local
// file.
MySQLResult<void> MySQLConnection::writePacket(std::span<const std::uint8_t> payload)
{
    std::size_t offset = 0;
    std::vector<std::uint8_t> chunk;
    for (;;) {
        const std::size_t length = std::min(largestChunk, payload.size() - offset);
        chunk.clear();
        chunk.reserve(4 + length);
        appendLE(chunk, length, 3);
        chunk.push_back(m_sequence++);
        chunk.insert(chunk.end(), payload.begin() + std::ptrdiff_t(offset),
                     payload.begin() + std::ptrdiff_t(offset + length));
        if (auto sent = m_wire->send(chunk); !sent)
            return unexpected(std::move(sent).error());
        offset += length;
        // A full chunk calls for another one, even an empty one, or the server would go on waiting
        // for the rest.
        if (length < largestChunk)
            return {};
    }
}

// Reads the server's greeting, switches to TLS if asked to, sends the login packet and leaves the
// rest to authenticate. The flags are chosen from what the server announces, and the TLS switch
// comes before anything about the user is sent.
MySQLResult<void> MySQLConnection::handshake(const ConnectParameters &parameters, const std::string &database,
                                             const MySQLAuthOptions &options)
{
    auto packet = readPacket();
    if (!packet)
        return unexpected(std::move(packet).error());
    // A server may refuse the connection at once, with an error packet in place of the greeting;
    // it is reported as the server's own error and not as a wrong protocol version.
    if (!packet->empty() && (*packet)[0] == 0xFF)
        return unexpected(parseError(*packet));
    if (packet->empty() || (*packet)[0] != 10)
        return unexpected(ConnectionError::protocolViolation("versione di protocollo MySQL non supportata"));

    // Starts after the version byte and reads the fields in their fixed order. It is a view on the
    // packet, so everything kept from it is copied before the next packet is read.
    PacketCursor cursor{*packet, 1};
    auto version = cursor.nullTerminated();
    m_serverVersion = version ? utf8Text(bytesOf(*version)) : std::string();
    m_isMariaDB = containsMariaDB(m_serverVersion);
    m_connectionID = std::uint32_t(cursor.fixed(4).value_or(0));
    Bytes scramble;
    // The scramble comes in two parts, 8 bytes here and up to 12 after the capabilities; both
    // together make the 20 bytes that the plugins hash.
    if (cursor.remaining() >= 8) {
        scramble.assign(packet->begin() + std::ptrdiff_t(cursor.position),
                        packet->begin() + std::ptrdiff_t(cursor.position + 8));
        cursor.skip(8);
    }
    // One filler byte separates the first part of the scramble from the capabilities.
    if (!cursor.skip(1))
        return unexpected(ConnectionError::protocolViolation("saluto iniziale del server troncato"));
    // The capability flags are split into two halves of 16 bits with other fields between them;
    // they are joined below as lower | upper << 16.
    const auto lower = std::uint32_t(cursor.fixed(2).value_or(0));
    cursor.skip(1); // character set
    cursor.skip(2); // status flags
    const auto upper = std::uint32_t(cursor.fixed(2).value_or(0));
    const std::size_t dataLength = cursor.u8().value_or(0);
    if (!cursor.skip(10))
        return unexpected(ConnectionError::protocolViolation("saluto iniziale del server troncato"));
    if (lower & clientSecureConnection) {
        // The second part takes at least 13 bytes, 12 of scramble and a closing zero. A dataLength
        // of 21 gives 21 - 8 = 13, and 20 or less gives 13 as well.
        const std::size_t part2 = dataLength > 20 ? dataLength - 8 : 13;
        if (cursor.remaining() >= part2) {
            std::size_t taken = 0;
            for (std::size_t i = 0; i < part2 && taken < 12; ++i) {
                const std::uint8_t byte = cursor.bytes[cursor.position + i];
                // The closing zero must not become part of the scramble, or the hashes would
                // differ from the server's.
                if (byte != 0) {
                    scramble.push_back(byte);
                    ++taken;
                }
            }
            cursor.skip(part2);
        }
    }
    const std::uint32_t announced = lower | (upper << 16);
    std::string plugin(nativePlugin);
    if (announced & clientPluginAuth) {
        auto name = cursor.nullTerminated();
        // A name without its closing zero is accepted and runs to the end of the packet.
        if (!name && cursor.remaining() > 0)
            name = std::string_view(reinterpret_cast<const char *>(cursor.bytes.data() + cursor.position),
                                    cursor.remaining());
        if (name && !name->empty())
            plugin = std::string(*name);
    }

    // The wanted capabilities are cut down to those the server has announced.
    std::uint32_t flags = announced & wantedCapabilities;
    if (!database.empty())
        flags |= clientConnectWithDB;
    // Session tracking reports in OK packets what a statement changed (SET NAMES among it).
    flags |= announced & clientSessionTrack;
    const bool sendAttributes = announced & clientConnectAttrs;
    if (sendAttributes)
        flags |= clientConnectAttrs;

    const bool unixSocket = parameters.endpoint.isUnixSocket();
    if (!unixSocket && parameters.tls != TLSMode::disabled) {
        if (announced & clientSSL) {
            flags |= clientSSL;
            m_capabilities = flags;
            // The TLS request is the login packet cut off before the user name: 4 bytes of flags,
            // 4 of packet size, 1 of character set and 23 zeros make 32.
            std::vector<std::uint8_t> request;
            appendLE(request, flags, 4);
            appendLE(request, largestClientPacket, 4);
            request.push_back(charsetUtf8mb4);
            request.resize(32, 0);
            if (auto sent = writePacket(request); !sent)
                return sent;
            TLSOptions tls = parameters.tlsOptions();
            // Full verification is kept only for the mode verifyFull; the other modes check the
            // certificate chain at most.
            if (parameters.tls != TLSMode::verifyFull && tls.verification == TLSVerification::full)
                tls.verification = TLSVerification::chain;
            // The greeting is still waiting in the buffer for its release. It must be gone before
            // TLS starts, or its bytes would stand in front of the TLS ones.
            consumePending();
            if (auto started = m_wire->startTLS(tls); !started)
                return unexpected(std::move(started).error());
        } else if (parameters.tls == TLSMode::required || parameters.tls == TLSMode::verifyFull) {
            // Only these two modes insist on TLS. In the remaining one the login goes on
            // unencrypted when the server does not offer it.
            return unexpected(ConnectionError::tlsRequiredButUnavailable());
        }
    }
    m_capabilities = flags;
    // Decides below whether a password may be sent as it is: a unix socket does not leave the
    // machine, and TLS encrypts the way.
    const bool secure = unixSocket || m_wire->isTLS();
    const std::string password = parameters.password.value_or(std::string());

    // Worked out before the login packet is built, so when the plugin is refused on this
    // connection not even the user name is sent.
    auto response = firstResponse(plugin, password, scramble, secure, options);
    if (!response)
        return unexpected(std::move(response).error());

    std::vector<std::uint8_t> out;
    appendLE(out, flags, 4);
    appendLE(out, largestClientPacket, 4);
    out.push_back(charsetUtf8mb4);
    // 23 reserved zeros, which bring the fixed part to the same 32 bytes as the TLS request.
    out.resize(out.size() + 23, 0);
    appendBytes(out, parameters.username);
    out.push_back(0);
    writeLengthEncoded(out, response->size());
    out.insert(out.end(), response->begin(), response->end());
    if (!database.empty()) {
        appendBytes(out, database);
        out.push_back(0);
    }
    appendBytes(out, plugin);
    out.push_back(0);
    // The fields must match the flags sent: the attributes go in exactly when clientConnectAttrs
    // was set. Names and values alternate, each with its length, and the length of the whole block
    // comes first.
    if (sendAttributes) {
        std::vector<std::uint8_t> attributes;
        for (std::string_view text : {"_client_name", "Pelmar", "program_name", "Pelmar"}) {
            writeLengthEncoded(attributes, text.size());
            appendBytes(attributes, text);
        }
        writeLengthEncoded(out, attributes.size());
        out.insert(out.end(), attributes.begin(), attributes.end());
    }
    auto sent = writePacket(out);
    if (!sent)
        return sent;
    return authenticate(plugin, password, std::move(scramble), secure, options);
}

// The answer to a scramble, both for the login packet and after a change of plugin. It adds to
// authResponse what depends on the connection: what may be sent in clear text, and where the RSA
// key comes from.
MySQLResult<Bytes> MySQLConnection::firstResponse(const std::string &plugin, const std::string &password,
                                                  const Bytes &scramble, bool secure, const MySQLAuthOptions &options)
{
    if (password.empty())
        return Bytes{};
    // The clear-text plugin would hand the password to anyone on the path.
    if (plugin == clearPlugin && !secure)
        return unexpected(ConnectionError::authentication(clearOverPlainText));
    // In order: the password with a zero byte on a secure connection, the encrypted password when
    // a key file is given, otherwise the key request from authResponse, if retrieval is allowed.
    if (plugin == sha256Plugin) {
        if (secure) {
            Bytes out(password.begin(), password.end());
            out.push_back(0);
            return out;
        }
        if (options.serverPublicKeyFile) {
            std::ifstream file(*options.serverPublicKeyFile, std::ios::binary);
            std::stringstream text;
            text << file.rdbuf();
            // Checked after reading, which covers a file that could not be opened too: the stream
            // keeps its failure state.
            if (!file)
                return unexpected(ConnectionError::authentication("RSA key"));
            auto encrypted = encryptPassword(password, scramble, text.str());
            if (!encrypted)
                return unexpected(std::move(encrypted).error());
            return std::move(encrypted).value();
        }
        if (!options.allowPublicKeyRetrieval)
            return unexpected(ConnectionError::authentication(keyOverPlainText));
    }
    auto response = authResponse(plugin, password, scramble);
    if (!response)
        return unexpected(std::move(response).error());
    return std::move(response).value();
}

// Encrypts the password with the key from the configured file and sends it. serverPublicKeyFile
// must be set, which authenticate tests before the call.
MySQLResult<void> MySQLConnection::sendEncrypted(const std::string &password, const Bytes &scramble,
                                                 const MySQLAuthOptions &options)
{
    std::ifstream file(*options.serverPublicKeyFile, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (!file)
        return unexpected(ConnectionError::authentication("RSA key"));
    auto encrypted = encryptPassword(password, scramble, text.str());
    if (!encrypted)
        return unexpected(std::move(encrypted).error());
    return writePacket(*encrypted);
}

// Answers the server's packets until it accepts or refuses the login. Plugin and scramble are
// taken by value because the server may replace both on the way.
MySQLResult<void> MySQLConnection::authenticate(std::string plugin, const std::string &password, Bytes scramble,
                                                bool secure, const MySQLAuthOptions &options)
{
    // True when the response just sent was the request for the server's key. It repeats the
    // conditions under which firstResponse gets that far, so the two must be changed together.
    bool keyRequested = plugin == sha256Plugin && !secure && !password.empty() && !options.serverPublicKeyFile;
    for (;;) {
        auto read = readPacket();
        if (!read)
            return unexpected(std::move(read).error());
        const std::span<const std::uint8_t> packet = *read;
        const std::uint8_t marker = packet.empty() ? 0x00 : packet[0];
        switch (marker) {
        case 0x00: {
            // The affected rows and the insert id mean nothing at login but have a variable
            // length, so they must be read to reach the status behind them.
            PacketCursor cursor{packet, 1};
            cursor.lengthEncoded();
            cursor.lengthEncoded();
            m_serverStatus.store(std::uint16_t(cursor.fixed(2).value_or(0)));
            return {};
        }
        case 0xFF: return unexpected(parseError(packet));
        // The server changes to another plugin and sends a new scramble. The old one is discarded,
        // a new first response is made under the same rules as at login, and the loop waits for
        // the verdict.
        case 0xFE: {
            PacketCursor cursor{packet, 1};
            auto name = cursor.nullTerminated();
            plugin = name ? std::string(*name) : std::string();
            // Without a closing zero there is neither a name nor a scramble. With a password, the
            // empty plugin then ends as unsupported in authResponse.
            if (!name)
                cursor.position = packet.size();
            scramble.clear();
            // Leaves out the zero that closes the scramble, as in the greeting.
            for (std::uint8_t byte : cursor.rest())
                if (byte != 0)
                    scramble.push_back(byte);
            auto response = firstResponse(plugin, password, scramble, secure, options);
            if (!response)
                return unexpected(std::move(response).error());
            keyRequested = plugin == sha256Plugin && !secure && !password.empty() && !options.serverPublicKeyFile;
            if (auto sent = writePacket(*response); !sent)
                return sent;
            break;
        }
        case 0x01: {
            // More data for a plugin that expects none is passed over, and the loop reads the next
            // packet.
            if (plugin != cachingSha2Plugin && plugin != sha256Plugin)
                break;
            if (plugin == sha256Plugin && keyRequested && packet.size() > 1) {
                // The answer to the key request of the first response: the server's PEM key.
                keyRequested = false;
                // The first byte is the packet's marker; the PEM text starts after it.
                std::string pem = utf8Text(packet.subspan(1));
                auto encrypted = encryptPassword(password, scramble, pem);
                if (!encrypted)
                    return unexpected(std::move(encrypted).error());
                if (auto sent = writePacket(*encrypted); !sent)
                    return sent;
                break;
            }
            // Only the code 4 asks for the whole password. With any other there is nothing to
            // send, and the next packet brings the result.
            if (packet.size() < 2 || packet[1] != 4)
                break;
            if (secure) {
                // The protection comes from the connection here, so the password goes as it is,
                // closed by a zero byte.
                Bytes clear(password.begin(), password.end());
                clear.push_back(0);
                if (auto sent = writePacket(clear); !sent)
                    return sent;
                break;
            }
            if (options.serverPublicKeyFile) {
                if (auto sent = sendEncrypted(password, scramble, options); !sent)
                    return sent;
                break;
            }
            if (!options.allowPublicKeyRetrieval)
                return unexpected(ConnectionError::authentication(keyOverPlainText));
            // caching_sha2_password asks for the key with this byte, while sha256_password has
            // already asked in its first response; hence the two separate paths.
            const std::uint8_t request[] = {0x02};
            if (auto sent = writePacket(request); !sent)
                return sent;
            // Reading the key releases the packet held in `packet`, which must not be used from
            // here on.
            auto keyPacket = readPacket();
            if (!keyPacket)
                return unexpected(std::move(keyPacket).error());
            // The key text is cut off after the marker, which needs at least one byte.
            if (keyPacket->empty())
                return unexpected(ConnectionError::protocolViolation("chiave pubblica del server mancante"));
            if ((*keyPacket)[0] == 0xFF)
                return unexpected(parseError(*keyPacket));
            std::string pem = utf8Text(keyPacket->subspan(1));
            auto encrypted = encryptPassword(password, scramble, pem);
            if (!encrypted)
                return unexpected(std::move(encrypted).error());
            if (auto sent = writePacket(*encrypted); !sent)
                return sent;
            break;
        }
        default:
            return unexpected(
                ConnectionError::protocolViolation("risposta di autenticazione " + std::to_string(int(marker))));
        }
    }
}

MySQLResult<void> MySQLConnection::checkPacketSize(std::string_view sql) const
{
    // The server takes packets strictly smaller than max_allowed_packet: one of exactly that size
    // is refused and the connection dropped.
    const std::int64_t size = std::int64_t(sql.size()) + 1;
    // The size counts the command byte before the statement. With a limit of 1024 bytes a
    // statement of 1022 passes (1023) and one of 1023 is refused (1024). Without a known limit
    // nothing is checked.
    if (!m_maxAllowedPacket || *m_maxAllowedPacket > size)
        return {};
    // Put together here in the form of a server error, with the server's code for a packet that is
    // too large. query returns it before anything is sent, so the connection stays in use.
    DatabaseError error;
    error.code = "1153";
    error.message = "L'istruzione occupa " + byteCountText(size) + " e il server accetta al massimo " +
                    byteCountText(*m_maxAllowedPacket) + " (max_allowed_packet).";
    return unexpected(std::move(error));
}

// Takes over the counters, the status and the info text of an OK packet. m_serverStatus is updated
// for the session as well, and `moreResults` tells runQuery whether another result follows.
void MySQLConnection::readOK(std::span<const std::uint8_t> packet, RawResult &result, bool &moreResults)
{
    PacketCursor cursor{packet, 1};
    result.affectedRows = cursor.lengthEncoded();
    result.lastInsertID = cursor.lengthEncoded();
    const auto status = std::uint16_t(cursor.fixed(2).value_or(0));
    m_serverStatus.store(status);
    result.warnings = std::uint16_t(cursor.fixed(2).value_or(0));
    // The layout of the rest depends on the capability agreed at login, so m_capabilities has to
    // hold the flags that were really sent.
    if (m_capabilities & clientSessionTrack) {
        // The info, then the session state changes, each a length-encoded string.
        if (!cursor.atEnd()) {
            const auto length = cursor.lengthEncoded();
            if (!length || *length > cursor.remaining()) {
                cursor.rest();
            } else {
                // An empty info leaves the field unset.
                if (*length > 0)
                    result.info = utf8Text(cursor.bytes.subspan(cursor.position, std::size_t(*length)));
                cursor.skip(std::size_t(*length));
            }
        }
        // The state block is there only when the status says so; a length beyond the packet is
        // ignored and the statement still counts as successful.
        if ((status & statusSessionStateChanged) && !cursor.atEnd())
            if (const auto length = cursor.lengthEncoded(); length && *length <= cursor.remaining())
                readSessionState(cursor.bytes.subspan(cursor.position, std::size_t(*length)));
    } else if (!cursor.atEnd()) {
        // MariaDB sends the info as a length-encoded string; take its text when the length
        // covers exactly the rest of the packet.
        std::span<const std::uint8_t> rest = cursor.rest();
        PacketCursor info{rest};
        if (auto length = info.lengthEncoded(); length && *length == info.remaining())
            rest = info.rest();
        result.info = utf8Text(rest);
    }
    moreResults = status & statusMoreResultsExist;
}

// Walks through the entries of type, length and data and stops without an error at the first that
// does not fit. It only ever sets m_charsetChanged, when a character set variable leaves utf8mb4.
void MySQLConnection::readSessionState(std::span<const std::uint8_t> state)
{
    PacketCursor cursor{state};
    while (!cursor.atEnd()) {
        const auto type = cursor.u8();
        const auto length = cursor.lengthEncoded();
        if (!type || !length || *length > cursor.remaining())
            return;
        // The entry gets a cursor of its own, so a wrong length inside it cannot reach into the
        // next one. The outer cursor moves on before the type is looked at, which lets `continue`
        // go on to the next entry.
        PacketCursor data{cursor.bytes.subspan(cursor.position, std::size_t(*length))};
        cursor.skip(std::size_t(*length));
        if (*type != 0) // only system variables matter here
            continue;
        const std::string name = data.lengthEncodedString();
        const std::string value = data.lengthEncodedString();
        if ((name == "character_set_client" || name == "character_set_connection" || name == "character_set_results") &&
            value != "utf8mb4")
            m_charsetChanged = true;
    }
}

// Sends one statement and reads its results up to the last one. Any error returns at once,
// possibly with packets still unread. With `batches` the rows are handed on while they arrive.
MySQLResult<std::vector<MySQLConnection::RawResult>> MySQLConnection::runQuery(std::string_view sql,
                                                                               std::optional<std::size_t> maxRows,
                                                                               const RowBatches *batches)
{
    // Every command starts its numbering at 0.
    m_sequence = 0;
    // False until the whole statement is written, so a failure while sending can be told from one
    // after the server had it.
    m_requestSent = false;
    {
        // The block frees this copy of the statement before the results are read, which matters
        // for a long one.
        std::vector<std::uint8_t> payload;
        payload.reserve(sql.size() + 1);
        payload.push_back(commandQuery);
        appendBytes(payload, sql);
        if (auto sent = writePacket(payload); !sent)
            return unexpected(std::move(sent).error());
    }
    m_requestSent = true;
    std::vector<RawResult> results;
    RawResult current;
    for (;;) {
        auto read = readPacket();
        if (!read)
            return unexpected(std::move(read).error());
        std::span<const std::uint8_t> packet = *read;
        if (packet.empty())
            return unexpected(ConnectionError::protocolViolation("pacchetto vuoto all'inizio di un risultato"));
        const std::uint8_t marker = packet[0];
        if (marker == 0xFF)
            return unexpected(parseError(packet));
        if (marker == 0xFB) {
            // The server asks for a local file: none is ever sent.
            if (auto sent = writePacket({}); !sent)
                return unexpected(std::move(sent).error());
            continue;
        }
        // A result without rows, as INSERT gives. With more results to come, `current` is made new
        // so that nothing of this one is carried over.
        if (marker == 0x00) {
            bool more = false;
            readOK(packet, current, more);
            results.push_back(std::move(current));
            current = RawResult();
            if (!more)
                return results;
            continue;
        }
        PacketCursor cursor{packet};
        // Anything else is a result with rows, whose first packet is the number of columns; the
        // cursor therefore starts at the marker itself.
        const std::uint64_t count = cursor.lengthEncoded().value_or(0);
        // Bounds the loop below, which reads one packet for each announced column.
        if (count >> 63 || count > largestPacket)
            return unexpected(badLength());
        // The count is the peer's word: room grows with the definitions that really arrive.
        current.columns.reserve(std::size_t(std::min<std::uint64_t>(count, 512)));
        for (std::uint64_t i = 0; i < count; ++i) {
            auto definition = readPacket();
            if (!definition)
                return unexpected(std::move(definition).error());
            current.columns.push_back(Column::parse(*definition));
        }
        // The packet that closes the definitions is read only to get past it; the rows start after
        // it.
        if (auto eof = readPacket(); !eof)
            return unexpected(std::move(eof).error());
        // Worked out once for each result instead of for each cell.
        std::vector<CellKind> kinds;
        kinds.reserve(current.columns.size());
        for (const Column &column : current.columns)
            kinds.push_back(cellKind(column.type, column.charset));
        std::size_t batchedBytes = 0;
        std::size_t keptRows = 0;
        // Hands the current result on with its index among the results and starts the byte count
        // again. Without `batches` the rows simply stay in `current`.
        const auto feedBatch = [&] {
            if (batches)
                (*batches)(current, results.size());
            batchedBytes = 0;
        };
        // A batch is full by rows or by bytes, so that a few very large rows do not wait for the
        // row limit.
        const auto batchFull = [&] {
            return batches && (current.rows.size() >= RowSinkFeed::batchRows || batchedBytes >= RowSinkFeed::batchBytes);
        };
        // Called before the first row, so the receiver learns the columns even when no row
        // follows.
        feedBatch();
        for (;;) {
            if (!maxRows) {
                // The whole rows already buffered are parsed where they lie, without a fill per
                // row; anything else (a row cut by the buffer's end, a long row in parts, the
                // end of the rows, an error) goes through readPacket below.
                consumePending();
                // readPacket's last packet has been released just above, so the buffer starts at a
                // packet header here.
                ByteBuffer &buffer = m_wire->buffer();
                const std::uint8_t *const start = buffer.readPointer();
                const std::size_t readable = buffer.readableBytes();
                std::size_t used = 0;
                while (readable - used >= 4) {
                    const std::uint8_t *header = start + used;
                    const std::size_t length =
                        std::size_t(header[0]) | std::size_t(header[1]) << 8 | std::size_t(header[2]) << 16;
                    // The order counts: the length is known to be above 0 and wholly buffered
                    // before header[4] is read. A first byte of 0xFE or 0xFF may be the end of the
                    // rows or an error, so it is left to the code below.
                    if (length == 0 || length >= largestChunk || readable - used - 4 < length || header[4] >= 0xFE)
                        break;
                    // Followed here as in readPacket, since these packets do not pass through it.
                    m_sequence = std::uint8_t(header[3] + 1);
                    if (!parseRow({header + 4, length}, kinds, current.rows))
                        return unexpected(malformedRow());
                    used += 4 + length;
                    batchedBytes += length;
                    // Handing on in the middle of the loop is possible because the buffer is not
                    // moved until all the rows used are skipped together below.
                    if (batchFull())
                        feedBatch();
                }
                buffer.skip(used);
                compact();
            }
            auto rowPacket = readPacket();
            if (!rowPacket)
                return unexpected(std::move(rowPacket).error());
            std::span<const std::uint8_t> row = *rowPacket;
            // No valid row starts with 0xFF, so this is an error raised while the rows were being
            // sent.
            if (!row.empty() && row[0] == 0xFF)
                return unexpected(parseError(row));
            if (isEOF(row)) {
                PacketCursor eof{row, 1};
                // Here the warnings come before the status, the other way round from an OK packet.
                current.warnings = std::uint16_t(eof.fixed(2).value_or(0));
                const auto status = std::uint16_t(eof.fixed(2).value_or(0));
                m_serverStatus.store(status);
                // Hands on the rows since the last full batch, and the warning count with them,
                // before the result is closed.
                feedBatch();
                results.push_back(std::move(current));
                current = RawResult();
                if (!(status & statusMoreResultsExist))
                    return results;
                break;
            }
            // Counted over the row set, also the rows already handed on in batches.
            if (maxRows && keptRows >= *maxRows) {
                // The rows beyond the limit are still read and dropped: left unread, they would be
                // taken for the answer to the next command.
                current.truncated = true;
                continue;
            }
            if (!parseRow(row, kinds, current.rows))
                return unexpected(malformedRow());
            ++keptRows;
            batchedBytes += row.size();
            if (batchFull())
                feedBatch();
        }
    }
}

// For statements without batches or cancellation. The size is checked outside the wire's request,
// so a statement that is too long does not touch the connection.
MySQLResult<std::vector<MySQLConnection::RawResult>> MySQLConnection::query(std::string_view sql,
                                                                            std::optional<std::size_t> maxRows)
{
    if (auto fits = checkPacketSize(sql); !fits)
        return unexpected(std::move(fits).error());
    return m_wire->request([&]() { return runQuery(sql, maxRows); });
}

// Runs the user's statement under the cancel guard, then asks for its warnings and, after a USE,
// for the current database.
MySQLResult<MySQLConnection::Execution> MySQLConnection::execute(std::string_view sql,
                                                                 std::optional<std::size_t> maxRows, CancelGuard &guard,
                                                                 const RowBatches *batches)
{
    // A false answer means that the statement was stopped before it started, so nothing has been
    // sent.
    if (!guard.begin())
        return unexpected(MySQLError(statementStoppedError()));
    auto results = runQuery(sql, maxRows, batches);
    // The guard is closed before the result is looked at, on failure too, and before the follow-up
    // statements, which therefore run outside it.
    guard.end();
    guard.settle();
    if (!results)
        return unexpected(std::move(results).error());
    Execution execution;
    execution.results = std::move(results).value();

    auto followUp = [&](std::string_view statement, std::size_t cap) -> std::optional<RawResult> {
        auto reply = runQuery(statement, cap);
        if (!reply) {
            // A follow-up never fails the statement, but a broken stream must not be used again.
            if (!isServerError(reply.error()))
                m_wire->poison();
            return std::nullopt;
        }
        // The last result is the one wanted; a statement without results gives none.
        if (reply->empty())
            return std::nullopt;
        return std::move(reply->back());
    };

    // The warnings of the last result with columns decide, or those of the last result when none
    // has any. For an INSERT alone that is its OK packet.
    const RawResult *referred = nullptr;
    for (auto it = execution.results.rbegin(); it != execution.results.rend(); ++it)
        if (!it->columns.empty()) {
            referred = &*it;
            break;
        }
    if (!referred && !execution.results.empty())
        referred = &execution.results.back();
    // A count of zero saves the extra round trip to the server.
    if (referred && referred->warnings != 0)
        execution.warnings = followUp("SHOW WARNINGS", warningsCap);

    // The follow-up above may have poisoned the wire, hence the new check. The database is asked
    // of the server and not taken from the statement, so quoting and comments in it need no
    // parsing.
    if (m_wire->isUsable() && trimmedLower(sql) == "use ") {
        // DATABASE() is NULL while no database is chosen; `database` then stays unset.
        if (auto current = followUp("SELECT DATABASE()", 1);
            current && !current->rows.empty() && !current->rows.front().empty() && !current->rows.front()[0].isNull())
            execution.database = std::string(current->rows.front()[0].payload());
    }
    return execution;
}

// Sends a command with a single reply. An error packet becomes the error, an OK packet updates the
// session's status, and any other reply counts as success without being read.
MySQLResult<void> MySQLConnection::command(std::uint8_t code, std::string_view argument)
{
    return m_wire->request([&]() -> MySQLResult<void> {
        m_sequence = 0;
        std::vector<std::uint8_t> payload;
        payload.push_back(code);
        appendBytes(payload, argument);
        if (auto sent = writePacket(payload); !sent)
            return sent;
        auto reply = readPacket();
        if (!reply)
            return unexpected(std::move(reply).error());
        if (!reply->empty() && (*reply)[0] == 0xFF)
            return unexpected(parseError(*reply));
        if (!reply->empty() && (*reply)[0] == 0x00) {
            // The counters are of no use here; readOK is called for the status and the session
            // state it records.
            RawResult ignored;
            bool more = false;
            readOK(*reply, ignored, more);
        }
        return {};
    });
}

// Does not wait for an answer: the server closes the connection on this command.
MySQLResult<void> MySQLConnection::quit()
{
    m_sequence = 0;
    const std::uint8_t payload[] = {commandQuit};
    return writePacket(payload);
}

} // namespace pelmar
