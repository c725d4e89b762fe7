// The command server's request reader: a request line is a shell-like command line or a JSON
// object. Apart from the server, so that it can be tried on its own (tests/fuzz).

// The JSON reader of property_tree still includes the old bind header, which puts its
// placeholders in the global namespace unless told to keep quiet about it.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/program_options/parsers.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "commands/command_server.h"
#include "ostrel/log.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:cmdsvr");

// JSON requests nest no deeper than this: the reader descends recursively, on a fiber's stack.
const int kMaxJsonDepth = 64;

bool nestsTooDeep(const std::string &text)
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxJsonDepth)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

}  // namespace

void CommandServer::parseRequest(const std::string &line, Request &request)
{
    request = Request();
    if (!line.empty() && line[0] != '{') {
        request.words = boost::program_options::split_unix(line, " \t", "'\"", "\\");
        return;
    }
    namespace pt = boost::property_tree;
    try {
        if (nestsTooDeep(line))
            throw std::runtime_error("nested too deeply");
        pt::ptree tree;
        std::istringstream in(line);
        pt::read_json(in, tree);
        request.cwd = tree.get<std::string>("cwd", "");
        request.uid = tree.get<std::string>("uid", "0");
        request.consoleWidth = tree.get<std::string>("console_width", "");
        request.consoleHeight = tree.get<std::string>("console_height", "");
        for (const pt::ptree::value_type &child : tree.get_child("cmd"))
            request.words.push_back(child.second.empty() ? child.second.data() : std::string());
    } catch (const std::exception &) {
        request.words.clear();
        OSTREL_LOG_WARNING(g_log) << "Failed to parse incoming command";
    }
}
