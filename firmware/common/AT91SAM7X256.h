// Register blocks of the AT91SAM7X256 peripherals this firmware uses, with the chip's register
// names and base addresses.
//
// On the target every field is a volatile word at the chip's address. On the host (TOVI_HOST)
// the same names are HostReg objects whose reads and writes reach the chip model.
#pragma once

#include <stdint.h>

#ifdef TOVI_HOST
#include "host_reg.h"
typedef HostReg AT91_REG;
#else
typedef volatile uint32_t AT91_REG;
#endif

// Power management controller, 0xFFFFFC00
struct AT91S_PMC {
    AT91_REG PMC_SCER;     // 0x00 system clock enable
    AT91_REG PMC_SCDR;     // 0x04 system clock disable
    AT91_REG PMC_SCSR;     // 0x08 system clock status
    AT91_REG Reserved0[1]; // 0x0C
    AT91_REG PMC_PCER;     // 0x10 peripheral clock enable
    AT91_REG PMC_PCDR;     // 0x14 peripheral clock disable
    AT91_REG PMC_PCSR;     // 0x18 peripheral clock status
    AT91_REG Reserved1[1]; // 0x1C
    AT91_REG PMC_MOR;      // 0x20 main oscillator
    AT91_REG PMC_MCFR;     // 0x24 main clock frequency
    AT91_REG Reserved2[1]; // 0x28
    AT91_REG PMC_PLLR;     // 0x2C PLL
    AT91_REG PMC_MCKR;     // 0x30 master clock
    AT91_REG Reserved3[3]; // 0x34
    AT91_REG PMC_PCKR[4];  // 0x40 programmable clocks
    AT91_REG Reserved4[4]; // 0x50
    AT91_REG PMC_IER;      // 0x60
    AT91_REG PMC_IDR;      // 0x64
    AT91_REG PMC_SR;       // 0x68 status: bit 0 oscillator stable, bit 2 PLL locked
    AT91_REG PMC_IMR;      // 0x6C
};

// Parallel I/O controller, PIOA at 0xFFFFF400
struct AT91S_PIO {
    AT91_REG PIO_PER;      // 0x00 PIO enable
    AT91_REG PIO_PDR;      // 0x04 PIO disable (line to a peripheral)
    AT91_REG PIO_PSR;      // 0x08 PIO status
    AT91_REG Reserved0[1]; // 0x0C
    AT91_REG PIO_OER;      // 0x10 output enable
    AT91_REG PIO_ODR;      // 0x14 output disable
    AT91_REG PIO_OSR;      // 0x18 output status
    AT91_REG Reserved1[1]; // 0x1C
    AT91_REG PIO_IFER;     // 0x20 glitch filter enable
    AT91_REG PIO_IFDR;     // 0x24
    AT91_REG PIO_IFSR;     // 0x28
    AT91_REG Reserved2[1]; // 0x2C
    AT91_REG PIO_SODR;     // 0x30 set output data
    AT91_REG PIO_CODR;     // 0x34 clear output data
    AT91_REG PIO_ODSR;     // 0x38 output data status
    AT91_REG PIO_PDSR;     // 0x3C pin data status
    AT91_REG PIO_IER;      // 0x40
    AT91_REG PIO_IDR;      // 0x44
    AT91_REG PIO_IMR;      // 0x48
    AT91_REG PIO_ISR;      // 0x4C
    AT91_REG PIO_MDER;     // 0x50 multi-driver enable
    AT91_REG PIO_MDDR;     // 0x54
    AT91_REG PIO_MDSR;     // 0x58
    AT91_REG Reserved3[1]; // 0x5C
    AT91_REG PIO_PPUDR;    // 0x60 pull-up disable
    AT91_REG PIO_PPUER;    // 0x64 pull-up enable
    AT91_REG PIO_PPUSR;    // 0x68
    AT91_REG Reserved4[1]; // 0x6C
    AT91_REG PIO_ASR;      // 0x70 select peripheral A
    AT91_REG PIO_BSR;      // 0x74 select peripheral B
    AT91_REG PIO_ABSR;     // 0x78 A/B status
    AT91_REG Reserved5[9]; // 0x7C
    AT91_REG PIO_OWER;     // 0xA0 output write enable
    AT91_REG PIO_OWDR;     // 0xA4
    AT91_REG PIO_OWSR;     // 0xA8
};

