// Write-back sector cache: TOVI_CACHE_SLOTS slots of 512 bytes (tovi_config.h) that the layers
// above borrow and return. The cache is the only caller of the block device; sector numbers
// here are the card's. Applications use it through the partition layer (partition.h) or not at
// all: fs_flushFs and fs_umount write it back.
#pragma once

#include "interfaces/arm_spi.h"
#include "tovi_config.h"
#include "types.h"

#define IOMAN_NUMBUFFER TOVI_CACHE_SLOTS
#define IOMAN_NUMITERATIONS 3
#define IOMAN_SECTORSIZE 512

#define IOMAN_ATTR_VALID 0
#define IOMAN_ATTR_DIRTY 2
#define IOMAN_ATTR_ENTRIES 4 // holds directory entries changed since its last write-back

#define IOMAN_MODE_READ 1    // borrow to read
#define IOMAN_MODE_WRITE 2   // borrow to modify: the slot becomes dirty
#define IOMAN_MODE_NOREF 4   // with READ (5): a one-off look that does not raise the slot's standing
#define IOMAN_MODE_ENTRIES 8 // with WRITE: the caller changes directory entries, which name clusters
#define IOMAN_MODE_FRESH                                                                                     \
    16 // with WRITE: the card's bytes do not matter (no file holds any): not read, cleared

struct IOManStack {
    euint32 sector;
    euint8 status;
    euint8 usage;
};

struct IOManager {
    // The per-slot bytes first: the board's Thumb code reaches a byte at an offset below 32 from
    // a slot's index in one instruction.
    euint8 status[IOMAN_NUMBUFFER];
    euint8 usage[IOMAN_NUMBUFFER];
    euint8 itptr[IOMAN_NUMBUFFER];
    euint8 reference[IOMAN_NUMBUFFER];
    hwInterface* iface;
    euint8* bufptr; // cache_mem from ioman_init on; the cache itself addresses the slots from cache_mem
    euint32 sector[IOMAN_NUMBUFFER];
    euint16 numbuf; // IOMAN_NUMBUFFER from ioman_init on: the searches and the lending count on it
    euint16 numit;  // IOMAN_NUMITERATIONS from ioman_init on
    euint8 error;
    // Per slot, the slots whose bytes must reach the card before this slot's (bit k: slot k),
    // as ioman_writeBefore asked; a bit goes once its slot is written. Never a cycle.
    euint8 before[IOMAN_NUMBUFFER];
    IOManStack stack[IOMAN_NUMBUFFER][IOMAN_NUMITERATIONS];
    // Sectors written back before any sector of directory entries leaves the cache (the
    // volume's FAT, which claims the clusters that the entries name): firstLow up to, not
    // including, firstEnd; none when firstEnd is not above firstLow.
    euint32 firstLow;
    euint32 firstEnd;
    // Further copies of that range (the other FATs): each sector of it written to the card is
    // written again mirrorStride sectors on, mirrors times, right after the first copy.
    euint32 mirrorStride;
    euint8 mirrors;
    // Changes whenever a slot starts or stops holding a sector (never reset), so that a borrower
    // can tell that a slot it was lent still holds that sector and is still the one a search
    // for it finds. 64 bits: at the card's full speed a 32-bit count would come round again in
    // about a month, and a hold that old would then pass for a fresh one.
    uint64_t generation;
    euint8 cache_mem[IOMAN_NUMBUFFER * IOMAN_SECTORSIZE];
};

