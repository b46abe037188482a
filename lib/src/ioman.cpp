// Six-slot write-back sector cache: slot bookkeeping, lending, replacement, over-allocation
// through the per-slot stacks, range write-back and coherent whole-sector transfers.
#include "ioman.h"

#include <stddef.h>
#include <string.h>

#include "plibc.h"

// Loops over the slots have a fixed count: unrolled in full where the build asks for speed, left
// as loops where it asks for size (the board's build).
#if defined(__OPTIMIZE_SIZE__)
#define IOMAN_EACH_SLOT
#else
#define IOMAN_EACH_SLOT _Pragma("GCC unroll 16")
#endif

// Where the build asks for speed, the steps of a sector miss that have a second, rare caller
// are folded into the miss, and its rare paths are calls of their own so that the common one
// keeps its values in few registers. Where it asks for size, the compiler decides.
// A miss that replaces a dirty slot needs only its write, the slot getting a new state next;
// where the build asks for size, the one write-back serves it too.
#if defined(__OPTIMIZE_SIZE__)
#define IOMAN_MISS_STEP
#define IOMAN_RARE_STEP
constexpr bool ioman_missWritesOnly = false;
#else
#define IOMAN_MISS_STEP [[gnu::always_inline]] inline
#define IOMAN_RARE_STEP [[gnu::noinline]]
constexpr bool ioman_missWritesOnly = true;
#endif

// ---------------------------------------------------------------------------------------------
// Slots and bookkeeping
// ---------------------------------------------------------------------------------------------

// Records that a slot starts or stops holding a sector: earlier loans can no longer be touched.
[[gnu::noinline]] static void ioman_slotsChanged(IOManager* ioman)
{
    ioman->generation++;
}

// Binds the cache to a block device and empties every slot.
esint8 ioman_init(IOManager* ioman, hwInterface* iface, euint8* bufferarea)
{
    ioman->iface = iface;
    ioman->bufptr = ioman_getBuffer(ioman, bufferarea);
    ioman->numbuf = IOMAN_NUMBUFFER;
    ioman->numit = IOMAN_NUMITERATIONS;
    ioman_reset(ioman);
    ioman_setWriteFirst(ioman, 1, 0);
    ioman_setMirrors(ioman, 0, 0);
    return 0;
}

// Frees every slot and empties every stack; reference counts and buffer bytes stay.
void ioman_reset(IOManager* ioman)
{
    // status, usage and itptr lie one after the other, reference right behind them.
    static_assert(offsetof(IOManager, usage) == offsetof(IOManager, status) + sizeof ioman->status &&
                      offsetof(IOManager, itptr) == offsetof(IOManager, usage) + sizeof ioman->usage &&
                      offsetof(IOManager, reference) == offsetof(IOManager, itptr) + sizeof ioman->itptr,
                  "the per-slot arrays follow each other");
    memClr(ioman->status, offsetof(IOManager, reference) - offsetof(IOManager, status));
    memClr(ioman->sector, sizeof ioman->sector);
    ioman_slotsChanged(ioman);
    ioman->error = 0;
    // Every entry of every stack.
    memClr(ioman->stack, sizeof ioman->stack);
    memClr(ioman->before, sizeof ioman->before);
}

// Gives the start of the slot buffers; they always live inside the manager.
euint8* ioman_getBuffer(IOManager* ioman, euint8* bufferarea)
{
    (void)bufferarea; // an outside buffer area is accepted and not used: no heap, fixed layout
    return ioman->cache_mem;
}

// Attribute bit of a slot the cache found itself, and setting one: no range checks, for the
// lookups and the lending on every sector access.
static inline bool ioman_has(const IOManager* ioman, unsigned bufplace, euint8 attribute)
{
    return (ioman->status[bufplace] & (1u << attribute)) != 0;
}

static inline void ioman_mark(IOManager* ioman, unsigned bufplace, euint8 attribute)
{
    ioman->status[bufplace] |= static_cast<euint8>(1u << attribute);
}

// Sets or clears one attribute bit of a slot.
void ioman_setAttr(IOManager* ioman, euint16 bufplace, euint8 attribute, euint8 val)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 1;
        return;
    }
    if (attribute >= 8) // no such bit in an 8-bit status
        return;
    if (attribute == IOMAN_ATTR_VALID)
        ioman_slotsChanged(ioman);
    if (val)
        ioman->status[bufplace] |= static_cast<euint8>(1u << attribute);
    else
        ioman->status[bufplace] &= static_cast<euint8>(~(1u << attribute));
}

// Gives the value of one attribute bit of a slot (the bit itself, or 0); 0xFF for a bad slot.
euint8 ioman_getAttr(IOManager* ioman, euint16 bufplace, euint8 attribute)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 2;
        return 0xFF;
    }
    if (attribute >= 8)
        return 0;
    return static_cast<euint8>(ioman->status[bufplace] & (1u << attribute));
}

