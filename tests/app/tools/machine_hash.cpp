// kivo_machine_hash: prints the hash by which the account service knows this machine, the one the
// client program sends, and keeps it in the identity folder (KIVOSYNC_IDENTITY_DIR, else the data
// folder) as the program does, so that a program started later with the same environment sends
// the same hash. scripts/run registers the demo machine with the stand-in by it.
#include <iostream>

#include "sync/services/machine_identity.h"

int main()
{
    MachineIdentity identity(false);
    const std::string hash = identity.machineHash();
    if (hash.empty()) {
        std::cerr << "kivo_machine_hash: no machine hash\n";
        return 1;
    }
    std::cout << hash << "\n";
    return 0;
}
