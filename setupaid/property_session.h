#pragma once
// A property session held in memory: the installation's properties by name and the lines of its
// log. The runner hands one to the actions; tests hand one over and read what changed.
#include <map>
#include <string>
#include <vector>

#include "setupaid/setupaid.h"

class PropertySession
{
public:
    PropertySession();
    PropertySession(const PropertySession &) = delete;
    PropertySession &operator=(const PropertySession &) = delete;

    // The session to pass to an action; valid while this object lives.
    SetupSession *session() { return &m_session.base; }

    void set(const std::string &name, const std::string &value);
    // Empty when unset.
    std::string get(const std::string &name) const;
    bool has(const std::string &name) const;
    const std::map<std::string, std::string> &properties() const { return m_properties; }
    const std::vector<std::string> &log() const { return m_log; }
    // How many log lines are exactly the text.
    int count(const std::string &line) const;

private:
    struct Bridge
    {
        SetupSession base;
        PropertySession *owner;
    };
    static PropertySession &of(SetupSession *session);
    static unsigned getProperty(SetupSession *, const char *, char *, unsigned *);
    static unsigned setProperty(SetupSession *, const char *, const char *);
    static int processMessage(SetupSession *, unsigned, const char *);

    Bridge m_session;
    std::map<std::string, std::string> m_properties;
    std::vector<std::string> m_log;
};
