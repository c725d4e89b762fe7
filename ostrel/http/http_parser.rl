// Generated machines for HTTP response heads, trailers and token lists.
// ragel-style: -G2
// ragel-style-sanitized: -T0
#include "ostrel/http/http_parser.h"

#include <cstdint>
#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-const-variable"

%%{
    machine http_common;
    include uri_grammar "../uri.rl";

    prepush { prepush(); }
    postpop { postpop(); }

    # ----- lexical rules -----
    CRLF = "\r"? "\n";
    LWS = ( [ \t] | CRLF [ \t] )+;
    tchar = [!#$%&'*+\-.^_|~`] | digit | alpha;
    token = tchar+;
    text_byte = (any - cntrl) | "\t";
    qdtext = text_byte - ["\\];
    quoted_pair = "\\" ((0..127) - [\r\n]);
    quoted_string = "\"" ( qdtext | LWS | quoted_pair )* "\"";
    param_name = token - [qQ];
    param_value = token | quoted_string;

    # ----- actions shared by every header grammar -----
    action save_name { m_nameMark = mark; m_nameLength = fpc - mark; mark = NULL; }
    action value_start { valueMark = fpc + 1; }
    action store_generic { storeGeneric(fpc); }
    action clean_end { valueMark = NULL; m_nameMark = NULL; }

    action set_string_item {
        if (m_list)
            m_list->push_back(std::string(mark, fpc));
        else
            m_set->insert(std::string(mark, fpc));
        mark = NULL;
    }
    # Not clearing mark: a token68 text may still be running over the same bytes.
    action save_param_name { m_paramName.assign(mark, fpc - mark); }
    # Read straight into the map's entry: no string of its own to copy and free.
    action save_param_value {
        saveCommentOrQuoted(mark, fpc, (*m_parameters)[m_paramName]);
        mark = NULL;
    }

    action ulong_start { *m_ulong = 0; }
    action ulong_digit {
        unsigned long long digit = fc - '0';
        if (*m_ulong != ~0ull)
            *m_ulong = *m_ulong > (~0ull - digit) / 10 ? ~0ull : *m_ulong * 10 + digit;
    }
    action save_date {
        *m_date = parseHttpDate(mark, fpc - mark);
        mark = NULL;
    }
    # A single-valued header is read into a scratch value and stored only once its whole line
    # has matched: a value that breaks off half way must not leave a cut-down number, date or
    # URI behind in the field.
    action scratch_date { m_scratchDate = boost::posix_time::ptime(); m_date = &m_scratchDate; }
    action commit_date { *m_dateTarget = m_scratchDate; }

    # A list: elements separated by commas with optional LWS around them.
    token_list = LWS? token >mark %set_string_item ( LWS? "," LWS? token >mark %set_string_item )* LWS?;

    # ----- HTTP dates (shape only; parseHttpDate checks the values) -----
    wkday = "Mon" | "Tue" | "Wed" | "Thu" | "Fri" | "Sat" | "Sun";
    weekday = "Monday" | "Tuesday" | "Wednesday" | "Thursday" | "Friday" | "Saturday" | "Sunday";
    month = "Jan" | "Feb" | "Mar" | "Apr" | "May" | "Jun" | "Jul" | "Aug" | "Sep" | "Oct" | "Nov" | "Dec";
    time = digit{2} ":" digit{2} ":" digit{2};
    rfc1123_date = wkday "," " " digit{2} " " month " " digit{4} " " time " GMT";
    rfc850_date = weekday "," " " digit{2} "-" month "-" digit{2} " " time " GMT";
    asctime_date = wkday " " month " " (digit{2} | " " digit) " " time " " digit{4};
    http_date = (rfc1123_date | rfc850_date | asctime_date) >mark %save_date;
    date_value = LWS? http_date >scratch_date LWS?;

    # ----- Content-Length -----
    # The body's framing hangs on this value, so it is never kept as text: anything but one run of
    # digits, a value that does not fit below the all-ones "not given" marker, or one that differs
    # from an earlier Content-Length makes the head invalid.
    action cl_start { m_contentLength = 0; m_contentLengthOverflow = false; }
    action cl_digit { contentLengthDigit(fc); }
    action cl_end {
        if (m_contentLengthOverflow || m_contentLength == ~0ull || contentLengthConflicts())
            fgoto *0;
    }
    action cl_commit { m_entity->contentLength = m_contentLength; }
    content_length_name = "Content-Length"i;
    content_length = content_length_name ":" LWS? ( digit+ >cl_start $cl_digit %cl_end ) LWS? CRLF
                     %cl_commit;

    # ----- entity headers (also known in trailers) -----
    action target_allow { m_list = &m_entity->allow; m_set = NULL; }
    action target_content_encoding { m_list = &m_entity->contentEncoding; m_set = NULL; }
    allow = "Allow"i ":" @target_allow token_list CRLF;
    content_encoding = "Content-Encoding"i ":" @target_content_encoding token_list CRLF;

    action save_md5 { m_temp2.assign(mark, fpc - mark); mark = NULL; }
    action commit_md5 { m_entity->contentMD5 = m_temp2; }
    b64 = alpha | digit | [+/];
    md5_value = ( b64{4}+ ( b64{2} "==" | b64{3} "=" )? ) >mark %save_md5;
    content_md5 = "Content-MD5"i ":" LWS? md5_value LWS? CRLF %commit_md5;

    action cr_start { m_scratchRange = ContentRange(); }
    action cr_first { m_ulong = &m_scratchRange.first; }
    action cr_last { m_ulong = &m_scratchRange.last; }
    action cr_instance { m_ulong = &m_scratchRange.instance; }
    action cr_star { m_scratchRange.last = 0; }
    action cr_commit { m_entity->contentRange = m_scratchRange; }
    cr_number = digit+ >ulong_start $ulong_digit;
    content_range = "Content-Range"i ":" @cr_start LWS? "bytes "
                    ( (cr_number >cr_first) "-" (cr_number >cr_last) | "*" @cr_star )
                    "/" ( cr_number >cr_instance | "*" ) LWS? CRLF %cr_commit;

    action save_type { m_entity->contentType.type.assign(mark, fpc - mark); mark = NULL; }
    action save_subtype {
        m_entity->contentType.subtype.assign(mark, fpc - mark);
        m_parameters = &m_entity->contentType.parameters;
        mark = NULL;
    }
    media_param = ";" LWS? param_name >mark %save_param_name "=" param_value >mark %save_param_value;
    content_type = "Content-Type"i ":" LWS? token >mark %save_type "/" token >mark %save_subtype
                   media_param* LWS? CRLF;

    action target_expires { m_dateTarget = &m_entity->expires; }
    action target_last_modified { m_dateTarget = &m_entity->lastModified; }
    expires = "Expires"i ":" @target_expires date_value CRLF %commit_date;
    last_modified = "Last-Modified"i ":" @target_last_modified date_value CRLF %commit_date;

    entity_header = ( allow | content_encoding | content_md5 | content_range | content_type
                    | expires | last_modified | content_length ) %clean_end;

    # ----- every header line is also read as text -----
    generic_value = text_byte* CRLF ( [ \t] >store_generic text_byte* CRLF )*;
    # Content-Length has no text reading: a value its grammar refuses leaves no path but the error.
    generic_header = ( token - content_length_name ) >mark %save_name ":" @value_start generic_value;
}%%

%%{
    machine http_response_parser;
    include http_common;

    # ----- comments nest through the state stack -----
    action comment_open {
        if (top == 0)
            mark = fpc + 1;
        fcall comment;
    }
    action comment_close {
        if (top == 1) {
            std::string text;
            saveCommentOrQuoted(mark, fpc, text);
            m_productAndComment->push_back(text);
            mark = NULL;
        }
        fret;
    }
    ctext = text_byte - [()\\];
    comment := ( ctext | LWS | "\\" (any - [\r\n]) | "(" @comment_open )* ")" @comment_close;

    # ----- general headers -----
    action target_connection { m_set = &m_general->connection; m_list = NULL; }
    action target_proxy_connection { m_set = &m_general->proxyConnection; m_list = NULL; }
    action target_trailer { m_set = &m_general->trailer; m_list = NULL; }
    action target_accept_ranges { m_set = &m_response->response.acceptRanges; m_list = NULL; }
    connection = "Connection"i ":" @target_connection token_list CRLF;
    proxy_connection = "Proxy-Connection"i ":" @target_proxy_connection token_list CRLF;
    trailer = "Trailer"i ":" @target_trailer token_list CRLF;
    accept_ranges = "Accept-Ranges"i ":" @target_accept_ranges token_list CRLF;

    action target_date { m_dateTarget = &m_general->date; }
    date = "Date"i ":" @target_date date_value CRLF %commit_date;

    action save_coding {
        m_general->transferEncoding.push_back(ValueWithParameters(std::string(mark, fpc)));
        m_parameters = &m_general->transferEncoding.back().parameters;
        mark = NULL;
    }
    coding = token >mark %save_coding ( ";" param_name >mark %save_param_name "=" param_value >mark %save_param_value )*;
    transfer_encoding = "Transfer-Encoding"i ":" LWS? coding ( LWS? "," LWS? coding )* LWS? CRLF;

    action save_upgrade_product {
        m_general->upgrade.push_back(Product(std::string(mark, fpc)));
        mark = NULL;
    }
    action save_upgrade_version {
        m_general->upgrade.back().version.assign(mark, fpc - mark);
        mark = NULL;
    }
    upgrade_product = token >mark %save_upgrade_product ( "/" token >mark %save_upgrade_version )?;
    upgrade = "Upgrade"i ":" LWS? upgrade_product ( LWS? "," LWS? upgrade_product )* LWS? CRLF;

    # ----- response headers -----
    action target_server { m_productAndComment = &m_response->response.server; }
    action save_server_product {
        m_productAndComment->push_back(Product(std::string(mark, fpc)));
        mark = NULL;
    }
    action save_server_version {
        boost::get<Product>(m_productAndComment->back()).version.assign(mark, fpc - mark);
        mark = NULL;
    }
    server_product = token >mark %save_server_product ( "/" token >mark %save_server_version )?;
    server_item = server_product | "(" @comment_open;
    server = "Server"i ":" @target_server LWS? server_item ( LWS server_item )* LWS? CRLF;

    action retry_seconds {
        m_retryAfterIsDate = false;
        m_scratchNumber = 0;
        m_ulong = &m_scratchNumber;
    }
    action retry_date {
        m_retryAfterIsDate = true;
        m_scratchDate = boost::posix_time::ptime();
        m_date = &m_scratchDate;
    }
    action retry_commit {
        if (m_retryAfterIsDate)
            m_response->response.retryAfter = m_scratchDate;
        else
            m_response->response.retryAfter = m_scratchNumber;
    }
    retry_after = "Retry-After"i ":" LWS?
                  ( http_date >retry_date | (digit+ >retry_seconds $ulong_digit) ) LWS? CRLF
                  %retry_commit;

    action etag_weak { m_response->response.eTag.weak = true; }
    action save_etag { saveCommentOrQuoted(mark, fpc, m_temp1); mark = NULL; }
    action commit_etag {
        m_response->response.eTag.value = m_temp1;
        m_response->response.eTag.unspecified = false;
    }
    etag = "ETag"i ":" LWS? ( "W/" @etag_weak )? quoted_string >mark %save_etag CRLF %commit_etag;

    action location_start {
        m_scratchUri.reset();
        m_uri = &m_scratchUri;
        m_segments = &m_scratchUri.path.segments;
        m_authority = &m_scratchUri.authority;
    }
    action location_commit { m_response->response.location = m_scratchUri; }
    location = "Location"i ":" @location_start LWS? ( URI_reference - zlen ) LWS? CRLF
               %location_commit;

    action target_www_authenticate { m_challengeList = &m_response->response.wwwAuthenticate; }
    action target_proxy_authenticate { m_challengeList = &m_response->response.proxyAuthenticate; }
    action new_challenge {
        m_challengeList->push_back(AuthParams());
        m_auth = &m_challengeList->back();
        m_auth->scheme.assign(mark, fpc - mark);
        m_parameters = &m_auth->parameters;
        mark = NULL;
    }
    action save_token68 { m_auth->base64.assign(mark, fpc - mark); mark = NULL; }
    auth_param = token >mark %save_param_name "=" param_value >mark %save_param_value;
    auth_params = auth_param ( LWS? "," LWS? auth_param )*;
    token68 = ( (alpha | digit | [+\-./:@_~])+ "="* ) >mark %save_token68;
    challenge = token >mark %new_challenge ( " "+ ( auth_params | token68 ) )?;
    challenge_list = LWS? challenge ( LWS? "," LWS? challenge )* LWS?;
    www_authenticate = "WWW-Authenticate"i ":" @target_www_authenticate challenge_list CRLF;
    proxy_authenticate = "Proxy-Authenticate"i ":" @target_proxy_authenticate challenge_list CRLF;

    known_header = entity_header
                 | ( connection | proxy_connection | trailer | accept_ranges | date
                   | transfer_encoding | upgrade | server | retry_after | etag | location
                   | www_authenticate | proxy_authenticate ) %clean_end;
    header = ( known_header | generic_header ) %store_generic;

    # ----- status line -----
    action start_version { m_ver->major = 0; m_ver->minor = 0; }
    action major_digit { m_ver->major = static_cast<unsigned char>(m_ver->major * 10 + (fc - '0')); }
    action minor_digit { m_ver->minor = static_cast<unsigned char>(m_ver->minor * 10 + (fc - '0')); }
    action save_status {
        m_response->status.status = (mark[0] - '0') * 100 + (mark[1] - '0') * 10 + (mark[2] - '0');
        mark = NULL;
    }
    action mark_reason { mark = fpc + 1; }
    action save_reason { m_response->status.reason.assign(mark, fpc - mark); mark = NULL; }
    action done { fbreak; }

    status_line = "HTTP/" @start_version digit+ $major_digit "." digit+ $minor_digit
                  " " digit{3} >mark %save_status " " @mark_reason ((any - cntrl) | "\t")* %save_reason CRLF;

    main := status_line header* CRLF @done;
    write data;
}%%

%%{
    machine http_trailer_parser;
    include http_common;

    header = ( entity_header | generic_header ) %store_generic;
    action done { fbreak; }
    main := header* CRLF @done;
    write data;
}%%

%%{
    machine http_list_parser;
    include http_common;
    main := token_list;
    write data;
}%%

namespace Ostrel {
namespace HTTP {

namespace {

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}

Parser::Parser(EntityHeaders *entity)
    : m_string(nullptr), m_set(nullptr), m_list(nullptr), m_valueWithParameters(nullptr),
      m_parameters(nullptr), m_auth(nullptr), m_challengeList(nullptr), m_ulong(nullptr),
      m_eTag(nullptr), m_productAndComment(nullptr), m_date(nullptr), m_dateTarget(nullptr),
      m_scratchNumber(0), m_retryAfterIsDate(false), m_nameMark(nullptr), m_nameLength(0),
      valueMark(nullptr),
      m_commentMark(nullptr), m_contentLength(0), m_contentLengthOverflow(false),
      m_contentLengthSeen(false), m_contentLengthFirst(0),
      m_headBytes(0), m_ver(nullptr), m_uri(nullptr), m_segments(nullptr), m_authority(nullptr),
      m_general(nullptr), m_entity(entity)
{
}

void Parser::init()
{
    RagelParserWithStack::init();
    m_string = nullptr;
    m_set = nullptr;
    m_list = nullptr;
    m_valueWithParameters = nullptr;
    m_parameters = nullptr;
    m_auth = nullptr;
    m_challengeList = nullptr;
    m_ulong = nullptr;
    m_eTag = nullptr;
    m_productAndComment = nullptr;
    m_date = nullptr;
    m_nameMark = nullptr;
    m_nameLength = 0;
    valueMark = nullptr;
    m_commentMark = nullptr;
    m_contentLengthSeen = false;
    m_headBytes = 0;
    top = 0;
}

bool Parser::complete() const
{
    return cs >= firstFinal();
}

bool Parser::error() const
{
    return cs == 0;
}

const char *Parser::markPointer() const
{
    const char *earliest = mark;
    for (const char *pointer : {valueMark, m_nameMark})
        if (pointer && (!earliest || pointer < earliest))
            earliest = pointer;
    return earliest;
}

void Parser::shiftPointers(ptrdiff_t offset)
{
    RagelParser::shiftPointers(offset);
    if (valueMark)
        valueMark = reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(valueMark) +
                                                   offset);
    if (m_nameMark)
        m_nameMark = reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(m_nameMark) +
                                                    offset);
}

void Parser::execMachine()
{
    const char *start = p;
    execGenerated();
    m_headBytes += static_cast<size_t>(p - start);
    if (m_headBytes > maxHeadSize)
        cs = 0;
}

void Parser::storeGeneric(const char *end)
{
    if (!valueMark)
        return;
    const char *begin = valueMark;
    valueMark = nullptr;
    std::string name(m_nameMark, m_nameLength);
    m_nameMark = nullptr;
    while (begin < end && isTrimmed(*begin))
        ++begin;
    while (end > begin && isTrimmed(end[-1]))
        --end;
    // One search; a new entry's value is made in place from the text, with no copy in between.
    std::pair<StringMap::iterator, bool> entry =
        m_entity->extension.try_emplace(std::move(name), begin, end);
    if (!entry.second) {
        entry.first->second += ',';
        entry.first->second.append(begin, end);
    }
}

// A quoted string or comment without its delimiters and with backslash escapes reduced; a token
// as it stands.
void Parser::saveCommentOrQuoted(const char *begin, const char *end, std::string &out) const
{
    out.clear();
    if (begin != end && *begin == '"') {
        ++begin;
        if (end != begin)
            --end;
    }
    if (begin >= end)
        return;
    // Most values have no escape at all: copied in one piece. From the first escape on, byte by
    // byte.
    const char *escape = static_cast<const char *>(std::memchr(begin, '\\', end - begin));
    if (!escape) {
        out.assign(begin, end);
        return;
    }
    out.reserve(end - begin);
    out.assign(begin, escape);
    for (const char *c = escape; c < end; ++c) {
        if (*c == '\\' && c + 1 < end)
            ++c;
        out += *c;
    }
}

void Parser::contentLengthDigit(char digit)
{
    unsigned long long d = static_cast<unsigned long long>(digit - '0');
    if (m_contentLength > (~0ull - d) / 10)
        m_contentLengthOverflow = true;
    else
        m_contentLength = m_contentLength * 10 + d;
}

bool Parser::contentLengthConflicts()
{
    if (!m_contentLengthSeen) {
        m_contentLengthSeen = true;
        m_contentLengthFirst = m_contentLength;
        return false;
    }
    return m_contentLengthFirst != m_contentLength;
}

ResponseParser::ResponseParser(Response &response)
    : Parser(&response.entity), m_response(&response)
{
    m_ver = &response.status.ver;
    m_general = &response.general;
}

void ResponseParser::init()
{
    Parser::init();
    %% machine http_response_parser;
    %% write init;
}

int ResponseParser::firstFinal() const
{
    return http_response_parser_first_final;
}

void ResponseParser::exec()
{
    execMachine();
}

void ResponseParser::execGenerated()
{
    // The machine runs on local copies of its position and state, which stay in registers: as
    // members they would be written back and read again at every byte, since any call an action
    // makes could look at them. None of the actions does; the results go back at the end.
    const char *p = this->p;
    const char *pe = this->pe;
    int cs = this->cs;
    %% machine http_response_parser;
    %% write exec;
    this->p = p;
    this->cs = cs;
}

TrailerParser::TrailerParser(EntityHeaders &entity)
    : Parser(&entity)
{
}

void TrailerParser::init()
{
    Parser::init();
    %% machine http_trailer_parser;
    %% write init;
}

int TrailerParser::firstFinal() const
{
    return http_trailer_parser_first_final;
}

void TrailerParser::exec()
{
    execMachine();
}

void TrailerParser::execGenerated()
{
    // The machine runs on local copies of its position and state, which stay in registers: as
    // members they would be written back and read again at every byte, since any call an action
    // makes could look at them. None of the actions does; the results go back at the end.
    const char *p = this->p;
    const char *pe = this->pe;
    int cs = this->cs;
    %% machine http_trailer_parser;
    %% write exec;
    this->p = p;
    this->cs = cs;
}

ListParser::ListParser(StringSet &set)
    : m_set(&set), m_list(nullptr)
{
}

ListParser::ListParser(std::vector<std::string> &list)
    : m_set(nullptr), m_list(&list)
{
}

void ListParser::init()
{
    RagelParserWithStack::init();
    top = 0;
    %% machine http_list_parser;
    %% write init;
}

bool ListParser::complete() const
{
    return cs >= http_list_parser_first_final;
}

bool ListParser::error() const
{
    return cs == http_list_parser_error;
}

void ListParser::exec()
{
    %% machine http_list_parser;
    %% write exec;
}

}
}

