/*
 * Turns each parser callback into a string made of a kind word and, except for "empty", a space
 * and the argument exactly as received, all in one list that preserves their order.
 */
#pragma once
// Records the XML parser's events as one line each, for comparison.
#include <string>
#include <vector>

#include "ostrel/xml.h"

namespace ParsersTest {

class RecordingHandler : public Ostrel::XMLParserEventHandler
{
public:
    void startElement(const std::string &name) override { events.push_back("start " + name); }
    void endElement(const std::string &name) override { events.push_back("end " + name); }
    void closeEmptyElement() override { events.push_back("empty"); }
    void attributeName(const std::string &name) override { events.push_back("attr " + name); }
    void attributeValue(const std::string &value) override { events.push_back("value " + value); }
    void text(const std::string &text) override { events.push_back("text " + text); }
    void entityReference(const std::string &ref) override { events.push_back("ref " + ref); }

    // Events accumulate over the recorder's lifetime, so use a new one per document.
    std::vector<std::string> events;
};

}  // namespace ParsersTest
