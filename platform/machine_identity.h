#pragma once
// This computer's identity facts, in place of the local security authority's machine SID and the
// adapter list of the IP helper:
//
// - the machine SID text is "S-1-5-21-a-b-c", three unsigned 32-bit numbers taken from a SHA-256
//   of an application label and the contents of the machine-id file (KIVOSYNC_MACHINE_ID_FILE,
//   else /etc/machine-id); the raw id never leaves this file;
// - the adapter MAC is the address of the physical Ethernet adapter with the lowest interface
//   index in this network namespace (rtnetlink): one with a parent device (bus) behind it, no
//   link kind (so no bridge, veth, dummy, tunnel, bond or ifb) and not loopback;
// - the machine hash, once derived, is kept in the file "machine-hash" of the identity folder
//   (KIVOSYNC_IDENTITY_DIR, else $XDG_DATA_HOME/kivosync, else ~/.local/share/kivosync),
//   together with the host and SID texts it was derived for: a new virtual adapter or a changed
//   adapter order never moves it, a copy of the disk on another machine (other machine id) does.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// The SID text, empty when the machine-id file is missing, unreadable or empty.
std::string machineSidText();

// One link as rtnetlink reports it.
struct NetLink
{
    int index = 0;
    std::string name;
    unsigned short hardwareType = 0;  // ARPHRD_*
    unsigned flags = 0;               // IFF_*
    std::string kind;                 // IFLA_INFO_KIND, empty for hardware drivers
    std::string parentDevice;         // IFLA_PARENT_DEV_NAME, empty without a device behind it
    std::string address;              // the hardware address bytes
};

// The links of this network namespace; false when rtnetlink cannot be asked.
bool listNetLinks(std::vector<NetLink> &links);

// The MAC text ("00:1a:2b:3c:4d:5e") of the first physical adapter among links by lowest index,
// empty when there is none.
std::string choosePhysicalMac(const std::vector<NetLink> &links);

// choosePhysicalMac over listNetLinks; empty when none or when the links cannot be listed.
std::string physicalAdapterMac();

// The kept hash for host and sid, empty when none is kept for them.
std::string keptMachineHash(const std::string &host, const std::string &sid);
// Keeps hash for host and sid (atomic replace, mode 0600 in a 0700 folder); false when the file
// cannot be written.
bool keepMachineHash(const std::string &host, const std::string &sid, const std::string &hash);
// The file the hash is kept in.
std::string machineHashPath();

}  // namespace platform