// Slots and bookkeeping
// Binds the cache to a card and empties every slot; bufferarea is not used (the slots live
// inside the manager). Result: always 0.
esint8 ioman_init(IOManager* ioman, hwInterface* iface, euint8* bufferarea);
// Frees every slot and empties every stack; the buffers' bytes stay.
void ioman_reset(IOManager* ioman);
// Start of the slot buffers (inside the manager).
euint8* ioman_getBuffer(IOManager* ioman, euint8* bufferarea);
// Slot bookkeeping. Attribute bits IOMAN_ATTR_VALID, IOMAN_ATTR_DIRTY: set (val non-zero) or
// clear; read (the bit, 0, or 0xFF for a slot that does not exist).
void ioman_setAttr(IOManager* ioman, euint16 bufplace, euint8 attribute, euint8 val);
euint8 ioman_getAttr(IOManager* ioman, euint16 bufplace, euint8 attribute);
// Borrowers holding a slot now (0 to 255, saturating), and how often its sector was handed out.
euint8 ioman_getUseCnt(IOManager* ioman, euint16 bufplace);
void ioman_incUseCnt(IOManager* ioman, euint16 bufplace);
void ioman_decUseCnt(IOManager* ioman, euint16 bufplace);
euint8 ioman_getRefCnt(IOManager* ioman, euint16 bufplace);
void ioman_incRefCnt(IOManager* ioman, euint16 bufplace);
// Sets a slot's state aside on its stack (depth IOMAN_NUMITERATIONS) / brings the latest back.
// Result: 0 done, -1 the stack is full / empty or the slot does not exist.
esint8 ioman_push(IOManager* ioman, euint16 bufplace);
esint8 ioman_pop(IOManager* ioman, euint16 bufplace);
// The 512-byte buffer of a slot (null for no such slot); the slot whose buffer holds buf, or -1.
euint8* ioman_getPtr(IOManager* ioman, euint16 bufplace);
esint16 ioman_getBp(IOManager* ioman, euint8* buf);
// Prepares a slot for a new sector: no sector, attributes, borrowers or references.
void ioman_resetCacheItem(IOManager* ioman, euint16 bufplace);

