// Generated JSON machine: values are assigned in place into the tree through valueStack.
#include "ostrel/json.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>

#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-const-variable"

namespace Ostrel {
namespace JSON {

std::string unquoteRange(const char *begin, const char *end);

namespace {

// Decimal text to a 64-bit integer; values beyond the range become the nearest limit.
long long toInteger(const char *begin, const char *end)
{
    bool negative = begin != end && *begin == '-';
    if (negative)
        ++begin;
    unsigned long long limit = negative ? 0x8000000000000000ULL : 0x7FFFFFFFFFFFFFFFULL;
    unsigned long long value = 0;
    for (; begin != end; ++begin) {
        unsigned digit = static_cast<unsigned>(*begin - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative)
        return value == 0x8000000000000000ULL ? LLONG_MIN : -static_cast<long long>(value);
    return static_cast<long long>(value);
}

double toReal(const char *begin, const char *end)
{
    double value = 0;
    std::from_chars_result r = std::from_chars(begin, end, value);
    if (r.ec == std::errc())
        return value;
    // Out of range: let strtod give infinity or zero as it always did.
    return std::strtod(std::string(begin, end).c_str(), nullptr);
}

}

%%{
    machine json;

    prepush { prepush(); }
    postpop { postpop(); }

    action mark { mark = fpc; }
    action mark_number { mark = fpc; isDouble = false; }
    action set_double { isDouble = true; }

    action save_number {
        if (isDouble)
            *valueStack.back() = toReal(mark, fpc);
        else
            *valueStack.back() = toInteger(mark, fpc);
        mark = NULL;
    }
    action save_string {
        *valueStack.back() = unquoteRange(mark, fpc);
        mark = NULL;
    }
    action save_true { *valueStack.back() = true; }
    action save_false { *valueStack.back() = false; }
    action save_null { *valueStack.back() = Value(); }

    action start_object {
        if (top >= maxDepth)
            fgoto *json_error;
        *valueStack.back() = Object();
        fcall object;
    }
    action start_array {
        if (top >= maxDepth)
            fgoto *json_error;
        *valueStack.back() = Array();
        fcall array;
    }
    action end_container { fret; }

    action push_key {
        Value &member = boost::get<Object>(*valueStack.back())[unquoteRange(mark, fpc)];
        valueStack.push_back(&member);
        mark = NULL;
    }
    action push_element {
        Array &array = boost::get<Array>(*valueStack.back());
        array.push_back(Value());
        valueStack.push_back(&array.back());
    }
    action pop { valueStack.pop_back(); }

    ws = [\t\n\r ];
    escape = "\\" ( ["/\\bfnrt] | "u" xdigit{4} );
    # DEL (127) is no control character to JSON: the printer writes it as it is, so it reads back.
    string_token = "\"" ( (any - ["\\] - (0..31)) | escape )* "\"";
    string = string_token >mark %save_string;
    number = ( "-"? ("0" | [1-9] digit*) ("." @set_double digit+)?
               ([eE] @set_double [+\-]? digit+)? ) >mark_number %save_number;

    value = string
          | number
          | "true" @save_true
          | "false" @save_false
          | "null" @save_null
          | "{" @start_object
          | "[" @start_array;

    member = string_token >mark %push_key ws* ":" ws* value %pop;
    object := ws* ( "}" @end_container
                  | member ws* ( "," ws* member ws* )* "}" @end_container );

    element = value >push_element %pop;
    array := ws* ( "]" @end_container
                 | element ws* ( "," ws* element ws* )* "]" @end_container );

    main := ws* value ws*;

    write data;
}%%

Parser::Parser(Value &root)
    : isDouble(false)
{
    valueStack.push_back(&root);
}

void Parser::init()
{
    RagelParserWithStack::init();
    valueStack.resize(1);
    *valueStack.front() = Value();
    isDouble = false;
    top = 0;
    %% write init;
}

bool Parser::complete() const
{
    return cs >= json_first_final;
}

bool Parser::error() const
{
    return cs == json_error;
}

void Parser::exec()
{
    %% write exec;
}

}
}
