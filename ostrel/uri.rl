// Generated machines for URI references, authorities, paths and query strings.
#include "ostrel/uri.h"

#include <stdexcept>

#include "ostrel/exception.h"

#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-const-variable"


%%{
    # The grammar of a URI reference and its actions, shared with the HTTP head parser (Location).
    # The actions fill *m_uri, *m_segments and *m_authority and collect tokens from `mark`.
    machine uri_grammar;

    action mark { mark = fpc; }
    action mark_next { mark = fpc + 1; }

    # Schemes compare without regard to case; one spelling keeps every comparison in agreement.
    action save_scheme {
        m_uri->scheme.assign(mark, fpc - mark);
        for (char &c : m_uri->scheme)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        m_uri->schemeDefined = true;
        mark = NULL;
    }

    # A path that starts with "/" starts with an empty segment; the "/" opens the next one.
    action root_slash {
        m_segments->push_back(std::string());
        mark = fpc + 1;
    }
    action slash { mark = fpc + 1; }
    action save_segment {
        m_segments->push_back(Ostrel::unescape(std::string(mark, fpc)));
        mark = NULL;
    }

    # "//" shows an authority: the empty segment of the first "/" was not a path after all.
    action authority_start {
        m_segments->clear();
        m_authority->hostDefined = true;
        mark = fpc + 1;
    }
    # The host and port actions also run for text that turns out to be userinfo ("a:b@h"); the
    # "@" puts them back.
    action save_userinfo {
        m_authority->userinfo = Ostrel::unescape(std::string(mark, fpc));
        m_authority->userinfoDefined = true;
        m_authority->hostDefined = true;
        m_authority->host.clear();
        m_authority->port = -1;
        m_authority->portDefined = false;
        mark = fpc + 1;
    }
    action save_host {
        m_authority->host = Ostrel::unescape(std::string(mark, fpc));
        m_authority->hostDefined = true;
    }
    action port_start {
        m_authority->port = -1;
        m_authority->portDefined = true;
        m_authority->hostDefined = true;
    }
    action port_digit {
        m_authority->port = (m_authority->port < 0 ? 0 : m_authority->port * 10) + (fc - '0');
    }
    action authority_end { mark = NULL; }

    action save_query {
        m_uri->query.assign(mark, fpc - mark);
        m_uri->queryDefined = true;
        mark = NULL;
    }
    action save_fragment {
        m_uri->fragment = Ostrel::unescape(std::string(mark, fpc));
        m_uri->fragmentDefined = true;
        mark = NULL;
    }

    sub_delims = [!$&'()*+,;=];
    unreserved = alpha | digit | [\-._~];
    pct_encoded = "%" xdigit xdigit;
    pchar = unreserved | pct_encoded | sub_delims | [:@];

    scheme = (alpha (alpha | digit | [+\-.])*) >mark %save_scheme;

    dec_octet = digit | [1-9] digit | "1" digit{2} | "2" [0-4] digit | "25" [0-5];
    IPv4address = dec_octet "." dec_octet "." dec_octet "." dec_octet;
    h16 = xdigit{1,4};
    ls32 = (h16 ":" h16) | IPv4address;
    IPv6address =                                  (h16 ":"){6} ls32
                |                             "::" (h16 ":"){5} ls32
                | (                    h16)?  "::" (h16 ":"){4} ls32
                | ((h16 ":"){0,1} h16)? "::" (h16 ":"){3} ls32
                | ((h16 ":"){0,2} h16)? "::" (h16 ":"){2} ls32
                | ((h16 ":"){0,3} h16)? "::" h16 ":" ls32
                | ((h16 ":"){0,4} h16)? "::" ls32
                | ((h16 ":"){0,5} h16)? "::" h16
                | ((h16 ":"){0,6} h16)? "::";
    IPvFuture = "v" xdigit+ "." (unreserved | sub_delims | ":")+;
    IP_literal = "[" (IPv6address | IPvFuture) "]";
    reg_name = (unreserved | pct_encoded | sub_delims)*;
    host = (IP_literal | IPv4address | reg_name) %save_host;

    # A port is a 16-bit number; leading zeros are allowed, anything above 65535 is not a port.
    port_value = "0"* ([1-9] digit{0,3} | [1-5] digit{4} | "6" [0-4] digit{3}
                     | "65" [0-4] digit{2} | "655" [0-2] digit | "6553" [0-5])?;
    port = port_value $port_digit;
    userinfo = (unreserved | pct_encoded | sub_delims | ":")*;
    authority = (userinfo "@" @save_userinfo)? host (":" @port_start port)?;

    segment = pchar* %save_segment;
    segment_nz = pchar+ >mark %save_segment;
    segment_nz_nc = (pchar - ":")+ >mark %save_segment;

    path_abempty = ("/" @root_slash segment ("/" @slash segment)*)?;
    path_absolute = "/" @root_slash ((pchar+ %save_segment ("/" @slash segment)*) | (zlen %save_segment));
    path_rootless = segment_nz ("/" @slash segment)*;
    path_noscheme = segment_nz_nc ("/" @slash segment)*;

    hier_part = ("//" @authority_start authority %authority_end path_abempty)
              | path_absolute | path_rootless | zlen;
    relative_part = ("//" @authority_start authority %authority_end path_abempty)
                  | path_absolute | path_noscheme | zlen;

    query = (pchar | [/?])* %save_query;
    fragment = (pchar | [/?])* %save_fragment;

    URI = scheme ":" hier_part ("?" @mark_next query)? ("#" @mark_next fragment)?;
    relative_ref = relative_part ("?" @mark_next query)? ("#" @mark_next fragment)?;
    URI_reference = URI | relative_ref;
}%%

%%{
    machine uri_parser;
    include uri_grammar;
    main := URI_reference;
    write data;
}%%

namespace Ostrel {

URIParser::URIParser(URI &uri)
    : m_uri(&uri), m_segments(&uri.path.segments), m_authority(&uri.authority)
{
}

void URIParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIParser::complete() const
{
    return cs >= uri_parser_first_final;
}

bool URIParser::error() const
{
    return cs == uri_parser_error;
}

void URIParser::exec()
{
    %% write exec;
}

URI &URI::operator=(const std::string &uri)
{
    reset();
    URIParser parser(*this);
    parser.parse(uri);
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("uri"));
    return *this;
}

}