// Gives how many borrowers hold a slot now.
euint8 ioman_getUseCnt(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return 0;
    }
    return ioman->usage[bufplace];
}

// Counts one more borrower of a slot, saturating at 255.
void ioman_incUseCnt(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return;
    }
    if (ioman->usage[bufplace] != 0xFF)
        ioman->usage[bufplace]++;
}

// Counts one borrower less of a slot, stopping at 0.
void ioman_decUseCnt(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return;
    }
    if (ioman->usage[bufplace] != 0)
        ioman->usage[bufplace]--;
}

// Gives how often the sector in a slot has been handed out.
euint8 ioman_getRefCnt(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return 0;
    }
    return ioman->reference[bufplace];
}

// Counts one more hand-out of the sector in a slot, saturating at 255.
void ioman_incRefCnt(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return;
    }
    if (ioman->reference[bufplace] != 0xFF)
        ioman->reference[bufplace]++;
}

// Sets the state of a slot (sector, attributes, use count) aside on its stack.
esint8 ioman_push(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return -1;
    }
    if (ioman->itptr[bufplace] >= ioman->numit) {
        ioman->error = 6;
        return -1;
    }
    IOManStack& top = ioman->stack[bufplace][ioman->itptr[bufplace]];
    top.sector = ioman->sector[bufplace];
    top.status = ioman->status[bufplace];
    top.usage = ioman->usage[bufplace];
    ioman->itptr[bufplace]++;
    return 0;
}

// Brings the most recently set-aside state of a slot back; the buffer is not touched.
esint8 ioman_pop(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 7;
        return -1;
    }
    if (ioman->itptr[bufplace] == 0)
        return -1; // nothing set aside is no fault of the caller's
    ioman->itptr[bufplace]--;
    const IOManStack& top = ioman->stack[bufplace][ioman->itptr[bufplace]];
    ioman->sector[bufplace] = top.sector;
    ioman->status[bufplace] = top.status;
    ioman->usage[bufplace] = top.usage;
    ioman_slotsChanged(ioman);
    return 0;
}

// Gives the 512-byte buffer of a slot.
euint8* ioman_getPtr(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return nullptr;
    }
    return ioman_slotBuffer(ioman, bufplace);
}

// The slot whose buffer holds buf, or IOMAN_NUMBUFFER for none (error 8).
static inline unsigned ioman_slotOf(IOManager* ioman, const euint8* buf)
{
    const uintptr_t s = ioman_slotAt(ioman, buf);
    if (s >= IOMAN_NUMBUFFER) {
        ioman->error = 8;
        return IOMAN_NUMBUFFER;
    }
    return static_cast<unsigned>(s);
}

// Gives the slot whose buffer contains buf, or -1.
esint16 ioman_getBp(IOManager* ioman, euint8* buf)
{
    const unsigned s = ioman_slotOf(ioman, buf);
    return s < IOMAN_NUMBUFFER ? static_cast<esint16>(s) : -1;
}

// Prepares a slot for a new sector: no sector, no attributes, no borrowers, no references.
void ioman_resetCacheItem(IOManager* ioman, euint16 bufplace)
{
    if (bufplace >= ioman->numbuf) {
        ioman->error = 5;
        return;
    }
    ioman->sector[bufplace] = 0;
    ioman->status[bufplace] = 0;
    ioman->usage[bufplace] = 0;
    ioman->reference[bufplace] = 0;
    ioman->before[bufplace] = 0;
    ioman_slotsChanged(ioman);
}

// ---------------------------------------------------------------------------------------------
// Device access
// ---------------------------------------------------------------------------------------------

// Whether a sector lies on the card. The card protocol turns sector numbers into byte
// addresses of 32 bits on a standard-capacity card, so a number past the card could otherwise
// wrap onto a real sector.
static bool ioman_onCard(IOManager* ioman, euint32 address)
{
    return ioman->iface != nullptr && address < ioman->iface->sectorCount;
}

// Reads one sector from the card into buf.
esint8 ioman_readSector(IOManager* ioman, euint32 address, euint8* buf)
{
    if (buf == nullptr)
        return -1;
    if (!ioman_onCard(ioman, address) || if_readBuf(ioman->iface, address, buf) != 0) {
        ioman->error = 3;
        return -1;
    }
    return 0;
}

// Writes one sector from buf to the card.
esint8 ioman_writeSector(IOManager* ioman, euint32 address, euint8* buf)
{
    if (buf == nullptr)
        return -1;
    if (!ioman_onCard(ioman, address) || if_writeBuf(ioman->iface, address, buf) != 0) {
        ioman->error = 4;
        return -1;
    }
    return 0;
}

