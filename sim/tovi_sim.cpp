// The simulated board on this terminal: the firmware image on the emulated AT91SAM7X256, an SD
// card model over an image file in the slot (or no card), the console on this terminal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host_terminal.h"
#include "sd_card.h"
#include "simulator.h"

namespace
{

// The text ends with the heading of the card section, because usage() and --help print the two
// hostcard help texts straight after it. TOVI_DEFAULT_ELF is joined in between string literals, so
// it has to be defined as a string literal itself.
const char* const kUsage =
    "usage: tovi_sim [options] [FIRMWARE.elf]\n"
    "Runs the firmware image on the simulated board, its console on this terminal (Ctrl-C\n"
    "leaves; from a pipe, each line is typed as a line and the run ends with the input).\n"
    "Keys go down the line at 115200 baud as on the board: what arrives while the firmware is\n"
    "busy is lost, and the firmware refuses the line.\n"
    "  FIRMWARE.elf    the linked image (default " TOVI_DEFAULT_ELF ")\n"
    "  --image FILE    card image in the slot (default card.img)\n"
    "  --no-card       an empty slot\n"
    "  --keys-when-asked  hand each key over only while the firmware waits for one (none lost)\n"
    "  --cpi X         board time by a flat X master-clock cycles an instruction (default: the\n"
    "                  ARM7TDMI's cycle counts, fetches at the flash's wait states or from RAM)\n"
    "  --time MS       stop after this much board time\n"
    "  --stats         on leaving, print instructions, board time, speed and stack use\n"
    "  --profile N     on leaving, print the N functions that ran the most instructions, with\n"
    "                  their master-clock cycles\n"
    "  --help          this text\n"
    "The card in the slot (the image extended sparsely to the size asked for):\n";

// Prints the reason and then the whole help on stderr. It returns 2 so that main can hand the
// result straight on: 2 stands for a bad command line, 1 for a run that failed.
int usage(const std::string& why)
{
    std::fprintf(stderr, "tovi_sim: %s\n%s%s%s", why.c_str(), kUsage, hostcard::kCardOptionsHelp,
                 hostcard::kCardTimingHelp);
    return 2;
}

// "2.5" as 2500/1000; false when it is no positive number.
bool parseCpi(const std::string& text, std::uint32_t& num, std::uint32_t& den)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Writing !(v > 0) rather than v <= 0 refuses NaN as well. The *end test refuses trailing text
    // such as "2.5x", and the ceiling of 1000 keeps the numerator at 1,000,000 or less.
    if (end == text.c_str() || *end != '\0' || !(v > 0) || v > 1000)
        return false;
    // Rounds to the nearest thousandth: "1.2346" gives 1234.6 + 0.5, cut to 1235, so 1235/1000.
    num = static_cast<std::uint32_t>(v * 1000 + 0.5);
    den = 1000;
    // A positive value below 0.0005 rounds to 0 thousandths and is refused here: "0.0004" gives
    // 0.9, cut to 0.
    return num > 0;
}

// A C++ name as written in the source; the name itself when it is none.
std::string readable(const std::string& name)
{
    int status = 0;
    // The demangler returns a buffer from malloc, which is ours to free. The name is copied into
    // result before that, and on failure free gets a null pointer, which it ignores.
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && out ? out : name;
    std::free(out);
    return result;
}

