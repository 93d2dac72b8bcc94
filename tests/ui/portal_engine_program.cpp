// The application's start and its account portal's web engine, for the test
// of what the engine's own processes carry: first what the application does
// before Qt (ProcessProtection::protectApplicationStart), then the portal's
// profile and a view on it that loads a page. It prints "loaded true" (or
// "loaded false") once the page has loaded, and ends at the end of its input.
//
//   tarnel-portal-engine-program STORAGE

#include <QApplication>
#include <QSocketNotifier>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <unistd.h>

#include <exception>
#include <iostream>

#include "app/ui/account_portal_engine.hpp"
#include "common/base/error.hpp"
#include "platform/process_protection.hpp"

using namespace tarnel;

int main(int argc, char** argv) {
    try {
        ProcessProtection::protectApplicationStart();
    } catch (const std::exception& error) {
        std::cerr << "tarnel-portal-engine-program: " << errorMessage(error) << "\n";
        return 2;
    }
    if (argc != 2) {
        std::cerr << "usage: tarnel-portal-engine-program STORAGE\n";
        return 2;
    }
    prepareAccountPortalEngine();
    QApplication application(argc, argv);
    QWebEngineProfile& profile = accountPortalProfile({argv[1], "TarnelDirect/test"});
    QWebEngineView view;
    view.setPage(new QWebEnginePage(&profile, &view));
    QObject::connect(view.page(), &QWebEnginePage::loadFinished, [](bool ok) {
        std::cout << "loaded " << (ok ? "true" : "false") << std::endl;
    });
    view.resize(400, 300);
    view.show();
    view.setHtml(QStringLiteral("<!doctype html><title>portal</title><p>portal</p>"));
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) {
            input.setEnabled(false);
            QApplication::quit();
        }
    });
    return QApplication::exec();
}
