// Keys pasted at the line's full speed, as a terminal program sends them: what arrives while the
// firmware is busy overruns the port. Every line either runs exactly as typed or is refused
// with "Input lost", and only the lines that ran change the card; never is a line run that
// was not typed (such as an empty line left of one that lost its digits, which would repeat
// the last command). On the image (board time) each transcript is the same on every run and is
// checked event by event; the host runs on real time and is held to the rule alone.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "demo_transcript.h"

namespace
{

using namespace demo;

const std::string kLost = "Input lost: line discarded, nothing run\r\n";
const std::string kLine = "Keltor hat's angehaengt\r\n";

// What the firmware did with one line: ran it (its echo) or refused it.
struct Event {
    bool ran;
    std::string echo;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << (e.ran ? "ran '" + e.echo + "'" : std::string("refused"));
}

Event ran(const std::string& echo)
{
    return {true, echo};
}
const Event kRefused{false, ""};

// The prompts, each followed by the echo of a line and the firmware's answer to it.
std::vector<Event> events(const std::string& out)
{
    static const std::regex line(
        "(?:Select > |Select \\(0 shows menu\\) > )([^\r]*)\r(Selected -?[0-9]+|Input lost)");
    std::vector<Event> found;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[2].str() == "Input lost" ? kRefused : ran((*it)[1].str()));
    return found;
}

// The lines typed, in order, as the pastes hold them.
std::vector<std::string> lines(const Pastes& pastes)
{
    std::vector<std::string> typed;
    std::string all;
    for (const auto& p : pastes)
        all += p.keys;
    std::size_t from = 0;
    for (std::size_t cr; (cr = all.find('\r', from)) != std::string::npos; from = cr + 1)
        typed.push_back(all.substr(from, cr - from));
    return typed;
}

// Whether the events from `e` on can be what the firmware made of the lines from `next` on:
// a line that ran is the next one typed, or, after a refusal, a later one (the refusal stands
// for the lines passed over); lines left over at the end need a refusal after the last that ran.
// Lines typed alike make more than one reading possible: any one will do.
bool explains(const std::vector<std::string>& typed, const std::vector<Event>& seen, std::size_t e,
              std::size_t next, bool refusal)
{
    if (e == seen.size())
        return next == typed.size() || refusal;
    if (!seen[e].ran)
        return explains(typed, seen, e + 1, next, true);
    for (std::size_t at = next; at < typed.size() && (at == next || refusal); ++at)
        if (typed[at] == seen[e].echo && explains(typed, seen, e + 1, at + 1, false))
            return true;
    return false;
}

void expectRunOrRefused(const std::vector<std::string>& typed, const std::vector<Event>& seen)
{
    EXPECT_TRUE(explains(typed, seen, 0, 0, false))
        << "a line ran that was not typed there, or lines vanished without a refusal: "
        << testing::PrintToString(seen);
}

struct PasteCase {
    const char* name;
    Pastes pastes;
    std::vector<Event> onImage; // the image's events, the same on every run
};

class DemoPaste : public testing::TestWithParam<std::tuple<Runner, PasteCase>>
{
  protected:
    void SetUp() override { currentRunner() = std::get<0>(GetParam()); }
    void TearDown() override { currentRunner() = Runner::Host; }
};

TEST_P(DemoPaste, EachLineRunsAsTypedOrIsRefused)
{
    const PasteCase& c = std::get<1>(GetParam());
    demo::Card card;
    const std::string out = card.pasteSession(c.pastes);
    const std::vector<Event> seen = events(out);
    {
        SCOPED_TRACE(out);
        expectRunOrRefused(lines(c.pastes), seen);
    }
    if (currentRunner() == Runner::Image) {
        EXPECT_EQ(seen, c.onImage) << out;
    }

    // The card holds what the lines that ran did, and nothing of the refused ones.
    std::size_t appends = 0;
    for (const Event& e : seen)
        appends += e.ran && e.echo == "4";
    std::string expected;
    for (std::size_t i = 0; i < appends; ++i)
        expected += kLine;
    if (appends != 0) {
        EXPECT_EQ(card.volume().mtype("::/LOGSAM_7.TXT"), expected);
    } else {
        EXPECT_EQ(out.find("Appending"), std::string::npos) << out;
    }
}

const std::string kFirst = "Select > ";

const PasteCase kPasteCases[] = {
    {"AppendThenTwoCommands", {{kFirst, "4\r3\r2\r"}}, {ran("4"), kRefused}},
    {"CardInitThenTwoCommands", {{kFirst, "1\r2\r3\r"}}, {ran("1"), kRefused}},
    {"FourAppends", {{kFirst, "4\r4\r4\r4\r"}}, {ran("4"), kRefused}},
    {"InvalidChoiceThenAppend", {{kFirst, "7\r4\r"}}, {ran("7"), kRefused}},
    {"OneLineAtEachPrompt",
     {{kFirst, "4\r"}, {kPrompt, "3\r"}, {kPrompt, "4\r"}},
     {ran("4"), ran("3"), ran("4")}},
    {"ListingTypedDuringTheBenchmark",
     {{kFirst, "5\r"}, {"Write benchmark start", "2\r"}},
     {ran("5"), kRefused}},
    // A lone Enter is a whole line: the empty line repeats the benchmark, as typed.
    {"EnterTypedDuringTheBenchmark", {{kFirst, "5\r"}, {"Read benchmark start", "\r"}}, {ran("5"), ran("")}},
};

INSTANTIATE_TEST_SUITE_P(, DemoPaste, testing::Combine(kRunners, testing::ValuesIn(kPasteCases)),
                         [](const auto& param) {
                             return std::string(runnerName(std::get<0>(param.param))) + "_" +
                                    std::get<1>(param.param).name;
                         });

} // namespace
