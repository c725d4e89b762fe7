/*
 * Gives a display test its own registry, configuration and home below one temporary folder, and
 * removes them afterwards. The constructor sets the environment variables first, then writes the
 * product names and loads the resource library, because the later steps depend on the earlier
 * ones. The value helpers share no open key: each call opens the user's app key anew, so a reader
 * sees what was really stored.
 */
#include "client_env_util.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/resource_library.h"
#include "ostrel/string.h"
#include "sync/services/fs_utils.h"

namespace guitest {

ClientEnvironment::ClientEnvironment()
{
    std::string pattern = "/tmp/kivo-client-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    m_base = ::mkdtemp(&pattern[0]) ? pattern : std::string();
    ::setenv("KIVOSYNC_REGISTRY_USER", userRoot().c_str(), 1);
    ::setenv("KIVOSYNC_REGISTRY_MACHINE", machineRoot().c_str(), 1);
    ::setenv("KIVOSYNC_PROTECT_DIR", (m_base + "/protect").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_base + "/config").c_str(), 1);
    const char *home = std::getenv("HOME");
    // Kept apart from the value, so that an unset HOME is unset again and not left as an empty
    // string.
    m_hadHome = home != nullptr;
    if (home)
        m_oldHome = home;
    Sync::mkdir_p(this->home());
    ::setenv("HOME", this->home().c_str(), 1);
    OSUtils::setCodeName(u"kivosync");
    {
        // The inner block ends this object's life before the name caches are reset, so the next
        // lookup finds the finished values.
        Preferences machine;
        machine.open(std::u16string(), true, platform::HKEY_LOCAL_MACHINE);
        machine.setString(u"AppName", u"Kivo Test");
        machine.setString(u"ShortAppName", u"KivoTest");
        machine.setString(u"CompanyName", u"Kivo Co");
    }
    OSUtils::resetNameCaches();
    EXPECT_TRUE(loadResourceLibrary(Ostrel::toUtf16(KIVO_BINARY_DIR "/app/liblangpack.so")));
}

ClientEnvironment::~ClientEnvironment()
{
    unloadResourceLibrary();
    if (m_hadHome)
        ::setenv("HOME", m_oldHome.c_str(), 1);
    else
        ::unsetenv("HOME");
    OSUtils::resetNameCaches();
    // The engine's removeDirectoryTree takes away only what its predicate allows (without one,
    // only empty folders): the test's whole folder goes, files and all.
    if (!m_base.empty()) {
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }
}

void ClientEnvironment::ownDataFolders()
{
    ::setenv("XDG_DATA_HOME", (m_base + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_base + "/cache").c_str(), 1);
}

void ClientEnvironment::setUserString(const std::u16string &name, const std::u16string &value)
{
    Preferences app;
    app.open();
    app.setString(name, value);
}

void ClientEnvironment::setUserProtected(const std::u16string &name, const std::u16string &value)
{
    Preferences app;
    app.open();
    app.setProtectedString(name, value);
}

std::u16string ClientEnvironment::userString(const std::u16string &name) const
{
    Preferences app;
    app.open();
    return app.getString(name);
}

std::u16string ClientEnvironment::userProtected(const std::u16string &name) const
{
    Preferences app;
    app.open();
    return app.getProtectedString(name);
}

}  // namespace guitest
