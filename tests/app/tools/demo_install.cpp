// kivo_demo_install: makes the program's installation values for a demo or a whole-program run and
// prints the hash by which the account service will know this machine.
//
//   kivo_demo_install < CLIENT_SECRET
//
// It writes AppName, ShortAppName, CompanyName and ClientSecret (the secret read as one line from
// standard input, so that no process listing shows it) into the machine key (KIVOSYNC_REGISTRY_MACHINE, else /etc/kivosync), as a package
// would, and works out the machine hash the program sends (in sync mode a fixed one), keeping it in the identity folder
// (KIVOSYNC_IDENTITY_DIR, else the data folder) as the program does, so that a program started
// later with the same environment sends the same hash. scripts/run registers the demo machine
// with the stand-in by it.
#include <iostream>
#include <string>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "sync/services/machine_identity.h"
#include "sync/services/service_urls.h"

int main(int argc, char **)
{
    std::string secret;
    if (argc != 1 || !std::getline(std::cin, secret) || secret.empty()) {
        std::cerr << "usage: kivo_demo_install < CLIENT_SECRET (one line)\n";
        return 2;
    }
    // The key is the program's (named after its code name), not this helper's.
    OSUtils::setCodeName(u"kivosync");
    Preferences machine;
    if (!machine.open(std::u16string(), true, platform::HKEY_LOCAL_MACHINE) ||
        !machine.setString(u"AppName", u"Kivo Sync") ||
        !machine.setString(u"ShortAppName", u"kivosync") ||
        !machine.setString(u"CompanyName", u"Kivo") ||
        !machine.setString(u"ClientSecret", Ostrel::toUtf16(secret))) {
        std::cerr << "kivo_demo_install: cannot write the machine key\n";
        return 1;
    }
    machine.close();
    // The program's identity depends on its mode (a sync client sends a fixed one): the mode as
    // the program works it out, from its start-up defaults and the environment.
    Sync::setStartupConfigDefaults();
    Ostrel::Config::loadFromEnvironment();
    Ostrel::ConfigVarBase::ptr syncMode = Ostrel::Config::lookup("zosync.syncmode");
    MachineIdentity identity(!syncMode || syncMode->toString() == "1");
    const std::string hash = identity.machineHash();
    if (hash.empty()) {
        std::cerr << "kivo_demo_install: no machine hash\n";
        return 1;
    }
    std::cout << hash << "\n";
    return 0;
}
