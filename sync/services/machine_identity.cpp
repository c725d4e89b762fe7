/*
 * Collects the texts that identify this computer and derives one SHA-1 hash from them. The SID,
 * the MAC and the hash are worked out on first request and then held in the object, so calls may
 * come in any order. The host and SID texts are needed first, as they are the key under which an
 * earlier run's hash is looked up. In fixed mode the host part and the hash are constants, while
 * the SID and MAC are still read from the machine.
 */
#include "sync/services/machine_identity.h"

#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/machine_identity.h"
#include "sync/services/file_metadata.h"

static Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:machineidentity");

MachineIdentity::MachineIdentity(bool fixed) : m_fixed(fixed) {}

std::string MachineIdentity::hostPart()
{
    return m_fixed ? std::string(fixedHostPart()) : Sync::getComputerName();
}

std::string MachineIdentity::machineHash()
{
    if (!m_machineHash.empty())
        return m_machineHash;
    if (m_fixed) {
        m_machineHash = fixedMachineHash();
        return m_machineHash;
    }
    std::string host = hostPart();
    std::string sid = sidPart();
    // Kept across runs for this host and SID, so that an adapter that comes or goes later (a
    // container bridge, a VPN) never moves the account's data to a new device record.
    std::string kept = platform::keptMachineHash(host, sid);
    if (!kept.empty()) {
        m_machineHash = kept;
        return m_machineHash;
    }
    // Adapters are first asked for here, when no hash is kept for this host and SID. If keeping
    // the new hash fails, this object still uses it.
    m_machineHash = Ostrel::sha1Hex(host + sid + macPart());
    if (!platform::keepMachineHash(host, sid, m_machineHash)) {
        OSTREL_LOG_WARNING(g_log) << "Unable to keep the machine hash in "
                                  << platform::machineHashPath();
    }
    return m_machineHash;
}

std::string MachineIdentity::sidPart()
{
    // Empty counts as not read yet, so a failed read is tried again on the next call.
    if (m_sid.empty())
        getMachineSid();
    return m_sid;
}

std::string MachineIdentity::macPart()
{
    if (m_mac.empty())
        getMachineMac();
    return m_mac;
}

std::string MachineIdentity::hashedSid()
{
    std::string sid = sidPart();
    // A missing SID stays empty, since the hash of an empty string would look like a real value
    // and be equal on all machines.
    return sid.empty() ? std::string() : Ostrel::sha1Hex(sid);
}

std::string MachineIdentity::hashedMac()
{
    std::string mac = macPart();
    return mac.empty() ? std::string() : Ostrel::sha1Hex(mac);
}

void MachineIdentity::getMachineSid()
{
    m_sid = platform::machineSidText();
    if (m_sid.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Unable to read the machine id while getting the Sid!";
    }
    OSTREL_LOG_TRACE(g_log) << "Machine Sid:" << m_sid;
}

void MachineIdentity::getMachineMac()
{
    std::vector<platform::NetLink> links;
    if (!platform::listNetLinks(links)) {
        OSTREL_LOG_WARNING(g_log) << "Failed to get the network adapter information!";
    } else {
        m_mac = platform::choosePhysicalMac(links);
    }
    if (m_mac.empty()) {
        OSTREL_LOG_ERROR(g_log)
            << "Failed to get the MAC address!(Ignore on Mac) - MachineIdentity::getMachineMac()";
    }
    OSTREL_LOG_TRACE(g_log) << "Machine MAC address:" << m_mac;
}
