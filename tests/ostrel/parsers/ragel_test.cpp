/*
 * Tests the Ragel parser base class through a small hand-written machine, so that block handling
 * is checked apart from any real grammar. The base hands exec a block through p, pe and eof; exec
 * collects words, leaves mark set on an unfinished one, and the base carries those bytes into the
 * next block. Text arrives in one piece, in blocks through feed, or from a ScriptedStream whose
 * read sizes and returned bytes the tests inspect. Tests that call feed or push directly must call
 * init first.
 */
#include "ostrel/ragel.h"

#include <gtest/gtest.h>

#include "ostrel/log.h"
#include "ostrel/parsers/parsers_util.h"

using ParsersTest::ScriptedStream;

namespace {

// A hand-written machine over the base: lower-case words separated by spaces; anything else is an
// error. It stops after stopAfter words, as a head parser stops after the head.
class WordParser : public Ostrel::RagelParserWithStack
{
public:
    std::vector<std::string> words;
    // The largest size_t, so by default finished() never stops the run.
    size_t stopAfter = ~(size_t)0;
    bool startInError = false;
    std::vector<size_t> carrySizes;

    void init() override
    {
        RagelParserWithStack::init();
        words.clear();
        // State 1 is the working state and 0 the error state. It is set after the base init, so
        // that startInError has the last word.
        cs = startInError ? 0 : 1;
        top = 0;
    }
    bool finished() const override { return words.size() >= stopAfter; }
    // An open word means the text is not complete, though the state is still 1.
    bool complete() const override { return cs == 1 && !mark; }
    bool error() const override { return cs == 0; }

    size_t feed(const std::string &block, bool isEof)
    {
        size_t n = run(block.data(), block.size(), isEof);
        // Records how many bytes the base kept for an open token after this block.
        carrySizes.push_back(carryOver.size());
        return n;
    }
    // prepush must run before the write, since it makes room for the new entry. The result is the
    // allocated size of the stack, not its depth.
    size_t push()
    {
        prepush();
        stack[top++] = cs;
        return stack.size();
    }
    size_t pop()
    {
        // The depth drops first, so that postpop judges shrinking by what is still in use.
        --top;
        postpop();
        return stack.size();
    }

protected:
    // Scans from p to pe and leaves p on the first byte not consumed, from which the base works
    // out how much was used. A mark left set at the end of a block is the signal to keep the
    // token.
    void exec() override
    {
        for (; p != pe; ++p) {
            char c = *p;
            if (c >= 'a' && c <= 'z') {
                if (!mark)
                    mark = p;
            } else if (c == ' ') {
                if (mark) {
                    words.emplace_back(mark, p);
                    mark = nullptr;
                    if (finished()) {
                        // The space that ends the last wanted word is consumed too, so stopping
                        // after two words of "ab cd efgh ij" uses 6 bytes, not 5.
                        ++p;
                        return;
                    }
                }
            } else {
                // p stays on the offending byte, which therefore remains unconsumed.
                cs = 0;
                return;
            }
        }
        // Only at the real end of input does an open word end without a space; at an ordinary
        // block end it stays marked.
        if (p == eof && mark) {
            words.emplace_back(mark, p);
            mark = nullptr;
        }
    }
};

std::vector<std::string> wordsOf(const std::string &text)
{
    WordParser parser;
    parser.parse(text);
    return parser.words;
}

struct LineSink : public Ostrel::LogSink
{
    std::vector<std::string> lines;
    void log(const std::string &, boost::posix_time::ptime, unsigned long long, unsigned long,
             void *, Ostrel::LogLevel, const std::string &str, const char *, int) override
    {
        lines.push_back(str);
    }
};

}  // namespace

TEST(RagelParserTest, OneShotParse)
{
    // The second of two spaces finds no mark and adds no empty word; "e" is taken by the
    // end-of-input step.
    EXPECT_EQ((std::vector<std::string>{"ab", "cd", "e"}), wordsOf("ab  cd e"));
    WordParser parser;
    parser.parse(std::string("ab 1"));
    EXPECT_TRUE(parser.error());
}

TEST(RagelParserTest, TokenSplitAtEveryOffsetArrivesWhole)
{
    const std::string text = "alpha beta gamma";
    // The 17 splits cover cuts inside words, beside spaces and at both ends, where one block is
    // empty. The counts cover new bytes only: a split at 3 carries "alp", yet the second feed
    // returns 13, not 16.
    for (size_t split = 0; split <= text.size(); ++split) {
        WordParser parser;
        parser.init();
        EXPECT_EQ(split, parser.feed(text.substr(0, split), false));
        EXPECT_EQ(text.size() - split, parser.feed(text.substr(split), true));
        EXPECT_EQ(wordsOf(text), parser.words) << split;
        EXPECT_TRUE(parser.complete());
    }
}

