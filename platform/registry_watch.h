#pragma once
// The key store's change watcher: one inotify instance and one thread per process, shared by
// every armed notification.
#include "platform/winerror.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace platform {

struct RegistryKey;

namespace regwatch {

// Arms a one-shot notification for the key folder at path (below the root folder root), which
// must still be the folder (dev, ino). notify runs once, on the watcher thread, without any lock
// of the watcher held.
DWORD arm(const RegistryKey *handle, const std::string &root, const std::string &path, dev_t dev,
          ino_t ino, bool subtree, DWORD filter, std::function<void()> notify);

// Fires and forgets every notification armed through that handle. When it returns, no
// notification of the handle is running any more (unless the caller is that notification).
void handleClosed(const RegistryKey *handle);

}  // namespace regwatch
}  // namespace platform
