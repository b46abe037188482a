// Millisecond time base on the periodic interval timer, AIC source 1.
#include "systime.h"

#include "lib_AT91SAM7X256.h"
#include "swi.h"

// Period field: 47,923,200 Hz / 16 / 1000 = 2995.2, minus 1, truncated; timer and its
// interrupt on.
#define SYSTIME_PIMR 0x03000BB2u
#define SYSTIME_SOURCE 1u       // system controller line
#define SYSTIME_SMR 0x27u       // priority 7, edge-triggered
#define SYSTIME_SOURCE_BIT 0x2u // bit of source 1 in the AIC's command registers

volatile euint32 systime_value;

// Starts the timer and sets up its interrupt; the core takes it once IRQ is unmasked.
void systime_init(void)
{
    AT91C_BASE_PITC->PITC_PIMR = SYSTIME_PIMR;
    AT91C_BASE_AIC->AIC_SMR[SYSTIME_SOURCE] = SYSTIME_SMR;
    AT91C_BASE_AIC->AIC_SVR[SYSTIME_SOURCE] = AT91F_AIC_HandlerAddress(systime_isr);
    AT91C_BASE_AIC->AIC_IECR = SYSTIME_SOURCE_BIT;
}

// Timer interrupt: acknowledge the timer and count one tick, however many periods it reports.
void systime_isr(void)
{
    euint32 status = AT91C_BASE_PITC->PITC_PIVR; // the read clears the timer's request
    (void)status;
    systime_value = systime_value + 1;
}

// Reads the counter with IRQ masked, leaving the mask as it was.
euint32 systime_get(void)
{
    euint32 state = IntDisable();
    euint32 value = systime_value;
    IntRestore(state);
    return value;
}