TEST(RagelParserTest, OpenTokenGrowsOverManyBlocksAndIsTrimmed)
{
    std::string longWord(100, 'x');
    std::string text = "ab " + longWord + " cd";
    WordParser parser;
    parser.init();
    // The 106 bytes make 15 blocks of 7 and one of 1. None of them ends "cd", so the empty final
    // block has to.
    for (size_t i = 0; i < text.size(); i += 7)
        parser.feed(text.substr(i, 7), false);
    parser.feed(std::string(), true);
    EXPECT_EQ((std::vector<std::string>{"ab", longWord, "cd"}), parser.words);
    // After each block only the open token is kept: "ab " is dropped at once, the long word grows
    // block by block, and nothing is kept once it ends.
    ASSERT_GE(parser.carrySizes.size(), 3u);
    EXPECT_EQ(4u, parser.carrySizes[0]);  // "xxxx" of "ab xxxx"
    EXPECT_EQ(11u, parser.carrySizes[1]);
    EXPECT_EQ(18u, parser.carrySizes[2]);
    EXPECT_EQ(0u, parser.carrySizes.back());
}

// A token still open at the end of a block may hold up to the bound; past it the parse is an
// error told apart from a grammar error, and nothing of the token is kept.
TEST(RagelParserTest, TokenLimitEndsATokenThatGrowsPastIt)
{
    // With 20 letters the open token measures 4, 11 and 18 at the block ends and closes within the
    // fourth block. With 60 it reaches 25 there, past the limit of 20.
    for (size_t length : {size_t(20), size_t(60)}) {
        SCOPED_TRACE(length);
        const std::string text = "ab " + std::string(length, 'x') + " cd";
        WordParser parser;
        parser.setTokenLimit(20);
        parser.init();
        for (size_t i = 0; i < text.size() && !parser.error(); i += 7)
            parser.feed(text.substr(i, 7), false);
        if (!parser.error())
            parser.feed(std::string(), true);
        if (length <= 20) {
            EXPECT_FALSE(parser.error());
            EXPECT_FALSE(parser.tokenTooLong());
            EXPECT_EQ((std::vector<std::string>{"ab", std::string(length, 'x'), "cd"}),
                      parser.words);
        } else {
            EXPECT_TRUE(parser.error());
            EXPECT_TRUE(parser.tokenTooLong());
            EXPECT_EQ((std::vector<std::string>{"ab"}), parser.words);
            EXPECT_EQ(parser.carrySizes.back(), 0u);
        }
    }
    // From a stream, the run stops at the first block that makes the token too long.
    WordParser parser;
    parser.setTokenLimit(1000);
    // The open token is 600 bytes after the first read and 1200 after the second, over the limit
    // of 1000, so no third read may follow.
    ScriptedStream stream(std::string(3000, 'y') + " end", {600, 600, 600, 600, 600, 600});
    parser.run(stream);
    EXPECT_TRUE(parser.tokenTooLong());
    EXPECT_TRUE(parser.words.empty());
    EXPECT_EQ(stream.reads(), 2u);
    // The bound stays for the next parse, the verdict does not; a grammar error is no long token.
    parser.parse(std::string("ab 1"));
    EXPECT_TRUE(parser.error());
    EXPECT_FALSE(parser.tokenTooLong());
}

TEST(RagelParserTest, StreamRunPutsBackWhatFollows)
{
    // Sizes 1, 2 and 3 reach byte 6 exactly and leave nothing to return. Size 5 has read 10 bytes
    // by then and gives back 4; size 100 has read all 13 and gives back 7.
    for (size_t chunk : {1, 2, 3, 5, 100}) {
        ScriptedStream stream("ab cd efgh ij", {chunk});
        WordParser parser;
        parser.stopAfter = 2;
        EXPECT_EQ(6u, parser.run(stream)) << chunk;
        EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), parser.words);
        EXPECT_EQ("efgh ij", stream.rest()) << chunk;
    }
}

TEST(RagelParserTest, StreamRunOverSharedPointer)
{
    // Two-byte reads cut "cd" between the second and third read, so the pointer overload must
    // carry tokens as well.
    boost::shared_ptr<ScriptedStream> stream(new ScriptedStream("ab cd", {2}));
    WordParser parser;
    EXPECT_EQ(5u, parser.run(boost::shared_ptr<Ostrel::Stream>(stream)));
    EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), parser.words);
}

