#pragma once
// Reader of the XML property lists of the upgrade-information document: the top-level key/string
// pairs and those of the "configvars" dictionary, each into a flat map, and the application of the
// latter to the registered configuration variables.
#include <map>
#include <string>

#include "ostrel/xml.h"

// The text of one of the five predefined XML entity references ("&amp;" and so on); any other
// reference, numeric ones included, gives the empty text.
std::string decodeXMLEntities(const std::string &reference);

class PListXMLParser : public Ostrel::XMLParserEventHandler
{
public:
    PListXMLParser(std::map<std::string, std::string> *values,
                   std::map<std::string, std::string> *configVars);

    void startElement(const std::string &name) override;
    void endElement(const std::string &name) override;
    void text(const std::string &run) override;
    void entityReference(const std::string &reference) override;

private:
    std::map<std::string, std::string> *m_values;
    std::map<std::string, std::string> *m_configVars;
    std::string m_text;
    std::string m_key;
    bool m_inConfigVars;
};

namespace Sync {
namespace PList {

// Clears values (not configVars) and fills both from the document; std::invalid_argument
// "Invalid XML!" when the text is not well-formed.
void parseXML(const std::string &xml, std::map<std::string, std::string> &values,
              std::map<std::string, std::string> &configVars);

// Sets each named variable from its text, as a source from the service: unknown names, refused
// values and variables only local settings may set are logged and skipped. Never throws.
void applyConfigVars(const std::map<std::string, std::string> &configVars);

}  // namespace PList
}  // namespace Sync
