#pragma once
// The Nautilus module's tests' ground: a private runtime folder and registry with badges on for a
// sync folder, the module loaded as Nautilus holds it (nautilus_module_driver.h, included by the
// program's one file that includes this), and the client program's status pipe answering from a
// table.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "app/core/badge_engine_util.h"
#include "app/core/ipc_pipe_name.h"
#include "ostrel/iomanager_iocp.h"
#include "peers/scoped_env.h"
#include "shell_host_util.h"

namespace shelltest {

class NautilusModuleTest : public ::testing::Test, protected ModuleDriver
{
protected:
    NautilusModuleTest()
        : temp("kivo-nautilus-%%%%-%%%%"), dir(temp.dir),
          registry("KIVOSYNC_REGISTRY_USER", (dir / "reg").string()),
          folder((dir / "Sync").string()), pipeName(makeIpcPipeName(u"kivosync"))
    {
        boost::filesystem::create_directories(folder);
        setDword(u"ShellStatusBadges", 1);
        setString(u"Folder", folder);
    }
    ~NautilusModuleTest() override
    {
        if (server)
            server->stop();
        if (io)
            io->stop();
    }

    // The client program's pipe, answering from a table.
    void serve(const std::map<std::string, int> &table)
    {
        io.reset(new Ostrel::IOManager(1, false));
        server = badgetest::startStatusServer(
            io,
            [table](const std::string &path, bool, int &out) {
                auto it = table.find(path);
                out = it == table.end() ? Sync::ITEM_NOT_TRACKED : it->second;
                return true;
            },
            pipeName);
    }

    badgetest::TempRuntime temp;
    boost::filesystem::path dir;
    kivotest::ScopedEnv registry;
    std::string folder;
    std::u16string pipeName;
    boost::shared_ptr<Ostrel::IOManager> io;
    Sync::IPCServer::ptr server;
};

}  // namespace shelltest