TEST(RagelParserTest, StreamRunEndsWithEndOfInput)
{
    ScriptedStream stream("ab cd", {3});
    WordParser parser;
    EXPECT_EQ(5u, parser.run(stream));
    // The last word is taken by the end-of-input run.
    EXPECT_EQ((std::vector<std::string>{"ab", "cd"}), parser.words);
    EXPECT_TRUE(parser.complete());
    EXPECT_EQ("", stream.rest());
}

TEST(RagelParserTest, EmptyStream)
{
    ScriptedStream stream("", {10});
    WordParser parser;
    EXPECT_EQ(0u, parser.run(stream));
    EXPECT_TRUE(parser.complete());
    // A single read returning 0 ends the run; no second read is made to confirm it.
    EXPECT_EQ(1u, stream.reads());
}

TEST(RagelParserTest, ErrorInTheMiddleKeepsTheRest)
{
    ScriptedStream stream("ab c1 de", {100});
    WordParser parser;
    // One read takes all 8 bytes. "ab c" counts as consumed though "c" never became a word, and
    // the 4 bytes from the bad one onwards go back.
    EXPECT_EQ(4u, parser.run(stream));
    EXPECT_TRUE(parser.error());
    EXPECT_EQ("1 de", stream.rest());
}

TEST(RagelParserTest, ParserInErrorReadsNothing)
{
    ScriptedStream stream("ab", {10});
    WordParser parser;
    parser.startInError = true;
    EXPECT_EQ(0u, parser.run(stream));
    // The error state is noticed after init and before the first read, so the stream is untouched.
    EXPECT_EQ(0u, stream.reads());
    EXPECT_EQ("ab", stream.rest());
}

TEST(RagelParserTest, StreamThatCannotUnreadLosesTheRest)
{
    ScriptedStream stream("ab cd ef", {100}, false);
    WordParser parser;
    parser.stopAfter = 1;
    // The result still counts only the 3 bytes parsed, although all 8 have left the stream.
    EXPECT_EQ(3u, parser.run(stream));
    EXPECT_EQ(0u, stream.putBackBytes());
    EXPECT_EQ("", stream.rest());
}

TEST(RagelParserTest, ReadsAreAtMost64KiB)
{
    std::string text(200000, 'a');
    // The script sets no limit, so the sizes come from the length the parser asks for: three reads
    // of 65536 and one of 3392.
    ScriptedStream stream(text, {~(size_t)0});
    WordParser parser;
    EXPECT_EQ(text.size(), parser.run(stream));
    ASSERT_EQ(1u, parser.words.size());
    EXPECT_EQ(text, parser.words[0]);
    // 200000 bytes in reads of 65536, then the read that finds the end.
    EXPECT_EQ(5u, stream.reads());
}

TEST(RagelParserTest, StackGrowsByDoublingAndShrinks)
{
    WordParser parser;
    parser.init();
    EXPECT_EQ(1u, parser.push());
    EXPECT_EQ(2u, parser.push());
    EXPECT_EQ(4u, parser.push());
    EXPECT_EQ(4u, parser.push());
    EXPECT_EQ(8u, parser.push());
    EXPECT_EQ(8u, parser.pop());  // 4 of 8 in use
    EXPECT_EQ(8u, parser.pop());  // 3 of 8
    // Shrinking at a quarter rather than a half leaves 2 of 4 in use, so a push straight after
    // does not have to grow the stack again.
    EXPECT_EQ(4u, parser.pop());  // 2 of 8: at most a quarter
}

TEST(RagelParserTest, DebugLineTellsLengthNotBytes)
{
    Ostrel::Logger::ptr logger = Ostrel::Log::lookup("ostrel:ragel");
    Ostrel::LogLevel old = logger->level();
    boost::shared_ptr<LineSink> sink(new LineSink);
    logger->addSink(sink);
    logger->setLevel(Ostrel::DEBUG);
    WordParser parser;
    parser.parse(std::string("secret"));
    parser.init();
    parser.feed("password token", true);
    // The logger is shared by the whole process, so its level and sinks are restored before the
    // ASSERT, which would leave the function on failure.
    logger->setLevel(old);
    logger->removeSink(sink);
    // The one line expected is that of the 14-byte feed; the one-shot parse of "secret" is
    // expected to log nothing.
    ASSERT_EQ(1u, sink->lines.size());
    EXPECT_NE(std::string::npos, sink->lines[0].find("14 bytes")) << sink->lines[0];
    EXPECT_EQ(std::string::npos, sink->lines[0].find("password"));
    EXPECT_EQ(std::string::npos, sink->lines[0].find("token"));
}
