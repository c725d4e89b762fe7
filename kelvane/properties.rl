// The machine that reads property lists out of header values.
// ragel-style: -G2
// ragel-style-sanitized: -T0
#include "kelvane/properties.h"

#include "ostrel/ragel.h"

#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-const-variable"

namespace Kelvane {
namespace {

// A quoted string without its quotes and with its backslash escapes reduced; a token as it stands.
std::string unquoteText(const char *begin, const char *end)
{
    if (begin == end || *begin != '"')
        return std::string(begin, end);
    ++begin;
    if (end != begin && end[-1] == '"')
        --end;
    std::string out;
    out.reserve(static_cast<size_t>(end - begin));
    for (const char *c = begin; c < end; ++c) {
        if (*c == '\\' && c + 1 < end)
            ++c;
        out += *c;
    }
    return out;
}

%%{
    machine properties_parser;

    action start_text { mark = fpc; }
    action end_name {
        m_name = unquoteText(mark, fpc);
        mark = NULL;
    }
    action end_value {
        (*m_result)[m_name] = unquoteText(mark, fpc);
        mark = NULL;
    }

    CRLF = "\r"? "\n";
    LWS = ( [ \t] | CRLF [ \t] )+;
    tchar = [!#$%&'*+\-.^_|~`] | digit | alpha;
    token = tchar+;
    # Any byte but the control characters; a tab is allowed, and a line break only as folding
    # white space (followed by a space or tab).
    qdtext = ( any - cntrl - ["\\] ) | "\t";
    quoted_pair = "\\" (0..127);
    quoted_string = "\"" ( qdtext | LWS | quoted_pair )* "\"";
    word = token | quoted_string;

    name = word >start_text %end_name;
    value = word >start_text %end_value;
    pair = name LWS? "=" LWS? value;
    main := pair ( LWS? "," LWS? pair )* LWS?;

    write data;
}%%

class PropertiesParser : public Ostrel::RagelParserWithStack
{
public:
    explicit PropertiesParser(std::map<std::string, std::string> &result) : m_result(&result) {}

    void init() override
    {
        RagelParserWithStack::init();
        top = 0;
        m_name.clear();
        %% write init;
    }
    bool finished() const override { return false; }
    bool complete() const override { return cs >= properties_parser_first_final; }
    bool error() const override { return cs == properties_parser_error; }

protected:
    void exec() override
    {
        %% write exec;
    }

private:
    std::string m_name;
    std::map<std::string, std::string> *m_result;
};

}  // namespace

std::map<std::string, std::string> parseProperties(const std::string &text)
{
    std::map<std::string, std::string> result;
    PropertiesParser parser(result);
    parser.parse(text);
    return result;
}

}  // namespace Kelvane
