// What the desktop program binds at its start: the libraries it opens on first use (OpenSSL for
// digests, keys and TLS, libcurl for HTTP, libsecret for the keyring, libmongoc for MongoDB,
// libzip for workbooks, libvterm for the terminal, libplist for TablePlus's lists) are neither
// among its own needed libraries nor pulled in by another one, as the dynamic loader lists them
// without running the program; nor is Qt's network module, with the Kerberos and proxy libraries
// it brings (the single-instance socket is a plain one). Nor does its first window load Qt's
// image plugins: its pictures are read as the formats they are.
#include <QDir>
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
                               "libgssapi_krb5", "libkrb5", "libproxy"})
        EXPECT_EQ(bound.find(opened), std::string::npos) << opened << " is bound at start:\n" << bound;
}

// The library window of a new user, shown by the real program, with the loader naming every
// object it opens into files of `folder`: their text.
QString objectsOpenedToFirstWindow(const QTemporaryDir &folder)
{
    QDir(folder.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(folder.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                      QFileDevice::ExeOwner);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PELMAR_HOME", folder.filePath(QStringLiteral("home")));
    env.insert("XDG_RUNTIME_DIR", folder.filePath(QStringLiteral("run")));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("PELMAR_EXIT_WHEN_SHOWN", "1");
    env.insert("LD_DEBUG", "files");
    env.insert("LD_DEBUG_OUTPUT", folder.filePath(QStringLiteral("loader")));
    program.setProcessEnvironment(env);
    program.start(PELMAR_DESKTOP_BINARY, {});
    if (!program.waitForFinished(60000) || program.exitCode() != 0)
        return {};
    QString text;
    for (const QString &name : QDir(folder.path()).entryList({QStringLiteral("loader.*")}, QDir::Files)) {
        QFile file(folder.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

TEST(StartLibraries, TheFirstWindowLoadsNoImagePlugin)
{
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString opened = objectsOpenedToFirstWindow(folder);
    ASSERT_TRUE(opened.contains(QStringLiteral("/platforms/"))) << "the program did not reach its window:\n"
                                                                 << opened.left(2000).toStdString();
    EXPECT_FALSE(opened.contains(QStringLiteral("/imageformats/"))) << opened.toStdString();
}

} // namespace
