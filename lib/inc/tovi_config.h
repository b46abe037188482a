// Build-time configuration: the values a user of the library and of the demo firmware may
// change. Each is defined here only and used from here; after a change, rebuild the library and
// everything that includes its headers (the cache's records are sized by TOVI_CACHE_SLOTS).
#pragma once

// Sector cache: the number of 512-byte slots lent to the file system (6). Each slot costs
// 512 bytes of RAM inside ToviFileSystem plus a few bytes of bookkeeping; fewer slots mean more
// card traffic. The library is tested with 6.
#define TOVI_CACHE_SLOTS 6

// Master clock of the board in Hz, which the SPI divisors below divide. The card layer counts its
// one-second waits (a card's initialisation) in bytes clocked at the identification clock.
#define TOVI_MASTER_CLOCK_HZ 47923200u

// Serial clock of the SD card: divisors of the master clock (TOVI_MASTER_CLOCK_HZ), even,
// from 2 to 254; if_spiSetSpeed rounds other values to that.
//   identification (from if_spiInit until the card is up; the card allows at most 400 kHz):
//     254 gives about 189 kHz.
//   transfer (set by if_initInterface once the card is ready; standard SD allows 25 MHz, and so
//     do SDHC and SDXC cards in SPI mode): 2 gives about 24 MHz.
#define TOVI_SPI_IDENT_DIVISOR 254
#define TOVI_SPI_FAST_DIVISOR 2

// Console of the demo firmware on the debug serial unit: baud rate, 8 data bits, no parity,
// one stop bit, no flow control.
#define TOVI_CONSOLE_BAUD 115200

// The demo firmware's test file in the root directory of the card: an 8.3 name of at most
// 12 characters (a longer one does not compile).
#define TOVI_TEST_FILE "logSAM_7.txt"
