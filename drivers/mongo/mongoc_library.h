// The functions of libmongoc the MongoDB driver calls, from the library opened at the first
// connection rather than bound at start: libmongoc sets itself up as it loads (SASL and its
// plug-ins, OpenSSL, compressors), which every start of the program would otherwise pay for.
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "core/base/result.h"

namespace pelmar {

struct MongocLibrary {
    decltype(&::mongoc_client_command_simple) client_command_simple = nullptr;
    decltype(&::mongoc_client_command_with_opts) client_command_with_opts = nullptr;
    decltype(&::mongoc_client_destroy) client_destroy = nullptr;
    decltype(&::mongoc_client_new_from_uri) client_new_from_uri = nullptr;
    decltype(&::mongoc_client_session_append) client_session_append = nullptr;
    decltype(&::mongoc_client_session_destroy) client_session_destroy = nullptr;
    decltype(&::mongoc_client_set_error_api) client_set_error_api = nullptr;
    decltype(&::mongoc_client_set_stream_initiator) client_set_stream_initiator = nullptr;
    decltype(&::mongoc_client_start_session) client_start_session = nullptr;
    decltype(&::mongoc_log_set_handler) log_set_handler = nullptr;
    decltype(&::mongoc_socket_connect) socket_connect = nullptr;
    decltype(&::mongoc_socket_destroy) socket_destroy = nullptr;
    decltype(&::mongoc_socket_new) socket_new = nullptr;
    decltype(&::mongoc_ssl_opt_get_default) ssl_opt_get_default = nullptr;
    decltype(&::mongoc_stream_check_closed) stream_check_closed = nullptr;
    decltype(&::mongoc_stream_close) stream_close = nullptr;
    decltype(&::mongoc_stream_destroy) stream_destroy = nullptr;
    decltype(&::mongoc_stream_failed) stream_failed = nullptr;
    decltype(&::mongoc_stream_flush) stream_flush = nullptr;
    decltype(&::mongoc_stream_poll) stream_poll = nullptr;
    decltype(&::mongoc_stream_read) stream_read = nullptr;
    decltype(&::mongoc_stream_setsockopt) stream_setsockopt = nullptr;
    decltype(&::mongoc_stream_should_retry) stream_should_retry = nullptr;
    decltype(&::mongoc_stream_socket_new) stream_socket_new = nullptr;
    decltype(&::mongoc_stream_timed_out) stream_timed_out = nullptr;
    decltype(&::mongoc_stream_tls_handshake_block) stream_tls_handshake_block = nullptr;
    decltype(&::mongoc_stream_tls_new_with_hostname) stream_tls_new_with_hostname = nullptr;
    decltype(&::mongoc_stream_writev) stream_writev = nullptr;
    decltype(&::mongoc_uri_destroy) uri_destroy = nullptr;
    decltype(&::mongoc_uri_new_for_host_port) uri_new_for_host_port = nullptr;
    decltype(&::mongoc_uri_set_appname) uri_set_appname = nullptr;
    decltype(&::mongoc_uri_set_auth_source) uri_set_auth_source = nullptr;
    decltype(&::mongoc_uri_set_database) uri_set_database = nullptr;
    decltype(&::mongoc_uri_set_option_as_bool) uri_set_option_as_bool = nullptr;
    decltype(&::mongoc_uri_set_option_as_int32) uri_set_option_as_int32 = nullptr;
    decltype(&::mongoc_uri_set_option_as_utf8) uri_set_option_as_utf8 = nullptr;
    decltype(&::mongoc_uri_set_password) uri_set_password = nullptr;
    decltype(&::mongoc_uri_set_username) uri_set_username = nullptr;
};

// libmongoc opened and set up once, at the first call from any thread; or why it cannot be.
Result<const MongocLibrary *, std::string> mongocLibrary();

// The library already opened by a successful mongocLibrary(): the calls of a session, which
// exists only once the library did.
const MongocLibrary &mongoc();

} // namespace pelmar