// Acquisition, replacement and write-back
// ioman_getSector  Lends the buffer of a cached sector, reading it from the card when needed
//   address  card sector
//   mode     IOMAN_MODE_READ, IOMAN_MODE_WRITE (the sector becomes dirty), READ | NOREF,
//            WRITE | ENTRIES (directory entries: written back only after the write-first range)
//            WRITE | FRESH (a sector the caller fills that holds nothing yet: taken without a
//            read, and cleared unless somebody holds it)
// When every slot is held, one is lent a second time (its state set aside) and comes back at
// the matching release. Every borrow is returned with ioman_releaseSector before the borrower
// returns.
// Result: the 512-byte buffer; null when the sector cannot be had (read failed, a dirty slot
// that had to make room could not be written, every slot and stack in use). Nothing is lent then.
euint8* ioman_getSector(IOManager* ioman, euint32 address, euint8 mode);
// ioman_releaseSector  Takes a lent buffer back
// Result:  0  returned (a dirty sector stays in the cache until written back)
//         -1  the last return of a slot lent twice could not bring the earlier sector back
//             (the card failed the write or read that needs)
esint8 ioman_releaseSector(IOManager* ioman, euint8* buf);
// ioman_lendAgain  A borrow and its return at once, on a sector the caller holds now
//   buf   a byte of the buffer of a loan not yet returned (from ioman_getSector)
//   mode  as for ioman_getSector
// Result: the slot's buffer, the slot marked as ioman_getSector and ioman_releaseSector in a row
// would leave it for its sector; null when buf lies in no slot somebody holds, the slot is lent a
// second time (its state set aside), or a search for its sector would find another slot
// (nothing changes: borrow it the usual way).
inline euint8* ioman_lendAgain(IOManager* ioman, euint8* buf, euint8 mode);
// ioman_touchSector  A borrow and its return at once, on a slot lent before: for a caller that
// keeps the slot and the generation of an earlier loan, to copy a few bytes without a search
//   bufplace    the slot lent before (from ioman_getBp)
//   generation  ioman->generation read while that loan was out
//   mode        as for ioman_getSector
// Result: the slot's buffer, marked as ioman_getSector and ioman_releaseSector in a row would
// have left it, when the generation is unchanged (the slot holds the same sector and a search
// would find it), nobody holds the slot and no state of it is set aside; null otherwise
// (nothing changes: borrow the sector the usual way).
inline euint8* ioman_touchSector(IOManager* ioman, euint32 bufplace, uint64_t generation, euint8 mode);
// ioman_peekSector  The buffer of a slot lent before, to look at without a loan or a mark
// Result: the slot's buffer when ioman_touchSector would take the same arguments; null otherwise.
inline const euint8* ioman_peekSector(const IOManager* ioman, euint32 bufplace, uint64_t generation);
// Writes back every dirty slot whose sector lies between the bounds (either order, included).
// Result: 0 all written, -1 a sector could not be written (it stays dirty).
esint8 ioman_flushRange(IOManager* ioman, euint32 address_low, euint32 address_high);
// Names the sectors (bounds included; low above high: none) written back before any sector
// borrowed with IOMAN_MODE_ENTRIES leaves the cache, the highest first: the volume's FAT.
void ioman_setWriteFirst(IOManager* ioman, euint32 address_low, euint32 address_high);
// ioman_writeBefore  Orders two cached sectors on their way to the card: first's bytes as they are
// now reach it before then's, however either leaves the cache (write-back, replacement, a
// restore); writing then writes first first. For a change that is about to be made to then (a FAT
// link) that needs a change already made to first (the marker it links to).
//   first, then  card sectors; nothing to do when first is not dirty in the cache
//   keep         when first already waits for then: true keeps that order (nothing changes),
//                false sends then's bytes as they are to the card now, and then waits for first
// When then is not cached, first's bytes go to the card now.
// Result: 0, or -1 when such a write failed (nothing is ordered then).
esint8 ioman_writeBefore(IOManager* ioman, euint32 first, euint32 then, bool keep);
// Gives the write-first range copies: every sector of it that reaches the card is written again
// at stride, 2 * stride ... copies * stride sectors on, in that order (the volume's other FATs).
void ioman_setMirrors(IOManager* ioman, euint8 copies, euint32 stride);
// Writes back the dirty sectors named by ioman_setWriteFirst, each after the sectors it must follow
// (ioman_writeBefore), the highest first where nothing else decides.
// Result: 0 all written, -1 a sector could not be written (it and the lower ones stay dirty).
esint8 ioman_flushWriteFirst(IOManager* ioman);
// Whole-sector transfer, coherent with the cache: read from the cached copy or the card; write
// into the cached copy, or park it in a free slot, or write it to the card.
// Result: 0 done, -1 the card failed (a failed read leaves buf as it was).
esint8 ioman_directSectorRead(IOManager* ioman, euint32 address, euint8* buf);
esint8 ioman_directSectorWrite(IOManager* ioman, euint32 address, euint8* buf);
// One sector straight between buf and the card, refused for sectors past the card's end.
// Result: 0 done, -1 refused or failed.
esint8 ioman_readSector(IOManager* ioman, euint32 address, euint8* buf);
esint8 ioman_writeSector(IOManager* ioman, euint32 address, euint8* buf);
// Slot search: the slot holding a sector; the first free slot; the unused slot to replace (clean
// before dirty, then the least referenced); the held slot to lend a second time. -1 for none.
esint32 ioman_findSectorInCache(IOManager* ioman, euint32 address);
esint32 ioman_findFreeSpot(IOManager* ioman);
esint32 ioman_findUnusedSpot(IOManager* ioman);
esint32 ioman_findOverallocableSpot(IOManager* ioman);
// Reads a sector into a slot / writes a dirty slot back. Result: 0 done, -1 failed.
esint8 ioman_putSectorInCache(IOManager* ioman, euint32 address, euint16 bufplace);
esint8 ioman_flushSector(IOManager* ioman, euint16 bufplace);

// ---------------------------------------------------------------------------------------------
// Inline parts of the lending, shared by ioman_getSector, ioman_touchSector and ioman_lendAgain

// One more on an 8-bit count that stops at 255. Where the build asks for speed the 8-bit sum is
// kept unless it wrapped, which the addition's carry tells (no comparison of its own); the
// board's Thumb code is shorter with the comparison.
inline void ioman_countUp(euint8& count)
{
#if defined(__OPTIMIZE_SIZE__)
    if (count != 0xFF)
        count++;
#else
    euint8 sum;
    if (!__builtin_add_overflow(count, static_cast<euint8>(1), &sum))
        count = sum;
#endif
}

