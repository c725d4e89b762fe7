#pragma once
// This computer's identity towards the account service: host part, machine SID text, adapter MAC
// text and the machine hash over the three. Every sync client presents one fixed identity.
#include <string>

class MachineIdentity
{
public:
    explicit MachineIdentity(bool fixed);

    std::string hostPart();
    std::string machineHash();
    std::string sidPart();
    std::string macPart();
    std::string hashedSid();
    std::string hashedMac();

    static const char *fixedHostPart() { return "Sync"; }
    static const char *fixedMachineHash() { return "vzfh138516"; }

private:
    void getMachineSid();
    void getMachineMac();

    bool m_fixed;
    std::string m_machineHash;
    std::string m_sid;
    std::string m_mac;
};
