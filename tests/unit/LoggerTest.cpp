// The host platform's logger: filtering by level, line layout, and whole
// lines under concurrent use.
#include "OrvikLogger.h"
#include "TestSupport.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using OrvikLogger::Level;
using OrvikLogger::Logger;

using testcommon::captureStderrLines;
using testcommon::linesOf;

// Indexed by the numeric level, 0 to 3. The trailing blanks matter, because parse cuts out exactly
// five characters and compares them whole.
const char* const kWords[] = { "DEBUG", "INFO ", "WARN ", "ERROR" };

// `word` keeps its padding, so an info line holds "INFO " and not "INFO".
struct ParsedLine {
    std::string time;
    std::string name;
    std::string word;
    std::string message;
};

// One line as the logger writes it: local time to the millisecond, [name],
// the level word padded to five columns, then the message to the end of the
// line. Parsed by hand, because the lines of interest reach 100 KiB.
bool looksLikeTime(const std::string& text)
{
    // A 'd' stands for any digit; each other character must appear as it is.
    static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd";
    // Equal lengths are what allow the loop to index both strings with the same position.
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // std::isdigit is undefined for negative values other than EOF, which a plain char above
        // 127 can give, hence the cast.
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return false;
    }
    return true;
}

::testing::AssertionResult parse(const std::string& line, ParsedLine& out)
{
    // The name starts at column 25, behind 23 characters of time and " [". The first "] " ends it,
    // so a message may contain "] " but a name may not. On a shorter line the search gives npos.
    const size_t close = line.find("] ", 25);
    // The order of the tests matters: compare(23, ...) throws if the line is shorter than 23, and
    // close + 8 would wrap around to a small number if close were npos.
    const bool framed = line.size() >= 25 && looksLikeTime(line.substr(0, 23)) && line.compare(23, 2, " [") == 0
        && close != std::string::npos && line.size() >= close + 8 && line[close + 7] == ' ';
    if (!framed)
        return ::testing::AssertionFailure() << "malformed line: " << line.substr(0, 200);
    // With the name "Fmt" the bracket closes at 28, so the word takes columns 30 to 34, column 35
    // is the blank tested above, and the message starts at 36.
    out = { line.substr(0, 23), line.substr(25, close - 25), line.substr(close + 2, 5), line.substr(close + 8) };
    // `out` is already filled at this point, so a caller sees the fields even if the word is
    // unknown and the result is a failure.
    for (const char* word : kWords)
        if (out.word == word)
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no level word: " << line.substr(0, 200);
}

// The message goes through "%s", so a percent sign in it isn't read as a conversion. Any number
// other than 0, 1 and 2 is logged as an error.
void emitAt(const Logger& log, int level, const char* message)
{
    switch (level) {
    case 0:
        log.debug("%s", message);
        break;
    case 1:
        log.info("%s", message);
        break;
    case 2:
        log.warn("%s", message);
        break;
    default:
        log.error("%s", message);
        break;
    }
}

