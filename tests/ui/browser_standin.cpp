// A browser for the desktop's opener (xdg-open, through a desktop entry and
// the user's mimeapps.list) to start in tests:
//
//   tarnel-browser-standin RECORD URL
//
// appends to RECORD one line "URL<TAB>Gid:...<TAB>Groups:..." with the
// "Gid:" and "Groups:" lines of its own /proc/self/status (tabs within them
// kept), so that a test sees what it was given and which group ids it holds.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tarnel-browser-standin RECORD URL\n";
        return 2;
    }
    std::string line = argv[2];
    std::ifstream status("/proc/self/status");
    for (std::string entry; std::getline(status, entry);) {
        if (entry.starts_with("Gid:") || entry.starts_with("Groups:")) line += "\t" + entry;
    }
    line += "\n";
    const int record = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (record < 0 || ::write(record, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    ::close(record);
    return 0;
}
