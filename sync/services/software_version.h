#pragma once
// The client's version number, and the upgrade check: a small document fetched through the
// connection manager, the upgrade-information property list read into the latest and required
// versions and the package address, and the package download checked against its digest. A
// downloaded package is only ever stored; nothing here runs it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Ostrel {
class Stream;
}

namespace Sync {

class ConnectionManager;

struct SoftwareVersion
{
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t build = 0;
    std::int32_t revision = 0;

    SoftwareVersion() {}
    SoftwareVersion(std::int32_t major, std::int32_t minor, std::int32_t build,
                    std::int32_t revision = 0)
        : major(major), minor(minor), build(build), revision(revision)
    {}

    // "a.b.c[.d[...]]", each piece read like atoi; fewer than three pieces (or an empty text)
    // gives false and 0.0.0.0.
    bool parse(const std::string &text);
    // Always all four numbers: "1.2.3.0".
    std::string toString() const;
    // At least one of major, minor and build is 1 or more.
    bool isSet() const;

    bool operator<(const SoftwareVersion &rhs) const;
    bool operator==(const SoftwareVersion &rhs) const;
    bool operator!=(const SoftwareVersion &rhs) const { return !(*this == rhs); }
    bool operator>(const SoftwareVersion &rhs) const { return rhs < *this; }
    bool operator<=(const SoftwareVersion &rhs) const { return !(rhs < *this); }
    bool operator>=(const SoftwareVersion &rhs) const { return !(*this < rhs); }
};

// GET of the address into the stream through a broker of the manager (no back-off). True when a
// 200 answer's body was copied; every failure is logged and gives false. With maxBytes above 0 a
// body longer than that is refused (false) rather than read whole.
bool httpGetText(const std::string &address, boost::shared_ptr<Ostrel::Stream> output,
                 boost::shared_ptr<ConnectionManager> connectionManager,
                 std::size_t maxBytes = 0);
// The body of a successful GET, or an empty text.
std::string httpGetString(const std::string &address,
                          boost::shared_ptr<ConnectionManager> connectionManager,
                          std::size_t maxBytes = 0);
// The same under the name the key loader's callers know it by.
std::string httpGetToString(const std::string &address,
                            boost::shared_ptr<ConnectionManager> connectionManager,
                            std::size_t maxBytes = 0);

// Reads the upgrade-information document at address (https only) into the outputs and applies
// its "configvars" that the allow-list admits. True when a download address and a required
// version were found.
bool checkUpgradeInfo(const std::string &prefix, const std::string &address,
                      SoftwareVersion &latestVersion, SoftwareVersion &requiredVersion,
                      std::string &downloadUrl,
                      boost::shared_ptr<ConnectionManager> connectionManager);

// Whether the upgrade document may set the configuration variable of that name.
bool upgradeDocumentMaySet(const std::string &name);

// Where a package from that address is stored: the user's private temporary folder, under the
// last path segment of the address reduced to letters, digits, ".", "-" and "_" (never starting
// with a dot; "kivosync-upgrade" when nothing is left).
std::string upgradePackagePath(const std::string &address);

// Downloads the package at address (https only) into a file created afresh at targetPath (0600,
// never through a symbolic link). expectedMD5 (lower-case hexadecimal, compared exactly) is
// required: without it nothing is downloaded. A failure of any kind removes the file.
bool downloadUpgradePackage(const std::string &address, const std::string &targetPath,
                            const std::string &expectedMD5,
                            boost::shared_ptr<ConnectionManager> connectionManager);

// The user text that announces an upgrade (empty for kind 0; kind 2 is a required upgrade).
std::string upgradeMessage(int kind, const std::string &productName,
                           const std::string &latestVersion, const std::string &downloadUrl);

}  // namespace Sync
