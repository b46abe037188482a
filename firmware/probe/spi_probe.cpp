// SPI probe: a board image on the same start-up that brings the card up through the library and
// then runs one kind of card traffic a key, so that a program on the simulated board can take
// the board time and the instructions of each (bench/spi_bench.cpp). Nothing is printed while
// a command runs; the command is over when the probe asks for the next key.
//   e  nothing: the cost of taking a key and coming back, taken off the others
//   b  probe_sectors x 512 bare byte exchanges of 0xFF (if_spiSend in a loop)
//   r  probe_sectors sector reads (sd_readSector) from sector probe_first on, sector i into
//      slot i % PROBE_SLOTS of probe_buffer
//   w  probe_sectors sector writes (sd_writeSector) from sector probe_first on, sector i from
//      slot i % PROBE_SLOTS of probe_buffer
// probe_sectors, probe_first and probe_buffer are set and read by the program on the host;
// probe_failures counts the transfers the card refused.
#include <stdint.h>

#include "AT91SAM7X256.h"
#include "dbgu.h"
#include "interfaces/arm_spi.h"
#include "interfaces/sd.h"
#include "lib_AT91SAM7X256.h"

#define PROBE_SLOTS 8 // sectors of probe_buffer (RAM below the stacks is 16 KiB)

extern "C" {
volatile uint32_t probe_sectors = 16;
volatile uint32_t probe_first = 0;
uint32_t probe_failures;
uint8_t probe_buffer[PROBE_SLOTS * 512];
}

static hwInterface card;

// Waits for one character from the console.
static char get_char(void)
{
    while (!AT91F_US_RxReady(AT91C_BASE_DBGU))
        ;
    return (char)AT91F_US_GetChar(AT91C_BASE_DBGU);
}

// Exchanges of 0xFF, as many as the sectors' data bytes, with nothing else around them: the
// loop tests at its end, the least a loop of calls adds to the exchange itself.
static void bare(void)
{
    const uint32_t sectors = probe_sectors;
    if (sectors == 0) // a test of its own: one of bytes would be merged with the loop's
        return;
    uint32_t bytes = sectors * 512;
    do
        if_spiSend(&card, 0xFF);
    while (--bytes != 0);
}

static void reads(void)
{
    const uint32_t n = probe_sectors, first = probe_first;
    for (uint32_t i = 0; i < n; i++)
        if (sd_readSector(&card, first + i, &probe_buffer[(i % PROBE_SLOTS) * 512], 512) != 0)
            probe_failures++;
}

static void writes(void)
{
    const uint32_t n = probe_sectors, first = probe_first;
    for (uint32_t i = 0; i < n; i++)
        if (sd_writeSector(&card, first + i, &probe_buffer[(i % PROBE_SLOTS) * 512]) != 0)
            probe_failures++;
}

int main(void)
{
    AT91F_DBGU_Init();
    // The bring-up of the block device: port set-up, card initialisation, capacity, and the
    // transfer divisor at its end.
    if (if_initInterface(&card, 0) != 0) {
        AT91F_DBGU_Printk((char*)"spi probe: no card\n");
        for (;;)
            get_char();
    }
    AT91F_DBGU_Printk((char*)"spi probe ready\n");
    for (;;) {
        switch (get_char()) {
        case 'e':
            break;
        case 'b':
            bare();
            break;
        case 'r':
            reads();
            break;
        case 'w':
            writes();
            break;
        default:
            AT91F_DBGU_Printk((char*)"?\n");
        }
    }
}
