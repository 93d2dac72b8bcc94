/*
 * Checks two readers of process data against fixed inputs: the parser of one line of a process's
 * memory maps, and the reader of the AT_SECURE flag from the raw bytes of an auxiliary vector.
 * Each test is a table of inputs and expected results, walked by one loop that tags any failure
 * with its input. Auxiliary vectors are built as bytes by a template over the word width, so one
 * table can hold both this machine's pairs and a 32-bit program's narrower ones.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <optional>
#include <string>

#include "platform/process_info.hpp"

namespace tarnel {
namespace {

// Builds the expected mapping; `makedev` packs major and minor into one device number, widened to
// 64 bits, so a device is compared whole rather than as its two parts.
ProcessInfo::MemoryMapping mapping(std::uint64_t start, std::uint64_t end, bool executable, unsigned major, unsigned minor,
                      std::uint64_t inode, std::string path) {
    return ProcessInfo::MemoryMapping{start, end, executable, static_cast<std::uint64_t>(::makedev(major, minor)), inode,
                         std::move(path)};
}

// Lines as the kernel writes them (padding included), and what they say.
TEST(ProcessMaps, ReadsALineOfTheMapsAsTheKernelWritesIt) {
    // A line that should be refused expects nullopt. Among the refused: a range without its end,
    // an end below its start, three permission letters, a device without ":", an inode in
    // hexadecimal ("1a"), a missing inode, and two spaces where one belongs.
    const struct {
        std::string line;
        std::optional<ProcessInfo::MemoryMapping> parsed;
    } cases[] = {
        {"7f3a1c000000-7f3a1c028000 r-xp 00002000 fd:01 1835023                    /usr/lib/x86_64-linux-gnu/libc.so.6",
         mapping(0x7f3a1c000000, 0x7f3a1c028000, true, 0xfd, 0x01, 1835023, "/usr/lib/x86_64-linux-gnu/libc.so.6")},
        {"55d0c0a00000-55d0c0a01000 r--p 00000000 08:02 42 /opt/a b/lib (deleted) x.so",
         mapping(0x55d0c0a00000, 0x55d0c0a01000, false, 0x08, 0x02, 42, "/opt/a b/lib (deleted) x.so")},
        {"7f0000000000-7f0000001000 r-xp 00000000 00:01 3081                       /memfd:jit (deleted)",
         mapping(0x7f0000000000, 0x7f0000001000, true, 0x00, 0x01, 3081, "/memfd:jit (deleted)")},
        {"7f0000001000-7f0000002000 r-xp 00000000 fd:01 77                         /tmp/lib.so (deleted)",
         mapping(0x7f0000001000, 0x7f0000002000, true, 0xfd, 0x01, 77, "/tmp/lib.so (deleted)")},
        {"7ffc3a5f1000-7ffc3a5f3000 r-xp 00000000 00:00 0                          [vdso]",
         mapping(0x7ffc3a5f1000, 0x7ffc3a5f3000, true, 0, 0, 0, "[vdso]")},
        {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]",
         mapping(0xffffffffff600000, 0xffffffffff601000, true, 0, 0, 0, "[vsyscall]")},
        {"7f3a1c200000-7f3a1c300000 rw-p 00000000 00:00 0 ",
         mapping(0x7f3a1c200000, 0x7f3a1c300000, false, 0, 0, 0, "")},
        {"7f3a1c200000-7f3a1c300000 rwxp 00000000 00:00 0",
         mapping(0x7f3a1c200000, 0x7f3a1c300000, true, 0, 0, 0, "")},
        // Devices with more than two hexadecimal digits.
        {"00400000-00401000 r-xp 00000000 103:1f0 9 /a", mapping(0x400000, 0x401000, true, 0x103, 0x1f0, 9, "/a")},
        {"", std::nullopt},
        {"7f3a1c200000 r-xp 00000000 00:00 0", std::nullopt},
        {"7f3a1c300000-7f3a1c200000 r-xp 00000000 00:00 0", std::nullopt},
        {"7f3a1c200000-7f3a1c300000 r-x 00000000 00:00 0", std::nullopt},
        {"7f3a1c200000-7f3a1c300000 r-xp 00000000 0000 0", std::nullopt},
        {"7f3a1c200000-7f3a1c300000 r-xp 00000000 00:00 1a /x", std::nullopt},
        {"7f3a1c200000-7f3a1c300000 r-xp 00000000 00:00", std::nullopt},
        {"7f3a1c200000-7f3a1c300000  r-xp 00000000 00:00 0", std::nullopt},
    };
    // Each line is parsed on its own, so one bad case does not hide the others.
    for (const auto& item : cases) {
        EXPECT_EQ(ProcessInfo::parseMapsLine(item.line), item.parsed) << item.line;
    }
}

// An auxiliary vector of pairs of `Word`s, as the kernel keeps it.
template <typename Word>
std::string auxiliaryVector(const std::vector<std::pair<Word, Word>>& pairs) {
    // Each pair adds `2 * sizeof(Word)` bytes in the machine's own byte order, type before value,
    // with no terminator of its own: an AT_NULL pair must be given.
    std::string bytes;
    for (const auto& [type, value] : pairs) {
        // The words' own bytes are copied as they lie in memory. With 4-byte words, three pairs
        // make 24 bytes.
        bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

// AT_SECURE is read only from a vector of this machine's pairs that ends
// with its one AT_NULL: the narrower pairs of a 32-bit program, read as
// wide ones, could say anything.
TEST(ProcessAuxiliaryVector, ReadsAtSecureOnlyFromAVectorOfThisMachinesForm) {
    using Wide = std::pair<unsigned long, unsigned long>;
    using Narrow = std::pair<std::uint32_t, std::uint32_t>;
    // Nullopt means the vector cannot be trusted to say: no AT_SECURE, one seen twice, a value
    // other than 0 or 1, no AT_NULL, pairs after it, a length that is not a whole number of pairs
    // (the appended "\1"), or nothing at all.
    const struct {
        const char* what;
        std::string auxv;
        std::optional<bool> secure;
    } cases[] = {
        {"secure", auxiliaryVector<unsigned long>({Wide{AT_PAGESZ, 4096}, Wide{AT_SECURE, 1}, Wide{AT_NULL, 0}}), true},
        {"not secure", auxiliaryVector<unsigned long>({Wide{AT_SECURE, 0}, Wide{AT_RANDOM, 77}, Wide{AT_NULL, 0}}),
         false},
        {"no AT_SECURE", auxiliaryVector<unsigned long>({Wide{AT_PAGESZ, 4096}, Wide{AT_NULL, 0}}), std::nullopt},
        {"AT_SECURE neither 0 nor 1", auxiliaryVector<unsigned long>({Wide{AT_SECURE, 2}, Wide{AT_NULL, 0}}),
         std::nullopt},
        {"AT_SECURE twice",
         auxiliaryVector<unsigned long>({Wide{AT_SECURE, 0}, Wide{AT_SECURE, 1}, Wide{AT_NULL, 0}}), std::nullopt},
        {"no AT_NULL", auxiliaryVector<unsigned long>({Wide{AT_SECURE, 1}}), std::nullopt},
        {"pairs after AT_NULL",
         auxiliaryVector<unsigned long>({Wide{AT_NULL, 0}, Wide{AT_SECURE, 1}, Wide{AT_NULL, 0}}), std::nullopt},
        {"a cut pair", auxiliaryVector<unsigned long>({Wide{AT_SECURE, 1}, Wide{AT_NULL, 0}}) + "\1", std::nullopt},
        {"empty", "", std::nullopt},
        // A 32-bit program's vector, where AT_SECURE 0 comes right before a
        // wide word's boundary: read wide, its type would be AT_SECURE.
        {"narrow pairs",
         auxiliaryVector<std::uint32_t>({Narrow{AT_SECURE, 0}, Narrow{AT_RANDOM, 1}, Narrow{AT_NULL, 0},
                                         Narrow{AT_NULL, 0}}),
         std::nullopt},
    };
    // `what` names the case, because the vectors themselves are raw bytes.
    for (const auto& item : cases) EXPECT_EQ(ProcessInfo::secureExecutionOf(item.auxv), item.secure) << item.what;
}

}  // namespace
}  // namespace tarnel
