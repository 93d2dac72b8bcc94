/*
 * Stands in, inside the window, for an account portal sheet that runs in a separate program. The
 * constructor makes a sequenced-packet socket pair, starts the program with one end through the
 * starter, wraps the other end in an AccountPortalChannel and sends a present message. receive
 * checks each message the program sends and either keeps its page state, opens a URL, or ends the
 * sheet through finish, which latches closed_ and is the sheet's only call of onClose. event
 * forwards the dialog's moves and resizes as place messages. Destruction closes the channel and
 * hands the pidfd to endAccountPortalProcess, which kills the program if it outlives the grace.
 */
#include "app/ui/account_portal_remote_sheet.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "app/state/account_portal.hpp"
#include "app/ui/account_portal_sheet.hpp"
#include "common/base/error.hpp"
#include "platform/user_launcher.hpp"

namespace tarnel {

namespace {

namespace message = account_portal_message;

// The longest page title kept, in bytes.
constexpr std::size_t kTitleLimit = 4096;

// Every outgoing message starts as this object, with only "kind" set; callers add the other
// members.
json::Value kindOf(std::string_view kind) { return json::Value{{"kind", std::string(kind)}}; }

}  // namespace

AccountPortalRemoteSheet::AccountPortalRemoteSheet(const AccountPortalSheetRequest& request,
                                                   const std::string& accountHost, AccountPortalURLOpener openURL,
                                                   const AccountPortalProgramStarter& start, QWidget* parent)
    : QDialog(parent), request_(request), openURL_(std::move(openURL)) {
    // The same object name the in-process AccountPortalSheet uses.
    setObjectName("accountPortal.sheet");
    // Never drawn: with window modality it only blocks input to the window while the program's own
    // window shows the page.
    setAttribute(Qt::WA_DontShowOnScreen);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(AccountPortalSheet::kMinimumSize);

    int pair[2];
    // SOCK_SEQPACKET keeps each message's boundaries, and SOCK_CLOEXEC keeps both ends out of
    // anything else this process executes. A failure throws SystemError, which the factory below
    // catches.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw SystemError("socketpair", errno);
    UniqueFd ours(pair[0]);
    // A const local, closed when the constructor returns, after start has passed it on. If start
    // throws, both UniqueFds close their ends and no channel exists.
    const UniqueFd theirs(pair[1]);
    process_ = start(theirs);
    // Parented to this dialog, so the channel is deleted with it.
    channel_ = new AccountPortalChannel(std::move(ours), this);
    connect(channel_, &AccountPortalChannel::received, this, &AccountPortalRemoteSheet::receive);
    connect(channel_, &AccountPortalChannel::malformed, this,
            [this](const std::string& reason) { finish("the account portal sent " + reason); });
    connect(channel_, &AccountPortalChannel::ended, this, [this] { finish("the account portal's program ended"); });

    // Transient for the window on X; elsewhere a foreign window cannot be named.
    std::uint64_t transientFor = 0;
    // parent->window() is the top-level window, whose winId is the X id the program needs. 0 goes
    // out when there is no parent or the platform is not xcb.
    if (parent != nullptr && QGuiApplication::platformName() == QStringLiteral("xcb")) {
        transientFor = static_cast<std::uint64_t>(parent->window()->winId());
    }
    json::Value present = kindOf(message::kPresent);
    present["url"] = request_.url;
    present["language"] = request_.language;
    present["accountHost"] = accountHost;
    present["transientFor"] = transientFor;
    // The present message is the first the program receives. It carries the page to load, its
    // language, the account host and the window to stay over.
    channel_->send(present);
}

AccountPortalRemoteSheet::~AccountPortalRemoteSheet() {
    // The channel is closed first; the pidfd then moves to endAccountPortalProcess, which outlives
    // this sheet. An empty pidfd is skipped.
    channel_->close();
    if (process_) endAccountPortalProcess(std::move(process_));
}

// The same ideal size as the in-process sheet, so ContentView places both alike.
QSize AccountPortalRemoteSheet::sizeHint() const { return AccountPortalSheet::kIdealSize; }

// Unlike QDialog::reject, this neither hides the dialog nor emits finished. finish only runs
// onClose, and the presenter removes the sheet.
void AccountPortalRemoteSheet::reject() { finish({}); }

bool AccountPortalRemoteSheet::event(QEvent* event) {
    // Base handling runs first, so geometry() already holds the new position when the place
    // message is built.
    const bool handled = QDialog::event(event);
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
        // Nothing is sent while hidden. The Show case covers the first placement, which
        // ContentView sets before show.
        if (isVisible()) sendPlace();
        break;
    default: break;
    }
    return handled;
}

void AccountPortalRemoteSheet::sendPlace() {
    // A top-level dialog's geometry is in screen coordinates, so the program can lay its window
    // over this exact rectangle.
    const QRect area = geometry();
    json::Value place = kindOf(message::kPlace);
    place["x"] = area.x();
    place["y"] = area.y();
    place["width"] = area.width();
    place["height"] = area.height();
    channel_->send(place);
}

