#include "kelvane/restore_definition.h"

// The walk bound to a storage client's listings. Kept apart from the walk itself so that a program
// that walks definitions over another listing source does not pull in the storage client.

namespace Kelvane {

RestoreListing RestoreListing::of(VandrilClient &client)
{
    RestoreListing listing;
    listing.list = [&client](const VandrilClient::ListOptions &options,
                             const VandrilClient::ListCallback &callback) {
        client.list(options, callback);
    };
    listing.listBackupSet = [&client](std::uint64_t id,
                                      const VandrilClient::BackupSetOptions &options,
                                      const VandrilClient::ListCallback &callback) {
        client.listBackupSet(id, options, callback);
    };
    return listing;
}

void walkRestoreDefinition(RequestedFileCoroutine &coroutine, VandrilClient &client,
                           const Ostrel::JSON::Value &definition)
{
    walkRestoreDefinition(coroutine, RestoreListing::of(client), definition);
}

void walkRestoreNode(RequestedFileCoroutine &coroutine, VandrilClient &client,
                     const RestoreNode &node)
{
    walkRestoreNode(coroutine, RestoreListing::of(client), node);
}

}  // namespace Kelvane
