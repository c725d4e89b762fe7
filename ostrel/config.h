#pragma once
// Named, typed, observable configuration variables. Each setting is registered once, during static
// initialisation, by the file that owns it; loaders, the console and start-up code find it by name.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "ostrel/exception.h"

namespace platform {
struct RegistryKey;
typedef RegistryKey *HKEY;
}  // namespace platform

namespace Ostrel {

class IOManager;

class ConfigVarBase
{
public:
    typedef boost::shared_ptr<ConfigVarBase> ptr;

    // Marks given at registration (Config::lookup), combined with |.
    enum Flags {
        // The value is key material or a credential: listings and log lines show displayText(),
        // never the value.
        SECRET = 1,
        // Only sources of this machine set it: the compiled default, registry keys, the
        // environment, the local console. Config::setFromService refuses it.
        LOCAL = 2,
    };

    ConfigVarBase(const std::string &name, const std::string &description, unsigned flags = 0)
        : m_name(name), m_description(description), m_flags(flags)
    {}
    virtual ~ConfigVarBase() {}

    const std::string &name() const { return m_name; }
    const std::string &description() const { return m_description; }
    unsigned flags() const { return m_flags; }
    bool isSecret() const { return (m_flags & SECRET) != 0; }
    bool isLocal() const { return (m_flags & LOCAL) != 0; }
    // What a listing or a log line may show of the value: the value, or for a secret one the
    // fixed text "(secret)".
    std::string displayText() const { return isSecret() ? std::string("(secret)") : toString(); }

    virtual std::string toString() const = 0;
    // True when the text was accepted (or equals the current value); false when it cannot be
    // parsed as the variable's type or a validator refused it.
    virtual bool fromString(const std::string &text) = 0;

    boost::signals2::signal<void()> onChange;

private:
    std::string m_name;
    std::string m_description;
    unsigned m_flags;
};

namespace detail {
// Strict text conversions: the whole text must be the number; booleans are "0" or "1" only.
bool parseConfigValue(const std::string &text, bool &value);
bool parseConfigValue(const std::string &text, int &value);
bool parseConfigValue(const std::string &text, long &value);
bool parseConfigValue(const std::string &text, long long &value);
bool parseConfigValue(const std::string &text, unsigned int &value);
bool parseConfigValue(const std::string &text, unsigned long &value);
bool parseConfigValue(const std::string &text, unsigned long long &value);
bool parseConfigValue(const std::string &text, float &value);
bool parseConfigValue(const std::string &text, double &value);
bool parseConfigValue(const std::string &text, std::string &value);
std::string printConfigValue(bool value);
std::string printConfigValue(int value);
std::string printConfigValue(long value);
std::string printConfigValue(long long value);
std::string printConfigValue(unsigned int value);
std::string printConfigValue(unsigned long value);
std::string printConfigValue(unsigned long long value);
std::string printConfigValue(float value);
std::string printConfigValue(double value);
inline std::string printConfigValue(const std::string &value)
{
    return value;
}

template <class T>
bool sameConfigValue(const T &a, const T &b)
{
    // NaN differs from everything, itself included.
    return a == b;
}

// A value that a reader on one thread sees whole while another thread replaces it: scalars are
// atomics, strings are copied under a small lock.
template <class T, bool Scalar = std::is_arithmetic<T>::value>
class ConfigValue
{
public:
    explicit ConfigValue(const T &v) : m_value(v) {}
    T load() const { return m_value.load(std::memory_order_acquire); }
    void store(const T &v) { m_value.store(v, std::memory_order_release); }

private:
    std::atomic<T> m_value;
};

template <class T>
class ConfigValue<T, false>
{
public:
    explicit ConfigValue(const T &v) : m_value(v) {}
    T load() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void store(const T &v)
    {
        T copy(v);
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(m_value, copy);
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};
}  // namespace detail

template <class T>
class ConfigVar : public ConfigVarBase
{
public:
    typedef boost::shared_ptr<ConfigVar> ptr;

    // Validators: the first slot that returns false ends the call and vetoes the value.
    struct BreakOnFailureCombiner
    {
        typedef bool result_type;
        template <class InputIterator>
        bool operator()(InputIterator first, InputIterator last) const
        {
            for (; first != last; ++first)
                if (!*first)
                    return false;
            return true;
        }
    };