// The buffer of a slot named by a caller; error 8 when there is no such slot.
static euint8* ioman_namedBuf(IOManager* ioman, euint16 bufplace)
{
    euint8* buf = ioman_getPtr(ioman, bufplace);
    if (buf == nullptr)
        ioman->error = 8;
    return buf;
}

// Reads a sector into a slot's buffer and marks the slot as holding it; -1 when the read fails,
// and the slot then claims nothing it did not read.
esint8 ioman_putSectorInCache(IOManager* ioman, euint32 address, euint16 bufplace)
{
    euint8* buf = ioman_namedBuf(ioman, bufplace);
    if (buf == nullptr || ioman_readSector(ioman, address, buf) != 0)
        return -1;
    ioman_mark(ioman, bufplace, IOMAN_ATTR_VALID);
    ioman->sector[bufplace] = address;
    ioman_slotsChanged(ioman);
    return 0;
}

// Whether a sector lies in the range that is written back before all others.
static bool ioman_isWrittenFirst(IOManager* ioman, euint32 address)
{
    return address >= ioman->firstLow && address < ioman->firstEnd;
}

// Writes a slot of the write-first range, just written there, to each of the range's copies in
// turn; -1 when one fails (the slot stays dirty and all copies are written again later).
[[gnu::noinline]] static esint8 ioman_writeMirrors(IOManager* ioman, unsigned bufplace)
{
    euint32 address = ioman->sector[bufplace];
    for (euint8 k = 0; k < ioman->mirrors; k++) {
        address += ioman->mirrorStride;
        if (ioman_writeSector(ioman, address, ioman_slotBuffer(ioman, bufplace)) != 0)
            return -1;
    }
    return 0;
}

// Writes a dirty slot the cache found itself back to its sector; a slot nobody holds becomes
// clean. It goes after the slots ordered before it (ioman_writeBefore); a sector of changed
// directory entries goes after the FAT and every other dirty sector but entries: whatever sends
// it there (replacement, a restore, a range write-back) must not let it name clusters that the
// card's FAT does not yet claim, nor a size that counts bytes the card lacks.
//
// ioman_writeOut is the write alone, for a miss that gives the slot a new state right after it.
static esint8 ioman_writePredecessors(IOManager* ioman, unsigned bufplace);
static esint8 ioman_writeAheadOfEntries(IOManager* ioman, unsigned bufplace);

IOMAN_MISS_STEP static esint8 ioman_writeOut(IOManager* ioman, unsigned bufplace)
{
    const euint32 address = ioman->sector[bufplace];
    if (ioman->before[bufplace] != 0 && ioman_writePredecessors(ioman, bufplace) != 0)
        return -1; // stays dirty behind the sector that could not be written
    if (ioman_has(ioman, bufplace, IOMAN_ATTR_ENTRIES) && !ioman_isWrittenFirst(ioman, address) &&
        ioman_writeAheadOfEntries(ioman, bufplace) != 0)
        return -1;
    // -1: stays dirty, the card still lacks these bytes
    if (ioman_writeSector(ioman, address, ioman_slotBuffer(ioman, bufplace)) != 0)
        return -1;
    if (ioman->mirrors != 0 && ioman_isWrittenFirst(ioman, address) &&
        ioman_writeMirrors(ioman, bufplace) != 0)
        return -1;
    // Whatever waited for these bytes may follow them now.
    IOMAN_EACH_SLOT
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++)
        ioman->before[s] &= static_cast<euint8>(~(1u << bufplace));
    return 0;
}

static esint8 ioman_writeBack(IOManager* ioman, unsigned bufplace)
{
    if (ioman_writeOut(ioman, bufplace) != 0)
        return -1;
    // A borrower may still change the buffer after this write, so a held slot stays dirty.
    if (ioman->usage[bufplace] == 0)
        ioman->status[bufplace] &=
            static_cast<euint8>(~((1u << IOMAN_ATTR_DIRTY) | (1u << IOMAN_ATTR_ENTRIES)));
    return 0;
}

// Writes back the slots that must reach the card before slot bufplace, each after its own.
[[gnu::noinline]] static esint8 ioman_writePredecessors(IOManager* ioman, unsigned bufplace)
{
    while (ioman->before[bufplace] != 0) {
        const unsigned p = static_cast<unsigned>(__builtin_ctz(ioman->before[bufplace]));
        // A slot is ordered only while dirty, and its write takes its bit away.
        if (!ioman_has(ioman, p, IOMAN_ATTR_DIRTY))
            ioman->before[bufplace] &= static_cast<euint8>(~(1u << p));
        else if (ioman_writeBack(ioman, p) != 0)
            return -1;
    }
    return 0;
}

