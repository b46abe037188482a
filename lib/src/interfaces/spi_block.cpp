// The SPI port's block exchanges for a port that gives only if_spiSend: a byte at a time through
// it. Weak definitions: a port's own (at91_spi.cpp) take their place at link time.
#include "interfaces/arm_spi.h"

__attribute__((weak)) void if_spiReadBlock(hwInterface* iface, euint8* buf, euint32 len)
{
    for (euint32 i = 0; i < len; i++)
        buf[i] = if_spiSend(iface, 0xFF);
}

__attribute__((weak)) void if_spiWriteBlock(hwInterface* iface, const euint8* buf, euint32 len)
{
    for (euint32 i = 0; i < len; i++)
        if_spiSend(iface, buf[i]);
}