// Serial peripheral interface, SPI0 at 0xFFFE0000
struct AT91S_SPI {
    AT91_REG SPI_CR;       // 0x00 control: bit 0 enable, bit 1 disable, bit 7 software reset
    AT91_REG SPI_MR;       // 0x04 mode
    AT91_REG SPI_RDR;      // 0x08 receive data
    AT91_REG SPI_TDR;      // 0x0C transmit data (bits 16-19 chip-select code)
    AT91_REG SPI_SR;       // 0x10 status: bit 0 RDRF, bit 1 TDRE
    AT91_REG SPI_IER;      // 0x14
    AT91_REG SPI_IDR;      // 0x18
    AT91_REG SPI_IMR;      // 0x1C
    AT91_REG Reserved0[4]; // 0x20
    AT91_REG SPI_CSR[4];   // 0x30 chip-select registers: bits 8-15 serial clock divisor
};

// Debug unit, 0xFFFFF200 (a USART-like port with a DMA channel at 0x100)
struct AT91S_DBGU {
    AT91_REG DBGU_CR;       // 0x00 control
    AT91_REG DBGU_MR;       // 0x04 mode
    AT91_REG DBGU_IER;      // 0x08 interrupt enable
    AT91_REG DBGU_IDR;      // 0x0C interrupt disable
    AT91_REG DBGU_IMR;      // 0x10 interrupt mask
    AT91_REG DBGU_CSR;      // 0x14 status: bit 0 RXRDY, bit 1 TXRDY
    AT91_REG DBGU_RHR;      // 0x18 receive holding
    AT91_REG DBGU_THR;      // 0x1C transmit holding
    AT91_REG DBGU_BRGR;     // 0x20 baud-rate generator
    AT91_REG Reserved0[7];  // 0x24
    AT91_REG DBGU_CIDR;     // 0x40 chip id
    AT91_REG DBGU_EXID;     // 0x44
    AT91_REG DBGU_FNTR;     // 0x48
    AT91_REG Reserved1[45]; // 0x4C
    AT91_REG DBGU_RPR;      // 0x100 DMA receive pointer
    AT91_REG DBGU_RCR;      // 0x104 DMA receive counter
    AT91_REG DBGU_TPR;      // 0x108 DMA transmit pointer
    AT91_REG DBGU_TCR;      // 0x10C DMA transmit counter
    AT91_REG DBGU_RNPR;     // 0x110 DMA receive next pointer
    AT91_REG DBGU_RNCR;     // 0x114
    AT91_REG DBGU_TNPR;     // 0x118 DMA transmit next pointer
    AT91_REG DBGU_TNCR;     // 0x11C
    AT91_REG DBGU_PTCR;     // 0x120 DMA transfer control
    AT91_REG DBGU_PTSR;     // 0x124 DMA transfer status
};

// Periodic interval timer, 0xFFFFFD30
struct AT91S_PITC {
    AT91_REG PITC_PIMR; // 0x00 mode: bits 0-19 period, bit 24 enable, bit 25 interrupt enable
    AT91_REG PITC_PISR; // 0x04 status
    AT91_REG PITC_PIVR; // 0x08 value (reading acknowledges)
    AT91_REG PITC_PIIR; // 0x0C image
};

