// SD memory card protocol in SPI mode (standard capacity, byte addressing, single blocks).
#pragma once

#include "interfaces/arm_spi.h"
#include "types.h"

esint8 sd_Init(hwInterface* iface);
void sd_Command(hwInterface* iface, euint8 cmd, euint16 paramx, euint16 paramy);
euint8 sd_Resp8b(hwInterface* iface);
euint16 sd_Resp16b(hwInterface* iface);
void sd_Resp8bError(hwInterface* iface, euint8 value);
esint8 sd_State(hwInterface* iface);
esint8 sd_readSector(hwInterface* iface, euint32 address, euint8* buf, euint16 len);
esint8 sd_writeSector(hwInterface* iface, euint32 address, euint8* buf);
esint8 sd_getDriveSize(hwInterface* iface, euint32* drive_size);
