// The configuration commands: vars, setvar, clientinfo, configstore and blacklist.
#include <ostream>
#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_table.h"
#include "commands/navigate.h"
#include "ostrel/config.h"
#include "ostrel/statistics.h"
#include "sync/local/local_fs_config.h"
#include "sync/core/sync_engine.h"
#include "sync/db/configstore.h"
#include "sync/local/blacklist.h"
#include "sync/local/pathmapper.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// Written in place of a secret value, in output and in the log alike.
const char kMasked[] = "(secret)";

// Shows and changes settings held in different places: the registry of configuration variables,
// the engine's config store and the blacklist rules. Each command declares its options and reads
// them back in execute; the commands on the store and the blacklist reach their data through the
// sync engine, the others do not need it. Where a typed value can be secret, describe builds the
// masked log line and execute has to mask its own output separately, so a change to one must be
// matched in the other.
template <class T>
bool isConfigVarOf(const Ostrel::ConfigVarBase &var)
{
    // The cast is done on a pointer so that a mismatch gives null instead of throwing
    // std::bad_cast.
    return dynamic_cast<const Ostrel::ConfigVar<T> *>(&var) != nullptr;
}

// The type text of the verbose listing.
std::string typeText(const Ostrel::ConfigVarBase &var)
{
    if (isConfigVarOf<std::string>(var))
        return "class Ostrel::ConfigVar<std::string>";
    if (isConfigVarOf<bool>(var))
        return "class Ostrel::ConfigVar<bool>";
    if (isConfigVarOf<int>(var))
        return "class Ostrel::ConfigVar<int>";
    if (isConfigVarOf<unsigned int>(var))
        return "class Ostrel::ConfigVar<unsigned int>";
    // Both 64-bit forms of the platform are the 64-bit type of the listing.
    if (isConfigVarOf<long>(var) || isConfigVarOf<long long>(var))
        return "class Ostrel::ConfigVar<__int64>";
    // The types long and long long stay distinct in C++ even when both have 64 bits, so a cast to
    // one does not match the other. Where std::uint64_t is unsigned long, as on 64-bit Linux,
    // testing only unsigned long long would miss it.
    if (isConfigVarOf<unsigned long>(var) || isConfigVarOf<unsigned long long>(var))
        return "class Ostrel::ConfigVar<unsigned __int64>";
    if (isConfigVarOf<float>(var))
        return "class Ostrel::ConfigVar<float>";
    if (isConfigVarOf<double>(var))
        return "class Ostrel::ConfigVar<double>";
    // A variable of some other value type is still listed, under the name of the base class.
    return "class Ostrel::ConfigVarBase";
}

class CommandVars : public CommandBase
{
public:
    CommandVars()
        : CommandBase(USER, "vars",
                      "List the Kivo software configuration variables and their values.",
                      "These variables control some of the low-level functionality of the "
                      "software. You can review these variables to ensure the software is "
                      "configured properly. Default variable values are changed through the "
                      "kivobackup.conf file. Used only for advanced troubleshooting.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("filter", po::value<std::string>(),
                        "Display only variables containing specified substring.")(
            "verbose", "Verbose listing.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // One bare word is taken as the filter, so "vars patch" means the same as "vars --filter
        // patch".
        p.add("filter", 1);
        return p;
    }

    void execute(const po::variables_map &vm, CommandContext &, std::ostream &os) const override
    {
        // The count is tested first because reading an absent option with as throws.
        const std::string filter = vm.count("filter") ? vm["filter"].as<std::string>() : "";
        const bool verbose = vm.count("verbose") != 0;
        os << "Listing of all Config Variables" << std::endl << std::endl;
        if (vm.count("filter"))
            os << " with names containing \"" << filter << "\"" << std::endl;
        // The callback captures the locals by reference and must not be kept after execute
        // returns. It prints what displayText gives and does not ask isSecret itself, so hiding a
        // value here is up to displayText.
        Ostrel::Config::visit([&](Ostrel::ConfigVarBase::ptr var) {
            // The match is case-sensitive and can lie anywhere in the name: "min" finds
            // patch.minfilesize, "Min" does not.
            if (var->name().find(filter) == std::string::npos)
                return;
            if (verbose)
                os << var->name() << ": \n\tType: " << typeText(*var) << "\n\tValue: "
                   << var->displayText() << "\n\tDescription: " << var->description() << "\n"
                   << std::endl;
            else
                os << var->name() << " : " << var->displayText() << std::endl;
        });
    }
};

