/*
 * Reads key/string pairs from a property list through parser events and applies the configuration
 * part. text and entityReference gather characters in m_text; the end of a key moves them to
 * m_key, and the end of a string stores them under that key, in the map that m_inConfigVars
 * selects. applyConfigVars is a separate step that parseXML does not start.
 */
#include "sync/services/plist.h"

#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"

namespace {
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:util");
}

std::string decodeXMLEntities(const std::string &reference)
{
    const char *text = Ostrel::predefinedXMLEntity(reference);
    return text ? text : std::string();
}

// Keeps both pointers without owning them; the maps must outlive the parser, and neither may be
// null.
PListXMLParser::PListXMLParser(std::map<std::string, std::string> *values,
                               std::map<std::string, std::string> *configVars)
    : m_values(values), m_configVars(configVars), m_inConfigVars(false)
{}

void PListXMLParser::startElement(const std::string &name)
{
    if (name == "dict") {
        // The outermost dict comes before any key and needs no action.
        if (m_key.empty())
            return;
        if (m_key == "configvars") {
            m_inConfigVars = true;
        } else {
            OSTREL_LOG_WARNING(g_log) << "Nested dict type not supported by plist parser";
        }
    } else if (name == "array" && !m_key.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Ignoring plist key " << m_key
                                  << " because of unsupported type " << name;
        // With the key gone, the strings inside the array find no key and are not stored.
        m_key.clear();
    }
}

void PListXMLParser::endElement(const std::string &name)
{
    if (name == "dict") {
        m_inConfigVars = false;
        m_text.clear();
    } else if (name == "key") {
        // A new key replaces one still waiting for a value.
        m_key = m_text;
        m_text.clear();
    } else if (name == "string") {
        // An empty string element stores nothing, so its key is absent from the map instead of
        // mapped to an empty text.
        if (!m_key.empty() && !m_text.empty()) {
            std::map<std::string, std::string> &target = m_inConfigVars ? *m_configVars : *m_values;
            // A repeated key overwrites the earlier value.
            target[m_key] = m_text;
            m_key.clear();
        }
        m_text.clear();
    } else if (name == "data" || name == "date" || name == "real" || name == "integer") {
        OSTREL_LOG_WARNING(g_log) << "Ignoring plist key " << m_key
                                  << " because of unsupported type " << name;
        m_key.clear();
        m_text.clear();
    } else {
        m_text.clear();
    }
}

void PListXMLParser::text(const std::string &run)
{
    // Skips the blank runs between elements. Other runs are appended, not assigned, because an
    // entity reference splits one value over several calls.
    if (run.find_first_not_of(" \r\t\n") != std::string::npos)
        m_text += run;
}

void PListXMLParser::entityReference(const std::string &reference)
{
    m_text += decodeXMLEntities(reference);
}

namespace Sync {
namespace PList {

void parseXML(const std::string &xml, std::map<std::string, std::string> &values,
              std::map<std::string, std::string> &configVars)
{
    values.clear();
    PListXMLParser handler(&values, &configVars);
    Ostrel::XMLParser parser(handler);
    parser.parse(xml);
    // Events write straight into the maps, so pairs read before the error are still there when
    // this throws.
    if (parser.error())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Invalid XML!"));
}

void applyConfigVars(const std::map<std::string, std::string> &configVars)
{
    for (const auto &pair : configVars) {
        // Inside the loop, so that an exception for one variable does not keep the rest from being
        // applied.
        try {
            // The document comes from the service: settings marked local (key material,
            // secrets) are refused and logged by the setter, and a secret is never logged.
            switch (
                Ostrel::Config::setFromService(pair.first, pair.second, "the upgrade document")) {
            case Ostrel::Config::SERVICE_SET_UNREGISTERED:
                OSTREL_LOG_WARNING(g_log) << "Ignoring unregistered config var" << pair.first;
                break;
            case Ostrel::Config::SERVICE_SET_APPLIED: {
                Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(pair.first);
                OSTREL_LOG_DEBUG(g_log)
                    << "Updated config var " << pair.first << " new value: "
                    << (var && var->isSecret() ? var->displayText() : pair.second);
                break;
            }
            case Ostrel::Config::SERVICE_SET_REJECTED:
                OSTREL_LOG_WARNING(g_log) << "Failed to set new value on config var " << pair.first;
                break;
            case Ostrel::Config::SERVICE_SET_LOCAL_ONLY:
                break;
            }
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Unexpected exception applying config vars - "
                                    << boost::current_exception_diagnostic_information();
        }
    }
}

}  // namespace PList
}  // namespace Sync