// Writes a dirty slot back to its sector (see ioman_writeBack).
esint8 ioman_flushSector(IOManager* ioman, euint16 bufplace)
{
    if (ioman_namedBuf(ioman, bufplace) == nullptr)
        return -1;
    // bufplace is a slot of this cache from here on.
    if (!ioman_has(ioman, bufplace, IOMAN_ATTR_DIRTY)) {
        ioman->error = 9;
        return -1;
    }
    return ioman_writeBack(ioman, bufplace);
}

// ---------------------------------------------------------------------------------------------
// Slot searches
// ---------------------------------------------------------------------------------------------

// The searches run over the IOMAN_NUMBUFFER slots that ioman_init lays out (numbuf is that
// count from then on), in index order.

// The slot that holds a sector, or -1. The sector numbers are compared first: most slots hold
// another one, and only an equal one needs its attribute looked at.
static inline esint32 ioman_lookup(const IOManager* ioman, euint32 address)
{
    IOMAN_EACH_SLOT
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        if (ioman->sector[s] == address && ioman_has(ioman, s, IOMAN_ATTR_VALID))
            return static_cast<esint32>(s);
    }
    return -1;
}

// Gives the slot that holds a sector, or -1.
esint32 ioman_findSectorInCache(IOManager* ioman, euint32 address)
{
    return ioman_lookup(ioman, address);
}

// Gives the first free slot, or -1.
esint32 ioman_findFreeSpot(IOManager* ioman)
{
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        // A slot whose restore failed claims no sector but is still held by its borrowers;
        // it only becomes free for others once they have all let go of it.
        if (!ioman_has(ioman, s, IOMAN_ATTR_VALID) && ioman->usage[s] == 0)
            return static_cast<esint32>(s);
    }
    return -1;
}

// The slot that nobody holds to take for another sector, in one pass over the slots: with
// freeFirst the first free one when there is one; otherwise the one to replace, clean before
// dirty, then the lowest reference count, then the highest index. Each candidate gets one key,
// lowest best: dirty above every clean one (its bit lands above the 8-bit count), then the
// count, then the index turned round so that a higher one is lower. Result: the key of the
// free slot or of the best one (ioman_keySlot, ioman_keyDirty; a free slot's key has only the
// index), ioman_noSlot when every slot is held.
constexpr unsigned ioman_keyIndexBits = 3;
constexpr euint32 ioman_keyLastIndex = (1u << ioman_keyIndexBits) - 1;
constexpr euint32 ioman_noSlot = 0xFFFFFFFF;
constexpr unsigned ioman_keyDirtyShift = 6 + ioman_keyIndexBits; // the status's dirty bit to bit 11
constexpr euint32 ioman_keyDirtyBit = (1u << IOMAN_ATTR_DIRTY) << ioman_keyDirtyShift;
static_assert(IOMAN_NUMBUFFER <= 1u << ioman_keyIndexBits, "a slot index fits the key's low bits");

static inline unsigned ioman_keySlot(euint32 key)
{
    return ioman_keyLastIndex - (key & ioman_keyLastIndex);
}

static inline bool ioman_keyDirty(euint32 key)
{
    return (key & ioman_keyDirtyBit) != 0;
}

#if !defined(__OPTIMIZE_SIZE__)
// Four bytes of a per-slot array as one word, in whatever order the machine keeps them.
static inline euint32 ioman_fourSlots(const euint8* bytes)
{
    euint32 word;
    memcpy(&word, bytes, sizeof word);
    return word;
}

// A bit in every byte of a word.
constexpr euint32 ioman_inEachByte(euint32 bit)
{
    return bit * 0x01010101u;
}

// The key of ioman_scanKey in the common state of a miss, found with fewer steps: every slot
// holds a sector, nobody holds any, and they are all clean or all dirty, so that only the
// reference counts and the indexes decide. The slots' bytes are looked at all at once, as two
// words of four that overlap: the AND (the OR) of the two has a bit in each of its bytes when
// every slot (any slot) has it, in either byte order. Result: the key, or ioman_noSlot for the
// slots in another state (the full scan decides then).
static inline euint32 ioman_uniformKey(const IOManager* ioman)
{
    if constexpr (IOMAN_NUMBUFFER < 4) {
        return ioman_noSlot;
    } else {
        constexpr unsigned last4 = IOMAN_NUMBUFFER - 4; // the second word's first slot
        const euint32 held = ioman_fourSlots(ioman->usage) | ioman_fourSlots(ioman->usage + last4);
        const euint32 first = ioman_fourSlots(ioman->status), second = ioman_fourSlots(ioman->status + last4);
        const euint32 every = first & second, any = first | second;
        constexpr euint32 valid = ioman_inEachByte(1u << IOMAN_ATTR_VALID);
        constexpr euint32 dirty = ioman_inEachByte(1u << IOMAN_ATTR_DIRTY);
        if (held != 0 || (every & valid) != valid)
            return ioman_noSlot;
        euint32 dirtyKey = 0;
        if ((every & dirty) == dirty)
            dirtyKey = ioman_keyDirtyBit;
        else if ((any & dirty) != 0)
            return ioman_noSlot; // clean and dirty ones
        euint32 bestKey = ioman_noSlot;
        IOMAN_EACH_SLOT
        for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
            const euint32 key =
                (static_cast<euint32>(ioman->reference[s]) << ioman_keyIndexBits) + (ioman_keyLastIndex - s);
            bestKey = key < bestKey ? key : bestKey;
        }
        return bestKey + dirtyKey;
    }
}
#endif

