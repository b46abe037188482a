// A card over an image file, mounted by the library as the firmware mounts it, and the check
// that a test handed back every cache slot it borrowed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "card.h"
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

} // namespace ts
