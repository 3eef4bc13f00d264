// What the desktop program binds at its start: the libraries it opens on first use (libcurl for
// HTTP, libsecret for the keyring, libmongoc for MongoDB, libzip for workbooks, libvterm for the
// terminal, libplist for TablePlus's lists) are neither among its own needed libraries nor pulled
// in by another one, as the dynamic loader lists them without running the program; nor is Qt's
// network module, with the Kerberos and proxy libraries it brings (the single-instance socket is
// a plain one).
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace {

// Every library the loader binds when the program starts, one "name => path" line each.
std::string librariesBoundAtStart()
{
    QProcess trace;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_TRACE_LOADED_OBJECTS", "1");
    trace.setProcessEnvironment(env);
    trace.start(PELMAR_DESKTOP_BINARY, {});
    if (!trace.waitForFinished(60000) || trace.exitCode() != 0)
        return {};
    return trace.readAllStandardOutput().toStdString();
}

TEST(StartLibraries, LibrariesOpenedOnFirstUseAreNotBoundAtStart)
{
    const std::string bound = librariesBoundAtStart();
    ASSERT_NE(bound.find("libQt6Widgets"), std::string::npos) << "the loader listed nothing:\n" << bound;
    for (const char *opened : {"libcurl", "libsecret", "libgnutls", "libldap", "libssh2", "libmongoc", "libsasl2",
                               "libmongocrypt", "libsnappy", "libzip", "libvterm", "libplist", "libQt6Network",
                               "libgssapi_krb5", "libkrb5", "libproxy"})
        EXPECT_EQ(bound.find(opened), std::string::npos) << opened << " is bound at start:\n" << bound;
}

} // namespace