static inline euint32 ioman_scanKey(const IOManager* ioman, bool freeFirst)
{
#if !defined(__OPTIMIZE_SIZE__)
    // No slot is free there, so the choice is the same with freeFirst or without.
    const euint32 uniform = ioman_uniformKey(ioman);
    if (uniform != ioman_noSlot)
        return uniform;
#endif
    euint32 bestKey = ioman_noSlot;
    IOMAN_EACH_SLOT
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        if (ioman->usage[s] != 0)
            continue;
        const euint32 status = ioman->status[s];
        if (freeFirst && !(status & (1u << IOMAN_ATTR_VALID)))
            return ioman_keyLastIndex - s;
        const euint32 key = ((status & (1u << IOMAN_ATTR_DIRTY)) << ioman_keyDirtyShift) +
                            (static_cast<euint32>(ioman->reference[s]) << ioman_keyIndexBits) +
                            (ioman_keyLastIndex - s);
        bestKey = key < bestKey ? key : bestKey;
    }
    return bestKey;
}

static inline esint32 ioman_scanUnused(const IOManager* ioman, bool freeFirst)
{
    const euint32 key = ioman_scanKey(ioman, freeFirst);
    return key == ioman_noSlot ? -1 : static_cast<esint32>(ioman_keySlot(key));
}

// Gives the unused slot to replace: clean before dirty, then lowest reference count, then the
// highest index; -1 when every slot is held.
esint32 ioman_findUnusedSpot(IOManager* ioman)
{
    return ioman_scanUnused(ioman, false);
}