namespace Ostrel {
namespace HTTP {

namespace {

// The names with their lengths, so that a date is read without measuring them each time.
struct Word
{
    const char *text;
    size_t length;
};
const Word shortDays[] = {{"Mon", 3}, {"Tue", 3}, {"Wed", 3}, {"Thu", 3},
                          {"Fri", 3}, {"Sat", 3}, {"Sun", 3}};
const Word longDays[] = {{"Monday", 6},   {"Tuesday", 7}, {"Wednesday", 9}, {"Thursday", 8},
                         {"Friday", 6},   {"Saturday", 8}, {"Sunday", 6}};
const Word months[] = {{"Jan", 3}, {"Feb", 3}, {"Mar", 3}, {"Apr", 3}, {"May", 3}, {"Jun", 3},
                       {"Jul", 3}, {"Aug", 3}, {"Sep", 3}, {"Oct", 3}, {"Nov", 3}, {"Dec", 3}};

// A cursor over the date text; every reader fails without moving past the end.
struct Reader
{
    const char *s;
    const char *end;

    template <size_t N>
    bool literal(const char (&text)[N])
    {
        const size_t n = N - 1;
        if (static_cast<size_t>(end - s) < n || std::memcmp(s, text, n) != 0)
            return false;
        s += n;
        return true;
    }
    bool word(const Word *words, int count, int *index = nullptr)
    {
        // Longest match first, so that "Monday" is not read as "Mon".
        int best = -1;
        size_t bestLength = 0;
        for (int i = 0; i < count; ++i) {
            size_t n = words[i].length;
            if (n > bestLength && static_cast<size_t>(end - s) >= n && s[0] == words[i].text[0] &&
                std::memcmp(s, words[i].text, n) == 0) {
                best = i;
                bestLength = n;
            }
        }
        if (best < 0)
            return false;
        s += bestLength;
        if (index)
            *index = best;
        return true;
    }
    bool number(int digits, int &value)
    {
        if (end - s < digits)
            return false;
        value = 0;
        for (int i = 0; i < digits; ++i) {
            if (s[i] < '0' || s[i] > '9')
                return false;
            value = value * 10 + (s[i] - '0');
        }
        s += digits;
        return true;
    }
    bool time(int &h, int &m, int &sec)
    {
        return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, sec);
    }
    bool atEnd() const { return s == end; }
};

boost::posix_time::ptime makeTime(int year, int month, int day, int h, int m, int sec)
{
    if (h > 23 || m > 59 || sec > 60)
        return boost::posix_time::ptime();
    try {
        return boost::posix_time::ptime(boost::gregorian::date(year, month, day),
                                        boost::posix_time::time_duration(h, m, sec));
    } catch (const std::exception &) {
        // An impossible day, month or year.
        return boost::posix_time::ptime();
    }
}

// RFC 7231: a two-digit year that would lie more than 50 years ahead is in the previous century.
int expandTwoDigitYear(int yy)
{
    int now = boost::posix_time::second_clock::universal_time().date().year();
    int year = now / 100 * 100 + yy;
    if (year > now + 50)
        year -= 100;
    return year;
}

}

boost::posix_time::ptime parseHttpDate(const char *str, size_t size)
{
    int day, month, year, h, m, sec;
    // Sun, 06 Nov 1994 08:49:37 GMT
    Reader r = {str, str + size};
    if (r.word(shortDays, 7) && r.literal(", ") && r.number(2, day) && r.literal(" ") &&
        r.word(months, 12, &month) && r.literal(" ") && r.number(4, year) && r.literal(" ") &&
        r.time(h, m, sec) && r.literal(" GMT") && r.atEnd())
        return makeTime(year, month + 1, day, h, m, sec);
    // Sunday, 06-Nov-94 08:49:37 GMT
    r = Reader{str, str + size};
    if (r.word(longDays, 7) && r.literal(", ") && r.number(2, day) && r.literal("-") &&
        r.word(months, 12, &month) && r.literal("-") && r.number(2, year) && r.literal(" ") &&
        r.time(h, m, sec) && r.literal(" GMT") && r.atEnd())
        return makeTime(expandTwoDigitYear(year), month + 1, day, h, m, sec);
    // Sun Nov  6 08:49:37 1994, the day also written with two digits
    r = Reader{str, str + size};
    if (r.word(shortDays, 7) && r.literal(" ") && r.word(months, 12, &month) && r.literal(" ")) {
        bool dayRead = r.literal(" ") ? r.number(1, day) : r.number(2, day);
        if (dayRead && r.literal(" ") && r.time(h, m, sec) && r.literal(" ") &&
            r.number(4, year) && r.atEnd())
            return makeTime(year, month + 1, day, h, m, sec);
    }
    return boost::posix_time::ptime();
}

}
}
