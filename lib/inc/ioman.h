// Six-slot write-back sector cache.
#pragma once

#include "interfaces/arm_spi.h"
#include "tovi_config.h"
#include "types.h"

#define IOMAN_NUMBUFFER TOVI_CACHE_SLOTS
#define IOMAN_NUMITERATIONS 3
#define IOMAN_SECTORSIZE 512

#define IOMAN_ATTR_VALID 0
#define IOMAN_ATTR_DIRTY 2

#define IOMAN_MODE_READ 1
#define IOMAN_MODE_WRITE 2
#define IOMAN_MODE_NOREF 4

struct IOManStack {
    euint32 sector;
    euint8 status;
    euint8 usage;
};

struct IOManager {
    hwInterface* iface;
    euint8* bufptr;
    euint16 numbuf;
    euint16 numit;
    euint8 error;
    IOManStack stack[IOMAN_NUMBUFFER][IOMAN_NUMITERATIONS];
    euint32 sector[IOMAN_NUMBUFFER];
    euint8 status[IOMAN_NUMBUFFER];
    euint8 usage[IOMAN_NUMBUFFER];
    euint8 reference[IOMAN_NUMBUFFER];
    euint8 itptr[IOMAN_NUMBUFFER];
    euint8 cache_mem[IOMAN_NUMBUFFER * IOMAN_SECTORSIZE];
};

// Slots and bookkeeping
esint8 ioman_init(IOManager* ioman, hwInterface* iface, euint8* bufferarea);
void ioman_reset(IOManager* ioman);
euint8* ioman_getBuffer(IOManager* ioman, euint8* bufferarea);
void ioman_setAttr(IOManager* ioman, euint16 bufplace, euint8 attribute, euint8 val);
euint8 ioman_getAttr(IOManager* ioman, euint16 bufplace, euint8 attribute);
euint8 ioman_getUseCnt(IOManager* ioman, euint16 bufplace);
void ioman_incUseCnt(IOManager* ioman, euint16 bufplace);
void ioman_decUseCnt(IOManager* ioman, euint16 bufplace);
euint8 ioman_getRefCnt(IOManager* ioman, euint16 bufplace);
void ioman_incRefCnt(IOManager* ioman, euint16 bufplace);
esint8 ioman_push(IOManager* ioman, euint16 bufplace);
esint8 ioman_pop(IOManager* ioman, euint16 bufplace);
euint8* ioman_getPtr(IOManager* ioman, euint16 bufplace);
esint16 ioman_getBp(IOManager* ioman, euint8* buf);
void ioman_resetCacheItem(IOManager* ioman, euint16 bufplace);

// Acquisition, replacement and write-back
euint8* ioman_getSector(IOManager* ioman, euint32 address, euint8 mode);
esint8 ioman_releaseSector(IOManager* ioman, euint8* buf);
esint8 ioman_flushRange(IOManager* ioman, euint32 address_low, euint32 address_high);
esint8 ioman_directSectorRead(IOManager* ioman, euint32 address, euint8* buf);
esint8 ioman_directSectorWrite(IOManager* ioman, euint32 address, euint8* buf);
esint8 ioman_readSector(IOManager* ioman, euint32 address, euint8* buf);
esint8 ioman_writeSector(IOManager* ioman, euint32 address, euint8* buf);
esint32 ioman_findSectorInCache(IOManager* ioman, euint32 address);
esint32 ioman_findFreeSpot(IOManager* ioman);
esint32 ioman_findUnusedSpot(IOManager* ioman);
esint32 ioman_findOverallocableSpot(IOManager* ioman);
esint8 ioman_putSectorInCache(IOManager* ioman, euint32 address, euint16 bufplace);
esint8 ioman_flushSector(IOManager* ioman, euint16 bufplace);