// Gives the held slot that is cheapest to lend a second time, or -1 when every stack is full.
esint32 ioman_findOverallocableSpot(IOManager* ioman)
{
    esint32 best = -1;
    euint32 bestPoints = 0x100; // above any slot's points
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        const euint32 depth = ioman->itptr[s];
        if (depth >= IOMAN_NUMITERATIONS) // numit, from ioman_init on
            continue;
        // At most 127 + 51 + 51: the 8-bit sum never wraps.
        euint32 points = (ioman->status[s] & (1u << IOMAN_ATTR_DIRTY)) ? 127 : 0;
        points += depth * 77u / IOMAN_NUMITERATIONS;
        points += ioman->reference[s] / 5u; // the count * 51 / 255
        if (points < bestPoints) {
            best = static_cast<esint32>(s);
            bestPoints = points;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Lending and returning
// ---------------------------------------------------------------------------------------------

// Marks a held slot as holding nothing: its buffer no longer matches any sector. The borrowers
// keep the slot, so it becomes free only when the last of them lets go, and is never written.
static void ioman_abandonSlot(IOManager* ioman, unsigned bufplace)
{
    ioman->status[bufplace] &= static_cast<euint8>(~((1u << IOMAN_ATTR_VALID) | (1u << IOMAN_ATTR_DIRTY)));
    ioman->before[bufplace] = 0;
    ioman_slotsChanged(ioman);
}

// Writes a slot back when it is dirty; -1 when that write fails (it stays dirty).
static esint8 ioman_cleanSlot(IOManager* ioman, unsigned bufplace)
{
    return ioman_has(ioman, bufplace, IOMAN_ATTR_DIRTY) ? ioman_writeBack(ioman, bufplace) : 0;
}

// The slot nobody holds to read another sector into: the first free one, else the unused one to
// replace, written back first when dirty. -1 when every slot is held, -2 when the dirty one
// could not be written (it keeps its bytes). For a miss (newState), whose slot gets a state of
// its own next whatever the read gives, the write leaves the slot's marks as they are.
IOMAN_MISS_STEP static esint32 ioman_findRoom(IOManager* ioman, bool newState)
{
    const euint32 key = ioman_scanKey(ioman, true);
    if (key == ioman_noSlot)
        return -1;
    const unsigned s = ioman_keySlot(key);
    // Only the key of a slot to replace can carry the dirty bit, never a free slot's.
    if (ioman_keyDirty(key) &&
        (newState && ioman_missWritesOnly ? ioman_writeOut(ioman, s) : ioman_writeBack(ioman, s)) != 0)
        return -2;
    return static_cast<esint32>(s);
}

// Gives a slot nobody holds a sector that exists nowhere else (dirty, no borrowers, no
// references), with the bytes at from.
[[gnu::noinline]] static void ioman_parkSector(IOManager* ioman, unsigned bufplace, euint32 address,
                                               euint8* from)
{
    memCpy(from, ioman_slotBuffer(ioman, bufplace), IOMAN_SECTORSIZE);
    ioman->sector[bufplace] = address;
    ioman->status[bufplace] = (1u << IOMAN_ATTR_VALID) | (1u << IOMAN_ATTR_DIRTY);
    ioman->usage[bufplace] = 0;
    ioman->reference[bufplace] = 0;
    ioman_slotsChanged(ioman);
}

// Saves the sector lent over a slot before the slot's own sector comes back: to the card, or
// else into a slot nobody holds; -1 when neither can take it. The buffer is about to be
// overwritten, so its dirty bytes must live on somewhere first.
static esint8 ioman_saveLentSector(IOManager* ioman, unsigned bufplace)
{
    if (ioman_cleanSlot(ioman, bufplace) == 0)
        return 0;
    // The card refused the bytes: keep them dirty in another slot that nobody holds. The slot
    // being restored (nobody holds it now) is counted as held during the search so that it is
    // not picked itself.
    ioman->usage[bufplace] = 1;
    const esint32 other = ioman_findRoom(ioman, false);
    ioman->usage[bufplace] = 0;
    if (other < 0 || ioman->itptr[other] != 0)
        return -1;
    ioman_parkSector(ioman, static_cast<unsigned>(other), ioman->sector[bufplace],
                     ioman_slotBuffer(ioman, bufplace));
    // The bytes keep their place in the order of write-backs, in their new slot.
    ioman->before[other] = ioman->before[bufplace];
    ioman->before[bufplace] = 0;
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++)
        if (ioman->before[s] & (1u << bufplace))
            ioman->before[s] = static_cast<euint8>((ioman->before[s] & ~(1u << bufplace)) | (1u << other));
    return 0; // error 4 stays recorded: the write did fail, the bytes wait in the other slot
}

// Reads a sector into a slot chosen to take it, whose earlier state is no longer needed (written
// back, set aside, or none), and lends it: the slot then holds the sector with the marks of this
// first loan, one borrower and no reference before it. -1 when the read fails; the slot is left
// as it was.
static inline esint8 ioman_loadSlot(IOManager* ioman, unsigned s, euint32 address, euint8 mode)
{
    euint8* const buf = ioman_slotBuffer(ioman, s);
    if (mode & IOMAN_MODE_FRESH)
        memClr(buf, IOMAN_SECTORSIZE); // its bytes on the card are nobody's: not worth a read
    else if (ioman_readSector(ioman, address, buf) != 0)
        return -1;
    ioman->sector[s] = address;
    ioman->status[s] = static_cast<euint8>(1u << IOMAN_ATTR_VALID);
    ioman->usage[s] = 1;
    ioman->reference[s] = 0;
    ioman->generation += 2; // the slot stopped holding its sector, then started holding this one
    ioman_lend(ioman, s, mode);
    return 0;
}

// Every slot is held: the slot to lend a second time, written back and its state set aside;
// -1 when no slot's stack has room or the write-back fails.
IOMAN_RARE_STEP static esint32 ioman_setAside(IOManager* ioman)
{
    const esint32 found = ioman_findOverallocableSpot(ioman);
    if (found < 0) {
        ioman->error = 10;
        return -1;
    }
    const unsigned s = static_cast<unsigned>(found);
    if (ioman_cleanSlot(ioman, s) != 0 || ioman_push(ioman, s) != 0)
        return -1;
    return found;
}

// The read of a missing sector into slot s failed; the buffer is as it was. A slot taken as
// free or unused stays free. A slot lent twice still has the earlier borrowers' sector: its state
// comes straight back rather than stay set aside (it was given to another sector for a moment).
IOMAN_RARE_STEP static euint8* ioman_missFailed(IOManager* ioman, unsigned s, bool lentTwice)
{
    if (lentTwice) {
        ioman_pop(ioman, s); // which marks the change
    } else {
        ioman_resetCacheItem(ioman, static_cast<euint16>(s));
    }
    return nullptr;
}

// Lends a sector the cache does not hold, read into a slot found for it; null when no slot can be
// had or the read fails. Kept apart from the lending of a cached sector so that a hit stays short.
[[gnu::noinline]] static euint8* ioman_lendMissing(IOManager* ioman, euint32 address, euint8 mode)
{
    esint32 found = ioman_findRoom(ioman, true);
    const bool lentTwice = found == -1; // every slot is held: one is lent a second time
    if (found < 0) {
        // -2: a dirty slot that cannot be written keeps its bytes; this request gives way.
        if (!lentTwice || (found = ioman_setAside(ioman)) < 0)
            return nullptr;
    }
    const unsigned s = static_cast<unsigned>(found);
    if (ioman_loadSlot(ioman, s, address, mode) != 0)
        return ioman_missFailed(ioman, s, lentTwice);
    return ioman_slotBuffer(ioman, s);
}

// Lends a slot that holds the sector asked for: one borrower more, and the marks of the loan.
static inline euint8* ioman_lendSlot(IOManager* ioman, unsigned s, euint8 mode)
{
    // A fresh sector shows zeros wherever its new owner does not write, as on a miss; a copy
    // somebody holds is left as it is.
    if ((mode & IOMAN_MODE_FRESH) && (ioman->usage[s] | ioman->itptr[s]) == 0)
        memClr(ioman_slotBuffer(ioman, s), IOMAN_SECTORSIZE);
    ioman_countUp(ioman->usage[s]);
    return ioman_lend(ioman, s, mode);
}

// Lends the slot buffer that holds a sector, reading it from the card when not cached.
euint8* ioman_getSector(IOManager* ioman, euint32 address, euint8 mode)
{
    const esint32 found = ioman_lookup(ioman, address);
    if (found < 0)
        return ioman_lendMissing(ioman, address, mode);
    return ioman_lendSlot(ioman, static_cast<unsigned>(found), mode);
}

// The last return of a slot lent twice: the earlier sector comes back. -1 only when the card
// failed that restore (the error code says how). Kept apart so that a plain return stays short.
[[gnu::noinline]] static esint8 ioman_restoreSlot(IOManager* ioman, unsigned s)
{
    esint8 result = 0;
    if (ioman_saveLentSector(ioman, s) != 0) {
        // Nowhere to keep the refused bytes; the earlier borrowers must get their own sector
        // back all the same, or their changes would land in this one. The loss is reported.
        ioman->error = 4;
        result = -1;
    }
    ioman_pop(ioman, s);
    if (!ioman_has(ioman, s, IOMAN_ATTR_VALID))
        return result; // the state set aside held no sector: nothing to read back
    if (ioman_putSectorInCache(ioman, ioman->sector[s], s) != 0) {
        // The buffer still holds the other sector: it must not pass for the restored one.
        ioman_abandonSlot(ioman, s);
        return -1;
    }
    return result;
}

// Takes a lent sector back; the last return of a slot lent twice restores the earlier sector.
// Gives -1 only when the card failed that restore (the error code says how).
esint8 ioman_releaseSector(IOManager* ioman, euint8* buf)
{
    const size_t s = ioman_slotOf(ioman, buf); // as wide as an address: indexes without widening
    if (s >= IOMAN_NUMBUFFER)
        return 0;
    const euint8 users = ioman->usage[s];
    if (users > 1) {
        ioman->usage[s] = static_cast<euint8>(users - 1);
        return 0; // others still hold it
    }
    ioman->usage[s] = 0; // the last borrower, or none (a count never goes below 0)
    if (ioman->itptr[s] == 0)
        return 0;
    return ioman_restoreSlot(ioman, static_cast<unsigned>(s));
}

// ---------------------------------------------------------------------------------------------
// Write-back and direct transfers
// ---------------------------------------------------------------------------------------------

// Names the sectors that are written back before any other (bounds included); low above high
// names none.
void ioman_setWriteFirst(IOManager* ioman, euint32 address_low, euint32 address_high)
{
    ioman->firstLow = address_low;
    ioman->firstEnd =
        address_high < address_low || address_high == 0xFFFFFFFF ? address_low : address_high + 1;
}

// What reaches the card before a sector of changed directory entries (slot bufplace): the FAT,
// which claims the clusters the entries name, then every other dirty sector but other entries
// (file data, a directory's new cluster), so that no size or first cluster on the card counts
// bytes the card lacks, whatever the directory and whatever sends the entries there.
[[gnu::noinline]] static esint8 ioman_writeAheadOfEntries(IOManager* ioman, unsigned bufplace)
{
    if (ioman_flushWriteFirst(ioman) != 0)
        return -1;
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        const euint8 status = ioman->status[s];
        // The FAT's slots went just now (a held one stays dirty); other entries need not go first.
        if (s == bufplace || (status & (1u << IOMAN_ATTR_VALID)) == 0 ||
            (status & (1u << IOMAN_ATTR_DIRTY)) == 0 || (status & (1u << IOMAN_ATTR_ENTRIES)) != 0 ||
            ioman_isWrittenFirst(ioman, ioman->sector[s]))
            continue;
        if (ioman_writeBack(ioman, s) != 0)
            return -1;
    }
    return 0;
}

