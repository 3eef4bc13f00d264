// libmongoc opened on first use: every function bound, then the library's global set-up.
#include "drivers/mongo/mongoc_library.h"

#include <cstdlib>

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

struct LoadedMongoc {
    SharedLibrary library{"libmongoc-1.0.so.0", "libmongoc-1.0-0"};
    MongocLibrary functions;
    std::optional<std::string> failure;

    LoadedMongoc()
    {
        MongocLibrary &f = functions;
        decltype(&::mongoc_init) init = nullptr;
        library.bind(init, "mongoc_init");
        library.bind(f.client_command_simple, "mongoc_client_command_simple");
        library.bind(f.client_command_with_opts, "mongoc_client_command_with_opts");
        library.bind(f.client_destroy, "mongoc_client_destroy");
        library.bind(f.client_new_from_uri, "mongoc_client_new_from_uri");
        library.bind(f.client_session_append, "mongoc_client_session_append");
        library.bind(f.client_session_destroy, "mongoc_client_session_destroy");
        library.bind(f.client_set_error_api, "mongoc_client_set_error_api");
        library.bind(f.client_set_stream_initiator, "mongoc_client_set_stream_initiator");
        library.bind(f.client_start_session, "mongoc_client_start_session");
        library.bind(f.log_set_handler, "mongoc_log_set_handler");
        library.bind(f.socket_connect, "mongoc_socket_connect");
        library.bind(f.socket_destroy, "mongoc_socket_destroy");
        library.bind(f.socket_new, "mongoc_socket_new");
        library.bind(f.ssl_opt_get_default, "mongoc_ssl_opt_get_default");
        library.bind(f.stream_check_closed, "mongoc_stream_check_closed");
        library.bind(f.stream_close, "mongoc_stream_close");
        library.bind(f.stream_destroy, "mongoc_stream_destroy");
        library.bind(f.stream_failed, "mongoc_stream_failed");
        library.bind(f.stream_flush, "mongoc_stream_flush");
        library.bind(f.stream_poll, "mongoc_stream_poll");
        library.bind(f.stream_read, "mongoc_stream_read");
        library.bind(f.stream_setsockopt, "mongoc_stream_setsockopt");
        library.bind(f.stream_should_retry, "mongoc_stream_should_retry");
        library.bind(f.stream_socket_new, "mongoc_stream_socket_new");
        library.bind(f.stream_timed_out, "mongoc_stream_timed_out");
        library.bind(f.stream_tls_handshake_block, "mongoc_stream_tls_handshake_block");
        library.bind(f.stream_tls_new_with_hostname, "mongoc_stream_tls_new_with_hostname");
        library.bind(f.stream_writev, "mongoc_stream_writev");
        library.bind(f.uri_destroy, "mongoc_uri_destroy");
        library.bind(f.uri_new_for_host_port, "mongoc_uri_new_for_host_port");
        library.bind(f.uri_set_appname, "mongoc_uri_set_appname");
        library.bind(f.uri_set_auth_source, "mongoc_uri_set_auth_source");
        library.bind(f.uri_set_database, "mongoc_uri_set_database");
        library.bind(f.uri_set_option_as_bool, "mongoc_uri_set_option_as_bool");
        library.bind(f.uri_set_option_as_int32, "mongoc_uri_set_option_as_int32");
        library.bind(f.uri_set_option_as_utf8, "mongoc_uri_set_option_as_utf8");
        library.bind(f.uri_set_password, "mongoc_uri_set_password");
        library.bind(f.uri_set_username, "mongoc_uri_set_username");
        failure = library.failure();
        if (failure)
            return;
        // Process-wide state that must exist before any client; the library's log stays silent,
        // only the session's own errors reach the user.
        init();
        f.log_set_handler(nullptr, nullptr);
    }
};

const LoadedMongoc &loaded()
{
    // One load for the process, as libmongoc's set-up is one per process; a static's first use
    // is thread-safe.
    static const LoadedMongoc library;
    return library;
}

} // namespace

Result<const MongocLibrary *, std::string> mongocLibrary()
{
    if (loaded().failure)
        return unexpected(*loaded().failure);
    return &loaded().functions;
}

const MongocLibrary &mongoc()
{
    // Reached without a successful load, a call would jump through a null pointer: end here instead.
    if (loaded().failure)
        std::abort();
    return loaded().functions;
}

} // namespace pelmar