// Emits one line at each level and tells which levels came through, in
// order, checking that each passed line carries its own level word.
std::vector<int> passedLevels(const Logger& log)
{
    // The temporary text behind c_str() lives until emitAt has returned, which is long enough for
    // the call.
    const auto lines = captureStderrLines([&] {
        for (int level = 0; level < 4; ++level)
            emitAt(log, level, ("probe " + std::to_string(level)).c_str());
    });
    std::vector<int> passed;
    for (const auto& line : lines) {
        ParsedLine p;
        EXPECT_TRUE(parse(line, p));
        // The last character names the level: "probe 2" gives '2' - '0' = 2. An empty message is
        // sorted out first, because back() is undefined on it. The next test compares the whole
        // message, so other text ending in a digit is rejected too.
        const int level = p.message.empty() ? -1 : p.message.back() - '0';
        if (level < 0 || level > 3 || p.message != "probe " + std::to_string(level)) {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        EXPECT_EQ(p.word, kWords[level]) << line;
        // Levels are kept in order of arrival, repeats included, so that a doubled or swapped line
        // makes the caller's comparison fail.
        passed.push_back(level);
    }
    return passed;
}

// For example, 2 gives { 2, 3 }: the levels that a logger set to warn should pass.
std::vector<int> levelsFrom(int lowest)
{
    std::vector<int> levels;
    for (int level = lowest; level < 4; ++level)
        levels.push_back(level);
    return levels;
}

// --- Filtering by level ----------------------------------------------------

TEST(LoggerLevels, EachInitLevelPassesItselfAndAbove)
{
    for (int initLevel = 0; initLevel < 4; ++initLevel) {
        SCOPED_TRACE("init level " + std::to_string(initLevel));
        Logger log;
        log.init("Filter", static_cast<Level>(initLevel));
        EXPECT_EQ(passedLevels(log), levelsFrom(initLevel));
    }
}

TEST(LoggerLevels, BeforeInitPassesInfoAndAboveUnderEmptyName)
{
    Logger log;
    EXPECT_EQ(passedLevels(log), levelsFrom(OrvikLogger::Info));
    // A warning is used because it passes the default level, so exactly one line is expected.
    const auto lines = captureStderrLines([&] { log.warn("unnamed"); });
    ParsedLine p;
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(parse(lines[0], p));
    EXPECT_EQ(p.name, "");
}

TEST(LoggerLevels, OutOfRangeLevelsClampToNearest)
{
    // Values below the range act like 0 (debug) and values above it like 3 (error).
    const struct {
        int given;
        int behavesAs;
    } cases[] = { { -1, 0 }, { -1000, 0 }, { 4, 3 }, { 77, 3 } };
    for (const auto& c : cases) {
        SCOPED_TRACE("init level " + std::to_string(c.given));
        Logger log;
        log.init("Clamp", static_cast<Level>(c.given));
        EXPECT_EQ(passedLevels(log), levelsFrom(c.behavesAs));
    }
}

TEST(LoggerLevels, ReinitRenamesAndRelevels)
{
    Logger log;
    log.init("First", OrvikLogger::Error);
    EXPECT_EQ(passedLevels(log), levelsFrom(3));

    // The level is first lowered and later raised again, which shows that each init replaces the
    // earlier level in both directions.
    log.init("Second", OrvikLogger::Debug);
    EXPECT_EQ(passedLevels(log), levelsFrom(0));
    const auto lines = captureStderrLines([&] { log.debug("after rename"); });
    ParsedLine p;
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(parse(lines[0], p));
    EXPECT_EQ(p.name, "Second");

    log.init("Third", OrvikLogger::Warn);
    EXPECT_EQ(passedLevels(log), levelsFrom(2));
}

// Level and name belong to each object, also when objects come and go and
// when there are more of them than fit in one block of the internal table.
TEST(LoggerLevels, ObjectsKeepTheirOwnLevelAndName)
{
    // The vector holds pointers, so the Logger objects stay at their addresses while it grows.
    std::vector<std::unique_ptr<Logger>> logs;
    for (int i = 0; i < 300; ++i) {
        logs.push_back(std::make_unique<Logger>());
        logs.back()->init("L" + std::to_string(i), static_cast<Level>(i % 4));
    }
    // Steps of 7 still reach all four levels, because 7 and 4 share no factor: loggers 0, 7, 14
    // and 21 have levels 0, 3, 2 and 1.
    for (int i = 0; i < 300; i += 7) {
        SCOPED_TRACE("logger " + std::to_string(i));
        EXPECT_EQ(passedLevels(*logs[i]), levelsFrom(i % 4));
        // An error passes at each of the four levels, so one line is due whichever level this
        // logger has.
        const auto lines = captureStderrLines([&] { logs[i]->error("whose"); });
        ParsedLine p;
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_TRUE(parse(lines[0], p));
        EXPECT_EQ(p.name, "L" + std::to_string(i));
    }
}

TEST(LoggerLevels, NewObjectStartsAtDefaultAfterPredecessorsGo)
{
    // The rounds alternate between debug and error, neither of them the default. A level left over
    // from an earlier object would thus show up in `fresh` as too many or too few lines.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Logger>> quiet;
        for (int i = 0; i < 100; ++i) {
            quiet.push_back(std::make_unique<Logger>());
            quiet.back()->init("Quiet", round % 2 ? OrvikLogger::Error : OrvikLogger::Debug);
        }
        // The old loggers must be gone before `fresh` is built, or it could not come to reuse
        // anything they gave up.
        quiet.clear();
        Logger fresh;
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(passedLevels(fresh), levelsFrom(OrvikLogger::Info));
    }
}

// --- Line layout -----------------------------------------------------------

