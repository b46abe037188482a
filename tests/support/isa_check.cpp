// Instruction-set check of an ARM7TDMI image from its disassembly.
#include "isa_check.h"

#include "images.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace ts
{
namespace
{

// Data stands for rows whose mnemonic is a directive such as .word, which objdump prints for
// literals and tables.
enum class State { Arm, Thumb, Data };

struct Line {
    uint32_t address;
    State state;
    uint32_t word; // the encoding, or the data word
    std::string mnemonic;
    std::string operands; // without objdump's trailing comment
    std::string where;
    std::string text;
};

// Instructions that came with ARMv5 and later, by the start of their mnemonic. The saturating
// and DSP group: qadd/qsub/qdadd/qdsub, smla<x><y>, smlaw<y>, smlal<x><y>, smul<x><y>,
// smulw<y>; ARMv6 media, exclusive-access, hint and Thumb-2 control instructions.
const std::regex
    kLaterIsa("^(blx|clz|ldrd|strd|pld|pli|q(d?add|d?sub|asx|sax|add8|add16|sub8|sub16)|"
              "smla[bt][bt]|smlaw[bt]|smlal[bt][bt]|smul[bt][bt]|smulw[bt]|"
              "(ldc|stc|mcr|mrc|cdp)2|mcrr|mrrc|"
              "rev|sxt|uxt|ldrex|strex|clrex|cps|setend|srs|rfe|sel|pkh|ssat|usat|umaal|smm|smlad|smlsd|"
              "smuad|smusd|smlald|smlsld|sadd|ssub|uadd|usub|uqadd|uqsub|uqasx|uqsax|shadd|shsub|uhadd|uhsub|"
              "yield|wfi|wfe|sev|dmb|dsb|isb|cbn?z|it[te]*$|tb[bh]|movw|movt|bfc|bfi|sbfx|ubfx|rbit|"
              "[su]div|mls)");

bool hasPc(const std::string& regList)
{
    static const std::regex pc("\\bpc\\b");
    return std::regex_search(regList, pc);
}

std::string hex(uint32_t v)
{
    char b[12];
    std::snprintf(b, sizeof b, "0x%x", v);
    return b;
}

// Parses the whole listing once into rows in printed order plus two maps by address, so that a
// check can look up the target of a load wherever it stands in the image.
class Listing
{
  public:
    explicit Listing(const std::string& text)
    {
        static const std::regex symbol("^([0-9a-f]+) <(.*)>:$");
        // Eight unbroken digits are an ARM instruction or a data word; four digits, or two groups
        // of four, are Thumb. Rows that fit neither pattern, such as headings and blank lines, are
        // skipped.
        static const std::regex insn(
            "^\\s*([0-9a-f]+):\\t([0-9a-f]{8}|[0-9a-f]{4}(?: [0-9a-f]{4})?) *\\t([^\\t]+)(?:\\t(.*))?$");
        std::istringstream in(text);
        std::string s;
        // Rows ahead of the first symbol are placed as ? plus their full address, since funcStart
        // is still 0.
        std::string func = "?";
        uint32_t funcStart = 0;
        while (std::getline(in, s)) {
            std::smatch m;
            if (std::regex_match(s, m, symbol)) {
                func = m[2];
                funcStart = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
                continue;
            }
            if (!std::regex_match(s, m, insn))
                continue;
            Line l;
            l.address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
            std::string raw = m[2];
            l.mnemonic = m[3];
            std::string ops = m[4];
            const auto comment = ops.find("\t@");
            l.operands = comment == std::string::npos ? ops : ops.substr(0, comment);
            while (!l.operands.empty() && (l.operands.back() == ' ' || l.operands.back() == '\t'))
                l.operands.pop_back();
            // With main at 0x1f0, an instruction at 0x1f8 is placed as main+0x8.
            l.where = func + "+" + hex(l.address - funcStart);
            l.text = l.mnemonic + (l.operands.empty() ? "" : " " + l.operands);
            // The space inside a two-part Thumb encoding would end stoul early: f000 f801 has to
            // become f000f801.
            raw.erase(std::remove(raw.begin(), raw.end(), ' '), raw.end());
            l.word = static_cast<uint32_t>(std::stoul(raw, nullptr, 16));
            // The directive test comes first because a .word also has eight digits. The width is
            // taken from m[2], where the space still counts: a two-part Thumb encoding is nine
            // characters long there, not eight.
            if (l.mnemonic[0] == '.')
                l.state = State::Data;
            else
                l.state = m[2].length() == 8 ? State::Arm : State::Thumb;
            lines_.push_back(l);
            // Only full 32-bit data words can serve as targets; a .short enters neither map.
            if (l.state == State::Data && m[2].length() == 8)
                words_[l.address] = l.word;
            else if (l.state != State::Data)
                states_[l.address] = l.state;
        }
    }

    const std::vector<Line>& lines() const { return lines_; }

    // The word at an address, when the listing shows one there.
    bool wordAt(uint32_t address, uint32_t& word) const
    {
        // On a miss, word keeps its old value, so the caller may read it only after true.
        auto it = words_.find(address);
        if (it == words_.end())
            return false;
        word = it->second;
        return true;
    }

    // Whether an address holds ARM code in the listing.
    bool isArmCode(uint32_t address) const
    {
        auto it = states_.find(address);
        return it != states_.end() && it->second == State::Arm;
    }

  private:
    std::vector<Line> lines_;
    std::map<uint32_t, uint32_t> words_;
    std::map<uint32_t, State> states_;
};

// Why a word loaded into pc from ARM code is unsafe, or "" when it is an ARM code address.
std::string armTargetProblem(const Listing& listing, uint32_t target)
{
    // Bit 0 is tested first for the more exact reason: 0x8001 would otherwise be reported merely
    // as no ARM code.
    if (target & 1)
        return "target " + hex(target) + " is Thumb code: a load to pc stays in ARM state on ARMv4T";
    if (!listing.isArmCode(target))
        return "target " + hex(target) + " is not ARM code of this image";
    return "";
}

// The problem of one line, or "".
std::string problem(const Listing& listing, const std::vector<Line>& lines, size_t i,
                    const IsaOptions& options)
{
    const Line& l = lines[i];
    if (l.state == State::Data)
        return "";
    const std::string& mn = l.mnemonic;
    if (mn.find("UNDEFINED") != std::string::npos || mn == "undefined")
        return "not an instruction of this core";
    if (mn.rfind("bkpt", 0) == 0)
        return options.allowBreakpoints ? "" : "breakpoint (ARMv5) outside a debug build";
    if (std::regex_search(mn, kLaterIsa))
        return "instruction of ARMv5 or later";
    // Of the two-halfword Thumb encodings only the bl pair belongs to ARMv4T, and blx has been
    // reported by now. A 16-bit encoding leaves the upper half of word zero: 4770 gives 0,
    // f000f801 gives 0xf000.
    if (l.state == State::Thumb && (l.word >> 16) != 0 && mn.rfind("bl", 0) != 0)
        return "32-bit Thumb instruction (Thumb-2)";

    const bool armState = l.state == State::Arm;
    const std::string fromStack =
        armState ? "a Thumb caller would go on in ARM state" : "an ARM caller would go on in Thumb state";
    if ((mn.rfind("pop", 0) == 0 || mn.rfind("ldm", 0) == 0) && hasPc(l.operands)) {
        if (armState && !l.operands.empty() && l.operands.back() == '^')
            return ""; // exception return: the saved status register decides the state
        return "load of pc does not interwork on ARMv4T: " + fromStack + " (return with bx)";
    }
    static const std::regex ldrPc("^ldr[a-z]*$");
    if (std::regex_match(mn, ldrPc) && l.operands.rfind("pc,", 0) == 0) {
        std::smatch m;
        static const std::regex literal("^pc, \\[pc, #(-?[0-9]+)\\]$");
        static const std::regex table("^pc, \\[pc, r[0-9]+, lsl #2\\]$");
        const std::string ops = l.operands;
        if (std::regex_match(ops, m, literal)) {
            // In ARM state pc reads as the address of the instruction plus 8. At 0x1000 an offset
            // of #-4 gives 0x1004, the word right behind the load. The cast wraps a negative
            // offset modulo 2^32, so the unsigned sum still comes out right.
            const uint32_t at = l.address + 8 + static_cast<uint32_t>(std::stol(m[1]));
            uint32_t target;
            if (!listing.wordAt(at, target))
                return "load of pc from " + hex(at) + ", which holds no address the listing shows";
            return armTargetProblem(listing, target);
        }
        if (std::regex_match(ops, table)) {
            // A jump table: the words from pc + 8 on, after the branch to the default case.
            for (size_t j = i + 1; j < lines.size() && lines[j].address <= l.address + 8 + 4 * 256; j++) {
                // For a load at 0x200 the table starts at 0x208, so the row at 0x204, the branch
                // to the default case, is passed over.
                if (lines[j].address < l.address + 8)
                    continue;
                // The first instruction behind the words ends the table.
                if (lines[j].state != State::Data)
                    break;
                const std::string p = armTargetProblem(listing, lines[j].word);
                if (!p.empty())
                    return "jump table entry: " + p;
            }
            return "";
        }
        // What remains, such as pc, [sp], #4, takes an address known only at run time, so it
        // cannot be looked up in the listing and is reported outright.
        return "load of pc does not interwork on ARMv4T: " + fromStack + " (return with bx)";
    }
    // The exact mnemonic keeps movs pc, lr out: that form also restores the status register, and
    // with it the state.
    if (armState && mn == "mov" && l.operands.rfind("pc,", 0) == 0)
        return "mov to pc does not interwork on ARMv4T: a Thumb target would run in ARM state (use bx)";
    // Other moves to pc in Thumb code pass, since a jump within Thumb code needs no change of
    // state.
    if (!armState && mn == "mov" && l.operands == "pc, lr")
        return "return by mov pc does not interwork on ARMv4T: an ARM caller would go on in Thumb state";
    return "";
}

} // namespace

// The listing is parsed in full before the first check, because literals and jump tables can stand
// behind the instructions that use them. A row gives at most one finding, from the first rule that
// applies, and the findings keep the order of the listing.
std::vector<IsaFinding> isaCheckListing(const std::string& text, const IsaOptions& options)
{
    const Listing listing(text);
    std::vector<IsaFinding> findings;
    const auto& lines = listing.lines();
    for (size_t i = 0; i < lines.size(); i++) {
        std::string p = problem(listing, lines, i, options);
        if (!p.empty())
            findings.push_back({lines[i].address, lines[i].where, lines[i].text, p});
    }
    return findings;
}

std::string isaDisassemble(const std::string& objdump, const std::filesystem::path& elf)
{
    if (!std::filesystem::is_regular_file(elf))
        throw std::runtime_error("no image at " + elf.string());
    const std::string cmd = ts::shq(objdump) + " -d " + ts::shq(elf.string());
    std::string out;
    // run() merges standard error into out, so the message can quote what the tool complained
    // about, cut to 400 characters.
    if (ts::run(cmd, &out) != 0)
        throw std::runtime_error(cmd + " failed: " + out.substr(0, 400));
    return out;
}

std::string isaReport(const std::vector<IsaFinding>& findings, size_t limit)
{
    std::ostringstream out;
    for (size_t i = 0; i < findings.size() && i < limit; i++)
        out << "  " << hex(findings[i].address) << " <" << findings[i].where << ">: " << findings[i].line
            << "  -- " << findings[i].reason << "\n";
    // The guard keeps the unsigned difference from wrapping; 25 findings with a limit of 20 end in
    // "and 5 more".
    if (findings.size() > limit)
        out << "  ... and " << findings.size() - limit << " more\n";
    return out.str();
}

} // namespace ts
