// Generated XML machine: the document structure of XML 1.0 read byte by byte, with events.
#include "ostrel/xml.h"

#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-const-variable"

%%{
    machine xml;

    prepush { prepush(); }
    postpop { postpop(); }

    action mark { mark = fpc; }
    action mark_next { mark = fpc + 1; }
    action start_element { m_handler.startElement(std::string(mark, fpc)); mark = NULL; }
    action end_element { m_handler.endElement(std::string(mark, fpc)); mark = NULL; }
    action close_empty { m_handler.closeEmptyElement(); }
    action attribute_name { m_handler.attributeName(std::string(mark, fpc)); mark = NULL; }
    action attribute_value {
        if (fpc > mark)
            m_handler.attributeValue(std::string(mark, fpc));
        mark = NULL;
    }
    action text { m_handler.text(std::string(mark, fpc)); mark = NULL; }
    action entity { m_handler.entityReference(std::string(mark, fpc)); mark = NULL; }
    action call_content { fcall content; }
    action return_content { fret; }

    # Bytes are taken one at a time as codes 0 to 255 (here signed: 128-255 are -128..-1).
    S = [\t\n\r ]+;
    Eq = S? "=" S?;
    Char = [\t\n\r] | (32..127) | (-128..-1);
    high_name_start = (-64..-42) | (-40..-10) | (-8..-1);
    NameStartChar = [:_A-Za-z] | high_name_start;
    NameChar = NameStartChar | [\-.0-9] | -73;
    Name = NameStartChar NameChar*;

    VersionNum = "1." digit+;
    VersionInfo = S "version" Eq ( "'" VersionNum "'" | "\"" VersionNum "\"" );
    EncName = [A-Za-z] [A-Za-z0-9._\-]*;
    EncodingDecl = S "encoding" Eq ( "'" EncName "'" | "\"" EncName "\"" );
    YesNo = "yes" | "no";
    SDDecl = S "standalone" Eq ( "'" YesNo "'" | "\"" YesNo "\"" );
    XMLDecl = "<?xml" VersionInfo EncodingDecl? SDDecl? S? "?>";

    Comment = "<!--" ( (Char - "-") | ("-" (Char - "-")) )* "-->";
    PITarget = Name - ( [Xx] [Mm] [Ll] );
    PI = "<?" PITarget ( "?>" | S (Char - "?")* "?>" );

    SystemLiteral = "\"" (any - "\"")* "\"" | "'" (any - "'")* "'";
    PubidChar = [ \r\na-zA-Z0-9] | [\-'()+,./:=?;!*#@$_%];
    PubidLiteral = "\"" PubidChar* "\"" | "'" (PubidChar - "'")* "'";
    ExternalID = "SYSTEM" S SystemLiteral | "PUBLIC" S PubidLiteral S SystemLiteral;
    doctypedecl = "<!DOCTYPE" S Name (S ExternalID)? S? ( "[" "]" S? )? ">";

    Misc = Comment | PI | S;

    AttValue = "\"" @mark_next (any - [<"])* "\"" @attribute_value
             | "'" @mark_next (any - [<'])* "'" @attribute_value;
    Attribute = Name >mark %attribute_name Eq AttValue;
    # The start of a tag up to its closing ">" or "/>".
    TagStart = "<" Name >mark %start_element ( S Attribute )* S?;
    Element = TagStart ( ">" @call_content | "/>" %close_empty );

    Reference = ( "&" Name ";" | "&#" digit+ ";" | "&#x" xdigit+ ";" ) >mark %entity;
    CharData = ( (any - [<&])+ - ( any* "]]>" any* ) ) >mark %text;
    CDSect = "<![CDATA[" (Char - "]")* "]]>";
    ETag = "</" Name >mark %end_element S? ">" @return_content;

    content := ( CharData? ( ( Element | Reference | CDSect | PI | Comment ) CharData? )* ) ETag;

    prolog = XMLDecl? Misc* ( doctypedecl Misc* )?;
    main := prolog Element Misc*;

    write data;
}%%

namespace Ostrel {

XMLParser::XMLParser(XMLParserEventHandler &handler)
    : m_handler(handler)
{
}

void XMLParser::init()
{
    RagelParserWithStack::init();
    top = 0;
    %% write init;
}

bool XMLParser::complete() const
{
    return cs >= xml_first_final;
}

bool XMLParser::error() const
{
    return cs == xml_error;
}

const char *predefinedXMLEntity(const std::string &reference)
{
    static const char *const entities[][2] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}, {"&apos;", "'"}, {"&quot;", "\""}};
    for (const auto &entity : entities)
        if (reference == entity[0])
            return entity[1];
    return nullptr;
}

void XMLParser::exec()
{
    %% write exec;
}

}