// Advanced interrupt controller, 0xFFFFF000
struct AT91S_AIC {
    AT91_REG AIC_SMR[32];  // 0x000 source mode
    AT91_REG AIC_SVR[32];  // 0x080 source vector
    AT91_REG AIC_IVR;      // 0x100 IRQ vector
    AT91_REG AIC_FVR;      // 0x104 FIQ vector
    AT91_REG AIC_ISR;      // 0x108 interrupt status
    AT91_REG AIC_IPR;      // 0x10C interrupt pending
    AT91_REG AIC_IMR;      // 0x110 interrupt mask
    AT91_REG AIC_CISR;     // 0x114 core interrupt status
    AT91_REG Reserved0[2]; // 0x118
    AT91_REG AIC_IECR;     // 0x120 interrupt enable command
    AT91_REG AIC_IDCR;     // 0x124 interrupt disable command
    AT91_REG AIC_ICCR;     // 0x128 interrupt clear command
    AT91_REG AIC_ISCR;     // 0x12C interrupt set command
    AT91_REG AIC_EOICR;    // 0x130 end of interrupt
    AT91_REG AIC_SPU;      // 0x134 spurious vector
    AT91_REG AIC_DCR;      // 0x138 debug control
    AT91_REG Reserved1[1]; // 0x13C
    AT91_REG AIC_FFER;     // 0x140 fast forcing enable
    AT91_REG AIC_FFDR;     // 0x144
    AT91_REG AIC_FFSR;     // 0x148
};

// Reset controller, 0xFFFFFD00
struct AT91S_RSTC {
    AT91_REG RSTC_RCR; // 0x00 control
    AT91_REG RSTC_RSR; // 0x04 status
    AT91_REG RSTC_RMR; // 0x08 mode
};

// Memory controller, 0xFFFFFF00
struct AT91S_MC {
    AT91_REG MC_RCR;        // 0x00 remap control
    AT91_REG MC_ASR;        // 0x04 abort status
    AT91_REG MC_AASR;       // 0x08 abort address status
    AT91_REG Reserved0[21]; // 0x0C
    AT91_REG MC_FMR;        // 0x60 flash mode
    AT91_REG MC_FCR;        // 0x64 flash command
    AT91_REG MC_FSR;        // 0x68 flash status
};

// Watchdog timer, 0xFFFFFD40
struct AT91S_WDTC {
    AT91_REG WDTC_WDCR; // 0x00 control
    AT91_REG WDTC_WDMR; // 0x04 mode (one write after reset)
    AT91_REG WDTC_WDSR; // 0x08 status
};

#ifdef TOVI_HOST
extern AT91S_PMC host_PMC;
extern AT91S_PIO host_PIOA;
extern AT91S_SPI host_SPI0;
extern AT91S_DBGU host_DBGU;
extern AT91S_PITC host_PITC;
extern AT91S_AIC host_AIC;
extern AT91S_RSTC host_RSTC;
extern AT91S_MC host_MC;
extern AT91S_WDTC host_WDTC;
#define AT91C_BASE_PMC (&host_PMC)
#define AT91C_BASE_PIOA (&host_PIOA)
#define AT91C_BASE_SPI0 (&host_SPI0)
#define AT91C_BASE_DBGU (&host_DBGU)
#define AT91C_BASE_PITC (&host_PITC)
#define AT91C_BASE_AIC (&host_AIC)
#define AT91C_BASE_RSTC (&host_RSTC)
#define AT91C_BASE_MC (&host_MC)
#define AT91C_BASE_WDTC (&host_WDTC)
#else
#define AT91C_BASE_PMC ((AT91S_PMC*)0xFFFFFC00)
#define AT91C_BASE_PIOA ((AT91S_PIO*)0xFFFFF400)
#define AT91C_BASE_SPI0 ((AT91S_SPI*)0xFFFE0000)
#define AT91C_BASE_DBGU ((AT91S_DBGU*)0xFFFFF200)
#define AT91C_BASE_PITC ((AT91S_PITC*)0xFFFFFD30)
#define AT91C_BASE_AIC ((AT91S_AIC*)0xFFFFF000)
#define AT91C_BASE_RSTC ((AT91S_RSTC*)0xFFFFFD00)
#define AT91C_BASE_MC ((AT91S_MC*)0xFFFFFF00)
#define AT91C_BASE_WDTC ((AT91S_WDTC*)0xFFFFFD40)

