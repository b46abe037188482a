/*
 * Mounts a card image through tovi_init on a test board and lets tests look at the bookkeeping of
 * the cache. The constructor only records the mount result, which the fixture's mount() checks.
 * The fixture needs make() first, then mount(); its unmount() flushes the cache before the board
 * goes.
 */
#include "mounted.h"

#include <cstring>

namespace ts
{

Mounted::Mounted(const std::filesystem::path& image)
    : board_(image), tovi_(std::make_unique<ToviFileSystem>())
{
    // Zeroed as the firmware's global aggregate is before its first mount.
    std::memset(tovi_.get(), 0, sizeof(ToviFileSystem));
    result_ = tovi_init(tovi_.get(), nullptr);
}

esint8 Mounted::unmount()
{
    return fs_umount(fs());
}

std::uint32_t Mounted::abs(std::uint32_t rel) const
{
    // With a negative activePartition, relative and absolute sectors are the same. With LBA_begin
    // at 63, relative sector 2 is card sector 65.
    const Partition& p = tovi_->myPart;
    return p.activePartition < 0 ? rel : tovi_->myDisc.partitions[p.activePartition].LBA_begin + rel;
}

unsigned Mounted::borrows() const
{
    unsigned n = 0;
    for (int s = 0; s < IOMAN_NUMBUFFER; s++)
        n += tovi_->myIOman.reference[s];
    return n;
}

::testing::AssertionResult noBorrowLeft(const Mounted& m)
{
    const IOManager& io = m.tovi().myIOman;
    for (int s = 0; s < IOMAN_NUMBUFFER; s++)
        if (io.usage[s] != 0 || io.itptr[s] != 0)
            return ::testing::AssertionFailure()
                   << "slot " << s << " (sector " << io.sector[s] << ") use count " << int(io.usage[s])
                   << ", stack " << int(io.itptr[s]);
    return ::testing::AssertionSuccess();
}

void MountedCardTest::make(const ImageParams& params)
{
    vol.image = tmp / "card.img";
    vol.offset = makeImage(vol.image, params);
}

Mounted& MountedCardTest::mount()
{
    m.reset(); // before the new board: the old one unplugs the card from SPI0 when it goes
    m = std::make_unique<Mounted>(vol.image);
    EXPECT_TRUE(m->ok());
    return *m;
}

void MountedCardTest::unmount()
{
    // A failed assertion returns here and leaves the Mounted object in place.
    ASSERT_EQ(m->unmount(), 0);
    m.reset();
}

std::vector<std::uint8_t> MountedCardTest::wholeImage() const
{
    return readBytes(vol.image, 0, std::filesystem::file_size(vol.image));
}

} // namespace ts
