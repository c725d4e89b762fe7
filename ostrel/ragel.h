#pragma once
// Base of every table-driven parser of the framework. The machines themselves are generated from
// grammars; this base owns the machine state and feeds it input: a whole text in memory, one block
// at a time, or a whole stream. A token still open when a block ends is carried over into the next
// block so that the action that closes it sees one contiguous run of bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Ostrel {

class Stream;

class RagelParser
{
public:
    virtual ~RagelParser();

    // Prepares a new parse. Derived classes extend it to set their start state and reset their
    // results.
    virtual void init();
    // True when a stream run has all it wants and should stop reading.
    virtual bool finished() const;
    // True when the input so far is a full sentence of the grammar.
    virtual bool complete() const = 0;
    // True when a byte broke the grammar (the machine is in state 0).
    virtual bool error() const = 0;

    // Runs the machine over one block; returns how many bytes of the block were consumed. Call
    // init() once before the first block; pass isEof on the last call (a length of 0 is fine).
    size_t run(const void *data, size_t length, bool isEof);

    // Parses a whole stream: init(), then reads of at most 65536 bytes until the parser is
    // finished, fails or the stream ends. Bytes read but not consumed go back into the stream when
    // it can take them (so the body after a head stays there). Returns the bytes consumed.
    std::uint64_t run(Stream &stream);
    std::uint64_t run(boost::shared_ptr<Stream> stream);

    // One-shot parse of a whole text in memory: init(), then the machine over the text with the end
    // of input at its end. The caller tests error() or complete().
    void parse(const char *data, size_t length);
    void parse(const std::string &text) { parse(text.data(), text.size()); }

    // Bounds the bytes one token may gather across blocks (0, the default: no bound): a token
    // still open at the end of a block and longer than this puts the machine in its error state,
    // so that a reader of outside input never holds more than the bound and one block for one
    // name, value or text run. tokenTooLong() tells this failure from a grammar error. The bound
    // outlives init().
    void setTokenLimit(size_t bytes) { tokenLimit = bytes; }
    bool tokenTooLong() const { return tokenOverLimit; }

protected:
    RagelParser();

    // Runs the generated machine from p towards pe, honouring eof.
    virtual void exec() = 0;
    // Earliest position in the current data that must survive the end of a run, or null.
    virtual const char *markPointer() const;
    // Moves every pending pointer that is set by offset bytes (the bytes it addresses moved).
    virtual void shiftPointers(ptrdiff_t offset);

    int cs;
    const char *p;
    const char *pe;
    const char *eof;
    const char *mark;
    std::string carryOver;

private:
    size_t tokenLimit = 0;
    bool tokenOverLimit = false;

    RagelParser(const RagelParser &) = delete;
    RagelParser &operator=(const RagelParser &) = delete;
};

// Adds the state stack of machines with nested calls.
class RagelParserWithStack : public RagelParser
{
protected:
    RagelParserWithStack();
    ~RagelParserWithStack() override;

    // Called by the machine before every push: grows the stack 1, 2, 4, 8 ...
    void prepush();
    // Called by machines after a return: halves the stack when at most a quarter of it is in use.
    void postpop();

    std::vector<int> stack;
    size_t top;
};

}  // namespace Ostrel
