/*
 * Derives a SID-shaped text from the machine-id file, picks one adapter address from the kernel's
 * link list, and stores a 40-digit hash on disk bound to a host and a SID. The hash itself comes
 * from the caller; the code here just keeps it and hands it back. Writer and reader both build the
 * file's text through keptRecord, so a change of format or of the SID derivation makes existing
 * records stop matching. Failures come back as an empty string or false, not as exceptions of
 * their own.
 */
#include "platform/machine_identity.h"

#include <fcntl.h>
// net/if.h before the kernel headers, which would define the same flags again.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef IFLA_PARENT_DEV_NAME
// Must stay below the system headers: where they declare this name as an enumerator, an earlier
// macro would break that declaration.
#define IFLA_PARENT_DEV_NAME 56
#endif

#include "platform/netlink_dump.h"

namespace platform {

namespace {

// Part of the hashed input, so changing even one byte gives every machine a new SID and makes its
// kept hash unreadable.
const char kSidLabel[] = "kivosync machine identity v1\n";

std::string readSmallFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string text;
    char buffer[256];
    // A read that hits the end of the file before filling the buffer fails, yet gcount still tells
    // how many bytes arrived; a 33-byte file is taken wholly by the append after the loop.
    while (text.size() < 4096 && in.read(buffer, sizeof buffer))
        text.append(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
    return text;
}

std::string trim(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = text.find_last_not_of(" \t\r\n");
    return text.substr(b, e - b + 1);
}

std::string identityFolder()
{
    if (const char *e = std::getenv("KIVOSYNC_IDENTITY_DIR"); e && *e)
        return e;
    // A relative XDG_DATA_HOME is passed over, since it would make the folder depend on the
    // current directory.
    if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/kivosync";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/kivosync";
}

bool makeFolders(const std::string &path)
{
    if (path.empty())
        return false;
    size_t pos = 0;
    while (true) {
        // Searching from pos + 1 skips a leading slash, so "/a/b" makes "/a" and then "/a/b"; the
        // final round has pos at npos and takes the whole path.
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            break;
    }
    struct stat st;
    // EEXIST is also what mkdir reports for a plain file of that name, so the end result is
    // checked to be a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The kept record: three lines, hash, SID hash, host, so that the record itself holds no SID.
std::string keptRecord(const std::string &host, const std::string &sid, const std::string &hash)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(sid.data()), sid.size(), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator needs the extra byte of hex.
    for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hash + "\n" + std::string(hex, 2 * SHA256_DIGEST_LENGTH) + "\n" + host + "\n";
}

}  // namespace

std::string machineSidText()
{
    const char *file = std::getenv("KIVOSYNC_MACHINE_ID_FILE");
    // Trimming keeps a trailing newline out of the hash, and turns a file of mere whitespace into
    // the empty id that yields no SID.
    std::string id = trim(readSmallFile(file && *file ? file : "/etc/machine-id"));
    if (id.empty())
        return std::string();
    std::string input = kSidLabel + id;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    std::string sid = "S-1-5-21";
    // Uses the first 12 digest bytes, four per number with the highest byte first: 00 00 01 02
    // becomes 258. The explicit shifts make the result the same on any byte order.
    for (int part = 0; part < 3; ++part) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | digest[4 * part + i];
        sid += "-" + std::to_string(v);
    }
    return sid;
}

