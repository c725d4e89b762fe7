/*
 * Builds the list of exclusion patterns and tests paths against it. loadRules empties the list and
 * refills it through addRule, built-in patterns first and the two configured ones after;
 * isBlacklisted goes through it in that order and stops at the first match. A configured pattern
 * that fails costs only itself, while an error in a built-in one leaves loadRules as an exception.
 * The list has no lock of its own, so loading must not overlap with tests from other threads.
 */
#include "sync/local/blacklist.h"

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/log.h"
#include "platform/shellfolder.h"
#include "sync/services/pathhelp.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:blacklist");

// loadRules reads these settings when it runs; a value changed later does not touch the rules
// until the next load.
Ostrel::ConfigVar<std::string>::ptr g_blacklist = Ostrel::Config::lookup<std::string>(
    "zosync.blacklist", "",
    "additional per-file rules.  Matching files will not be synchronized.  Use regex format with | "
    "to separate rules");
Ostrel::ConfigVar<std::string>::ptr g_pathBlacklist = Ostrel::Config::lookup<std::string>(
    "zosync.pathblacklist", "",
    "additional blacklist rules to apply to the relative path.  Matching files will not be "
    "synchronized");
Ostrel::ConfigVar<bool>::ptr g_replaceBlacklist = Ostrel::Config::lookup<bool>(
    "zosync.replaceblacklist", false,
    "When true, the zosync.blacklist and zosync.pathblacklist will replace rather than extend the "
    "default file filtering rules");

// Litter of other programs: thumbnail caches, folder settings, lock, swap, owner and temporary
// files.
const char kDefaultNames[] =
    "|Thumbs\\.db|desktop\\.ini|\\.~lock\\..*\\..*#|\\..*\\.swp|~\\$.*|.*\\.tmp|.*\\.thm";

// The text as a pattern that matches only itself.
std::string literalPattern(const std::string &text)
{
    std::string result;
    for (char c : text) {
        // Puts a backslash before the characters with a meaning in Perl syntax: "/home/a.b"
        // becomes "/home/a\.b", whose dot no longer matches any character.
        switch (c) {
        case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
        case '(': case ')': case '[': case ']': case '{': case '}':
            result += '\\';
            break;
        default:
            break;
        }
        result += c;
    }
    return result;
}

// Joins the folders into one alternation. "/x/db" becomes "/x/db(/.*)?", which matches "/x/db" and
// "/x/db/f" but not "/x/dbs".
std::string folderRule(const std::vector<std::string> &ownFolders)
{
    std::vector<std::string> folders;
    for (platform::UserFolder kind : {platform::UserFolder::Data, platform::UserFolder::Config,
                                      platform::UserFolder::Cache, platform::UserFolder::State})
        folders.push_back(platform::userFolder(kind));
    for (const std::string &f : ownFolders) {
        std::string folder = f;
        // The rule adds its own "/": from "/x/db/" it would be "/x/db/(/.*)?", which misses
        // "/x/db/f". The size test keeps "/" from becoming empty.
        while (folder.size() > 1 && folder[folder.size() - 1] == '/')
            folder.erase(folder.size() - 1);
        folders.push_back(folder);
    }
    std::string rule;
    std::vector<std::string> taken;
    for (const std::string &folder : folders) {
        // "/" would exclude everything; a relative text names no folder.
        if (folder.size() < 2 || folder[0] != '/')
            continue;
        bool seen = false;
        for (const std::string &t : taken)
            seen = seen || t == folder;
        if (seen)
            continue;
        taken.push_back(folder);
        if (!rule.empty())
            rule += "|";
        rule += literalPattern(folder) + "(/.*)?";
    }
    return rule;
}

}  // namespace

BlackList::BlackList() {}

BlackList::~BlackList() {}

void BlackList::loadRules(bool withDefaults, const std::vector<std::string> &ownFolders)
{
    m_rules.clear();
    if (withDefaults) {
        std::string names = "\\.accountinfo\\.ini";
        // Replacing drops the folder rule and the litter names; the pattern for .accountinfo.ini
        // stays in both cases.
        if (!g_replaceBlacklist->value()) {
            addRule(folderRule(ownFolders), false);
            // kDefaultNames starts with "|", so appending it adds alternatives instead of
            // lengthening the first pattern.
            names += kDefaultNames;
        }
        addRule(names, true);
    }
    std::string configured = g_blacklist->value();
    if (!configured.empty()) {
        // addRule logs a bad pattern and throws. Catching it here lets the path pattern below
        // still be loaded.
        try {
            addRule(configured, true);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log)
                << "Failed to apply blacklist override, possibly a syntax error - "
                << boost::current_exception_diagnostic_information();
        }
    }
    configured = g_pathBlacklist->value();
    if (!configured.empty()) {
        try {
            addRule(configured, false);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log)
                << "Failed to apply path blacklist override, possibly a syntax error - "
                << boost::current_exception_diagnostic_information();
        }
    }
}

// The rule is compiled in a local variable and joins the list last, which is why a throwing
// pattern leaves the list as it was.
void BlackList::addRule(const std::string &pattern, bool nameOnly)
{
    Rule rule;
    rule.pattern = pattern;
    rule.nameOnly = nameOnly;
    try {
        rule.regex.assign(pattern, boost::regex::perl | boost::regex::icase);
    } catch (const boost::regex_error &e) {
        OSTREL_LOG_ERROR(g_log) << "Invalid regex " << pattern << " - " << e.what();
        throw;
    }
    m_rules.push_back(rule);
}

bool BlackList::isBlacklisted(const std::string &path) const
{
    std::string name = PathHelp::fileName(path);
    // The whole text must match: ".*\.tmp" takes "a.tmp" and "A.TMP" but not "a.tmp.txt". A name
    // rule sees the last name alone, so a file inside a folder with an excluded name is not
    // matched by that rule.
    for (const Rule &rule : m_rules) {
        if (rule.nameOnly) {
            if (!name.empty() && boost::regex_match(name, rule.regex)) {
                OSTREL_LOG_DEBUG(g_log) << "Blacklist match " << rule.pattern << " - " << path;
                return true;
            }
        } else if (boost::regex_match(path, rule.regex)) {
            OSTREL_LOG_DEBUG(g_log) << "Blacklist fullpath match " << rule.pattern << " - "
                                    << path;
            return true;
        }
    }
    return false;
}

std::string BlackList::describe() const
{
    std::string result;
    for (const Rule &rule : m_rules)
        result += std::string("NameOnly = ") + (rule.nameOnly ? "yes" : " no") + " | rule = " +
                  rule.pattern + "\n";
    return result;
}

}  // namespace Sync
