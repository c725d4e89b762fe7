/*
 * Turns configuration values into text and back, and keeps a process-wide table of variables by
 * name. The typed overloads go through two number templates that use the classic locale, so the
 * text form does not depend on the global locale. Adding, finding and visiting variables share one
 * mutex-guarded map, and the lock is released before a variable's own code parses or prints a
 * value. Outside settings and scoped overrides both look a variable up first and then change it
 * through its text form.
 */
#include "ostrel/config.h"

#include <map>
#include <sstream>

#include <boost/regex.hpp>

#include "ostrel/assert.h"
#include "ostrel/log.h"

namespace Ostrel {

namespace {
struct Registry
{
    std::mutex mutex;
    std::map<std::string, ConfigVarBase::ptr> vars;
};

Registry &registry()
{
    // Never deleted, so static constructors and destructors elsewhere can still use the table,
    // whatever order they run in.
    static Registry *r = new Registry;
    return *r;
}

template <class T>
bool parseNumber(const std::string &text, T &value)
{
    if (text.empty())
        return false;
    // A minus sign would wrap around in an unsigned extraction instead of failing.
    if (std::is_unsigned<T>::value && text[0] == '-')
        return false;
    std::istringstream is(text);
    is.imbue(std::locale::classic());
    T v;
    is >> std::noskipws >> v;
    // The whole text must be the number: "12x" leaves 'x' unread and " 12" fails because blanks
    // are not skipped. The fail test comes first, since peeking at a stream already at its end
    // sets the fail bit.
    if (is.fail() || is.peek() != std::char_traits<char>::eof())
        return false;
    // Written only on success, so a rejected text leaves the caller's value untouched.
    value = v;
    return true;
}

template <class T>
std::string printNumber(T value)
{
    std::ostringstream os;
    // A global locale with digit grouping could print 1000 as "1,000", which parseNumber would
    // reject.
    os.imbue(std::locale::classic());
    os << value;
    return os.str();
}
}  // namespace

namespace detail {
bool parseConfigValue(const std::string &text, bool &value)
{
    // Read as an int, so "1", "0" and "01" pass while "2" and "true" are rejected.
    int n;
    if (!parseNumber(text, n) || (n != 0 && n != 1))
        return false;
    value = n == 1;
    return true;
}
bool parseConfigValue(const std::string &text, int &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, long &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, long long &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, unsigned int &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, unsigned long &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, unsigned long long &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, float &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, double &value)
{
    return parseNumber(text, value);
}
bool parseConfigValue(const std::string &text, std::string &value)
{
    value = text;
    return true;
}

std::string printConfigValue(bool value)
{
    return value ? "1" : "0";
}
std::string printConfigValue(int value)
{
    return printNumber(value);
}
std::string printConfigValue(long value)
{
    return printNumber(value);
}
std::string printConfigValue(long long value)
{
    return printNumber(value);
}
std::string printConfigValue(unsigned int value)
{
    return printNumber(value);
}
std::string printConfigValue(unsigned long value)
{
    return printNumber(value);
}
std::string printConfigValue(unsigned long long value)
{
    return printNumber(value);
}
std::string printConfigValue(float value)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // Nine significant digits bring any finite float back exactly; with the default six, 16777216
    // would print as 1.67772e+07 and read back as 16777200.
    os.precision(9);
    os << value;
    return os.str();
}
std::string printConfigValue(double value)
{
    std::ostringstream os;
    os.imbue(std::locale::classic());
    // A double needs 17 digits for the same round trip.
    os.precision(17);
    os << value;
    return os.str();
}
}  // namespace detail

bool Config::isValidName(const std::string &name)
{
    // The whole name must match: "io.2" passes, since only the first part must start with a
    // letter, while "Io", "io." and "io..x" fail.
    static const boost::regex pattern("[a-z][a-z0-9]*(\\.[a-z0-9]+)*");
    return boost::regex_match(name, pattern);
}

void Config::add(const ConfigVarBase::ptr &var)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An entry already under this name stays, and the later variable is not added.
    r.vars.emplace(var->name(), var);
}

ConfigVarBase::ptr Config::lookup(const std::string &name)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.vars.find(name);
    return it == r.vars.end() ? ConfigVarBase::ptr() : it->second;
}

void Config::visit(const std::function<void(ConfigVarBase::ptr)> &visitor)
{
    // The snapshot is in name order; variables added during the visit are not visited.
    std::vector<ConfigVarBase::ptr> vars;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto &entry : r.vars)
            vars.push_back(entry.second);
    }
    // Called without the lock: a visitor may set values, whose observers may look variables up.
    for (const ConfigVarBase::ptr &var : vars)
        visitor(var);
}

Config::ServiceSetResult Config::setFromService(const std::string &name, const std::string &text,
                                                const std::string &source)
{
    static Logger::ptr log = Log::lookup("ostrel:config");
    ConfigVarBase::ptr var = lookup(name);
    if (!var)
        return SERVICE_SET_UNREGISTERED;
    // Tested before parsing, so a refused value never reaches the variable or its observers.
    if (var->isLocal()) {
        OSTREL_LOG_WARNING(log) << "refused configuration value " << name << " from " << source
                                << ": only local settings may set it";
        return SERVICE_SET_LOCAL_ONLY;
    }
    return var->fromString(text) ? SERVICE_SET_APPLIED : SERVICE_SET_REJECTED;
}

ScopedConfigVarOverride::ScopedConfigVarOverride(const std::string &name, const std::string &value)
    : m_var(Config::lookup(name))
{
    OSTREL_ASSERT(m_var);
    m_oldValue = m_var->toString();
    // If the value is refused, dropping the pointer makes the destructor skip the restore.
    if (!m_var->fromString(value))
        m_var.reset();
}

ScopedConfigVarOverride::~ScopedConfigVarOverride()
{
    if (m_var)
        m_var->fromString(m_oldValue);
}

}  // namespace Ostrel
