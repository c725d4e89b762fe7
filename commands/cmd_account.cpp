// The account commands: account (what the client knows of the account), hosts (the machines
// authorised for the sync container), deviceidentity (the identity reported to the account
// service) and cas (the CAS user information of an account).
#include <iomanip>
#include <ostream>
#include <set>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "commands/command_framework.h"
#include "commands/command_output.h"
#include "commands/command_table.h"
#include "commands/navigate.h"
#include "kelvane/varo.h"
#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/uri.h"
#include "sync/core/client_settings.h"
#include "sync/core/sync_engine.h"
#include "sync/services/cas_client.h"
#include "sync/services/connection_manager.h"
#include "sync/services/credentials.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/file_metadata.h"
#include "sync/services/host_authorization.h"
#include "sync/services/machine_identity.h"
#include "sync/services/service_urls.h"
#include "sync/services/varo_facade.h"

namespace po = boost::program_options;

namespace SyncCommands {

namespace {

// The built-in CAS hosts: the production one, and the one that serves the alternate (test)
// account-service hosts.
Ostrel::ConfigVar<std::string>::ptr g_casDefault = Ostrel::Config::lookup<std::string>(
    "zosync.casdefaulthost", "cas.kivo.com", "CAS host the cas command asks by default");
// Takes the place of the default when usesAlternateServiceHost() is true. Whichever of the two is
// chosen also becomes the one server that may receive the stored password without --user and
// --password, so changing either value changes where that password can go.
Ostrel::ConfigVar<std::string>::ptr g_casAlternate = Ostrel::Config::lookup<std::string>(
    "zosync.casalternatehost", "cas.qa.kivo.com",
    "CAS host the cas command asks by default when the account service is an alternate one");

// Looks the setting up by name without knowing its type. A name that isn't registered gives an
// empty string, so a caller prints a blank value instead of failing.
std::string settingText(const std::string &name)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
    return var ? var->toString() : std::string();
}

// Pads the label to 26 columns so that the values line up. The longest label here, "Quota used
// other devices:", has 25 characters; one of 26 or more would run straight into its value. The
// width applies to this one output only, but std::left stays set on the stream, which is why the
// quota rows switch to std::right themselves.
void labelled(std::ostream &os, const std::string &label)
{
    os << std::left << std::setw(26) << label;
}

// Maps the encryption number of the machine record to display text. Numbers outside the four known
// ones, such as 2, come out as UNKNOWN, so an unexpected value still prints a row.
std::string encryptionTypeName(std::int32_t kind)
{
    switch (kind) {
    case 0:
        return "DEFAULT";
    case 1:
        return "CUSTOM";
    case 17:
        return "AES";
    case 0x40000000:
        return "NOTSET";
    default:
        return "UNKNOWN";
    }
}

// True only when the stored configuration allows KEY_SOURCE_URL and nothing else, since the whole
// value is compared for equality. Without a configuration store the answer is false, and the
// account command then shows the type from the machine record.
bool isAdministratorKey(Sync::SyncEngine &engine)
{
    boost::shared_ptr<Sync::ConfigStore> store = engine.configStore();
    if (!store)
        return false;
    Sync::EncryptionConfig config;
    Sync::loadEncryptionConfig(store, config);
    return config.allowedSources == Sync::KEY_SOURCE_URL;
}

// Prints in two stages: first what the client can tell without a login, then, once the facade is
// validated, the quota, container, encryption and site details.
class CommandAccount : public CommandBase
{
public:
    CommandAccount()
        : CommandBase(USER, "account", "Display information about your Kivo account.",
                      "Information includes account name, computer name, total storage and "
                      "encryption key type.")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("bytes", "Display file sizes in bytes.");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::VaroFacade> facade = engine.varoFacade();
        // Checked before the heading is written, so without a facade the output is this single
        // line.
        if (!facade) {
            os << "Account information unavailable" << std::endl;
            return;
        }
        const bool human = !vm.count("bytes");
        os << "Account Info" << std::endl << "------------" << std::endl << std::endl;
        labelled(os, "Email:");
        os << engine.credentials().userName << std::endl;
        labelled(os, "Machine name:");
        os << Sync::getComputerName() << std::endl;
        labelled(os, "Account server (VARO):");
        os << settingText("kivo.varohost") << std::endl;
        // The rows above come from the credentials, the computer name and a setting. Those below
        // depend on a validated facade, so a new row that needs account data belongs after this
        // check.
        if (!facade->validated()) {
            os << "Additional VARO information unavailable until after successful login"
               << std::endl;
            return;
        }
        Sync::QuotaInfo quota;
        engine.getQuotaInfo(quota);
        labelled(os, "Quota:");
        // Sizes are right-aligned in 16 columns after the 26 of the label, so they end at column
        // 42 whether they are printed in bytes or in readable units. A longer text isn't cut; it
        // just pushes past that column.
        os << std::right << std::setw(16) << formatSize(quota.total, human) << std::endl;
        labelled(os, "Quota used:");
        os << std::right << std::setw(16) << formatSize(quota.used, human) << std::endl;
        labelled(os, "Quota used other devices:");
        os << std::right << std::setw(16) << formatSize(quota.otherUsed, human) << std::endl;
        labelled(os, "Root admin:");
        os << facade->rootAdminId() << std::endl;
        labelled(os, "Container id:");
        os << facade->getContainerId() << std::endl << std::endl;
        const Kelvane::VARO::MachineInfo &machine = facade->getMachineInfo();
        labelled(os, "Machine encryption:");
        // An administrator key takes precedence: the type in the machine record is shown only when
        // the local configuration doesn't restrict the key source to a URL.
        os << (isAdministratorKey(engine) ? std::string("Administrator Key")
                                           : encryptionTypeName(machine.encryption))
           << std::endl;
        labelled(os, "Key hash (VARO):");
        os << machine.encryptionKeyHash << std::endl << std::endl;
        const Kelvane::VARO::ConfigDetails &details = facade->configDetails();
        labelled(os, "Site:");
        os << details.site << std::endl;
        labelled(os, "Vandril (from VARO):");
        os << details.dataRedirect << std::endl;
        const std::string overrideHost = settingText("kivo.vandrilhost");
        // The second row appears only when the local setting differs from the host VARO gave;
        // equal values need just one row.
        if (details.dataRedirect != overrideHost) {
            labelled(os, "Vandril (override):");
            os << overrideHost << std::endl;
        }
    }
};