bool listNetLinks(std::vector<NetLink> &links)
{
    links.clear();
    ifinfomsg request;
    std::memset(&request, 0, sizeof request);
    request.ifi_family = AF_UNSPEC;
    bool ok = platform::netlinkDump(RTM_GETLINK, &request, sizeof request, [&](nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        ifinfomsg *info = static_cast<ifinfomsg *>(NLMSG_DATA(h));
        NetLink link;
        link.index = info->ifi_index;
        link.hardwareType = info->ifi_type;
        link.flags = info->ifi_flags;
        // RTA_NEXT subtracts each attribute from length, and RTA_OK stops the walk when the rest
        // cannot hold another one.
        int length = static_cast<int>(IFLA_PAYLOAD(h));
        for (rtattr *a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
            const char *data = static_cast<const char *>(RTA_DATA(a));
            size_t size = RTA_PAYLOAD(a);
            switch (a->rta_type) {
            case IFLA_IFNAME:
                // strnlen drops a terminating NUL if the payload has one and stays inside the
                // payload if it has none.
                link.name.assign(data, strnlen(data, size));
                break;
            case IFLA_ADDRESS:
                // Raw bytes, which may include zeros, so the full payload size is taken instead of
                // stopping at a NUL.
                link.address.assign(data, size);
                break;
            case IFLA_PARENT_DEV_NAME:
                link.parentDevice.assign(data, strnlen(data, size));
                break;
            case IFLA_LINKINFO: {
                // The link info is itself a list of attributes, walked with its own remaining
                // length so that the outer count stays intact.
                int inner = static_cast<int>(size);
                for (rtattr *b = static_cast<rtattr *>(RTA_DATA(a)); RTA_OK(b, inner);
                     b = RTA_NEXT(b, inner)) {
                    if (b->rta_type == IFLA_INFO_KIND) {
                        const char *k = static_cast<const char *>(RTA_DATA(b));
                        link.kind.assign(k, strnlen(k, RTA_PAYLOAD(b)));
                    }
                }
                break;
            }
            default:
                break;
            }
        }
        links.push_back(link);
    });
    // A dump that fails midway may already have added links; callers get none of them.
    if (!ok)
        links.clear();
    return ok;
}

std::string choosePhysicalMac(const std::vector<NetLink> &links)
{
    const NetLink *chosen = nullptr;
    for (const NetLink &link : links) {
        if (link.hardwareType != ARPHRD_ETHER || (link.flags & IFF_LOOPBACK) ||
            !link.kind.empty() || link.parentDevice.empty() || link.address.size() < 6)
            continue;
        // An adapter whose first six address bytes are all zero has no address that could identify
        // the machine.
        if (std::all_of(link.address.begin(), link.address.begin() + 6,
                        [](char c) { return c == 0; }))
            continue;
        // Comparing indexes makes the choice independent of list order: 5, 2, 3 gives 2.
        if (!chosen || link.index < chosen->index)
            chosen = &link;
    }
    if (!chosen)
        return std::string();
    // Six pairs of digits, five colons and the terminator make 18. The bytes are read as unsigned
    // because a negative char would print as eight digits.
    char text[18];
    const unsigned char *b = reinterpret_cast<const unsigned char *>(chosen->address.data());
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4],
                  b[5]);
    return text;
}

std::string physicalAdapterMac()
{
    std::vector<NetLink> links;
    if (!listNetLinks(links))
        return std::string();
    return choosePhysicalMac(links);
}

std::string machineHashPath() { return identityFolder() + "/machine-hash"; }

std::string keptMachineHash(const std::string &host, const std::string &sid)
{
    std::string text = readSmallFile(machineHashPath());
    size_t end = text.find('\n');
    if (end == std::string::npos)
        return std::string();
    std::string hash = text.substr(0, end);
    // The hash is checked before use because the record is rebuilt from it; a damaged first line
    // ends here.
    if (hash.size() != 40 ||
        hash.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::string();
    // Comparing the whole text covers host, SID digest and any missing or extra bytes at once, so
    // a mismatch in one of them reads as no kept hash.
    return text == keptRecord(host, sid, hash) ? hash : std::string();
}

bool keepMachineHash(const std::string &host, const std::string &sid, const std::string &hash)
{
    std::string folder = identityFolder();
    if (!makeFolders(folder))
        return false;
    std::string path = machineHashPath();
    // The temporary file sits in the same folder because rename can replace a file atomically only
    // within one file system. mkostemp fills in the X characters in place, so temp then holds the
    // real name.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string record = keptRecord(host, sid, hash);
    bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    // The data is flushed before the rename, so that a crash should not leave the final name on an
    // unwritten file. With ok on the right of &&, fsync and close run even after a failed write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace platform