// Whether slot `late` must wait for slot `early`: early is among the slots before it, or among
// theirs.
static bool ioman_waitsFor(const IOManager* ioman, unsigned late, unsigned early)
{
    euint32 seen = 0;
    euint32 next = ioman->before[late];
    while ((next & ~seen) != 0) {
        seen |= next;
        next = 0;
        for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++)
            if (seen & (1u << s))
                next |= ioman->before[s];
    }
    return (seen & (1u << early)) != 0;
}

// Orders first's bytes as they are now before then's on their way to the card.
esint8 ioman_writeBefore(IOManager* ioman, euint32 first, euint32 then, bool keep)
{
    const esint32 f = ioman_lookup(ioman, first);
    if (first == then || f < 0 || !ioman_has(ioman, static_cast<unsigned>(f), IOMAN_ATTR_DIRTY))
        return 0; // nothing of first's waits in the cache
    const esint32 t = ioman_lookup(ioman, then);
    if (t < 0)
        return ioman_writeBack(ioman, static_cast<unsigned>(f));
    // A cycle would leave no order to write them in: the order there is stays, or then's bytes
    // from before the change go now.
    if (ioman_waitsFor(ioman, static_cast<unsigned>(f), static_cast<unsigned>(t))) {
        if (keep)
            return 0;
        if (ioman_writeBack(ioman, static_cast<unsigned>(t)) != 0)
            return -1;
    }
    ioman->before[t] |= static_cast<euint8>(1u << f);
    return 0;
}