TEST(LoggerLayout, LineCarriesTimeNameLevelWordAndMessageLast)
{
    Logger log;
    log.init("MQTT_Client", OrvikLogger::Debug);
    // The raw text is captured here, because splitting it into lines would hide whether the final
    // newline was written.
    const std::string text = testsupport::captureStderr([&] { log.info("Config file = %s", "/x.xml"); });
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = linesOf(text);
    ParsedLine p;
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(parse(lines[0], p));
    EXPECT_EQ(p.name, "MQTT_Client");
    EXPECT_EQ(p.word, "INFO ");
    EXPECT_EQ(p.message, "Config file = /x.xml");

    // The time is local time, close to now.
    std::tm parsed {};
    // The format ends at the seconds. strptime then returns a pointer to the unread ".ddd", which
    // is non-null and so counts as success.
    ASSERT_TRUE(strptime(p.time.c_str(), "%Y-%m-%d %H:%M:%S", &parsed));
    // A negative value makes mktime work out daylight saving itself. The zero from the initialiser
    // would claim standard time and put summer times off by an hour.
    parsed.tm_isdst = -1;
    const double skew = std::difftime(std::time(nullptr), std::mktime(&parsed));
    // The milliseconds were dropped and the clock has moved on since the line was written, so a
    // few seconds of difference are allowed either way.
    EXPECT_LE(std::abs(skew), 5.0) << p.time;
}

