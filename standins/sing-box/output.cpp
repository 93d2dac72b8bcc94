/*
 * Writes text to a descriptor. writeText loops over partial writes, and writeLine builds the
 * prefixed line first so it reaches writeText as one piece.
 */
#include "standins/sing-box/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnel::standin {

void writeText(int descriptor, std::string_view text) noexcept {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        // Retried when interrupted; any other error or a zero-byte write drops the rest.
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        written += static_cast<std::size_t>(count);
    }
}

void writeLine(int descriptor, std::string_view text) noexcept {
    try {
        std::string line = "sing-box: ";
        line += text;
        line += '\n';
        writeText(descriptor, line);
    } catch (...) {
        // Out of memory: the line is lost, the runtime goes on.
    }
}

}  // namespace tarnel::standin