// Changes a variable in the running process by way of its text form; the variable itself converts
// the text to its type.
class CommandSetVar : public CommandBase
{
public:
    CommandSetVar()
        : CommandBase(ADVANCED, "setvar",
                      "Change the value of a configuration variable (not persisted).", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // Marking both options as required makes Boost's notify step throw when one is absent. The
        // methods describe and execute rely on that and read them without a count test.
        o.add_options()("key", po::value<std::string>()->required(),
                        "Configuration variable name.")(
            "value", po::value<std::string>()->required(), "Configuration variable value.");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // The order of the two calls fixes the order of the words: in "setvar patch.minfilesize
        // 1048576" the first is the key and the second the value.
        p.add("key", 1).add("value", 1);
        return p;
    }

    // The value of a secret variable never reaches the log.
    void describe(const std::string &commandLine, const po::variables_map &vm,
                  std::ostream &os) override
    {
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(vm["key"].as<std::string>());
        // The lookup gives null for an unknown name, hence the test before isSecret. For a secret
        // the line is put together anew, because the typed command line contains the value.
        if (var && var->isSecret())
            os << name() << " " << var->name() << " " << kMasked;
        else
            os << commandLine;
    }

    void execute(const po::variables_map &vm, CommandContext &, std::ostream &os) const override
    {
        const std::string key = vm["key"].as<std::string>();
        const std::string value = vm["value"].as<std::string>();
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(key);
        if (!var) {
            os << key << " is not a registered configvar" << std::endl;
            return;
        }
        // Has to be read before fromString, which overwrites the value it shows.
        const std::string old = var->displayText();
        // On success the new value is read back from the variable, so the message shows what was
        // stored and not what was typed. On failure the typed text would be echoed, so it is
        // masked for a secret variable: a rejected value may still be close to the real one.
        if (var->fromString(value))
            os << key << " changed from " << old << " to " << var->displayText() << std::endl;
        else
            os << "Failed to convert " << (var->isSecret() ? std::string(kMasked) : value)
               << " into to the correct type" << std::endl;
    }
};

class CommandClientInfo : public CommandBase
{
public:
    CommandClientInfo()
        : CommandBase(ADVANCED, "clientinfo", "Show internal info about the client.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("compilesettings", "Display compilation information.")(
            "ostrelstats", "Display internal statistics.")(
            "loggers", "Display each component that supports logging and its current logging "
                       "level.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &, std::ostream &os) const override
    {
        // One section is printed per call, and compilesettings comes first if other options are
        // given as well.
        if (vm.count("compilesettings")) {
            // The label is settled when this source is compiled: NDEBUG, the macro that also turns
            // assert off, selects the release text.
            os << "Compile settings: ";
#ifdef NDEBUG
            os << "[release build] NDEBUG ";
#else
            os << "[debug build] ";
#endif
            os << "LINUX ";
            // Pointers of 8 bytes mean a 64-bit build; a build with 4-byte pointers prints no word
            // size at all.
            if (sizeof(void *) == 8)
                os << "64Bit ";
            os << std::endl;
        } else if (vm.count("ostrelstats") || vm.count("loggers")) {
            Ostrel::dumpStatistics(os);
        } else {
            os << "Specify one of the available operations" << std::endl
               << std::endl
               << options() << std::endl;
        }
    }
};

class CommandConfigStore : public CommandBase
{
public:
    CommandConfigStore() : CommandBase(ADVANCED, "configstore", "Access the config store.", "") {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        // Because of the default, op is present even when it was not typed; only defaulted() can
        // tell the two cases apart, and operationAndKey depends on it.
        o.add_options()("op", po::value<std::string>()->default_value("read"),
                        "operation (read, write, or clear)")(
            "key", po::value<std::string>(), "Name of key")(
            "value", po::value<std::string>(), "New value (when op is \"write\")");
        return o;
    }
    po::positional_options_description positional() const override
    {
        po::positional_options_description p;
        // Bare words fill op first, which is why a lone key arrives as op and has to be moved by
        // operationAndKey.
        p.add("op", 1).add("key", 1).add("value", 1);
        return p;
    }

    // The operation and the key. One word alone is the key, read: "configstore name" reads
    // and "configstore write name value" writes. Without a key, the parser's error.
    static void operationAndKey(const po::variables_map &vm, std::string &op, std::string &key)
    {
        // For "configstore name", op arrives as "name" with no key, so the key becomes "name" and
        // op becomes "read". For "configstore --key name", op keeps its default and the key is
        // used as given.
        op = vm["op"].as<std::string>();
        if (vm.count("key")) {
            key = vm["key"].as<std::string>();
        } else if (!vm["op"].defaulted() && op != "read" && op != "write" && op != "clear") {
            key = op;
            op = "read";
        } else {
            // Reached when nothing was typed, or only a bare "read", "write" or "clear". A key
            // that is itself called "read" therefore has to follow an operation, as in
            // "configstore read read".
            throw po::required_option("--key");
        }
    }

