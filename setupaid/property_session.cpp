/*
 * Backs a SetupSession with an in-memory property map and log. The constructor installs a table of
 * three static callbacks; each finds its object through the session pointer, so property changes
 * made by an action show up in get and has, and its messages in the log.
 */
#include "setupaid/property_session.h"

#include <cstring>

PropertySession::PropertySession()
{
    static const SetupSessionOps ops = {&PropertySession::getProperty,
                                        &PropertySession::setProperty,
                                        &PropertySession::processMessage};
    m_session.base.ops = &ops;
    m_session.owner = this;
}

PropertySession &PropertySession::of(SetupSession *session)
{
    // Valid only while base stays the first member of Bridge, so both share one address.
    return *reinterpret_cast<Bridge *>(session)->owner;
}

void PropertySession::set(const std::string &name, const std::string &value)
{
    // Empty means unset: an empty value is never stored, so has is false after it.
    if (value.empty())
        m_properties.erase(name);
    else
        m_properties[name] = value;
}

std::string PropertySession::get(const std::string &name) const
{
    auto it = m_properties.find(name);
    return it == m_properties.end() ? std::string() : it->second;
}

bool PropertySession::has(const std::string &name) const
{
    return m_properties.count(name) != 0;
}

int PropertySession::count(const std::string &line) const
{
    int n = 0;
    for (const std::string &l : m_log)
        n += l == line ? 1 : 0;
    return n;
}

unsigned PropertySession::getProperty(SetupSession *session, const char *name, char *buffer,
                                      unsigned *size)
{
    if (!name || !size)
        return 87;  // ERROR_INVALID_PARAMETER
    std::string value = of(session).get(name);
    // The size passed in counts the terminator, the size handed back does not: "abc" needs 4, and
    // with 3 the caller gets 234 and 3, so it must add one before retrying.
    if (value.size() + 1 > *size) {
        *size = unsigned(value.size());
        return 234;  // ERROR_MORE_DATA
    }
    std::memcpy(buffer, value.c_str(), value.size() + 1);
    *size = unsigned(value.size());
    return 0;
}

unsigned PropertySession::setProperty(SetupSession *session, const char *name, const char *value)
{
    if (!name)
        return 87;
    // A null value removes the property, as an empty one does.
    of(session).set(name, value ? value : "");
    return 0;
}

int PropertySession::processMessage(SetupSession *session, unsigned type, const char *text)
{
    of(session).m_log.push_back(text ? text : "");
    return 0;
}
