// Small peripheral functions of the board: the console port's pins, its configuration and its
// character transfer. The DBGU's control, mode, status, holding, baud-rate and DMA registers
// sit where the USARTs have theirs, so these functions take its register block.
#pragma once

#include <stdint.h>

#include "AT91SAM7X256.h"

// Control register (DBGU_CR / US_CR)
#define AT91C_US_RSTRX (1u << 2)
#define AT91C_US_RSTTX (1u << 3)
#define AT91C_US_RXEN (1u << 4)
#define AT91C_US_RXDIS (1u << 5)
#define AT91C_US_TXEN (1u << 6)
#define AT91C_US_TXDIS (1u << 7)
#define AT91C_US_RSTSTA (1u << 8) // clears OVRE, FRAME and PARE

// Status register (DBGU_CSR / US_CSR)
#define AT91C_US_RXRDY (1u << 0)
#define AT91C_US_TXRDY (1u << 1)
#define AT91C_US_OVRE (1u << 5)  // a character arrived while the last one was unread: that one is lost
#define AT91C_US_FRAME (1u << 6) // a character arrived without its stop bit

// DMA transfer control (PTCR)
#define AT91C_PDC_RXTEN (1u << 0)
#define AT91C_PDC_RXTDIS (1u << 1)
#define AT91C_PDC_TXTEN (1u << 8)
#define AT91C_PDC_TXTDIS (1u << 9)

// PIOA lines of the DBGU: DRXD (27) and DTXD (28), both peripheral A functions.
#define AT91C_PA27_DRXD (1u << 27)
#define AT91C_PA28_DTXD (1u << 28)

void AT91F_DBGU_CfgPIO(void);
void AT91F_US_Configure(AT91S_DBGU* pUSART, unsigned int mainClock, unsigned int mode, unsigned int baudRate,
                        unsigned int timeguard);
unsigned int AT91F_US_TxReady(AT91S_DBGU* pUSART);
unsigned int AT91F_US_RxReady(AT91S_DBGU* pUSART);
void AT91F_US_PutChar(AT91S_DBGU* pUSART, int character);
int AT91F_US_GetChar(AT91S_DBGU* pUSART);

// The value an AIC vector register takes for an interrupt handler.
uint32_t AT91F_AIC_HandlerAddress(void (*handler)(void));
