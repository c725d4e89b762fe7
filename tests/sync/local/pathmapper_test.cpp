/*
 * Checks how local paths and server paths are turned into each other, once for a mapper with a
 * single sync folder and once for a backup mapper with several roots. Most tests walk a table:
 * each row goes through raised, which turns an exception into text, so that accepted and refused
 * paths share one loop. Results are mapped back where that is possible, so the two directions are
 * held to each other. The mapping tests work on path text with made-up folders; the last test
 * builds a real tree with symbolic links, because isSafeTarget also depends on what is on disk. A
 * mapper needs its local root added before sync paths map at all.
 */
#include "sync/local/pathmapper.h"

#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sync/db_util.h"
#include "sync/local/pathmapper_backup.h"
#include "sync/local/pathmapper_sync.h"
#include "sync/services/fs_utils.h"

using namespace Sync;

namespace {

// What a call raised: "invalid: <message>", "runtime: <message>", or "" when it returned.
std::string raised(const std::function<void()> &call)
{
    // Only these two families become text. They are unrelated branches of the standard exceptions,
    // so the order of the handlers does not matter, and any other exception leaves raised and
    // fails the test that called it.
    try {
        call();
    } catch (const std::invalid_argument &e) {
        return std::string("invalid: ") + e.what();
    } catch (const std::runtime_error &e) {
        return std::string("runtime: ") + e.what();
    }
    return std::string();
}

// Each call builds a new mapper that already has its one local root, so no test sees roots left by
// another. The defaults give the pair the tables are written for: "/home/me/Sync" and "/sync/1".
std::unique_ptr<SyncPathMapper> syncMapper(const std::string &local = "/home/me/Sync",
                                           const std::string &remote = "/sync/1")
{
    std::unique_ptr<SyncPathMapper> m(new SyncPathMapper(remote));
    m->addLocalRoot(local);
    return m;
}

TEST(SyncPathMapper, ConstructorAndRootChecks)
{
    EXPECT_EQ("invalid: Empty root path", raised([] { SyncPathMapper m(""); }));
    EXPECT_EQ("invalid: Remote path should be posix style absolute path",
              raised([] { SyncPathMapper m("sync/1"); }));
    EXPECT_EQ("invalid: Trailing slash not permitted on root folder",
              raised([] { SyncPathMapper m("/sync/1/"); }));
    // "/" is the one remote root that may end in a slash, as it has no shorter spelling.
    EXPECT_EQ("", raised([] { SyncPathMapper m("/"); }));

    SyncPathMapper m("/sync/1");
    EXPECT_FALSE(m.hasRoots());
    EXPECT_EQ("", m.localRootPath());
    EXPECT_TRUE(m.localRoots().empty());
    EXPECT_EQ("invalid: Empty root path", raised([&] { m.addLocalRoot(""); }));
    EXPECT_EQ("invalid: Trailing slash not permitted on local folder",
              raised([&] { m.addLocalRoot("/home/me/Sync/"); }));
    m.addLocalRoot("/home/me/Sync");
    EXPECT_TRUE(m.hasRoots());
    EXPECT_EQ("/home/me/Sync", m.localRootPath());
    EXPECT_EQ(1u, m.localRoots().count("/home/me/Sync"));
    // A second root is refused even though it differs from the first. Only clearRoots makes room
    // for another, and it leaves the remote root as it was.
    EXPECT_EQ("runtime: Local Path already set", raised([&] { m.addLocalRoot("/other"); }));
    m.clearRoots();
    EXPECT_FALSE(m.hasRoots());
    EXPECT_TRUE(m.localRoots().empty());
    EXPECT_EQ("/sync/1", m.remoteRootPath());
    m.addLocalRoot("/other");
    EXPECT_EQ("/other", m.localRootPath());
    EXPECT_EQ("runtime: calculateParentDirectories not implemented for sync mode",
              raised([&] { m.calculateParentDirectories(); }));
}

TEST(SyncPathMapper, LocalToRemote)
{
    auto m = syncMapper();
    struct
    {
        // The two relative forms differ: relative is the remote path without its root and keeps
        // the leading slash ("/Docs/a.txt"), while relativeLocal has none ("Docs/a.txt"). For the
        // root itself both are empty. In a row with an error, relativeLocal is the unchanged
        // input. "/home/me/Sync2/a" has its own message because it begins with the root's text but
        // has no "/" after it.
        std::string local, remote, relative, relativeLocal, error;
    } cases[] = {
        {"/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt", "/Docs/a.txt", "Docs/a.txt", ""},
        {"/home/me/Sync", "/sync/1", "", "", ""},
        {"/home/me/Sync/a b/ü.txt", "/sync/1/a b/ü.txt", "/a b/ü.txt", "a b/ü.txt", ""},
        // Letter case counts here, although fs_less ignores it.
        {"/home/me/SYNC/a", "", "", "/home/me/SYNC/a", "invalid: Cannot calculate relative path"},
        {"/home/me/Syn", "", "", "/home/me/Syn", "invalid: Cannot calculate relative path"},
        {"/home/me/Sync2/a", "", "", "/home/me/Sync2/a", "invalid: Local path is outside local root"},
        // Parts that would lead out of the tree or could not come back from a Windows peer.
        {"/home/me/Sync/../x", "", "", "/home/me/Sync/../x", "invalid: Local path is outside local root"},
        {"/home/me/Sync/./x", "", "", "/home/me/Sync/./x", "invalid: Local path is outside local root"},
        {"/home/me/Sync//x", "", "", "/home/me/Sync//x", "invalid: Local path is outside local root"},
        {"/home/me/Sync/a\\b", "", "", "/home/me/Sync/a\\b", "invalid: Local path is outside local root"},
        {std::string("/home/me/Sync/a\0b", 17), "", "", std::string("/home/me/Sync/a\0b", 17),
         "invalid: Local path is outside local root"},
    };
    for (const auto &c : cases) {
        // The marker shows whether a call wrote to relative: a refused path must leave the
        // caller's string untouched.
        std::string remote, relative = "unset";
        EXPECT_EQ(c.error, raised([&] { remote = m->localToRemote(c.local, &relative); }))
            << c.local;
        if (c.error.empty()) {
            EXPECT_EQ(c.remote, remote) << c.local;
            EXPECT_EQ(c.relative, relative) << c.local;
            // The second argument may be left out; the result must not depend on it.
            EXPECT_EQ(c.remote, m->localToRemote(c.local)) << c.local;
        } else {
            EXPECT_EQ("unset", relative) << c.local;
        }
        // This call does not raise for a path outside the root; it hands the path back, so it runs
        // for the refused rows too.
        EXPECT_EQ(c.relativeLocal, m->toRelativeLocalPath(c.local)) << c.local;
    }
}

// Server paths that a hostile or broken server could list: each maps to nothing (an invalid
// argument, which callers skip) or to a path below the sync folder.
TEST(SyncPathMapper, HostileServerPathsMapToNothingOrBelowTheRoot)
{
    auto m = syncMapper();
    // 300 bytes is over the 255 that a single name may have, so the mapping itself succeeds but
    // fault reports NAME_TOO_LONG, also when the name is a folder in the middle of the path.
    const std::string longName(300, 'n');
    struct
    {
        std::string remote, local, error;
        // Rows that leave this out get NONE. A row with a fault still has a local path:
        // remoteToLocal maps it, and the refusal comes from fault and localToRemote.
        PathFault fault = PathFault::NONE;  // of the local path: refused to send and to fetch
    } cases[] = {
        {"/sync/1/Docs/a.txt", "/home/me/Sync/Docs/a.txt", ""},
        {"/sync/1", "/home/me/Sync", ""},
        {"/sync/10/a", "", "invalid: Remote path is outside remote root"},
        {"/sync/2/a", "", "invalid: Cannot calculate relative path"},
        {"/SYNC/1/a", "", "invalid: Cannot calculate relative path"},
        {"/sync", "", "invalid: Cannot calculate relative path"},
        {"", "", "invalid: Cannot calculate relative path"},
        {"/sync/1/..", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/../../../etc/passwd", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/a/../../b", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/a/..", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/.", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/./a", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1//etc/passwd", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/a/", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/", "", "invalid: Remote path has an unsafe part"},
        {std::string("/sync/1/a\0/../../x", 18), "", "invalid: Remote path has an unsafe part"},
        {std::string("/sync/1/a.txt\0.jpg", 18), "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/..\\..\\etc", "", "invalid: Remote path has an unsafe part"},
        {"/sync/1/a\\b", "", "invalid: Remote path has an unsafe part"},
        // Names that merely look odd are names: they stay below the root, unchanged, and the
        // callers' name checks decide about them.
        {"/sync/1/..a", "/home/me/Sync/..a", ""},
        {"/sync/1/a..", "/home/me/Sync/a..", "", PathFault::ENDS_IN_DOT},
        {"/sync/1/...", "/home/me/Sync/...", "", PathFault::ENDS_IN_DOT},
        {"/sync/1/" + longName, "/home/me/Sync/" + longName, "", PathFault::NAME_TOO_LONG},
        {"/sync/1/d/" + longName + "/f", "/home/me/Sync/d/" + longName + "/f", "",
         PathFault::NAME_TOO_LONG},
        {"/sync/1/CON", "/home/me/Sync/CON", "", PathFault::DEVICE_NAME},
        {"/sync/1/a:b*?", "/home/me/Sync/a:b*?", "", PathFault::RESERVED_CHARACTER},
        {"/sync/1/trailing. ", "/home/me/Sync/trailing. ", "", PathFault::ENDS_IN_BLANK},
    };
    for (const auto &c : cases) {
        std::string local, relative = "unset";
        EXPECT_EQ(c.error, raised([&] { local = m->remoteToLocal(c.remote, &relative); }))
            << c.remote;
        if (!c.error.empty()) {
            EXPECT_EQ("unset", relative) << c.remote;
            // There is no local path to look at after a refusal.
            continue;
        }
        EXPECT_EQ(c.local, local) << c.remote;
        // "/sync/1" has 7 characters, so the cut leaves what follows the root:
        // "/sync/1/Docs/a.txt" gives "/Docs/a.txt", and "/sync/1" itself gives the empty string.
        EXPECT_EQ(c.remote.substr(7), relative) << c.remote;
        // The download side asks fault of what it maps; the upload side would not send it.
        EXPECT_EQ(c.fault, m->fault(local)) << c.remote;
        // A path without a fault must come back as exactly the server path it was made from. One
        // with a fault must not be sendable, although it was mapped a moment ago.
        if (c.fault == PathFault::NONE)
            EXPECT_EQ(c.remote, m->localToRemote(local)) << c.remote;
        else
            EXPECT_EQ("invalid: Local path cannot be synced",
                      raised([&] { m->localToRemote(local); }))
                << c.remote;
    }
}

// One rule both ways: a local path that the download side would refuse (fault) is not sent
// either; the refused part is the shortest prefix of the path that is refused, and its reason
// says what is wrong with that name.
TEST(SyncPathMapper, RefusesToSendWhatTheDownloadSideRefuses)
{
    auto m = syncMapper();
    const std::string root = "/home/me/Sync";
    // One byte more than a name may have, so the length alone is what gets this name refused.
    const std::string tooLong(NAME_MAX + 1, 'n');
    struct
    {
        // Both paths are given without the root. An empty refused means that the path is accepted,
        // and reason is only the beginning of the expected text. In "/con/x/..a" the first folder
        // is already refused, so the answer is "/con" and not the whole path.
        std::string below, refused, reason;
    } cases[] = {
        {"/plain.txt", "", ""},
        {"/con/x/..a", "/con", "it lies in the folder \"con\", whose name is a device name"},
        {"/q?.txt", "/q?.txt", "its name holds \"?\", which other systems cannot hold in a name"},
        {"/c:d.txt", "/c:d.txt", "its name holds \":\""},
        {"/star*.txt", "/star*.txt", "its name holds \"*\""},
        {"/quote\".txt", "/quote\".txt", "its name holds \"\"\""},
        {"/lt<gt>.txt", "/lt<gt>.txt", "its name holds \"<\""},
        {"/pipe|.txt", "/pipe|.txt", "its name holds \"|\""},
        {"/a\\b", "/a\\b",
         "its name holds \"\\\", which other systems take for a folder separator"},
        {"/tab\t.txt", "/tab\t.txt", "its name holds a tab"},
        {"/line\nfeed", "/line\nfeed", "its name holds a line break"},
        {"/dot.", "/dot.", "its name ends in a dot"},
        {"/blank.txt ", "/blank.txt ", "its name ends in a blank"},
        {"/con.txt", "/con.txt", "its name is a device name (\"con\")"},
        {"/NUL", "/NUL", "its name is a device name (\"NUL\")"},
        {"/aux.log", "/aux.log", "its name is a device name (\"aux\")"},
        {"/com1.txt", "/com1.txt", "its name is a device name (\"com1\")"},
        {"/" + tooLong, "/" + tooLong, "its name is longer than 255 bytes"},
        {"/dir?x/deeper/f.txt", "/dir?x",
         "it lies in the folder \"dir?x\", whose name holds \"?\""},
        {"/ok/dot./f.txt", "/ok/dot.", "it lies in the folder \"dot.\", whose name ends in a dot"},
    };
    // For a refused path the message is cut to its first 19 characters, "invalid: Local path".
    // That is the part shared by "cannot be synced" and "is outside local root", the message a
    // backslash gets.
    for (const auto &c : cases) {
        const std::string local = root + c.below;
        EXPECT_EQ(c.refused.empty(), m->fault(local) == PathFault::NONE) << c.below;
        // (A backslash is refused first as a separator of the other side.)
        EXPECT_EQ(c.refused.empty() ? "" : "invalid: Local path",
                  raised([&] { m->localToRemote(local); }).substr(0, c.refused.empty() ? 0 : 19))
            << c.below;
        // An accepted path has no refused part, so the result is empty rather than the path
        // itself.
        EXPECT_EQ(c.refused.empty() ? "" : root + c.refused, m->refusedPart(local)) << c.below;
        if (!c.refused.empty()) {
            const std::string reason = refusedNameReason(local, root + c.refused);
            // Finding the text at position 0 means the reason starts with it; what follows is left
            // open, so a row can stop after naming the character.
            EXPECT_EQ(0u, reason.find(c.reason)) << c.below << ": " << reason;
        }
    }
    // The sync folder's own name is the user's choice, not tested; what is below it is.
    auto odd = std::make_shared<SyncPathMapper>("/sync/1");
    // This name has a colon and ends in a dot, and either would be refused in a name below the
    // root. The next two checks show that the root's own name is passed over while "b?" below it
    // is still caught.
    odd->addLocalRoot("/home/me/Odd: folder.");
    EXPECT_EQ("/sync/1/a.txt", odd->localToRemote("/home/me/Odd: folder./a.txt"));
    EXPECT_EQ("/home/me/Odd: folder./b?", odd->refusedPart("/home/me/Odd: folder./b?/c"));
    // A path too long for this system names its whole length.
    std::string deep = root;
    // Each step adds 201 bytes, a slash and a name of 200, which is short enough to be a valid
    // name. With PATH_MAX at 4096 the root's 13 bytes grow to 4033 after 20 steps, where another
    // step would reach 4234 and the loop stops.
    while (deep.size() + 201 < PATH_MAX)
        deep += "/" + std::string(200, 'd');
    // The size is read before the text is appended: 4096 - 4033 gives 63 letters, and with the
    // slash the path has 4097 bytes. No name in it is too long, so only the length of the whole
    // path can be at fault.
    deep += "/" + std::string(PATH_MAX - deep.size(), 'f');
    EXPECT_EQ(PathFault::PATH_TOO_LONG, m->fault(deep));
    // The prefix one folder shorter has 4033 bytes and is within the limit, so the shortest
    // refused prefix is the full path.
    EXPECT_EQ(deep, m->refusedPart(deep));
    EXPECT_EQ("its name makes a path of 4096 bytes or more", refusedNameReason(deep, deep));
}

TEST(SyncPathMapper, NothingMapsWithoutASyncFolder)
{
    SyncPathMapper m("/sync/1");
    // If a missing local root counted as an empty prefix, this would map to "/etc/passwd" on the
    // local disk. It has to raise instead, and the opposite direction likewise.
    EXPECT_EQ("invalid: Cannot calculate relative path",
              raised([&] { m.remoteToLocal("/sync/1/etc/passwd"); }));
    EXPECT_EQ("invalid: Cannot calculate relative path",
              raised([&] { m.localToRemote("/etc/passwd"); }));
    EXPECT_EQ("/etc/passwd", m.toRelativeLocalPath("/etc/passwd"));
    EXPECT_FALSE(m.isSafeTarget("/etc/passwd"));
}

TEST(SyncPathMapper, RemoteRootSlash)
{
    // With "/" as remote root the join needs care: the root already ends in the separator, so the
    // result must be "/Docs/a" and not "//Docs/a", and relative still starts with its slash.
    auto m = syncMapper("/home/me/Sync", "/");
    std::string relative;
    EXPECT_EQ("/Docs/a", m->localToRemote("/home/me/Sync/Docs/a", &relative));
    EXPECT_EQ("/Docs/a", relative);
    // The folder itself maps to "/", not to an empty string, which remoteToLocal would refuse.
    EXPECT_EQ("/", m->localToRemote("/home/me/Sync"));
    EXPECT_EQ("/home/me/Sync/Docs/a", m->remoteToLocal("/Docs/a", &relative));
    EXPECT_EQ("/Docs/a", relative);
    EXPECT_EQ("/home/me/Sync", m->remoteToLocal("/"));
    // A root that is a prefix of every absolute path does not relax the check of the parts.
    EXPECT_EQ("invalid: Remote path has an unsafe part", raised([&] { m->remoteToLocal("/../x"); }));
    EXPECT_EQ("invalid: Cannot calculate relative path", raised([&] { m->remoteToLocal("x"); }));
}

// A typed path is read as a shell reads it: one that begins with "/" is a local absolute path (or
// the service's name of a path in the folder), any other lies below the folder. A path outside
// the folder is refused, never read as one inside it; the local path it was read as is left for
// the caller's message.
TEST(SyncPathMapper, ResolvePath)
{
    auto m = syncMapper();
    auto underSlash = syncMapper("/home/me/Sync", "/");
    struct
    {
        // A plain pointer suffices, as both mappers outlive the table. It lets one row list set
        // the two remote roots side by side.
        const SyncPathMapper *mapper;
        std::string typed, local, remote, error;
    } cases[] = {
        {m.get(), "/home/me/Sync/Docs/a.txt", "/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt",
         ""},
        {m.get(), "/home/me/Sync/Docs/", "/home/me/Sync/Docs", "/sync/1/Docs", ""},
        {m.get(), "/home/me/Sync/Docs/../a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
        {m.get(), "/home/me/Sync", "/home/me/Sync", "/sync/1", ""},
        {m.get(), "/sync/1/Docs/a.txt", "/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt", ""},
        {m.get(), "/sync/1", "/home/me/Sync", "/sync/1", ""},
        {m.get(), "Docs/a.txt", "/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt", ""},
        {m.get(), "Docs/../a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
        {m.get(), ".", "/home/me/Sync", "/sync/1", ""},
        {m.get(), "", "/home/me/Sync", "/sync/1", ""},
        // Outside the folder, though the text below "/" names a path inside it.
        {m.get(), "/etc/hostname", "/etc/hostname", "", "invalid: Cannot calculate relative path"},
        {m.get(), "/Docs/a.txt", "/Docs/a.txt", "", "invalid: Cannot calculate relative path"},
        {m.get(), "/", "/", "", "invalid: Cannot calculate relative path"},
        {m.get(), "/home/me/SyncOld/a", "/home/me/SyncOld/a", "",
         "invalid: Local path is outside local root"},
        {m.get(), "/sync/10/a", "/sync/10/a", "", "invalid: Cannot calculate relative path"},
        {m.get(), "../keep/a.txt", "/home/me/keep/a.txt", "",
         "invalid: Cannot calculate relative path"},
        {m.get(), "Docs/con.txt", "/home/me/Sync/Docs/con.txt", "",
         "invalid: Local path cannot be synced"},
        // Under the remote root "/" every absolute path would be a service path: only the local
        // reading counts there.
        {underSlash.get(), "/home/me/Sync/Docs", "/home/me/Sync/Docs", "/Docs", ""},
        {underSlash.get(), "Docs", "/home/me/Sync/Docs", "/Docs", ""},
        {underSlash.get(), "/etc/hostname", "/etc/hostname", "",
         "invalid: Cannot calculate relative path"},
    };
    for (const auto &c : cases) {
        std::string local, remote;
        // An empty working directory stands for the sync folder, so "Docs/a.txt" becomes
        // "/home/me/Sync/Docs/a.txt".
        EXPECT_EQ(c.error,
                  raised([&] { c.mapper->resolvePath("", c.typed, local, remote); }))
            << c.typed;
        // Compared for refused rows too, because local is filled in before the refusal; remote
        // stays empty then. "../keep/a.txt" leaves "/home/me/keep/a.txt" behind.
        EXPECT_EQ(c.local, local) << c.typed;
        EXPECT_EQ(c.remote, remote) << c.typed;
    }
}

// The console's working directory (cd's) is where a relative path starts, for every command: after
// "cd Docs", a.txt is Docs/a.txt, never the folder's own a.txt. Absolute paths are read as before.
TEST(SyncPathMapper, ResolvePathBelowTheWorkingDirectory)
{
    auto m = syncMapper();
    const std::string docs = "/home/me/Sync/Docs";
    struct
    {
        // The dots are worked out against cwd before the root is tested. From Docs, ".." is still
        // the sync folder and is accepted, while "../../keep/a.txt" climbs to "/home/me" and ends
        // outside. In the rows with an absolute path cwd has no effect.
        std::string cwd, typed, local, remote, error;
    } cases[] = {
        {docs, "a.txt", "/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt", ""},
        {docs, "./sub/../a.txt", "/home/me/Sync/Docs/a.txt", "/sync/1/Docs/a.txt", ""},
        {docs, "", docs, "/sync/1/Docs", ""},
        {docs, "..", "/home/me/Sync", "/sync/1", ""},
        {docs, "../a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
        {docs, "../../keep/a.txt", "/home/me/keep/a.txt", "",
         "invalid: Cannot calculate relative path"},
        {docs, "/home/me/Sync/a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
        {docs, "/sync/1/a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
        {docs, "/etc/hostname", "/etc/hostname", "", "invalid: Cannot calculate relative path"},
        {"/home/me/Sync", "a.txt", "/home/me/Sync/a.txt", "/sync/1/a.txt", ""},
    };
    for (const auto &c : cases) {
        std::string local, remote;
        EXPECT_EQ(c.error, raised([&] { m->resolvePath(c.cwd, c.typed, local, remote); }))
            << c.cwd << " " << c.typed;
        EXPECT_EQ(c.local, local) << c.cwd << " " << c.typed;
        EXPECT_EQ(c.remote, remote) << c.cwd << " " << c.typed;
    }
}

TEST(BackupPathMapper, Roots)
{
    BackupPathMapper m;
    EXPECT_FALSE(m.hasRoots());
    EXPECT_EQ("/", m.remoteRootPath());
    // There can be several local roots in this mode, so asking for the one root raises instead of
    // picking one.
    EXPECT_EQ("runtime: API not valid for backup mode", raised([&] { m.localRootPath(); }));
    EXPECT_EQ("invalid: Empty root path", raised([&] { m.addLocalRoot(""); }));
    EXPECT_EQ("invalid: Trailing slash not permitted on local folder",
              raised([&] { m.addLocalRoot("/data/"); }));
    // Unlike the remote root of the sync mapper, a local root may not be "/": its only character
    // is a trailing slash.
    EXPECT_EQ("invalid: Trailing slash not permitted on local folder",
              raised([&] { m.addLocalRoot("/"); }));
    m.addLocalRoot("/home/me/Documents");
    // Adding the same folder again raises nothing and is counted once, so the four calls leave
    // three roots.
    m.addLocalRoot("/home/me/Documents");
    // Letter case tells two folders apart on this file system.
    m.addLocalRoot("/home/me/documents");
    m.addLocalRoot("/srv/Data");
    EXPECT_TRUE(m.hasRoots());
    EXPECT_EQ(3u, m.localRoots().size());
    // Holds the remote folders above the roots, without the roots themselves: "/home/me/Documents"
    // gives "/C", "/C/home" and "/C/home/me", and "/srv/Data" adds only "/C/srv". Shared parents
    // appear once.
    EXPECT_EQ((std::set<std::string, fs_less>{"/C", "/C/home", "/C/home/me", "/C/srv"}),
              m.calculateParentDirectories());
    m.clearRoots();
    EXPECT_FALSE(m.hasRoots());
    EXPECT_TRUE(m.calculateParentDirectories().empty());
    m.addLocalRoot("/top");
    EXPECT_EQ((std::set<std::string, fs_less>{"/C"}), m.calculateParentDirectories());
    // addLocalRoot accepts a relative path; it is refused only when its parents are worked out,
    // since that needs the remote form of the root.
    m.addLocalRoot("relative/dir");
    EXPECT_EQ("invalid: Unexpected local Windows path",
              raised([&] { m.calculateParentDirectories(); }));
}

TEST(BackupPathMapper, LocalToRemote)
{
    // The remote form is "/C" followed by the absolute local path, so "/" alone becomes "/C". The
    // root added here matters only for the name rule, which applies below it.
    BackupPathMapper m;
    m.addLocalRoot("/home/me/Documents");
    struct
    {
        std::string local, remote, error;
    } cases[] = {
        {"/home/me/Documents/a.txt", "/C/home/me/Documents/a.txt", ""},
        // The roots limit nothing.
        {"/etc/hosts", "/C/etc/hosts", ""},
        {"/", "/C", ""},
        {"/Mixed Case/ü", "/C/Mixed Case/ü", ""},
        {"", "", "invalid: Unexpected local Windows path"},
        {"relative/a", "", "invalid: Unexpected local Windows path"},
        {"C:\\Users\\me", "", "invalid: Unexpected local Windows path"},
        {"\\\\server\\share\\x", "", "invalid: Unexpected local Windows path"},
        {"/home/../etc", "", "invalid: Unexpected local Windows path"},
        {"/home/./me", "", "invalid: Unexpected local Windows path"},
        {"/home//me", "", "invalid: Unexpected local Windows path"},
        {"/home/me/", "", "invalid: Unexpected local Windows path"},
        // Names above a backup root are the user's choice of what to back up; below it, the
        // rule both sides apply.
        {"/home/me:x/y?", "/C/home/me:x/y?", ""},
        {"/home/me/Documents/q?.txt", "", "invalid: Local path cannot be synced"},
        {"/home/me/Documents/con/a", "", "invalid: Local path cannot be synced"},
    };
    for (const auto &c : cases) {
        std::string remote, relative = "unset";
        EXPECT_EQ(c.error, raised([&] { remote = m.localToRemote(c.local, &relative); }))
            << c.local;
        if (c.error.empty()) {
            EXPECT_EQ(c.remote, remote) << c.local;
            // Here relative receives the full remote path, not the part below a root as in the
            // sync mapper.
            EXPECT_EQ(c.remote, relative) << c.local;
            EXPECT_EQ(c.local, m.remoteToLocal(remote)) << c.local;
        }
        // The path comes back unchanged whether or not it can be mapped, so this runs for every
        // row.
        EXPECT_EQ(c.local, m.toRelativeLocalPath(c.local));
    }
}

TEST(BackupPathMapper, HostileServerPathsMapToNothing)
{
    // No root is added, and the paths still map: mapping only takes off the drive part, in either
    // letter case. Refusals come as two exception types, runtime for text without the form of a
    // drive path and invalid for another drive or an unsafe part, so a caller has to expect both.
    BackupPathMapper m;
    const std::string longName(300, 'n');
    struct
    {
        std::string remote, local, error;
    } cases[] = {
        {"/C/Users/me", "/Users/me", ""},
        {"/c/Users/me", "/Users/me", ""},
        {"/C", "/", ""},
        {"/C/" + longName, "/" + longName, ""},
        {"/C/dir/CON", "/dir/CON", ""},
        {"/", "", "runtime: Path is too short to convert to Windows"},
        {"", "", "runtime: Path is too short to convert to Windows"},
        {"/Cx", "", "runtime: Remote path is invalid"},
        {"C/x", "", "runtime: Remote path is invalid"},
        {"//x", "", "runtime: Remote path is invalid"},
        {"/D/Data", "", "invalid: Remote path is not on a local drive"},
        {"/D", "", "invalid: Remote path is not on a local drive"},
        {"/C/..", "", "invalid: Remote path has an unsafe part"},
        {"/C/home/../../etc/shadow", "", "invalid: Remote path has an unsafe part"},
        {"/C/./x", "", "invalid: Remote path has an unsafe part"},
        {"/C//x", "", "invalid: Remote path has an unsafe part"},
        {"/C/", "", "invalid: Remote path has an unsafe part"},
        {"/C/a\\..\\..\\x", "", "invalid: Remote path has an unsafe part"},
        {std::string("/C/a\0b", 6), "", "invalid: Remote path has an unsafe part"},
    };
    for (const auto &c : cases) {
        std::string local, relative = "unset";
        EXPECT_EQ(c.error, raised([&] { local = m.remoteToLocal(c.remote, &relative); }))
            << c.remote;
        if (c.error.empty()) {
            EXPECT_EQ(c.local, local) << c.remote;
            // In this direction relative is the local path, whereas localToRemote fills it with
            // the remote one.
            EXPECT_EQ(c.local, relative) << c.remote;
        } else {
            EXPECT_EQ("unset", relative) << c.remote;
        }
    }
}

TEST(BackupPathMapper, ResolvePath)
{
    BackupPathMapper m;
    struct
    {
        std::string cwd, typed, local, remote;
    } cases[] = {
        {"/home/me", "Docs/a.txt", "/home/me/Docs/a.txt", "/C/home/me/Docs/a.txt"},
        {"/home/me", "../you/b", "/home/you/b", "/C/home/you/b"},
        {"/home/me", "/srv/x/", "/srv/x", "/C/srv/x"},
        {"/home/me", "./a/./b/../c", "/home/me/a/c", "/C/home/me/a/c"},
    };
    for (const auto &c : cases) {
        std::string local, remote;
        // Called without raised, so an exception fails the test. The typed path is tidied before
        // it is mapped: "/srv/x/" loses the slash that localToRemote would refuse, and
        // "./a/./b/../c" becomes "/home/me/a/c".
        m.resolvePath(c.cwd, c.typed, local, remote);
        EXPECT_EQ(c.local, local) << c.typed;
        EXPECT_EQ(c.remote, remote) << c.typed;
    }
}

// The check every write and delete makes, on a real tree with real symbolic links.
TEST(PathMapper, SafeTargetsOnARealTree)
{
    synctest::TempDir dir;
    std::string root = dir / "Sync", outside = dir / "outside";
    ASSERT_TRUE(mkdir_p(root + "/real/sub"));
    ASSERT_TRUE(mkdir_p(outside));
    // One link leads out of the root and the other, inner, to a folder within it. Both must block
    // paths that go through them, so the rule depends on the link being there and not on where it
    // points.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (root + "/link").c_str()));
    ASSERT_EQ(0, ::symlink((root + "/real").c_str(), (root + "/inner").c_str()));

    SyncPathMapper syncMode("/sync/1");
    syncMode.addLocalRoot(root);
    BackupPathMapper backupMode;
    // The tested paths lie below the second root added, so the check has to look at more than the
    // first one.
    backupMode.addLocalRoot(dir / "elsewhere");
    backupMode.addLocalRoot(root);
    struct
    {
        std::string path;
        // One expected answer serves both mappers. Folders that do not exist yet are no obstacle,
        // but the root itself is not a target, and neither is a path with a dot part, a doubled
        // slash or a zero byte.
        bool safe;
    } cases[] = {
        {root + "/real/sub/new.txt", true},
        {root + "/a.txt", true},
        {root + "/not/yet/made/f", true},
        // A link itself may be replaced or removed; nothing may go through one.
        {root + "/link", true},
        {root + "/link/f", false},
        {root + "/inner/f", false},
        {root + "/inner/sub/f", false},
        {root, false},
        {root + "/", false},
        {root + "/../outside/f", false},
        {root + "/real/../../outside/f", false},
        {root + "/./a", false},
        {root + "//a", false},
        {root + std::string("/a\0/../../x", 11), false},
        {root + std::string("/a\0", 3), false},
        {dir / "Sync2/a", false},
        {outside + "/f", false},
        {"Sync/a", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.safe, syncMode.isSafeTarget(c.path)) << c.path;
        EXPECT_EQ(c.safe, backupMode.isSafeTarget(c.path)) << c.path;
    }
    // A server path mapped through the mapper lands on a target the check accepts, unless a
    // link stands in its way.
    EXPECT_TRUE(syncMode.isSafeTarget(syncMode.remoteToLocal("/sync/1/real/sub/x")));
    EXPECT_FALSE(syncMode.isSafeTarget(syncMode.remoteToLocal("/sync/1/link/x")));
    EXPECT_TRUE(backupMode.isSafeTarget(backupMode.remoteToLocal("/C" + root + "/real/y")));
    // The mapping succeeds here, because backup roots do not limit remoteToLocal. Only
    // isSafeTarget keeps the path out, so a write or delete that skipped it would reach outside
    // the roots.
    EXPECT_FALSE(backupMode.isSafeTarget(backupMode.remoteToLocal("/C" + outside + "/y")));
    // Letter case makes another folder: not below the root.
    std::string upper = root;
    // The root ends in "Sync"; these two steps make that last name "SYNC" and leave the folders
    // above it as they are.
    upper[upper.size() - 4] = 'S';
    upper.replace(upper.size() - 3, 3, "YNC");
    EXPECT_FALSE(syncMode.isSafeTarget(upper + "/a"));
}

}  // namespace