// The functions that ran the most instructions, with their share of all the board ran and their
// cycles.
void printProfile(const sim::Simulator& board, unsigned top)
{
    const auto& counts = board.profile();
    const std::vector<std::uint64_t> cycles = board.profileCycles();
    const auto& functions = board.image().functions();
    // Indices are sorted rather than the counts, since one index has to find the same function in
    // counts, cycles and functions.
    std::vector<std::size_t> order(counts.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The stable sort leaves functions with equal counts in the order of the image's list, so the
    // same run prints the same table.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    const double total = double(board.instructions());
    std::fprintf(stderr, "tovi_sim: instructions by function (%llu in all, %llu cycles):\n",
                 static_cast<unsigned long long>(board.instructions()),
                 static_cast<unsigned long long>(board.cycles()));
    // The zero counts are sorted to the end, so the first one ends the table: asking for 20
    // functions when 7 ran prints 7 lines.
    for (std::size_t k = 0; k < order.size() && k < top && counts[order[k]] != 0; ++k)
        std::fprintf(
            stderr, "  %14llu %5.1f %% %14llu cycles  %s\n",
            static_cast<unsigned long long>(counts[order[k]]), 100.0 * double(counts[order[k]]) / total,
            static_cast<unsigned long long>(cycles[order[k]]), readable(functions[order[k]].name).c_str());
    std::fprintf(stderr, "  %14llu %5.1f %% %14llu cycles  (code without a sized symbol)\n",
                 static_cast<unsigned long long>(board.profileOutside()),
                 100.0 * double(board.profileOutside()) / total,
                 static_cast<unsigned long long>(board.profileCyclesOutside()));
}

} // namespace

