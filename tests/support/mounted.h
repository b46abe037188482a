// A card over an image file, mounted by the library as the firmware mounts it; the check that a
// test handed back every cache slot it borrowed; and the fixture of tests over one such card.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "card.h"
#include "images.h"
#include "tovi.h"

namespace ts
{

// A board with a card over the image, mounted afresh by tovi_init; unmount() writes the cache
// back. The board stays until the object goes, so the card's counters can be read after it.
class Mounted
{
  public:
    explicit Mounted(const std::filesystem::path& image);
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    bool ok() const { return result_ == 0; } // the mount succeeded
    FileSystem* fs() { return &tovi_->myFs; }
    ToviFileSystem& tovi() { return *tovi_; }
    const ToviFileSystem& tovi() const { return *tovi_; }
    hostcard::SdCard& card() { return board_.card(); }
    hostcard::Counters& counters() { return board_.card().counters; }
    esint8 unmount();

    // Absolute card sector of a partition-relative one.
    std::uint32_t abs(std::uint32_t rel) const;

    // Borrows of the cache so far: each mode-1/2 borrow raises its slot's reference count once.
    unsigned borrows() const;

  private:
    Board board_;
    std::unique_ptr<ToviFileSystem> tovi_;
    esint8 result_ = -1;
};

// Every cache slot handed back: no use count left raised, nothing left set aside.
::testing::AssertionResult noBorrowLeft(const Mounted& m);

// A test over one card image at a time, made in its own folder and mounted afresh whenever asked.
class MountedCardTest : public ::testing::Test
{
  protected:
    void make(const ImageParams& params); // the image, as card.img in the test's folder
    Mounted& mount();                     // takes the card out first if it is in
    void unmount();                       // writes the cache back and takes the card out
    std::vector<std::uint8_t> wholeImage() const;

    TempDir tmp;
    Volume vol;
    std::unique_ptr<Mounted> m; // declared last: the card lets go of the image before the folder goes
};

} // namespace ts
