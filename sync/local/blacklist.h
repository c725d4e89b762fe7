#pragma once
// The rules that keep local files and folders out of synchronisation: regular expressions
// (Perl syntax, letter case ignored, whole-text matches), each against the last name of a path
// (a name rule) or the whole absolute path (a path rule). Filled before the engine starts; after
// that only read, from any thread.
#include <string>
#include <vector>

#include <boost/regex.hpp>

namespace Sync {

class BlackList
{
public:
    struct Rule
    {
        std::string pattern;
        boost::regex regex;
        bool nameOnly;
    };

    BlackList();
    virtual ~BlackList();

    // Replaces all rules: the default ones when withDefaults (sync mode), then the configured
    // "zosync.blacklist" (a name rule) and "zosync.pathblacklist" (a path rule); a configured
    // pattern that does not compile is logged and left out. The default path rule excludes the
    // user's data, configuration, cache and state folders and ownFolders (the client's database,
    // log and download-cache folders when they lie elsewhere), each with everything below it.
    void loadRules(bool withDefaults, const std::vector<std::string> &ownFolders = {});
    // Appends one rule; a pattern that does not compile is logged and its error raised again
    // (boost::regex_error), and nothing is added.
    void addRule(const std::string &pattern, bool nameOnly);
    // True when a rule matches the absolute local path ("/" separators).
    bool isBlacklisted(const std::string &path) const;
    // One line per rule: "NameOnly = yes | rule = <pattern>" (" no" for a path rule).
    std::string describe() const;

private:
    std::vector<Rule> m_rules;
};

}  // namespace Sync