void AccountPortalRemoteSheet::receive(const json::Value& received) {
    // Messages still queued after finish are dropped, so no callback fires again.
    if (closed_) return;
    std::string problem;
    try {
        const json::ObjectReader reader(received);
        // string and boolean throw on a missing or mistyped member; the catch below turns that
        // into a problem that ends the sheet.
        const std::string kind = reader.string("kind");
        if (kind == message::kState) {
            PageState state{reader.string("url"), reader.string("title"), reader.boolean("loading"),
                            reader.boolean("canGoBack")};
            // A longer title keeps only its first 4096 bytes.
            if (state.title.size() > kTitleLimit) state.title.resize(kTitleLimit);
            // pageStateChanged is emitted only when the defaulted == finds a difference, so
            // repeated identical reports cause nothing.
            if (state != page_) {
                page_ = std::move(state);
                Q_EMIT pageStateChanged();
            }
        } else if (kind == message::kOpen) {
            const std::string url = reader.string("url");
            // A URL the launcher would refuse ends the sheet. An accepted one is dropped silently
            // when no opener was given.
            if (!UserLauncher::isOpenableURL(url)) {
                problem = "a URL to open that is no https page or mail link";
            } else if (openURL_) {
                openURL_(url);
            }
        } else if (kind == message::kClose) {
            finish({});
        } else if (kind == message::kHandoff) {
            const std::string url = reader.string("url");
            (void)DirectAccountPortal::handoffToken(url);  // throws for any other URL
            // The callback is copied out before finish, so the order is onClose, then onHandoff
            // with the checked URL, once.
            auto onHandoff = request_.onHandoff;
            finish({});
            if (onHandoff) onHandoff(url);
        } else {
            problem = "a message of an unknown kind";
        }
    } catch (const std::exception& error) {
        // Any exception from reading the message or from the handoff check becomes the problem
        // text.
        problem = "a message the window does not take (" + errorMessage(error) + ")";
    }
    if (!problem.empty()) finish("the account portal sent " + problem);
}

void AccountPortalRemoteSheet::finish(const std::string& problem) {
    // The problem is logged before the closed_ check, so a malformed message or the program's end
    // after closing is still reported.
    if (!problem.empty()) std::cerr << "Tarnel Direct: " << problem << "; the sheet closes.\n";
    if (closed_) return;
    // closed_ latches: onClose runs at most once, however many paths lead here.
    closed_ = true;
    channel_->close();
    if (request_.onClose) request_.onClose();
}

AccountPortalSheetFactory accountPortalProgramSheets(std::string accountHost, AccountPortalURLOpener openURL,
                                                     AccountPortalProgramStarter start) {
    // Each presentation gets copies of the same host, opener and starter. The starter is used only
    // inside the constructor.
    return [accountHost = std::move(accountHost), openURL = std::move(openURL), start = std::move(start)](
               const AccountPortalSheetRequest& request, QWidget* parent) -> QDialog* {
        try {
            return new AccountPortalRemoteSheet(request, accountHost, openURL, start, parent);
        } catch (const std::exception& error) {
            std::cerr << "Tarnel Direct: the account portal cannot open: " << errorMessage(error) << "\n";
            // Given up on a later turn, when the window no longer presents.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [onClose = request.onClose] { if (onClose) onClose(); },
                Qt::QueuedConnection);
            return nullptr;
        }
    };
}

void endAccountPortalProcess(UniqueFd process, std::chrono::milliseconds grace) {
    // Lives on the application until the process ended or was killed.
    class ProcessEnd final : public QObject {
    public:
        // Parented to the application, so it survives the sheet and deletes itself in done.
        ProcessEnd(UniqueFd process, std::chrono::milliseconds grace)
            : QObject(QCoreApplication::instance()),
              process_(std::move(process)),
              ended_(process_.get(), QSocketNotifier::Read) {
            // A pidfd reads as readable once its process has ended.
            connect(&ended_, &QSocketNotifier::activated, this, [this] { done(); });
            // After the grace, SIGKILL goes through the pidfd, which names that process and cannot
            // reach a recycled pid. Because this object is the timer's context, deleting it
            // cancels the timer.
            QTimer::singleShot(grace, this, [this] {
                ::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
                done();
            });
        }

    private:
        void done() {
            // Disabled before deleteLater, so the notifier does not fire again for a pidfd that
            // stays readable.
            ended_.setEnabled(false);
            deleteLater();
        }

        // Declared before ended_, so the notifier is destroyed first and the pidfd is closed after
        // it.
        UniqueFd process_;
        QSocketNotifier ended_;
    };
    // With an empty pidfd, or before any application exists, nothing waits: the pidfd just closes
    // with the parameter.
    if (process && QCoreApplication::instance() != nullptr) new ProcessEnd(std::move(process), grace);
}

}  // namespace tarnel
