// What the desktop program binds at its start: the libraries it opens on first use (OpenSSL for
// digests, keys and TLS, libcurl for HTTP, libsecret for the keyring, libmongoc for MongoDB,
// libzip for workbooks, libvterm for the terminal, libplist for TablePlus's lists) are neither
// among its own needed libraries nor pulled in by another one, as the dynamic loader lists them
// without running the program; nor is Qt's network module, with the Kerberos and proxy libraries
// it brings (the single-instance socket is a plain one); nor Qt Charts with the OpenGL modules it
// brings, nor the charts module that links them (opened with the first chart), neither bound nor
// opened until the first window is shown. Nor does the first window load Qt's image plugins: its
// pictures are read as the formats they are.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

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
    for (const char *opened : {"libcurl", "libssl", "libcrypto", "libsecret", "libgnutls", "libldap", "libssh2", "libmongoc", "libsasl2",
                               "libmongocrypt", "libsnappy", "libzip", "libvterm", "libplist", "libQt6Network",
                               "libgssapi_krb5", "libkrb5", "libproxy", "libQt6Charts", "libQt6OpenGL",
                               "libpelmar_charts"})
        EXPECT_EQ(bound.find(opened), std::string::npos) << opened << " is bound at start:\n" << bound;
}

// The real program in its own home, up to its first window, with the loader telling every library
// it loads (bound or opened) on its error output.
TEST(StartLibraries, TheFirstWindowIsShownWithoutTheChartsOrImagePlugins)
{
    QTemporaryDir home, runtime;
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELMAR_HOME", home.path());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PELMAR_EXIT_WHEN_SHOWN", "1");
    env.insert("LD_DEBUG", "files");
    env.remove("PELMAR_ASKPASS");
    program.setProcessEnvironment(env);
    program.start(PELMAR_DESKTOP_BINARY, {});
    ASSERT_TRUE(program.waitForFinished(60000)) << "no window shown";
    const std::string loaded = program.readAllStandardError().toStdString();
    ASSERT_EQ(program.exitCode(), 0) << loaded.substr(loaded.size() > 4000 ? loaded.size() - 4000 : 0);
    ASSERT_NE(loaded.find("/platforms/"), std::string::npos) << "the loader told nothing of the window";
    for (const char *late : {"libQt6Charts", "libQt6OpenGL", "libpelmar_charts", "/imageformats/"})
        EXPECT_EQ(loaded.find(late), std::string::npos) << late << " is loaded before the first window";
}

} // namespace
