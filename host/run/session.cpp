// Runs the demo firmware on the chip model.
#include "session.h"

#include <cstring>

#include "chip.h"
#include "fw_stdio.h"
#include "main.h"
#include "systime.h"

#undef printf
#undef fflush

namespace fwhost
{

// Sessions can share one host process, so without this a second run would start with the globals
// and unsent output of the first.
void clearFirmwareRam()
{
    std::memset(&tovi, 0, sizeof tovi);
    std::memset(&filer, 0, sizeof filer);
    std::memset(&filew, 0, sizeof filew);
    std::memset(buf, 0, sizeof buf);
    std::memset(&list, 0, sizeof list);
    e = 0;
    systime_value = 0;
    fw_stdio_reset();
}

void run(chip::SerialTerminal& terminal)
{
    chip::powerOn();
    clearFirmwareRam();
    chip::dbguConnect(&terminal);
    // The destructor unplugs the terminal on every way out, exceptions included, so no pointer to
    // it stays connected after the caller destroys it.
    struct Unplug {
        ~Unplug() { chip::dbguConnect(nullptr); }
    } unplug;
    try {
        tovi_firmware_main();
    } catch (const chip::TerminalClosed&) {
    }
}

std::string session(const std::string& keys)
{
    chip::ScriptedTerminal terminal(keys);
    run(terminal);
    return terminal.output;
}

} // namespace fwhost
