#pragma once
// Helpers of the console's tests: running a command line or word list through the framework and
// taking its output, and commands made for the framework's own cases.
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/value_semantic.hpp>
#include <boost/shared_ptr.hpp>

#include "commands/command_framework.h"
#include "sync/core/isync_engine.h"

namespace commandstest {

struct Run
{
    bool ran = false;
    std::string out;
};

inline Run runWords(const std::vector<std::string> &words,
                    const boost::shared_ptr<Sync::ISyncEngine> &engine = nullptr,
                    std::uint64_t width = 0)
{
    WindowsCommandContext context(engine);
    context.setConsoleWidth(width);
    std::ostringstream os;
    Run r;
    r.ran = CommandFramework::instance().executeArgs(words, context, os);
    r.out = os.str();
    return r;
}

inline Run runLine(const std::string &line,
                   const boost::shared_ptr<Sync::ISyncEngine> &engine = nullptr)
{
    WindowsCommandContext context(engine);
    std::ostringstream os;
    Run r;
    r.ran = CommandFramework::instance().execute(line, context, os);
    r.out = os.str();
    return r;
}

}  // namespace commandstest
