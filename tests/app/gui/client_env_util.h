#pragma once
// A private client setting for display tests: registry roots and the protection key in a
// temporary folder, the product names in the machine key, and the real resource library loaded.
#include <string>

namespace guitest {

class ClientEnvironment
{
public:
    ClientEnvironment();
    ~ClientEnvironment();
    ClientEnvironment(const ClientEnvironment &) = delete;
    ClientEnvironment &operator=(const ClientEnvironment &) = delete;

    const std::string &base() const { return m_base; }
    std::string userRoot() const { return m_base + "/user"; }
    std::string machineRoot() const { return m_base + "/machine"; }
    std::string home() const { return m_base + "/home"; }

    // The engine's data and download cache below base too ($XDG_DATA_HOME, $XDG_CACHE_HOME).
    void ownDataFolders();

    // Values of the user's app key (SOFTWARE\kivosync).
    void setUserString(const std::u16string &name, const std::u16string &value);
    void setUserProtected(const std::u16string &name, const std::u16string &value);
    std::u16string userString(const std::u16string &name) const;
    std::u16string userProtected(const std::u16string &name) const;

private:
    std::string m_base;
    std::string m_oldHome;
    bool m_hadHome = false;
};

}  // namespace guitest