// The buffer of slot s. The slots lie inside the manager, at bufptr: where the build asks for
// speed they are addressed from the manager itself, which needs no load and is never null; the
// board's Thumb code reaches bufptr in one load, cache_mem's offset in two instructions.
inline euint8* ioman_slotBuffer(IOManager* ioman, unsigned s)
{
#if defined(__OPTIMIZE_SIZE__)
    euint8* const slots = ioman->bufptr;
#else
    euint8* const slots = ioman->cache_mem;
#endif
    return slots + static_cast<euint32>(IOMAN_SECTORSIZE) * s;
}

// The slot whose buffer holds the byte at buf, or IOMAN_NUMBUFFER and above for none. One
// unsigned comparison is enough: a null pointer or one below the buffers wraps round to an offset
// far beyond their end. The buffers are the IOMAN_NUMBUFFER slots that ioman_init lays out, at
// bufptr (subtracted from memory in one step, where cache_mem's place would take one more).
inline uintptr_t ioman_slotAt(const IOManager* ioman, const euint8* buf)
{
    return (reinterpret_cast<uintptr_t>(buf) - reinterpret_cast<uintptr_t>(ioman->bufptr)) / IOMAN_SECTORSIZE;
}

// The marks a loan leaves on slot s of this cache: dirty (and holding changed entries) for a
// writer, one more reference unless asked not to; gives the slot's buffer.
inline euint8* ioman_lend(IOManager* ioman, unsigned s, euint8 mode)
{
    if (mode & IOMAN_MODE_WRITE)
        ioman->status[s] |= static_cast<euint8>(
            (1u << IOMAN_ATTR_DIRTY) | ((mode & IOMAN_MODE_ENTRIES) ? 1u << IOMAN_ATTR_ENTRIES : 0u));
    if (!(mode & IOMAN_MODE_NOREF))
        ioman_countUp(ioman->reference[s]);
    return ioman_slotBuffer(ioman, s);
}

inline const euint8* ioman_peekSector(const IOManager* ioman, euint32 bufplace, uint64_t generation)
{
    // Held or with a state set aside: either count is not 0, so neither is their OR.
    if (bufplace >= IOMAN_NUMBUFFER || generation != ioman->generation ||
        (ioman->usage[bufplace] | ioman->itptr[bufplace]) != 0)
        return nullptr;
    return ioman_slotBuffer(const_cast<IOManager*>(ioman), bufplace);
}

// A slot nobody holds and with nothing set aside gets its use count back to 0 at the return,
// which then restores nothing: only the marks of the loan remain.
inline euint8* ioman_touchSector(IOManager* ioman, euint32 bufplace, uint64_t generation, euint8 mode)
{
    if (ioman_peekSector(ioman, bufplace, generation) == nullptr)
        return nullptr;
    return ioman_lend(ioman, bufplace, mode);
}

// A second borrow of a held slot's sector and its return: the search would find the slot
// (checked), the borrow would count one user more and the return one fewer, so only the loan's
// marks remain, except on a count stopped at 255, which the return takes down to 254.
inline euint8* ioman_lendAgain(IOManager* ioman, euint8* buf, euint8 mode)
{
    const uintptr_t s = ioman_slotAt(ioman, buf);
    // A slot lent a second time (a state set aside) may hold another sector than the caller's
    // loan was for: refused, like a slot nobody holds.
    if (s >= IOMAN_NUMBUFFER || ioman->usage[s] == 0 || ioman->itptr[s] != 0 ||
        ioman_findSectorInCache(ioman, ioman->sector[s]) != static_cast<esint32>(s))
        return nullptr;
    if (ioman->usage[s] == 0xFF)
        ioman->usage[s] = 0xFE;
    return ioman_lend(ioman, static_cast<unsigned>(s), mode);
}