// Reads the options, builds the board and its card, runs it in steps on the terminal and prints
// the reports asked for. The exit status is 0 when the input ended or the time ran out, 1 for
// another stop or an exception, 2 for a bad command line.
int main(int argc, char** argv)
{
    std::string elf = TOVI_DEFAULT_ELF;
    std::string image = "card.img";
    bool card = true, stats = false;
    fwhost::Delivery delivery = fwhost::Delivery::LineSpeed;
    unsigned profileTop = 0;
    std::uint64_t limitMs = 0;
    hostcard::CardKindSize cardKindSize;
    hostcard::Timing cardTiming;
    sim::Options options;
    options.traceWrites = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // False on the last word. An option that needs a value then matches none of its branches
        // and reaches the final else, which words the error.
        const bool hasValue = i + 1 < argc;
        // The card's kind and size.
        try {
            // The index goes in by reference, so an option that takes the next word as its value
            // can step over it. A bad value comes back as invalid_argument.
            if (hostcard::takeCardOption(argc, argv, i, cardKindSize))
                continue;
            // A slow card's access and busy times.
            if (hostcard::takeCardTimingOption(argc, argv, i, cardTiming))
                continue;
        } catch (const std::invalid_argument& e) {
            return usage(e.what());
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(hostcard::kCardOptionsHelp, stdout);
            std::fputs(hostcard::kCardTimingHelp, stdout);
            return 0;
        } else if (arg == "--image" && hasValue)
            image = argv[++i];
        else if (arg == "--no-card")
            card = false;
        else if (arg == "--keys-when-asked")
            delivery = fwhost::Delivery::KeysWhenAsked;
        else if (arg == "--stats")
            stats = true;
        else if (arg == "--profile" && hasValue) {
            char* end = nullptr;
            // The index moves to the value here, so argv[i] below is the value and not the option.
            // The upper bound also refuses "-1", which strtoul turns into a huge number.
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (end == argv[i] || *end != '\0' || n == 0 || n > 100000)
                return usage(std::string("--profile wants a count of functions, not '") + argv[i] + "'");
            profileTop = static_cast<unsigned>(n);
        } else if (arg == "--cpi" && hasValue) {
            if (!parseCpi(argv[++i], options.cpiNumerator, options.cpiDenominator))
                return usage(std::string("--cpi wants a positive number, not '") + argv[i] + "'");
            options.cycleModel = false;
        } else if (arg == "--time" && hasValue) {
            char* end = nullptr;
            limitMs = std::strtoull(argv[++i], &end, 10);
            // Text without leading digits parses as 0 and is refused along with a plain 0, which
            // the run loop would take as no limit.
            if (*end != '\0' || limitMs == 0)
                return usage(std::string("--time wants a number of milliseconds, not '") + argv[i] + "'");
        } else if (!arg.empty() && arg[0] != '-')
            elf = arg;
        else
            return usage(arg == "--image" || arg == "--cpi" || arg == "--time" || arg == "--profile"
                             ? "option '" + arg + "' wants a value"
                             : "unknown option '" + arg + "'");
    }

    try {
        sim::Simulator board(elf, options);
        std::unique_ptr<hostcard::SdCard> sd;
        if (card)
            sd = std::make_unique<hostcard::SdCard>(image, cardKindSize);
        if (sd)
            sd->timing = cardTiming;
        // The board gets a bare pointer, null for an empty slot, while sd goes on owning the card.
        board.insertCard(sd.get());
        // Has to come before the first runFor, or the instructions run until then would be missing
        // from the table.
        if (profileTop)
            board.startProfile();
        sim::Stop stop{sim::StopKind::TimeLimit, "", 0};
        const auto started = std::chrono::steady_clock::now();
        {
            // The enclosing block ends the terminal's life before the reports are printed. The
            // board is disconnected from it just before that, so it keeps no pointer to a dead
            // object.
            fwhost::HostTerminal terminal(delivery);
            board.connect(&terminal);
            if (terminal.interactive())
                std::fprintf(stderr, "tovi_sim: %s on the simulated board, %s; Ctrl-C leaves\r\n",
                             elf.c_str(),
                             card ? hostcard::describeCard(*sd, image).c_str() : "no card in the slot");
            const std::uint64_t chunk = 1'000'000'000; // one second of board time at a go
            for (;;) {
                std::uint64_t step = chunk;
                if (limitMs) {
                    // The min keeps the unsigned subtraction from wrapping when the board has run
                    // a little past the limit. With a limit of 5 ms and the board at 5,000,300 ns,
                    // left is 5,000,000 - 5,000,000 = 0 and the loop ends.
                    const std::uint64_t left =
                        limitMs * 1'000'000 - std::min(board.nowNs(), limitMs * 1'000'000);
                    if (left == 0)
                        break;
                    step = std::min(step, left);
                }
                stop = board.runFor(step);
                // TimeLimit means here that this step is used up, not the whole run, so the loop
                // goes on; another kind of stop ends it.
                if (stop.kind != sim::StopKind::TimeLimit)
                    break;
            }
            if (terminal.interactive())
                terminal.fromChip('\r'), terminal.fromChip('\n');
            board.connect(nullptr);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (stats) {
            std::fprintf(stderr,
                         "tovi_sim: %llu instructions in %.3f s of board time, %.3f s here (%.1f million "
                         "instructions a second)\n",
                         static_cast<unsigned long long>(board.instructions()), double(board.nowNs()) / 1e9,
                         seconds, double(board.instructions()) / seconds / 1e6);
            // The stack figures need the image's Top_Stack symbol; an image without it gets the
            // first line alone.
            if (board.symbol("Top_Stack")) {
                const sim::StackUse use = board.stackUse();
                std::fprintf(stderr, "tovi_sim: stack high-water: IRQ %u of 96 bytes, Supervisor %u bytes\n",
                             use.irqBytes, use.supervisorBytes);
            }
        }
        if (profileTop)
            printProfile(board, profileTop);
        // sd is declared after board and so is destroyed before it; taking the card out first
        // leaves the board no pointer to it.
        board.insertCard(nullptr);
        if (stop.kind == sim::StopKind::InputEnded || stop.kind == sim::StopKind::TimeLimit)
            return 0;
        std::fprintf(stderr, "tovi_sim: the board stopped: %s\n", stop.message.c_str());
        return 1;
    } catch (const std::exception& ex) {
        // A card image that cannot be opened or does not fit the card ends here too, since SdCard
        // throws from its constructor, and so exits with 1 rather than 2.
        fwhost::restoreTerminal();
        std::fprintf(stderr, "tovi_sim: %s\n", ex.what());
        return 1;
    }
}