    // A value for a "secure" parameter is a secret: the log line shows the mask.
    void describe(const std::string &commandLine, const po::variables_map &vm,
                  std::ostream &os) override
    {
        std::string op, key;
        operationAndKey(vm, op, key);
        // The key must be worked out first, since it decides whether the value is secret. Without
        // a typed value there is nothing to hide, and the line is logged as it stands.
        if (Sync::ConfigStore::isSecureParam(key) && vm.count("value"))
            os << name() << " " << op << " " << key << " " << kMasked;
        else
            os << commandLine;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::ConfigStore> store = engine.configStore();
        if (!store) {
            os << name() << " unavailable (no ConfigStore)" << std::endl;
            return;
        }
        std::string op, key;
        // The same helper as in describe, so the logged operation and the one carried out cannot
        // differ. It may throw when there is no key.
        operationAndKey(vm, op, key);
        const bool secure = Sync::ConfigStore::isSecureParam(key);
        std::string value;
        bool forced = false;
        if (op == "read") {
            // A successful get also fills forced, which puts a "[forced] " prefix before the key.
            // Secure parameters show the mask in place of the value.
            if (store->get(key, value, forced))
                os << (forced ? "[forced] " : "") << key << " : " << (secure ? kMasked : value);
            else
                os << "No value for " << key;
            os << std::endl;
        } else if (op == "write") {
            // The parser treats value as optional because read and clear do without it, so write
            // has to check for it here.
            if (!vm.count("value")) {
                os << "write operation requires a value argument" << std::endl;
                return;
            }
            // Any exception from the store becomes a message, and the command then ends normally.
            // A successful write prints nothing.
            try {
                store->set(key, vm["value"].as<std::string>());
            } catch (...) {
                os << "Failed to set Parameter.  Error: "
                   << boost::current_exception_diagnostic_information() << std::endl;
            }
        } else if (op == "clear") {
            store->remove(key);
            // Asking again after the removal shows whether a value is still in effect. If so, the
            // local one is gone but the other remains and is printed, masked for a secure key;
            // otherwise the output is "Cleared".
            if (store->get(key, value, forced))
                os << "Local value of " << key
                   << " cleared.  Value retrieved from VARO remains: " << (secure ? kMasked : value);
            else
                os << "Cleared";
            os << std::endl;
        } else {
            // Reached by an unknown word followed by a key: "configstore erase name" keeps "erase"
            // as op, whereas "configstore erase" alone would read a key of that name.
            os << "Unsupported operation" << std::endl;
        }
    }
};

// Tests a single path, lists the rules, or does both in that order; with no option at all it lists
// the rules.
class CommandListBlacklistRules : public CommandBase
{
public:
    CommandListBlacklistRules()
        : CommandBase(ADVANCED, "blacklist",
                      "Access the rules that control exclusion of files and directories.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("list", "List the rules.")(
            "test", po::value<std::string>(),
            "Test whether specified path is excluded by current blacklist rules.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        Sync::LocalFSConfig &config = engine.localFSConfig();
        if (vm.count("test")) {
            const std::string path = vm["test"].as<std::string>();
            if (path.empty()) {
                os << "No path was specified to test" << std::endl;
                return;
            }
            std::string local, remote;
            // The typed path is resolved with the help of the working directory. When that fails
            // the command stops, without listing the rules even if list was given.
            if (!resolveTypedPath(engine, context.workingDirectory(), path, local, remote, os))
                return;
            // The rules are applied to the local form of the path; the remote form is filled in by
            // the same call but not used here.
            os << (config.blacklist().isBlacklisted(local) ? "Excluded" : "Not Excluded")
               << std::endl;
            // With test alone the work ends here, and only a list option given as well leads on to
            // the rules.
            if (!vm.count("list"))
                return;
        }
        os << "Blacklist Rules" << std::endl << std::endl << config.blacklist().describe();
    }
};

}  // namespace

// The command classes are confined to this source by the unnamed namespace, so a new one becomes
// available only by being registered here.
void registerConfigurationCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandVars>());
    framework.registerCommand(boost::make_shared<CommandSetVar>());
    framework.registerCommand(boost::make_shared<CommandClientInfo>());
    framework.registerCommand(boost::make_shared<CommandConfigStore>());
    framework.registerCommand(boost::make_shared<CommandListBlacklistRules>());
}

}  // namespace SyncCommands
