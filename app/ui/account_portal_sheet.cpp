/*
 * Builds the in-process account portal dialog: a header row of controls over a web view supplied
 * by the services' view factory. An AccountPortalBrowser holds the view and its navigation state.
 * An AccountPortalCoordinator gets that browser, the language, a canonicalizer of portal URLs, the
 * opener and the handoff and close callbacks. The constructor wires the header buttons to the
 * browser and the browser's changed signal to refreshHeader, and only then starts the first load
 * through the coordinator. Closing never hides or deletes the dialog itself: reject only runs
 * onClose, and the presenter removes the sheet.
 */
#include "app/ui/account_portal_sheet.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "app/state/account_portal.hpp"
#include "app/ui/controls.hpp"
#include "app/ui/ui_style.hpp"
#include "app/ui/widgets.hpp"

namespace tarnel {

namespace {

// Header height, spacing and side padding in pixels.
constexpr int kHeaderHeight = 48;
constexpr int kHeaderSpacing = 8;
constexpr int kHeaderPadding = 14;

// The sheet's texts, English and Russian.
struct SheetTexts {
    QString back, reload, title, openInBrowser, close;
};

// Any language other than "ru" gets English, the empty string included.
SheetTexts textsFor(const std::string& language) {
    if (language == "ru") {
        return {"Назад", "Обновить", "Кабинет и оплата", "Открыть текущую страницу в браузере", "Закрыть"};
    }
    return {"Back", "Refresh", "Account and payment", "Open current page in browser", "Close"};
}

// An image button with its help text, which is its accessible name too.
QToolButton* imageButton(QWidget* parent, std::string_view symbol, const char* identifier, const QString& help) {
    // The help text also serves as the accessible name, since the button shows only an image.
    QToolButton* button = ui::makeImageButton(parent, symbol, identifier);
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setAutoRaise(true);
    return button;
}

}  // namespace

AccountPortalSheet::AccountPortalSheet(std::string url, std::string language,
                                       std::function<void(const std::string&)> onHandoff,
                                       std::function<void()> onClose, const AccountPortalSheetServices& services,
                                       QWidget* parent)
    : QDialog(parent),
      url_(std::move(url)),
      language_(std::move(language)),
      accountHost_(services.accountHost),
      onClose_(std::move(onClose)) {
    // Texts are chosen once, so an open sheet keeps its language.
    const SheetTexts texts = textsFor(language_);
    setObjectName("accountPortal.sheet");
    setWindowTitle(texts.title);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(kMinimumSize);

    // The browser comes before the coordinator, which is given a reference to it.
    browser_ = new AccountPortalBrowser(services.openURL, this);
    // The lambda holds a copy of portal. Every portal URL the coordinator asks for is made
    // canonical with the client channel and the language the coordinator passes.
    const DirectAccountPortal portal(services.accountHost);
    coordinator_ = new AccountPortalCoordinator(
        *browser_, language_,
        [portal](std::string_view address, std::string_view portalLanguage) {
            return portal.canonicalPortalURL(address, DirectAccountPortal::kClientChannel, portalLanguage);
        },
        services.openURL, {std::move(onHandoff), onClose_}, this);

    auto* header = new QWidget(this);
    header->setObjectName("accountPortal.header");
    header->setFixedHeight(kHeaderHeight);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kHeaderPadding, 0, kHeaderPadding, 0);
    row->setSpacing(kHeaderSpacing);

    back_ = imageButton(header, "chevron.left", "accountPortal.back", texts.back);
    connect(back_, &QToolButton::clicked, browser_, &AccountPortalBrowser::goBack);
    row->addWidget(back_);

    auto* reload = imageButton(header, "arrow.clockwise", "accountPortal.reload", texts.reload);
    connect(reload, &QToolButton::clicked, browser_, &AccountPortalBrowser::reload);
    row->addWidget(reload);

    const QColor primary = ui::color(ui::ColorName::primary, palette());
    auto* titleImage = new ui::SymbolView("creditcard", 14, primary, header);
    titleImage->setObjectName("accountPortal.titleImage");
    row->addWidget(titleImage);
    QLabel* title = ui::makeLabel(header, ui::font(ui::TextStyle::headline));
    title->setObjectName("accountPortal.title");
    ui::setLabel(*title, texts.title);
    row->addWidget(title);

    host_ = ui::makeLabel(header, ui::font(ui::TextStyle::caption), ui::color(ui::ColorName::secondary, palette()));
    host_->setObjectName("accountPortal.host");
    host_->setWordWrap(false);
    row->addWidget(host_);

    loading_ = new QProgressBar(header);
    loading_->setObjectName("accountPortal.loading");
    // A range of 0 to 0 makes QProgressBar show a busy indicator instead of a value.
    loading_->setRange(0, 0);  // spins without a value
    loading_->setTextVisible(false);
    loading_->setFixedSize(16, 16);
    row->addWidget(loading_);

    // The stretch pushes Open in Browser and Close to the right edge.
    row->addStretch(1);

    openInBrowser_ = imageButton(header, "safari", "accountPortal.openInBrowser", texts.openInBrowser);
    connect(openInBrowser_, &QToolButton::clicked, browser_, &AccountPortalBrowser::openCurrentPageInBrowser);
    row->addWidget(openInBrowser_);

    auto* close = new QPushButton(header);
    close->setObjectName("accountPortal.close");
    ui::setLabel(*close, texts.close);
    // Not auto-default, so Return in the dialog does not press Close.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &AccountPortalSheet::reject);
    row->addWidget(close);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);

    // The view can be made only now, since the factory takes the coordinator its page reports to.
    AccountPortalWebView* view = services.makeView(*coordinator_, this);
    browser_->setView(view);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(divider);
    // Stretch factor 1 gives the view all extra height below the fixed header.
    column->addWidget(view->widget(), 1);

    // Escape closes the sheet also while the page has the keyboard focus.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &AccountPortalSheet::reject);

    connect(browser_, &AccountPortalBrowser::changed, this, &AccountPortalSheet::refreshHeader);
    // Run once before any load: the back button is off and the host label shows the account host.
    refreshHeader();
    // Loading starts last, after everything the view reports to is connected.
    coordinator_->loadFirst(url_);
}

AccountPortalSheet::~AccountPortalSheet() {
    // view() may be null if no view was set. Only the widget is deleted here; the remaining
    // children go in QObject's cleanup afterwards.
    if (auto* view = browser_->view()) delete view->widget();
}

QSize AccountPortalSheet::sizeHint() const { return kIdealSize; }

void AccountPortalSheet::reject() {
    // QDialog::reject is not called, so there is no hide and no finished signal. A sheet without
    // onClose ignores Escape and Close.
    if (onClose_) onClose_();
}

void AccountPortalSheet::refreshHeader() {
    back_->setEnabled(browser_->canGoBack());
    const auto& current = browser_->currentURL();
    // A URL that fails to parse or has no host gives an empty host, and the label then falls back
    // to the account host, as before any page.
    const QString host = current ? QUrl(QString::fromStdString(*current)).host() : QString();
    host_->setText(host.isEmpty() ? QString::fromStdString(accountHost_) : host);
    loading_->setVisible(browser_->isLoading());
    // Open in Browser is enabled only while the browser has a current URL.
    openInBrowser_->setEnabled(current.has_value());
}

}  // namespace tarnel
