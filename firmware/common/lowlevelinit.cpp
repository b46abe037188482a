// Clock set-up of the AT91SAM7X256: flash timing, watchdog off, main oscillator, PLL, master
// clock, and the AIC's default vectors. Called by the start-up on its first stack, before the
// data are copied: it uses nothing but its stack and constants.
#include "lowlevelinit.h"

#include "lib_AT91SAM7X256.h"

static_assert(LOWLEVEL_MC_FMR == (AT91C_MC_FMCN(50) | AT91C_MC_FWS_1FWS), "flash mode");
static_assert(LOWLEVEL_WDTC_WDMR == AT91C_WDTC_WDDIS, "watchdog mode");
static_assert(LOWLEVEL_PMC_MOR == (AT91C_CKGR_OSCOUNT(6) | AT91C_CKGR_MOSCEN), "oscillator");
static_assert(LOWLEVEL_PMC_PLLR == (AT91C_CKGR_USBDIV(0) | AT91C_CKGR_MUL(72) | AT91C_CKGR_OUT(0) |
                                    AT91C_CKGR_PLLCOUNT(10) | AT91C_CKGR_DIV(14)),
              "PLL");
static_assert(LOWLEVEL_PMC_MCKR == (AT91C_PMC_PRES_CLK_2 | AT91C_PMC_CSS_PLL_CLK), "master clock");

// Sets the clocks up (master clock = oscillator x 73 / 28) and gives every interrupt source a
// default handler. The oscillator and PLL waits have no time-out.
extern "C" void LowLevelInit(void)
{
    AT91C_BASE_MC->MC_FMR = LOWLEVEL_MC_FMR;         // flash timing for the coming clock first
    AT91C_BASE_WDTC->WDTC_WDMR = LOWLEVEL_WDTC_WDMR; // accepted once after reset

    AT91C_BASE_PMC->PMC_MOR = LOWLEVEL_PMC_MOR;
    while (!(AT91C_BASE_PMC->PMC_SR & AT91C_PMC_MOSCS))
        ;
    AT91C_BASE_PMC->PMC_PLLR = LOWLEVEL_PMC_PLLR;
    while (!(AT91C_BASE_PMC->PMC_SR & AT91C_PMC_LOCK))
        ;
    AT91C_BASE_PMC->PMC_MCKR = LOWLEVEL_PMC_MCKR; // source and prescaler in one write

    AT91C_BASE_AIC->AIC_SVR[AT91C_AIC_FIQ_SOURCE] = AT91F_AIC_HandlerAddress(AT91F_Default_FIQ_handler);
    for (int source = 1; source <= AT91C_AIC_LAST_DEFAULT_SOURCE; source++)
        AT91C_BASE_AIC->AIC_SVR[source] = AT91F_AIC_HandlerAddress(AT91F_Default_IRQ_handler);
    AT91C_BASE_AIC->AIC_SPU = AT91F_AIC_HandlerAddress(AT91F_Spurious_handler);
}