    ConfigVar(const std::string &name, const T &defaultValue, const std::string &description,
              unsigned flags = 0)
        : ConfigVarBase(name, description, flags), m_value(defaultValue)
    {}

    T value() const { return m_value.load(); }

    bool setValue(const T &v)
    {
        if (detail::sameConfigValue(m_value.load(), v))
            return true;
        if (!beforeChange(v))
            return false;
        m_value.store(v);
        onValueChange(v);
        onChange();
        return true;
    }

    std::string toString() const override { return detail::printConfigValue(m_value.load()); }

    bool fromString(const std::string &text) override
    {
        T v;
        if (!detail::parseConfigValue(text, v))
            return false;
        return setValue(v);
    }

    boost::signals2::signal<bool(const T &), BreakOnFailureCombiner> beforeChange;
    boost::signals2::signal<void(const T &)> onValueChange;

private:
    detail::ConfigValue<T> m_value;
};

class Config
{
public:
    // flags: ConfigVarBase::SECRET and ConfigVarBase::LOCAL, combined with |.
    template <class T>
    static typename ConfigVar<T>::ptr lookup(const std::string &name, const T &defaultValue,
                                             const std::string &description = std::string(),
                                             unsigned flags = 0)
    {
        if (!isValidName(name))
            OSTREL_THROW_EXCEPTION(std::invalid_argument(name));
        typename ConfigVar<T>::ptr var(new ConfigVar<T>(name, defaultValue, description, flags));
        add(var);
        return var;
    }
    static typename ConfigVar<std::string>::ptr
    lookup(const std::string &name, const char *defaultValue,
           const std::string &description = std::string(), unsigned flags = 0)
    {
        return lookup<std::string>(name, std::string(defaultValue), description, flags);
    }

    // The registered variable of that exact name, or an empty pointer.
    static ConfigVarBase::ptr lookup(const std::string &name);
    // Every registered variable in ascending (byte-wise) name order.
    static void visit(const std::function<void(ConfigVarBase::ptr)> &visitor);
    static bool isValidName(const std::string &name);

    // The one way a document of the service (the upgrade document's "configvars", parameters
    // the service pushes) sets a variable. source names the document for the log. A variable
    // marked LOCAL is left as it is, with a WARN line on "ostrel:config" that names it and the
    // source but never the text.
    enum ServiceSetResult {
        SERVICE_SET_APPLIED,  // the text was accepted (or equals the value)
        SERVICE_SET_UNREGISTERED,  // no variable has that name
        SERVICE_SET_LOCAL_ONLY,  // refused: only local sources may set it
        SERVICE_SET_REJECTED,  // the variable refused the text (type or validator)
    };
    static ServiceSetResult setFromService(const std::string &name, const std::string &text,
                                           const std::string &source);

    // Outside sources (config_registry.cpp): every environment variable, and every value of a
    // registry key, named after a registered variable is handed to its fromString.
    static void loadFromEnvironment();
    static void loadFromRegistry(platform::HKEY root, const std::u16string &subKey);
    // A registry key kept under watch, re-applied after every change (config_registry.h).
    class RegistryMonitor;
    // Starts watching the key on the I/O manager, applies it once and returns the monitor; the
    // watch lasts while the caller keeps the monitor.
    static boost::shared_ptr<RegistryMonitor>
    monitorRegistry(IOManager &ioManager, platform::HKEY root, const std::u16string &subKey);

private:
    // Registers the variable unless the name is taken; the first registration stays.
    static void add(const ConfigVarBase::ptr &var);
};

// Sets a variable from text for the length of a scope and restores the old text afterwards.
class ScopedConfigVarOverride
{
public:
    ScopedConfigVarOverride(const std::string &name, const std::string &value);
    ~ScopedConfigVarOverride();
    ScopedConfigVarOverride(const ScopedConfigVarOverride &) = delete;
    ScopedConfigVarOverride &operator=(const ScopedConfigVarOverride &) = delete;

private:
    ConfigVarBase::ptr m_var;
    std::string m_oldValue;
};

}  // namespace Ostrel
