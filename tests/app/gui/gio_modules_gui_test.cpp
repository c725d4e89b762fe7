// The display tests run on the same code on every machine: GIO, which the toolkit starts, takes
// none of the modules the machine's desktop installed (the GVfs client, the dconf settings
// backend, TLS and proxy modules), whose faults would otherwise fail the tests on one machine and
// not on the next. The build points every test program at an empty module folder.
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include <gio/gio.h>
// For the settings backends' extension point.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include "gui_test_util.h"

namespace {

// The files mapped into this process that lie in the folder, one a line.
std::string mappedFrom(const std::string &folder)
{
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type path = line.find(" /");
        if (path != std::string::npos && line.compare(path + 1, folder.size(), folder) == 0)
            files.insert(line.substr(path + 1));
    }
    std::string found;
    for (const std::string &f : files)
        found += f + "\n";
    return found;
}

TEST(GioModules, NoneFromTheMachineAreLoaded)
{
    guitest::ensureApp();
    // The virtual file system registers GIO's extension points; asking each for its
    // implementations loads every module of the module folder that offers one.
    ASSERT_NE(nullptr, g_vfs_get_default());
    for (const char *point :
         {G_VFS_EXTENSION_POINT_NAME, G_VOLUME_MONITOR_EXTENSION_POINT_NAME,
          G_NATIVE_VOLUME_MONITOR_EXTENSION_POINT_NAME, G_SETTINGS_BACKEND_EXTENSION_POINT_NAME,
          G_TLS_BACKEND_EXTENSION_POINT_NAME, G_PROXY_RESOLVER_EXTENSION_POINT_NAME,
          G_PROXY_EXTENSION_POINT_NAME, G_NETWORK_MONITOR_EXTENSION_POINT_NAME,
          G_MEMORY_MONITOR_EXTENSION_POINT_NAME, G_POWER_PROFILE_MONITOR_EXTENSION_POINT_NAME,
          G_DEBUG_CONTROLLER_EXTENSION_POINT_NAME}) {
        if (GIOExtensionPoint *ep = g_io_extension_point_lookup(point))
            g_io_extension_point_get_extensions(ep);
    }
    EXPECT_EQ("", mappedFrom(KIVO_GIO_SYSTEM_MODULE_DIR "/"))
        << "GIO loaded the machine's modules; GIO_MODULE_DIR="
        << (std::getenv("GIO_MODULE_DIR") ? std::getenv("GIO_MODULE_DIR") : "(unset)");
}

}  // namespace