// Lists the authorised machines unless --clearall is given. Only clearall is tested, so --list
// acts like no option at all, and clearall wins when both are present.
class CommandHosts : public CommandBase
{
public:
    CommandHosts() : CommandBase(SYNC_ONLY, "hosts", "Manage list of registered sync machines.", "")
    {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("list", "list all hosts (default)")("clearall", "clear all hosts");
        return o;
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        boost::shared_ptr<Sync::HostAuthorization> hosts = engine.getHostAuthorization();
        std::set<std::string> names;
        // The names must be copied before the clear below, which reports them afterwards. Without
        // a host authorization object the set stays empty and both branches print NONE. Being a
        // std::set, it prints in sorted order without duplicates.
        if (hosts)
            hosts->getHosts(names);
        if (vm.count("clearall")) {
            if (hosts)
                runOnFiber(engine, [&] { hosts->clear(); });
            // Said before the answer, so that whoever cleared the list knows what it held.
            os << "Cleared authorized sync machines: ";
            if (names.empty())
                os << "NONE";
            // The separator goes before each name but the first, giving for example "a, b" with no
            // trailing comma.
            for (auto it = names.begin(); it != names.end(); ++it)
                os << (it == names.begin() ? "" : ", ") << *it;
            os << std::endl << "ok";
            return;
        }
        os << "Authorized Sync Machines" << " : ";
        if (names.empty()) {
            os << "NONE" << std::endl;
            return;
        }
        os << std::endl;
        for (const std::string &name : names)
            os << "\t" << name << std::endl;
    }
};

// Shows the machine hash and, outside sync mode, the three parts listed as its inputs.
class CommandDeviceIdentity : public CommandBase
{
public:
    CommandDeviceIdentity()
        : CommandBase(BACKUP_ONLY, "deviceidentity",
                      "Display identity information for the computer running the Kivo software.",
                      "")
    {}

    void execute(const po::variables_map &, CommandContext &,
                 std::ostream &os) const override
    {
        const bool syncMode = Sync::configuredSyncMode();
        MachineIdentity identity(syncMode);
        os << "Device Identity Information" << std::endl
           << "------------" << std::endl
           << "Device Id: " << identity.machineHash() << std::endl;
        // In sync mode the output ends with the hash; the device name, MAC address and SID are
        // left out.
        if (syncMode)
            return;
        os << std::endl
           << "Device Id calculated from:" << std::endl
           << "Device Name: " << identity.hostPart() << std::endl
           << "Device MAC address: " << identity.macPart() << std::endl
           << "Device Sid: " << identity.sidPart() << std::endl;
    }
};

// The host part of a CAS address ("host" or "host:port"; an "https://" in front is allowed).
// Empty for any other scheme: the account's password never travels in the clear.
std::string casHostOf(const std::string &address)
{
    const std::string https = "https://";
    std::string host = address;
    if (host.compare(0, https.size(), https) == 0)
        host = host.substr(https.size());
    else if (host.find("://") != std::string::npos)
        return std::string();
    while (!host.empty() && host.back() == '/')
        host.pop_back();
    // Refuses a path, query, fragment, user part or space. Thus "host/path" and "user@host" both
    // give an empty result, and what remains can be compared as plain text with the host and port
    // of a request.
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
        return std::string();
    return host;
}

class CommandCasInfo : public CommandBase
{
public:
    CommandCasInfo() : CommandBase(ADVANCED, "cas", "Show account info as exposed by CAS.", "") {}