%%{
    machine uri_authority_parser;
    include uri_grammar;
    main := authority %authority_end;
    write data;
}%%

namespace Ostrel {

URIAuthorityParser::URIAuthorityParser(URI::Authority &authority)
    : m_authority(&authority)
{
}

void URIAuthorityParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIAuthorityParser::complete() const
{
    return cs >= uri_authority_parser_first_final;
}

bool URIAuthorityParser::error() const
{
    return cs == uri_authority_parser_error;
}

void URIAuthorityParser::exec()
{
    // The authority starts at the first byte of the text.
    mark = p;
    %% write exec;
}

URI::Authority &URI::Authority::operator=(const std::string &authority)
{
    URIAuthorityParser parser(*this);
    parser.parse(authority);
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("authority"));
    return *this;
}

}

%%{
    machine uri_path_parser;
    include uri_grammar;
    path_segment = (pchar*) %save_segment;
    # A leading "/" gives a leading empty segment; ":" is allowed anywhere.
    main := ("/" @root_slash path_segment ("/" @slash path_segment)*)
          | (((pchar+) >mark %save_segment) ("/" @slash path_segment)*)
          | zlen;
    write data;
}%%

namespace Ostrel {

URIPathParser::URIPathParser(std::vector<std::string> &segments)
    : m_segments(&segments)
{
}

void URIPathParser::init()
{
    RagelParser::init();
    %% write init;
}

bool URIPathParser::complete() const
{
    return cs >= uri_path_parser_first_final;
}

bool URIPathParser::error() const
{
    return cs == uri_path_parser_error;
}

void URIPathParser::exec()
{
    %% write exec;
}

URI::Path &URI::Path::operator=(const std::string &path)
{
    std::vector<std::string> parsed;
    URIPathParser parser(parsed);
    parser.parse(path);
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("path"));
    segments.swap(parsed);
    return *this;
}

}

%%{
    machine query_string_parser;
    include uri_grammar;

    action save_name {
        m_entry = m_queryString->insert(std::make_pair(Ostrel::unescape(std::string(mark, fpc), true), std::string()));
        mark = NULL;
    }
    action save_value {
        m_entry->second = Ostrel::unescape(std::string(mark, fpc), true);
        mark = NULL;
    }
    # An entry whose name and value are both empty adds nothing ("&&", ";", "=").
    action end_entry {
        if (m_entry != m_queryString->end() && m_entry->first.empty() && m_entry->second.empty())
            m_queryString->erase(m_entry);
        m_entry = m_queryString->end();
    }

    qs_char = unreserved | pct_encoded | [!$'()*+,/:?@];
    name = qs_char* >mark %save_name;
    value = (qs_char | "=")*;
    entry = (name ("=" @mark_next value %save_value)?) %end_entry;
    main := entry ([&;] @mark_next entry)*;
    write data;
}%%

namespace Ostrel {

QueryStringParser::QueryStringParser(URI::QueryString &queryString)
    : m_queryString(&queryString), m_entry(queryString.end())
{
}

void QueryStringParser::init()
{
    RagelParser::init();
    m_entry = m_queryString->end();
    %% write init;
}

bool QueryStringParser::complete() const
{
    return cs >= query_string_parser_first_final;
}

bool QueryStringParser::error() const
{
    return cs == query_string_parser_error;
}

void QueryStringParser::exec()
{
    // Every entry's name starts where the previous separator left off, possibly empty.
    if (!mark)
        mark = p;
    %% write exec;
}

URI::QueryString &URI::QueryString::operator=(const std::string &str)
{
    clear();
    QueryStringParser parser(*this);
    parser.parse(str);
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Invalid QueryString"));
    return *this;
}

}
