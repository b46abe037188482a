// The terminal program: the demo firmware on the chip model, an SD card model over an image
// file in the slot (or no card), and the console port on this terminal.
//
//   tovi_run [--image FILE [--card KIND] [--card-size SIZE] | --no-card] [--keys-when-asked]
//
// On a terminal the keys go to the firmware as typed and Ctrl-C leaves; from a pipe each line
// is one line typed, and the program ends when the input ends. Keys arrive at the line's speed
// unless --keys-when-asked (host_terminal.h).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "chip.h"
#include "host_terminal.h"
#include "sd_card.h"
#include "session.h"

namespace
{

constexpr const char* kUsage =
    "usage: tovi_run [--image FILE [--card KIND] [--card-size SIZE] | --no-card] [--keys-when-asked]\n"
    "  the demo firmware on the chip model, its console on this terminal; keys go down the line\n"
    "  at 115200 baud as on the board: what arrives while the firmware is busy is lost, and the\n"
    "  firmware refuses the line\n"
    "  --image FILE       the card image in the slot (default card.img)\n"
    "  --no-card          an empty slot\n"
    "  --keys-when-asked  hand each key over only while the firmware waits for one (none lost)\n"
    "  --help             this text\n";

int usage(std::FILE* to, int code)
{
    std::fputs(kUsage, to);
    std::fputs(hostcard::kCardOptionsHelp, to);
    return code;
}

} // namespace

int main(int argc, char** argv)
{
    std::string image = "card.img";
    bool card = true;
    hostcard::CardKindSize cardKindSize;
    fwhost::Delivery delivery = fwhost::Delivery::LineSpeed;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The card's kind and size.
        try {
            if (hostcard::takeCardOption(argc, argv, i, cardKindSize))
                continue;
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "tovi_run: %s\n", e.what());
            return usage(stderr, 2);
        }
        if (arg == "--help")
            return usage(stdout, 0);
        if (arg == "--image" && i + 1 < argc)
            image = argv[++i];
        else if (arg == "--no-card")
            card = false;
        else if (arg == "--keys-when-asked")
            delivery = fwhost::Delivery::KeysWhenAsked;
        else {
            std::fprintf(stderr, "tovi_run: %s: %s\n",
                         arg == "--image" ? "missing file after" : "unknown option", arg.c_str());
            return usage(stderr, 2);
        }
    }

    try {
        std::unique_ptr<hostcard::SdCard> sd;
        if (card)
            sd = std::make_unique<hostcard::SdCard>(image, cardKindSize);
        chip::spi0Attach(sd.get());
        {
            fwhost::HostTerminal terminal(delivery);
            if (terminal.interactive())
                std::fprintf(stderr, "tovi_run: %s; Ctrl-C leaves\r\n",
                             card ? hostcard::describeCard(*sd, image).c_str() : "no card in the slot");
            fwhost::run(terminal);
            if (terminal.interactive())
                terminal.fromChip('\r'), terminal.fromChip('\n');
        }
        chip::spi0Attach(nullptr);
        for (const std::string& why : chip::dbguFaults())
            std::fprintf(stderr, "tovi_run: console line fault: %s\n", why.c_str());
    } catch (const std::exception& ex) {
        fwhost::restoreTerminal();
        std::fprintf(stderr, "tovi_run: %s\n", ex.what());
        return 1;
    }
    return 0;
}
