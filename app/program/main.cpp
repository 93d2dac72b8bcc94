// The application `tarnel-direct` ("Tarnel Direct" inside its bundle): one
// running instance per user, the window over the application state, and the
// deep links the desktop hands it.

#include <QApplication>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program/application_composition.hpp"
#include "app/program/application_start.hpp"
#include "app/program/loaded_code_guard.hpp"
#include "app/state/app_environment.hpp"
#include "app/state/app_state.hpp"
#include "app/tunnel/start_proof.hpp"
#include "app/ui/account_portal_remote_sheet.hpp"
#include "app/ui/single_instance.hpp"
#include "app/ui/tarnel_direct_app.hpp"
#include "common/base/error.hpp"
#include "platform/user_launcher.hpp"

using namespace tarnel;

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: fontconfig and D-Bus keep their caches until the process
// ends and never free them; LeakSanitizer need not report them at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

int main(int argc, char** argv) {
    // First of all, before Qt starts. The program is set-group-ID to the
    // application's group, so the kernel ran it in secure execution: the
    // loader took no library from the environment, and no process of the
    // user attaches to it, reads or writes its memory or dumps it. Here it
    // stays not dumpable (a copy without the bit too), keeps only the
    // environment the window needs, so that no variable names a folder that
    // Qt or a desktop library loads a plugin or module from, forks the
    // launcher, which gives the group up for good and starts what the window
    // starts for its user (the account portal's program, the desktop's URL
    // opener), and then makes its real and saved group the effective one, as
    // the session bus's library wants before it reads that environment. Then
    // what the libraries would still load or start because the user's files,
    // X server or session bus name it is kept out (loaded_code_guard.hpp).
    std::shared_ptr<UserLauncher> launcher;
    try {
        ApplicationStart::protectApplicationStart([&launcher] {
            try {
                launcher = std::make_shared<UserLauncher>(
                    UserLauncher::start(ApplicationComposition::launcherPrograms()));
            } catch (const std::exception& error) {
                std::cerr << "Tarnel Direct: no launcher, so no link and no account portal opens: "
                          << errorMessage(error) << "\n";
            }
        });
        LoadedCodeGuard::protectProcess();
    } catch (const std::exception& error) {
        std::cerr << "Tarnel Direct: " << errorMessage(error) << "\n";
        return 1;
    }
    // The helper's own judge, on this process: a start it will refuse says
    // why here, once, and in the window for as long as it runs.
    const std::optional<UnprovenStart> unproven = judgeThisStart();
    if (unproven) std::cerr << "Tarnel Direct: " << unprovenStartNotice(*unproven).english << "\n";
    std::signal(SIGPIPE, SIG_IGN);
    prepareApplicationProcess();
    // Qt gets the program's name alone: it reads options from the arguments
    // that load code (-platformpluginpath, -plugin and the like), and the
    // arguments are the user's to choose. The program's own are read below,
    // as bytes.
    static char programName[] = "Tarnel Direct";
    int qtArgumentCount = 1;
    char* qtArguments[] = {argc > 0 ? argv[0] : programName, nullptr};
    QApplication application(qtArgumentCount, qtArguments);
    prepareApplicationObject();
    const std::vector<std::string> arguments(argv, argv + argc);
    const std::vector<std::string> urls = TarnelDirectApp::openedURLs(arguments);

    try {
        SingleInstance instance(SingleInstance::defaultDirectory(&AppEnvironment::processEnvironmentVariable));
        switch (instance.start(urls)) {
            case SingleInstance::Outcome::instance: break;
            case SingleInstance::Outcome::delivered: return 0;
            case SingleInstance::Outcome::refused:
                std::cerr << "Tarnel Direct: the running instance did not take the links (at most "
                          << SingleInstance::kMessageLimit / 1024 << " KiB).\n";
                return 1;
            case SingleInstance::Outcome::unreachable:
                std::cerr << "Tarnel Direct: the running instance does not answer.\n";
                return 1;
            case SingleInstance::Outcome::failed:
                std::cerr << "Tarnel Direct: the instance's lock or socket cannot be made in "
                          << instance.socketPath().parent_path() << ".\n";
                return 1;
        }

        AppEnvironment environment =
            applicationEnvironment(ApplicationComposition::production(arguments, launcher, unproven));
        AccountPortalSheetFactory sheets = accountPortalProgramSheets(
            environment.accountService.host, environment.openURL, [launcher](const UniqueFd& channel) {
                if (!launcher) throw SystemError("start the account portal without a launcher", ENOENT);
                return launcher->startPortal(channel);
            });
        TarnelDirectApp app(std::make_unique<AppState>(std::move(environment)), std::move(sheets));
        QObject::connect(&instance, &SingleInstance::urlsReceived, &app, [&app](const std::vector<std::string>& given) {
            for (const std::string& url : given) app.openURL(url);
        });
        QObject::connect(&instance, &SingleInstance::activationRequested, &app, [&app] { app.raiseWindow(); });
        app.openWindow();
        // The links this start was given, once the window is up.
        QTimer::singleShot(0, &app, [&app, urls] {
            for (const std::string& url : urls) app.openURL(url);
        });
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::cerr << "Tarnel Direct: " << errorMessage(error) << "\n";
        return 1;
    }
}