    po::options_description options() const override
    {
        po::options_description o = emptyOptions();
        o.add_options()("url", po::value<std::string>(), "Address of CAS server")(
            "user,u", po::value<std::string>(),
            "Email of kivo account to query (by default current account is used)")(
            "password,p", po::value<std::string>(),
            "Password for kivo account to query (by default current account password is used)");
        return o;
    }

    // Builds the description of the command line with a fixed word in place of the password, so
    // the value typed by the user doesn't appear in it.
    void describe(const std::string &, const po::variables_map &vm, std::ostream &os) override
    {
        os << "cas";
        if (vm.count("url"))
            os << " --url " << vm["url"].as<std::string>();
        if (vm.count("user"))
            os << " --user " << vm["user"].as<std::string>();
        if (vm.count("password"))
            os << " --password (secret)";
    }

    void execute(const po::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override
    {
        Sync::SyncEngine &engine = context.syncEngine();
        const std::string builtIn = Sync::usesAlternateServiceHost() ? g_casAlternate->value()
                                                                     : g_casDefault->value();
        const std::string given = vm.count("url") ? vm["url"].as<std::string>() : builtIn;
        const std::string host = casHostOf(given);
        // A configured host passes through casHostOf() too, so an unusable setting ends here just
        // like a bad --url.
        if (host.empty()) {
            os << "cas: the CAS address must be an https address or a host name: " << given
               << std::endl;
            return;
        }
        const bool ownServer = host == casHostOf(builtIn);
        if (!ownServer && (!vm.count("user") || !vm.count("password"))) {
            // The account's stored password goes to the account's own CAS server only.
            os << "cas: a CAS server other than " << builtIn
               << " needs --user and --password" << std::endl;
            return;
        }
        // Each value falls back separately to the engine's credentials. For another server the
        // check above has made sure both were given, so neither fallback is reached.
        const std::string user =
            vm.count("user") ? vm["user"].as<std::string>() : engine.credentials().userName;
        const std::string password =
            vm.count("password") ? vm["password"].as<std::string>() : engine.credentials().password;

        boost::shared_ptr<Sync::ConnectionManager> manager = engine.getConnectionManager();
        // A local copy, so the credentials callback and verification flags set below apply to this
        // command's broker and leave the manager's own options alone.
        Ostrel::HTTP::RequestBrokerOptions options = manager->requestBrokerOptions();
        // Answers the CAS server's challenge with the account's (or the given) user name and
        // password.
        auto casCredentials = [user, password, host](
                                  const Ostrel::URI &uri,
                                  boost::shared_ptr<Ostrel::HTTP::ClientRequest>,
                                  std::string &scheme, std::string &, std::string &u,
                                  std::string &p, size_t asked) {
            // Only the CAS server itself, over TLS, and only once per request.
            std::string asking = uri.authority.host;
            // The port is added only when the URI states one, matching the form casHostOf() keeps.
            // With host "cas.kivo.com:8443", a request to "cas.kivo.com" without that port gets no
            // credentials.
            if (uri.authority.portDefined)
                asking += ":" + std::to_string(uri.authority.port);
            // Returning false leaves the output arguments untouched. The count stops a rejected
            // password from being offered again, and the host comparison withholds it from a
            // server reached by redirect.
            if (asked > 0 || uri.scheme != "https" || asking != host)
                return false;
            // Basic merely encodes the password and doesn't encrypt it, so it relies on the https
            // test above.
            scheme = "Basic";
            u = user;
            p = password;
            return true;
        };
        options.serverCredentials = casCredentials;
        // Set explicitly, whatever the manager's options held, because the password must reach
        // only a server whose certificate checks out for this host.
        options.verifyPeer = true;
        options.verifyHost = true;
        // getCasUserInfo() receives a broker but no address, so the chosen host is put into the
        // setting instead. The override must be declared before the request runs and stay in scope
        // until it has finished.
        Ostrel::ScopedConfigVarOverride overrideHost("kivo.cashost", host);
        os << "Contacting " << host << std::endl;
        std::string answer;
        // The lambda writes to a local by reference and the answer is printed right after, so this
        // depends on runOnFiber() returning only once the work is done.
        runOnFiber(engine, [&] {
            Ostrel::HTTP::RequestBroker::ptr broker = manager->createRequestBroker(options);
            answer = Sync::getCasUserInfo(broker);
        });
        os << answer;
    }
};

}  // namespace

// The command classes are private to this source, so this function is the only way to reach them;
// a new account command must be added here to become available.
void registerAccountCommands(CommandFramework &framework)
{
    framework.registerCommand(boost::make_shared<CommandAccount>());
    framework.registerCommand(boost::make_shared<CommandHosts>());
    framework.registerCommand(boost::make_shared<CommandDeviceIdentity>());
    framework.registerCommand(boost::make_shared<CommandCasInfo>());
}

}  // namespace SyncCommands
