/*
 * Turns the configured backup paths into a short list of local root folders. getBackupPaths reads
 * one of two parameters and splits its text; addPath brings each piece to local names and hangs
 * them in a tree; collect then walks the tree and stops at the first selected node of a branch,
 * which drops paths nested in others. The tree lives for one call, so nothing but the logger is
 * shared between calls.
 */
#include "sync/local/backuppaths_impl.h"

#include "ostrel/log.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:backuppaths");

const char kPathsParam[] = "config.paths";
const char kNullDelimitedPathsParam[] = "config.nullasdelimpaths";
const char kLongUncPrefix[] = "\\\\?\\UNC\\";
const char kLongPrefix[] = "\\\\?\\";

// Cuts at any one character of separators and drops empty pieces, so leading, doubled and trailing
// separators vanish: "/a//b/" cut at "/" gives "a" and "b".
std::vector<std::string> split(const std::string &text, const std::string &separators)
{
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        std::string::size_type end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        // Without a further separator end is the text size, so start becomes size + 1 and the loop
        // ends.
        start = end + 1;
    }
    return pieces;
}

bool isDriveLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The local form of one configured path as its names below "/" (none for "/" itself); false
// when the path names no local folder.
bool localNames(const std::string &configured, std::vector<std::string> &names)
{
    names.clear();
    std::string path = configured;
    // Text split at "|" can still hold a zero byte. C file functions would end the path there and
    // reach another folder.
    if (path.find('\0') != std::string::npos)
        return false;
    // The UNC prefix begins with the long-path prefix, so it has to be tested first. Its rest
    // becomes "\\server\share", which neither accepted form below matches.
    const std::string uncPrefix(kLongUncPrefix), longPrefix(kLongPrefix);
    if (path.compare(0, uncPrefix.size(), uncPrefix) == 0)
        path = "\\\\" + path.substr(uncPrefix.size());
    else if (path.compare(0, longPrefix.size(), longPrefix) == 0)
        path = path.substr(longPrefix.size());

    if (!path.empty() && path[0] == '/') {
        names = split(path, "/");
        // A backslash is a separator to the Windows side and no name holds one locally.
        for (const std::string &n : names)
            if (n.find('\\') != std::string::npos)
                return false;
    } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == ':' &&
               (path.size() == 2 || path[2] == '\\' || path[2] == '/')) {
        // Every local path lies on drive C.
        if (path[0] != 'C' && path[0] != 'c')
            return false;
        // "C:\a/b" gives "a" and "b". "C:" alone gives no names and so means "/".
        names = split(path.substr(2), "\\/");
    } else {
        // A network share or a relative path: no local folder.
        return false;
    }
    for (const std::string &n : names)
        if (n == "." || n == "..")
            return false;
    return true;
}

// Walks down from the top level, reuses a node of the same name and creates what is lacking, then
// selects the last one. "/a/b" after "/a/c" reuses "a" and adds "b" beside "c"; a path configured
// twice selects the same node again.
void addPath(PathTree &tree, const std::string &path)
{
    OSTREL_LOG_TRACE(g_log) << "Adding backup path " << path;
    std::vector<std::string> names;
    if (!localNames(path, names)) {
        OSTREL_LOG_WARNING(g_log) << "Backup path names no local folder, skipped: " << path;
        return;
    }
    if (names.empty()) {
        tree.rootSelected = true;
        return;
    }
    std::vector<std::shared_ptr<PathNode>> *level = &tree.nodes;
    std::shared_ptr<PathNode> parent;
    for (size_t i = 0; i < names.size(); ++i) {
        std::shared_ptr<PathNode> node;
        for (const std::shared_ptr<PathNode> &candidate : *level) {
            if (candidate->name == names[i]) {
                node = candidate;
                break;
            }
        }
        if (node) {
            OSTREL_LOG_TRACE(g_log) << "found existing node for " << names[i];
        } else {
            OSTREL_LOG_TRACE(g_log) << "creating new node for " << names[i];
            node.reset(new PathNode);
            node->name = names[i];
            node->parent = parent;
            level->push_back(node);
        }
        if (i + 1 == names.size())
            node->selected = true;
        parent = node;
        level = &node->children;
    }
}

// Goes depth first and ends at a selected node: with "/a" and "/a/b" configured only "/a" comes
// out, whichever was read first.
void collect(const std::shared_ptr<PathNode> &node, const std::string &parentPath,
             std::vector<std::string> &result)
{
    std::string path = parentPath + "/" + node->name;
    if (node->selected) {
        result.push_back(path);
        return;
    }
    for (const std::shared_ptr<PathNode> &child : node->children)
        collect(child, path, result);
}

}  // namespace

std::vector<std::string> BackupPaths::getBackupPaths(const ConfigStore::ptr &configStore)
{
    OSTREL_LOG_TRACE(g_log) << "Building path tree";
    PathTree tree;
    std::string text, separator;
    bool forced = false;
    if (configStore) {
        // The second parameter is asked only when the first lookup fails. An empty separator
        // afterwards means that neither was found, and nothing is parsed.
        if (configStore->get(kPathsParam, text, forced))
            separator = "|";
        else if (configStore->get(kNullDelimitedPathsParam, text, forced))
            separator = std::string(1, '\0');
        else
            text.clear();
    }
    std::string loaded;
    if (!separator.empty()) {
        for (const std::string &piece : split(text, separator)) {
            addPath(tree, piece);
            loaded += "\"" + piece + "\" ";
        }
    }
    OSTREL_LOG_DEBUG(g_log) << "Loaded config backup paths: " << loaded;

    std::vector<std::string> result;
    // "/" holds every other root, so it stands alone in the result.
    if (tree.rootSelected) {
        result.push_back("/");
        return result;
    }
    for (const std::shared_ptr<PathNode> &node : tree.nodes)
        collect(node, std::string(), result);
    return result;
}

std::vector<std::string> getBackupPathList(const ConfigStore::ptr &configStore)
{
    return BackupPaths::getBackupPaths(configStore);
}

}  // namespace Sync
