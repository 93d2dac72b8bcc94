// The account portal's program ("Tarnel Direct Portal" beside the
// application's program in its bundle): the account and payment portal's
// sheet on Qt WebEngine, for one presentation. The application starts it
// through its launcher, in a process that never held the application's
// group, with its channel to the window as descriptor 3; it ends when the
// window's end of the channel closes.

#include <QApplication>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>

#include "app/portal/account_portal_engine.hpp"
#include "app/portal/account_portal_host.hpp"
#include "app/ui/ui_style.hpp"
#include "common/base/error.hpp"

using namespace tarnel;

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: AddressSanitizer does not report the engine's own sized
// deletes, which free some objects through a base of another size inside the
// engine's own code (which is not instrumented), and the program looks for
// no leaks: the engine and the libraries it loads (D-Bus, NSS, fontconfig,
// some unloaded again before the process ends, so a leak report cannot even
// name them) keep their state until the end. Our own code's leaks are
// checked by the window's tests over the engine-free view.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
// ASAN_OPTIONS (scripts/test sets detect_leaks=1) overrides the defaults
// above; this turns the leak check off whatever the environment says.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

constexpr int kChannel = 3;

// How long the engine is given, after the profile is gone, to write its
// cookies (measured: 0.3 s kept them in every one of 48 runs six at a time
// on a loaded machine, where ending at once lost them in about 1 of 20).
constexpr std::chrono::milliseconds kCookieWriteMoment{500};

bool isChannel(int descriptor) {
    struct stat status {};
    int type = 0;
    socklen_t length = sizeof type;
    return ::fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode) &&
           ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!isChannel(kChannel)) {
        std::cerr << "Tarnel Direct Portal: no channel to the window on descriptor 3; Tarnel Direct starts this "
                     "program itself.\n";
        return 2;
    }
    UniqueFd channel(kChannel);
    AccountPortalEngineSettings settings;
    try {
        settings = AccountPortalEngineSettings::production();
    } catch (const std::exception& error) {
        std::cerr << "Tarnel Direct Portal: the account portal cannot open: " << errorMessage(error) << "\n";
        return 1;
    }
    prepareAccountPortalEngine();
    // Qt and its engine get the program's name alone, as the window does.
    static char programName[] = "Tarnel Direct Portal";
    int qtArgumentCount = 1;
    char* qtArguments[] = {argc > 0 ? argv[0] : programName, nullptr};
    QApplication application(qtArgumentCount, qtArguments);
    ui::prepareApplicationLook();
    int status = 0;
    {
        AccountPortalHost host(std::move(channel),
                               [settings] { return accountPortalEngineViews(accountPortalProfile(settings)); });
        status = QApplication::exec();
    }
    // The views went with the host; the profile follows while the engine
    // still runs. The engine writes a closed profile's cookies on a thread
    // of its own and does not wait for that write when it ends, so the
    // program (its sheet already hidden) gives it a moment before it ends:
    // a sign-in made just before the sheet closed is kept.
    endAccountPortalProfile();
    QTimer::singleShot(kCookieWriteMoment, [] { QCoreApplication::quit(); });
    QApplication::exec();
    return status;
}
