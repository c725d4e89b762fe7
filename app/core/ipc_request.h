#pragma once
// The status pipe's request handler: one request message ("D\" or "F\", the item's UTF-8 path,
// "?" and a zero byte) in, one reply byte out: "Y" up to date, "P" pending, "I" excluded, "U" no
// status, "X" invalid request, "E" error.
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "sync/core/isync_engine.h"

namespace Ostrel {
class Stream;
}

// Asks for an item's status: false while there is no engine to ask.
typedef std::function<bool(const std::string &path, bool directory, int &status)> ItemStatusSource;

// The status source over whatever engine the getter returns at the time of each request (an
// empty pointer before the engine exists).
ItemStatusSource engineStatusSource(const std::function<Sync::ISyncEngine::ptr()> &engine);

// Requests longer than this are refused by the read itself (and the connection dropped).
constexpr std::size_t kIpcRequestLimit = 1024;

// Validates one request (the whole message, its terminating zero included) and answers it.
char processIpcRequest(const std::string &request, const ItemStatusSource &status);

// Reads one request from the stream, answers it and writes the reply; nothing for an empty stream
// pointer. A read failure (the client went away, a message over the limit) is raised to the
// server, which ends the connection.
void handleIpcConnection(const boost::shared_ptr<Ostrel::Stream> &stream,
                         const ItemStatusSource &status);

// The request as it may be logged: at most 200 bytes, control and non-ASCII bytes as \xNN, the
// full length noted when it was cut.
std::string ipcRequestLogText(const std::string &request);