#include <stddef.h>
static_assert(offsetof(AT91S_PMC, PMC_SR) == 0x68, "PMC layout");
static_assert(offsetof(AT91S_PIO, PIO_ASR) == 0x70, "PIO layout");
static_assert(offsetof(AT91S_PIO, PIO_OWER) == 0xA0, "PIO layout");
static_assert(offsetof(AT91S_SPI, SPI_CSR) == 0x30, "SPI layout");
static_assert(offsetof(AT91S_DBGU, DBGU_CIDR) == 0x40, "DBGU layout");
static_assert(offsetof(AT91S_DBGU, DBGU_RPR) == 0x100, "DBGU layout");
static_assert(offsetof(AT91S_AIC, AIC_IVR) == 0x100, "AIC layout");
static_assert(offsetof(AT91S_AIC, AIC_EOICR) == 0x130, "AIC layout");
static_assert(offsetof(AT91S_AIC, AIC_FFER) == 0x140, "AIC layout");
static_assert(offsetof(AT91S_MC, MC_FMR) == 0x60, "MC layout");
#endif

// Peripheral identifiers (PMC_PCER bits)
#define AT91C_ID_SYS 1
#define AT91C_ID_PIOA 2
#define AT91C_ID_SPI0 4
#define AT91C_ID_US0 6

// Memory controller: flash mode (MC_FMR) and remap (MC_RCR)
#define AT91C_MC_RCB (1u << 0)                 // MC_RCR: toggles what address 0 shows
#define AT91C_MC_FWS_1FWS (1u << 8)            // one flash wait state (bits 9-8)
#define AT91C_MC_FMCN(n) ((uint32_t)(n) << 16) // flash microsecond cycle number (bits 23-16)

// Watchdog mode (WDTC_WDMR)
#define AT91C_WDTC_WDDIS (1u << 15) // watchdog disabled

// Clock generator and power management: PMC_MOR, PMC_PLLR, PMC_MCKR, PMC_SR
#define AT91C_CKGR_MOSCEN (1u << 0)                 // main oscillator enable
#define AT91C_CKGR_OSCOUNT(n) ((uint32_t)(n) << 8)  // start-up time, 8 slow clocks a unit
#define AT91C_CKGR_DIV(n) ((uint32_t)(n) << 0)      // PLL divider (bits 7-0)
#define AT91C_CKGR_PLLCOUNT(n) ((uint32_t)(n) << 8) // PLL lock time (bits 13-8)
#define AT91C_CKGR_OUT(n) ((uint32_t)(n) << 14)     // PLL frequency range (bits 15-14)
#define AT91C_CKGR_MUL(n) ((uint32_t)(n) << 16)     // PLL multiplier minus 1 (bits 26-16)
#define AT91C_CKGR_USBDIV(n) ((uint32_t)(n) << 28)  // USB clock divider (bits 29-28)
#define AT91C_PMC_CSS_PLL_CLK (3u << 0)             // master clock from the PLL
#define AT91C_PMC_PRES_CLK_2 (1u << 2)              // master clock prescaler: divide by 2
#define AT91C_PMC_MOSCS (1u << 0)                   // PMC_SR: main oscillator stable
#define AT91C_PMC_LOCK (1u << 2)                    // PMC_SR: PLL locked

// AIC source vectors: 0 is the FIQ, 1 to 30 the IRQ sources; 31 is left as reset made it
#define AT91C_AIC_FIQ_SOURCE 0
#define AT91C_AIC_LAST_DEFAULT_SOURCE 30
