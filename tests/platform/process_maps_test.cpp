#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "platform/process_info.hpp"

namespace tarnel {
namespace {

ProcessInfo::MemoryMapping mapping(std::uint64_t start, std::uint64_t end, bool executable, unsigned major, unsigned minor,
                      std::uint64_t inode, std::string path) {
    return ProcessInfo::MemoryMapping{start, end, executable, static_cast<std::uint64_t>(::makedev(major, minor)), inode,
                         std::move(path)};
}

// Lines as the kernel writes them (padding included), and what they say.
TEST(ProcessMaps, ReadsALineOfTheMapsAsTheKernelWritesIt) {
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
    for (const auto& item : cases) {
        EXPECT_EQ(ProcessInfo::parseMapsLine(item.line), item.parsed) << item.line;
    }
}

}  // namespace
}  // namespace tarnel
