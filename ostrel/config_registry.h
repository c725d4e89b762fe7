#pragma once
// Configuration values from the registry: the loader for an open key, used by
// Config::loadFromRegistry and by the watch of a key.
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ostrel/config.h"
#include "platform/handle.h"
#include "platform/registry.h"

namespace Ostrel {

// Applies the values of an open key (opened with KEY_QUERY_VALUE) to the registered variables
// of the same exact names: REG_SZ and REG_EXPAND_SZ as text (not expanded, without a final zero
// character), REG_DWORD (4 bytes) as an unsigned and REG_QWORD (8 bytes) as a signed number;
// other types, names no variable has and texts a variable refuses are skipped. A value whose
// application raises is logged and skipped; the others are still applied. A failure to read
// the key itself raises the native exception of the failing call.
void loadFromRegistry(platform::HKEY key);

// A registry key watched for value changes: an unnamed auto-reset event is armed through
// RegNotifyChangeKeyValue and registered, recurring, with an I/O manager; each time it is
// signalled onRegistryChange re-arms the watch and then re-applies the key's values, so that a
// change made during a reload is never lost.
class Config::RegistryMonitor : boost::noncopyable
{
public:
    typedef boost::shared_ptr<RegistryMonitor> ptr;

    // Opens the key (KEY_NOTIFY | KEY_QUERY_VALUE), creates the event and arms the watch; when a
    // step fails, what was opened is closed and the native exception of the call propagates.
    // The I/O manager must outlive the monitor.
    RegistryMonitor(IOManager &ioManager, platform::HKEY root, const std::u16string &subKey);
    // Unregisters the event from the I/O manager, closes the key, then the event.
    ~RegistryMonitor();

    // The change handler the I/O manager runs. Holds the monitor for one reload only: a monitor
    // released meanwhile is found gone and nothing happens. Every failure is logged, never
    // raised.
    static void onRegistryChange(boost::weak_ptr<RegistryMonitor> self);

private:
    friend class Config;

    IOManager &m_ioManager;
    platform::HKEY m_key;
    platform::HANDLE m_event;
};

}  // namespace Ostrel
