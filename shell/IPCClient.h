#pragma once
// The extension's one connection to the client program's status pipe. Every transaction runs
// under one lock, so that requests go out strictly one at a time; the last request and its reply
// are kept, so that the three handlers asking about the same item cost one exchange.
//
// Unlike a plain blocking pipe call, every send and receive has a time-out: a client program
// that hangs never hangs the file manager. No answer within it means no badge. A program that
// lets several questions in a row go unanswered is asked nothing more, and every item gets no
// badge at once, until it answers again: its late reply to the last question, or its end, shows
// on the connection kept open for that.
#include <mutex>
#include <string>

namespace kivoshell {

class IPCClient
{
public:
    // The time-out of each send and receive, in milliseconds.
    static const int kTimeoutMs = 500;
    // Unanswered questions in a row after which the program is asked nothing more.
    static constexpr int kMaxTimeoutsInRow = 3;

    explicit IPCClient(const std::u16string &pipeName, int timeoutMs = kTimeoutMs);
    virtual ~IPCClient();
    IPCClient(const IPCClient &) = delete;
    IPCClient &operator=(const IPCClient &) = delete;

    // One request (sent with its terminating zero) and its reply; false when there was no answer.
    // With useCache, a request equal to the last one answered gets the last reply without a new
    // exchange, and one equal to the last that got no answer fails at once: the handlers asking
    // after the first about the same item never wait for a client that did not answer it.
    bool transact(const std::string &request, std::string &reply, bool useCache);

    // Exchanges that reached the pipe (for tests and the benchmark).
    unsigned long exchanges() const { return m_exchanges; }

    // The questions the program answered, and those it left unanswered (their time-out passed,
    // its pipe took no connection, or they were not sent because it is given up on), since this
    // client was made: a user that keeps the answers can tell the items to ask about again once
    // the program answers.
    void answerCounts(unsigned long &answered, unsigned long &unanswered);

private:
    bool connect();
    void disconnect();
    // Given up on a program that does not answer: whether that still holds (its late reply or
    // its end not yet seen on the connection).
    bool stillHung();

    std::u16string m_pipeName;
    std::string m_pipeNameUtf8;
    int m_fd;
    int m_timeoutMs;
    std::mutex m_lock;
    std::string m_lastRequest;
    std::string m_lastReply;
    std::string m_lastFailed;
    unsigned long m_exchanges;
    int m_timeoutsInRow = 0;
    bool m_hung = false;
    bool m_pipeBusy = false;  // the last connect found the pipe taking no connection
    unsigned long m_answered = 0;
    unsigned long m_unanswered = 0;
};

}  // namespace kivoshell
