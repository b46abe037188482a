// A firmware image as the board's flash holds it, read from an ARM ELF executable, with the
// executable's symbols for messages and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim
{

// "0x0000ABCD": an address or value as the simulator's messages show it.
std::string hex(std::uint64_t v);

// A fault of the simulator's input (an unreadable or unsuitable image) or of its use.
class Error : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kFlashBase = 0x00100000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kRamBase = 0x00200000;
inline constexpr std::uint32_t kRamSize = 64 * 1024;

class ElfImage
{
  public:
    // Reads the executable; its loadable contents must lie in the flash. Throws Error naming
    // the file and what is wrong with it.
    static ElfImage load(const std::filesystem::path& file);

    const std::vector<std::uint8_t>& flash() const { return flash_; } // kFlashSize bytes, 0xFF unused
    std::uint32_t entry() const { return entry_; }
    std::uint32_t flashUsed() const { return flashUsed_; } // bytes up to the last one loaded

    // Value of a symbol, by its name as the link step wrote it.
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    // "name" or "name+0x1c" for the nearest symbol at or below the address; "" when none.
    std::string nameAt(std::uint32_t address) const;

    // The functions of the image (symbols of type function, by address), and the one whose code
    // holds an address, as an index into them; none outside every function.
    struct Function {
        std::uint32_t start; // without the Thumb bit
        std::uint32_t size;
        std::string name; // as the link step wrote it
    };
    const std::vector<Function>& functions() const { return functions_; }
    std::optional<std::size_t> functionAt(std::uint32_t address) const;

  private:
    struct Symbol {
        std::uint32_t value;
        std::string name;
    };
    std::vector<std::uint8_t> flash_;
    std::uint32_t entry_ = 0;
    std::uint32_t flashUsed_ = 0;
    std::vector<Symbol> symbols_; // by address
    std::vector<Function> functions_;
};

} // namespace sim
