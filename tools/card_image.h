// A card image (or block device) opened through the library's file-backed block device and
// mounted as the firmware mounts a card, for the card tool's commands.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tovi.h"

namespace cardtool
{

// Exit statuses of the tool.
enum Exit : int {
    kDone = 0,
    kFailed = 1, // the command failed: a missing file, a full volume, a write the card refused
    kUsage = 2,  // wrong use: an unknown command or option, a bad value or name
    kImage = 3,  // the image cannot be opened or holds no FAT volume
};

// A failure with the exit status it ends the tool with; what() is the message, which names the
// file or value concerned.
class Failure : public std::runtime_error
{
  public:
    Failure(Exit exit, const std::string& message) : std::runtime_error(message), exit_(exit) {}
    Exit exit() const { return exit_; }

  private:
    Exit exit_;
};

struct Where {
    std::string image;        // file name of the image or block device
    std::uint64_t offset = 0; // byte of the image that is the card's first byte
    int partition = 0;        // MBR entry 1 to 4; 0: the first FAT entry, or the whole card
};

// One mounted volume. Opening reads only; a writable card may be written by the commands, and
// finish() brings every change onto the image. Without finish() (a failure on the way) the
// destructor still writes back what the cache holds, so that what was done stays consistent.
class CardImage
{
  public:
    CardImage(const Where& where, bool writable);
    ~CardImage();
    CardImage(const CardImage&) = delete;
    CardImage& operator=(const CardImage&) = delete;

    FileSystem* fs() { return &tovi_->myFs; }
    euint32 cardSectors() const { return tovi_->myCard.sectorCount; } // the whole card's, as mounted
    const Where& where() const { return where_; }

    // Unmounts (dirty sectors to the image) and closes the image; throws when either fails.
    void finish();

  private:
    void mount();

    Where where_;
    std::unique_ptr<ToviFileSystem> tovi_; // the layers point into it: it must not move
    bool mounted_ = false;
    bool open_ = false;
};

} // namespace cardtool