TEST(LoggerLayout, ConversionsAreFormattedVerbatim)
{
    Logger log;
    log.init("Fmt", OrvikLogger::Debug);
    // Each call sits in a lambda without captures, which converts to a plain function pointer.
    // That lets calls with different argument types share one table.
    const struct {
        const char* what;
        void (*emit)(const Logger&);
        const char* expected;
    } cases[] = {
        { "%d", [](const Logger& l) { l.info("rc=%d", -42); }, "rc=-42" },
        { "%s", [](const Logger& l) { l.warn("[Session %s] up", "s1"); }, "[Session s1] up" },
        { "%.6g", [](const Logger& l) { l.debug("v=%.6g w=%.6g", 3.14159265, 1e-7); }, "v=3.14159 w=1e-07" },
        { "%llu", [](const Logger& l) { l.error("t=%llu", 18446744073709551615ULL); }, "t=18446744073709551615" },
        { "%.*s", [](const Logger& l) { l.info("p=%.*s|", 3, "abcdef"); }, "p=abc|" },
        { "em dash", [](const Logger& l) { l.info("broker lost \xE2\x80\x94 retrying %d", 2); },
            "broker lost \xE2\x80\x94 retrying 2" },
        { "percent", [](const Logger& l) { l.info("100%% of %s", "50% done"); }, "100% of 50% done" },
        { "brackets", [](const Logger& l) { l.info("%s", "] ERROR [x]  "); }, "] ERROR [x]  " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = captureStderrLines([&] { c.emit(log); });
        ParsedLine p;
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_TRUE(parse(lines[0], p));
        EXPECT_EQ(p.name, "Fmt");
        EXPECT_EQ(p.message, c.expected);
    }
}

TEST(LoggerLayout, LongMessageAndLongNameAreNotCut)
{
    // Counting numbers, "0,1,2,...", make each stretch of the text different, so a lost or
    // repeated piece changes the content and not only the length.
    std::string body;
    for (int i = 0; body.size() < 100 * 1024; ++i)
        body += std::to_string(i) + ",";
    // The name is long as well, so that a limit on either the prefix or the message would be
    // noticed.
    const std::string name(5000, 'n');
    Logger log;
    log.init(name, OrvikLogger::Info);
    const std::string text = testsupport::captureStderr([&] { log.info("<%s|%d>", body.c_str(), 7); });
    const auto lines = linesOf(text);
    ParsedLine p;
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(parse(lines[0], p));
    EXPECT_EQ(p.name, name);
    EXPECT_EQ(p.message, "<" + body + "|7>");
    EXPECT_EQ(text.back(), '\n');
}

// --- Concurrency -----------------------------------------------------------

// Like testsupport::captureStderr, but through a pipe: the kernel takes a
// line longer than the pipe's buffer in several pieces, which is where lines
// of concurrent writers could mix.
template <typename Fn> std::string captureStderrThroughPipe(Fn&& fn)
{
    // Both ends are closed in this function: the write end once stderr refers to it, the read end
    // after the reader has finished.
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // Keeps the real stderr reachable, so that it can be put back after fn.
    const int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Stderr is now the only write end held here. If this one stayed open, the reader would not
    // see the end of the data and join would wait forever.
    close(fds[1]);
    std::string out;
    // Reading has to run alongside fn. A pipe holds a limited amount, and writers would block for
    // good once it was full.
    std::thread reader([&] {
        char buf[16384];
        // read gives 0 at the end of the data and a negative number on failure; both end the loop.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    });
    fn();
    dup2(saved, STDERR_FILENO); // drops the last write end: the reader sees the end
    close(saved);
    // `out` belongs to the reader until this join, so it must not be returned earlier.
    reader.join();
    close(fds[0]);
    return out;
}

// Writers log lines longer than a pipe's atomic write while another thread
// keeps renaming and relevelling the logger: every captured line must be
// whole, carry one of the names, and no info line may be lost.
TEST(LoggerConcurrency, LinesStayWholeWhileInitRaces)
{
    constexpr int kWriters = 6;
    constexpr int kLinesEach = 150;
    Logger log;
    log.init("Alpha", OrvikLogger::Info);
    auto bodyOf = [](int writer, int i) {
        return std::string(100 + (writer * 977 + i * 131) % 6000, static_cast<char>('a' + writer));
    };

    const auto lines = captureStderrLines([&] {
        std::atomic<bool> writing { true };
        std::thread reinit([&] {
            // The flag normally ends the loop; the bound ends it even if the writers take very
            // long.
            for (int i = 0; writing.load() && i < 100000; ++i)
                log.init(i % 2 ? "Beta" : "Alpha", i % 2 ? OrvikLogger::Debug : OrvikLogger::Info);
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < kLinesEach; ++i) {
                    const std::string body = bodyOf(w, i);
                    log.info("w%d i%d %s end", w, i, body.c_str());
                    // Whether a debug line passes depends on the level at that moment, so these
                    // lines are checked for wholeness but not counted.
                    log.debug("w%d i%d %s end", w, i, body.c_str());
                }
            });
        }
        // Writers are joined before the flag is cleared, so renaming can go on for as long as they
        // log. The reinit thread must also be joined before `writing` goes out of scope.
        for (auto& t : writers)
            t.join();
        writing = false;
        reinit.join();
    });

    int infoLines = 0;
    for (const auto& line : lines) {
        ParsedLine p;
        ASSERT_TRUE(parse(line, p));
        EXPECT_TRUE(p.name == "Alpha" || p.name == "Beta") << p.name.substr(0, 50);
        int w = -1, i = -1, consumed = 0;
        // %n doesn't count as a conversion, hence 2. It stores where the body starts: for "w2 i10
        // ccc" that is 7.
        ASSERT_EQ(std::sscanf(p.message.c_str(), "w%d i%d %n", &w, &i, &consumed), 2) << line.substr(0, 200);
        ASSERT_TRUE(w >= 0 && w < kWriters && i >= 0 && i < kLinesEach) << line.substr(0, 200);
        EXPECT_EQ(p.message.substr(static_cast<size_t>(consumed)), bodyOf(w, i) + " end") << line.substr(0, 200);
        infoLines += p.word == "INFO " ? 1 : 0;
    }
    // Info passes under both levels that the reinit thread sets, so all 6 * 150 = 900 lines must
    // be there.
    EXPECT_EQ(infoLines, kWriters * kLinesEach);
}

TEST(LoggerConcurrency, LinesLongerThanAPipeBufferStayWhole)
{
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 6;
    Logger log;
    log.init("Pipe", OrvikLogger::Info);
    // The writers are joined inside the lambda, so nothing is still logging when stderr is
    // switched back.
    const std::string text = captureStderrThroughPipe([&] {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                const std::string body(200 * 1024, static_cast<char>('a' + w));
                for (int i = 0; i < kLinesEach; ++i)
                    log.warn("%d:%s", w, body.c_str());
            });
        }
        for (auto& t : writers)
            t.join();
    });

    const auto lines = linesOf(text);
    // Each of the 4 * 6 = 24 lines holds 200 KiB of body; a line broken in two by another writer
    // would also upset this count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kWriters * kLinesEach));
    for (const auto& line : lines) {
        ParsedLine p;
        ASSERT_TRUE(parse(line, p));
        ASSERT_GE(p.message.size(), 2u);
        // One character is enough for the writer's number as long as kWriters stays below ten.
        const int w = p.message[0] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << line.substr(0, 100);
        const std::string expected = std::to_string(w) + ":" + std::string(200 * 1024, static_cast<char>('a' + w));
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both 200 KiB
        // texts.
        EXPECT_TRUE(p.message == expected) << "line of writer " << w << " is mixed or cut, " << p.message.size()
                                           << " bytes instead of " << expected.size();
    }
}

} // namespace
