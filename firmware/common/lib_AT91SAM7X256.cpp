// Small peripheral functions of the board, written for the register header.
#include "lib_AT91SAM7X256.h"

#ifdef TOVI_HOST
#include "aic.h"
#endif

// Hands PIOA lines to peripheral A: select A first, then take the lines from the PIO.
static void pio_cfgPeriphA(AT91S_PIO* pio, uint32_t periphAEnable)
{
    pio->PIO_ASR = periphAEnable;
    pio->PIO_BSR = 0; // no line of this group goes to peripheral B
    pio->PIO_PDR = periphAEnable;
}

// Gives the console's receive and transmit lines (PA27, PA28) to the DBGU.
void AT91F_DBGU_CfgPIO(void)
{
    pio_cfgPeriphA(AT91C_BASE_PIOA, AT91C_PA27_DRXD | AT91C_PA28_DTXD);
}

// Baud-rate divisor: mainClock / (16 * baudRate), rounded to the nearest whole number.
static unsigned int us_baudDivisor(unsigned int mainClock, unsigned int baudRate)
{
    const uint32_t sixteenth = 16u * baudRate;
    return (mainClock + sixteenth / 2) / sixteenth;
}

// Stops the port's DMA channel, clears its pointers and counters, and lets it take requests.
static void us_openDmaChannel(AT91S_DBGU* pUSART)
{
    pUSART->DBGU_PTCR = AT91C_PDC_RXTDIS | AT91C_PDC_TXTDIS;
    // The next-buffer registers first: clearing a current counter must not load a next buffer.
    pUSART->DBGU_RNPR = 0;
    pUSART->DBGU_RNCR = 0;
    pUSART->DBGU_TNPR = 0;
    pUSART->DBGU_TNCR = 0;
    pUSART->DBGU_RPR = 0;
    pUSART->DBGU_RCR = 0;
    pUSART->DBGU_TPR = 0;
    pUSART->DBGU_TCR = 0;
    pUSART->DBGU_PTCR = AT91C_PDC_RXTEN | AT91C_PDC_TXTEN;
}

// Configures a serial port: interrupts off, receiver and transmitter reset and off, divisor,
// DMA channel cleared, and the mode word last.
void AT91F_US_Configure(AT91S_DBGU* pUSART, unsigned int mainClock, unsigned int mode, unsigned int baudRate,
                        unsigned int timeguard)
{
    pUSART->DBGU_IDR = 0xFFFFFFFF;
    pUSART->DBGU_CR = AT91C_US_RSTRX | AT91C_US_RSTTX | AT91C_US_RXDIS | AT91C_US_TXDIS;
    pUSART->DBGU_BRGR = us_baudDivisor(mainClock, baudRate);
    // The DBGU has no time-guard register (the USARTs' sits where the DBGU's is reserved).
    (void)timeguard;
    us_openDmaChannel(pUSART);
    pUSART->DBGU_MR = mode;
}

// Non-zero when the transmit holding register can take a character.
unsigned int AT91F_US_TxReady(AT91S_DBGU* pUSART)
{
    return pUSART->DBGU_CSR & AT91C_US_TXRDY;
}

// Non-zero when a received character waits in the receive holding register.
unsigned int AT91F_US_RxReady(AT91S_DBGU* pUSART)
{
    return pUSART->DBGU_CSR & AT91C_US_RXRDY;
}

// Writes one character (up to 9 bits) to the transmit holding register.
void AT91F_US_PutChar(AT91S_DBGU* pUSART, int character)
{
    pUSART->DBGU_THR = (unsigned int)character & 0x1FF;
}

// Reads the character (up to 9 bits) from the receive holding register.
int AT91F_US_GetChar(AT91S_DBGU* pUSART)
{
    return (int)(pUSART->DBGU_RHR & 0x1FF);
}

// The value an AIC vector register takes for an interrupt handler: its address, or on the host
// (64-bit function addresses) the chip model's 32-bit stand-in for it.
uint32_t AT91F_AIC_HandlerAddress(void (*handler)(void))
{
#ifdef TOVI_HOST
    return chip::aicHandlerAddress(handler);
#else
    return (uint32_t)handler;
#endif
}
