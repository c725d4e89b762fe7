#pragma once
// A store of server configuration parameters held in memory: the rows a test sets are what the
// service would have pushed.
#include <map>
#include <string>

#include "sync/db/configstore.h"

namespace apptest {

class MemoryConfigStore : public Sync::ConfigStore
{
public:
    std::map<std::string, std::string> values;
    void openLocal(const std::string &) override {}
    void loadServerConfig(boost::shared_ptr<Ostrel::Stream>) override {}
    bool get(const std::string &name, std::string &value, bool &forced) override
    {
        auto it = values.find(name);
        if (it == values.end())
            return false;
        value = it->second;
        forced = false;
        return true;
    }
    void set(const std::string &name, const std::string &value) override { values[name] = value; }
    void remove(const std::string &name) override { values.erase(name); }
};

}  // namespace apptest