// Gives the write-first range its copies; the caller has checked that they lie on the card.
void ioman_setMirrors(IOManager* ioman, euint8 copies, euint32 stride)
{
    ioman->mirrors = stride != 0 ? copies : 0;
    ioman->mirrorStride = stride;
}

// Writes back the dirty sectors of the write-first range, each after the ones it must follow
// (ioman_writeBefore: a FAT link after the marker it links to, whatever the sectors' numbers), the
// highest sector first where nothing else decides.
esint8 ioman_flushWriteFirst(IOManager* ioman)
{
    euint8 done = 0; // slots written by this call; a held slot stays dirty after its write
    for (;;) {
        esint32 top = -1;
        for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
            if ((done & (1u << s)) || !ioman_has(ioman, s, IOMAN_ATTR_DIRTY) ||
                !ioman_isWrittenFirst(ioman, ioman->sector[s]))
                continue;
            if (top < 0 || ioman->sector[s] > ioman->sector[top])
                top = s;
        }
        if (top < 0)
            return 0;
        if (ioman_writeBack(ioman, static_cast<unsigned>(top)) != 0)
            return -1;
        done = static_cast<euint8>(done | (1u << top));
    }
}

// Writes back every dirty slot whose sector lies in a range (bounds in either order, included).
esint8 ioman_flushRange(IOManager* ioman, euint32 address_low, euint32 address_high)
{
    if (address_low > address_high) {
        const euint32 t = address_low;
        address_low = address_high;
        address_high = t;
    }
    for (unsigned s = 0; s < IOMAN_NUMBUFFER; s++) {
        if (ioman->sector[s] < address_low || ioman->sector[s] > address_high)
            continue;
        if (!ioman_has(ioman, s, IOMAN_ATTR_DIRTY))
            continue;
        if (ioman_writeBack(ioman, s) != 0)
            return -1;
    }
    return 0;
}

// Copies one whole sector into buf, from its cached copy when there is one.
esint8 ioman_directSectorRead(IOManager* ioman, euint32 address, euint8* buf)
{
    if (buf == nullptr)
        return -1;
    esint32 s = ioman_lookup(ioman, address);
    if (s < 0) {
        s = ioman_findFreeSpot(ioman);
        if (s < 0)
            return ioman_readSector(ioman, address, buf);
        if (ioman_putSectorInCache(ioman, address, static_cast<euint16>(s)) != 0)
            return -1;
    }
    memCpy(ioman_slotBuffer(ioman, static_cast<unsigned>(s)), buf, IOMAN_SECTORSIZE);
    return 0;
}

// Stores one whole sector from buf, in its cached copy or a free slot when it can.
esint8 ioman_directSectorWrite(IOManager* ioman, euint32 address, euint8* buf)
{
    if (buf == nullptr)
        return -1;
    // Parked in a free slot, a sector the card does not have would pass for written, and no
    // write-back could ever take it there or report it lost.
    if (!ioman_onCard(ioman, address)) {
        ioman->error = 4;
        return -1;
    }
    esint32 s = ioman_lookup(ioman, address);
    if (s >= 0) {
        const unsigned c = static_cast<unsigned>(s);
        memCpy(buf, ioman_slotBuffer(ioman, c), IOMAN_SECTORSIZE);
        ioman_mark(ioman, c, IOMAN_ATTR_DIRTY);
        return 0;
    }
    s = ioman_findFreeSpot(ioman);
    if (s < 0)
        return ioman_writeSector(ioman, address, buf);
    ioman_parkSector(ioman, static_cast<unsigned>(s), address, buf);
    return 0;
}
