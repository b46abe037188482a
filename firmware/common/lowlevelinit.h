// Clock and controller set-up run by the start-up before RAM holds anything, and the default
// interrupt handlers it registers (endless loops of the start-up code, in RAM).
#pragma once

#include <stdint.h>

// Register values written by LowLevelInit, in its order.
#define LOWLEVEL_MC_FMR 0x00320100u    // 50 cycles a microsecond, one flash wait state
#define LOWLEVEL_WDTC_WDMR 0x00008000u // watchdog off
#define LOWLEVEL_PMC_MOR 0x00000601u   // main oscillator on, start-up 6 x 8 slow clocks
#define LOWLEVEL_PMC_PLLR 0x00480A0Eu  // x 73 / 14, lock count 10, range 0, USB divider 0
#define LOWLEVEL_PMC_MCKR 0x00000007u  // PLL clock, divided by 2

extern "C" {
void LowLevelInit(void);

void AT91F_Default_FIQ_handler(void);
void AT91F_Default_IRQ_handler(void);
void AT91F_Spurious_handler(void);
}
