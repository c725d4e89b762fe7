#pragma once
// How the Nautilus module asks the client program's status pipe: through the three overlay
// handlers of the extension library (libkivosyncshell.so), whose pipe client holds the
// connection, its time-out, and the giving up on a program that does not answer.
#include <string>

#include "shell/com.h"

namespace kivonautilus {

// The extension library as the module holds it: the three handlers, by badge type.
struct Handlers
{
    void *library = nullptr;
    kivoshell::IShellIconOverlayIdentifier *handler[3] = {nullptr, nullptr, nullptr};
    ShellPipeAnswerCountsFn answerCounts = nullptr;  // of the library's pipe client
};

// What asking about an item found of the client program.
enum class Asked {
    Not,         // nothing was asked (outside the sync folder, badges off, no program running)
    Answered,
    Unanswered,  // the program, there, gave no answer (time-out, busy pipe, or given up on)
};

// The code name the extension library's file name gives ("kivosync").
const std::string &libraryCodeName();

// The handlers, or none while the badges are off or the library cannot be had.
Handlers loadHandlers();
void releaseHandlers(Handlers &h);

// The badge type of the first handler that claims the item (-1 for none): the up-to-date
// handler asks the client program and the other two answer from its cached reply.
int badgeOf(const Handlers &h, const std::u16string &path, bool directory, Asked &asked);

}  // namespace kivonautilus
