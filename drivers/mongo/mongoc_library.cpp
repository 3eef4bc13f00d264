// libmongoc opened on first use: every function bound, then the library's global set-up.
#include "drivers/mongo/mongoc_library.h"

#include <cstdlib>

#include "core/base/shared_library.h"

namespace pelmar {

namespace {

// Holds the opened library, the table of its entry points and the reason a load failed, filled
// together by the constructor. Both accessors below reach the one instance through loaded():
// mongocLibrary() hands its failure back as a result, mongoc() ends the process on it. The
// pointers in the table lead into the opened library, so the two are kept in one object.
struct LoadedMongoc {
    SharedLibrary library{"libmongoc-1.0.so.0", "libmongoc-1.0-0"};
    MongocLibrary functions;
    std::optional<std::string> failure;

    LoadedMongoc()
    {
        // Kept out of MongocLibrary because set-up runs just here, so no session can call it
        // again. The decltype takes the signature from the header without using the function
        // itself, which leaves the lookup by name below as the way to reach it.
        decltype(&::mongoc_init) init = nullptr;
        library.bind(init, "mongoc_init");
        // Each row pairs a member with the exported name it is looked up by. A function added to
        // MongocLibrary needs its row here too: without one the member keeps its nullptr
        // initialiser, and calling it would jump through null.
        library.bindAll(functions, {
            {&MongocLibrary::client_command_simple, "mongoc_client_command_simple"},
            {&MongocLibrary::client_command_with_opts, "mongoc_client_command_with_opts"},
            {&MongocLibrary::client_destroy, "mongoc_client_destroy"},
            {&MongocLibrary::client_new_from_uri, "mongoc_client_new_from_uri"},
            {&MongocLibrary::client_session_append, "mongoc_client_session_append"},
            {&MongocLibrary::client_session_destroy, "mongoc_client_session_destroy"},
            {&MongocLibrary::client_set_error_api, "mongoc_client_set_error_api"},
            {&MongocLibrary::client_set_stream_initiator, "mongoc_client_set_stream_initiator"},
            {&MongocLibrary::client_start_session, "mongoc_client_start_session"},
            {&MongocLibrary::log_set_handler, "mongoc_log_set_handler"},
            {&MongocLibrary::socket_connect, "mongoc_socket_connect"},
            {&MongocLibrary::socket_destroy, "mongoc_socket_destroy"},
            {&MongocLibrary::socket_new, "mongoc_socket_new"},
            {&MongocLibrary::ssl_opt_get_default, "mongoc_ssl_opt_get_default"},
            {&MongocLibrary::stream_check_closed, "mongoc_stream_check_closed"},
            {&MongocLibrary::stream_close, "mongoc_stream_close"},
            {&MongocLibrary::stream_destroy, "mongoc_stream_destroy"},
            {&MongocLibrary::stream_failed, "mongoc_stream_failed"},
            {&MongocLibrary::stream_flush, "mongoc_stream_flush"},
            {&MongocLibrary::stream_poll, "mongoc_stream_poll"},
            {&MongocLibrary::stream_read, "mongoc_stream_read"},
            {&MongocLibrary::stream_setsockopt, "mongoc_stream_setsockopt"},
            {&MongocLibrary::stream_should_retry, "mongoc_stream_should_retry"},
            {&MongocLibrary::stream_socket_new, "mongoc_stream_socket_new"},
            {&MongocLibrary::stream_timed_out, "mongoc_stream_timed_out"},
            {&MongocLibrary::stream_tls_handshake_block, "mongoc_stream_tls_handshake_block"},
            {&MongocLibrary::stream_tls_new_with_hostname, "mongoc_stream_tls_new_with_hostname"},
            {&MongocLibrary::stream_writev, "mongoc_stream_writev"},
            {&MongocLibrary::uri_destroy, "mongoc_uri_destroy"},
            {&MongocLibrary::uri_new_for_host_port, "mongoc_uri_new_for_host_port"},
            {&MongocLibrary::uri_set_appname, "mongoc_uri_set_appname"},
            {&MongocLibrary::uri_set_auth_source, "mongoc_uri_set_auth_source"},
            {&MongocLibrary::uri_set_database, "mongoc_uri_set_database"},
            {&MongocLibrary::uri_set_option_as_bool, "mongoc_uri_set_option_as_bool"},
            {&MongocLibrary::uri_set_option_as_int32, "mongoc_uri_set_option_as_int32"},
            {&MongocLibrary::uri_set_option_as_utf8, "mongoc_uri_set_option_as_utf8"},
            {&MongocLibrary::uri_set_password, "mongoc_uri_set_password"},
            {&MongocLibrary::uri_set_username, "mongoc_uri_set_username"},
        });
        // Read before init() is called, since after a failed load that pointer may still be null.
        failure = library.failure();
        if (failure)
            return;
        // Process-wide state that must exist before any client; the library's log stays silent,
        // only the session's own errors reach the user.
        init();
        functions.log_set_handler(nullptr, nullptr);
    }
};

// A failed load is kept as well: the constructor returns normally with the failure set, so the
// static counts as built and later calls get the same answer without a second try until the
// process restarts.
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
    // Points into the static, so it stays owned here and callers must not free it.
    return &loaded().functions;
}

// Called first, this would start the load itself, as it also goes through loaded().
const MongocLibrary &mongoc()
{
    // Reached without a successful load, a call would jump through a null pointer: end here instead.
    if (loaded().failure)
        std::abort();
    return loaded().functions;
}

} // namespace pelmar
