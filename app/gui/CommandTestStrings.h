#pragma once
// The console command "test.transferstrings": the transfer texts of the status window, the tray
// menu and the balloons for a fixed set of queue figures and transfer outcomes, in every language
// the client offers, so that text generation and translations can be checked by eye. It belongs to
// the client program (the texts live in its resource library) and is registered by the program
// itself, after the console's command table.
#include <iosfwd>

#include "commands/command_framework.h"

class CommandTestStrings : public CommandBase
{
public:
    CommandTestStrings();

    boost::program_options::options_description options() const override;
    // Needs no engine. Switches the process's interface language for each section and goes back
    // to the automatic choice at the end, also when nothing was asked for.
    void execute(const boost::program_options::variables_map &vm, CommandContext &context,
                 std::ostream &os) const override;
};

// Puts "test.transferstrings" into the console's registry (creating the registry, with its
// table, when it does not exist yet). True, so that a static initialiser can call it.
bool registerClientCommands();
