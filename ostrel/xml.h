#pragma once
// A non-validating, event-driven XML tokenizer: it checks the document's structure and reports
// what it meets to a handler, building no tree and decoding no entity.
#include <string>

#include "ostrel/ragel.h"

namespace Ostrel {

// The text of one of the five predefined entity references ("&lt;", "&gt;", "&amp;", "&apos;",
// "&quot;", given whole), else null. The tokenizer hands references to its handler unexpanded.
const char *predefinedXMLEntity(const std::string &reference);

class XMLParserEventHandler
{
public:
    virtual ~XMLParserEventHandler() {}
    virtual void startElement(const std::string &name) {}
    virtual void endElement(const std::string &name) {}
    virtual void closeEmptyElement() {}
    virtual void attributeName(const std::string &name) {}
    virtual void attributeValue(const std::string &value) {}
    virtual void text(const std::string &text) {}
    virtual void entityReference(const std::string &reference) {}
};

class XMLParser : public RagelParserWithStack
{
public:
    explicit XMLParser(XMLParserEventHandler &handler);

    void init() override;
    bool finished() const override { return false; }
    bool complete() const override;
    bool error() const override;

protected:
    void exec() override;

private:
    XMLParserEventHandler &m_handler;
};

}  // namespace Ostrel
