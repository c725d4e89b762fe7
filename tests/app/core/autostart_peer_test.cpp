// The start-at-login entry as a desktop reads it (GLib's desktop-entry loader, through python3's
// GObject bindings): it starts the program while the program is there, and is passed over once
// the program is gone, so that an entry left in a home after the package is removed does nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "app/core/os_utils.h"
#include "app_test_util.h"
#include "peers/command.h"

namespace {

// Prints what GLib makes of the entry: "loaded <command line>", or "skipped" when it does not
// load it (the bindings raise on the NULL the constructor then returns).
const char kLoader[] = "import sys\n"
                       "import gi\n"
                       "gi.require_version('Gio', '2.0')\n"
                       "from gi.repository import Gio\n"
                       "try:\n"
                       "    info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])\n"
                       "except TypeError:\n"
                       "    info = None\n"
                       "print('skipped' if info is None else 'loaded ' + info.get_commandline())\n";

std::string whatTheDesktopSees(const std::string &entry)
{
    kivotest::CommandResult r =
        kivotest::runCommand(kivotest::python3() + " - '" + entry + "'", kLoader, 60);
    EXPECT_EQ(0, r.status) << r.out;
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

TEST(AutostartEntry, PassedOverOnceTheProgramIsGone)
{
    apptest::IsolatedStore store;
    apptest::TempDir home;
    ASSERT_FALSE(home.path().empty());
    // A program in a folder whose name the entry must escape.
    const std::string folder = home.path() + "/opt dir";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    const std::string program = folder + "/kivosync";
    {
        std::ofstream out(program);
        out << "#!/bin/sh\nexit 0\n";
    }
    ASSERT_EQ(0, ::chmod(program.c_str(), 0755));

    const std::string entry = home.path() + "/autostart/kivosync.desktop";
    ASSERT_TRUE(OSUtils::createShellLink(entry, program));
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("\nTryExec=" + program + "\n")) << text;

    EXPECT_EQ("loaded \"" + program + "\"", whatTheDesktopSees(entry));
    ASSERT_EQ(0, ::unlink(program.c_str()));
    EXPECT_EQ("skipped", whatTheDesktopSees(entry));
}

}  // namespace
