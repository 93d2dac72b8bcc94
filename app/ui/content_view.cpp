/*
 * Builds and drives the application's main window: a left column (header, status card, routes
 * panel), a divider and a right column. refresh rewrites every text, enabled state and visibility
 * from AppState in the current language whenever one of many state signals or the language
 * changes. The route list model gets narrower updates of its own. The window also presents the
 * account portal sheet: presentAccountPortalSheet asks the factory for a dialog while the state
 * holds a portal URL, places it top-centre over the window and keeps it there. Clearing the
 * state's URL closes and deletes the sheet. The minimum size is recomputed on every layout
 * request.
 */
#include "app/ui/content_view.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/state/app_state.hpp"
#include "app/tunnel/start_proof.hpp"
#include "app/ui/controls.hpp"
#include "app/ui/route_list.hpp"
#include "app/ui/route_views.hpp"
#include "app/ui/symbol_icons.hpp"
#include "app/ui/ui_style.hpp"
#include "app/ui/widgets.hpp"

namespace tarnel {

using ui::ColorName;
using ui::qt;
using ui::TextStyle;
using ui::ButtonKind;
using ui::ControlSize;
using ui::makeButton;
using ui::makeLabel;
using ui::makeSegments;
using ui::setLabel;

namespace {

// The route line's text when the state has no displayed route.
constexpr std::string_view kNoRouteLine = "Импортируйте ключ и выберите маршрут.";
// Logged when Refresh is pressed without a saved access link.
constexpr std::string_view kUpdateUnavailableLine = "Update unavailable: import the Tarnel access URL once first.";
// The window is never smaller than this, nor than its layout needs; the
// account portal sheet's minimum (760x620) fits inside.
constexpr QSize kMinimumSize(920, 640);
// The progress bar counts in steps this fine.
constexpr int kProgressScale = 10000;

// The application's icon, 48 pixels, its corners rounded (radius 12).
QPixmap headerIcon() {
    // Starts transparent, so the corners outside the rounded clip stay see-through.
    QPixmap image(48, 48);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, 48, 48), 12, 12);
    // Everything drawn after this is cut to the rounded rectangle.
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, ui::applicationIcon().pixmap(48, 48));
    return image;
}

}  // namespace

ContentView::ContentView(AppState& state, LanguageSetting& language, AccountPortalSheetFactory sheetFactory,
                         QWidget* parent)
    : QWidget(parent), state_(state), languageSetting_(language), sheetFactory_(std::move(sheetFactory)) {
    setWindowTitle(QStringLiteral("Tarnel Direct"));
    setWindowIcon(ui::applicationIcon());
    // The initial size; fitMinimumSize sets the floor separately.
    resize(1120, 780);
    setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildLeftColumn(), 1);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::VLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedWidth(1);
    ui::setTextColor(*divider, ui::withOpacity(ui::color(ColorName::secondary, palette()), 0.3));
    layout->addWidget(divider);
    layout->addWidget(buildRightColumn());

    const auto refreshAll = [this] { refresh(); };
    for (const auto signal :
         {&AppState::subscriptionInputChanged, &AppState::routesChanged, &AppState::routeCatalogChanged,
          &AppState::routeAvailabilityChanged, &AppState::selectedRouteIDChanged, &AppState::activeRouteIDChanged,
          &AppState::tunnelStatusChanged, &AppState::connectionModeChanged, &AppState::manageSystemProxyChanged,
          &AppState::systemProxyServiceChanged, &AppState::systemProxyEnabledChanged, &AppState::isImportingChanged,
          &AppState::isOpeningAccountChanged, &AppState::accountMessageChanged, &AppState::connectionNoticeChanged,
          &AppState::routeTestProgressChanged}) {
        // Every listed signal triggers a full refresh. Three of them also repaint rows through the
        // model below, so both happen.
        connect(&state_, signal, this, refreshAll);
    }
    // The list's rows follow only what they show: a new list resets them,
    // a change of availability, selection or route test repaints the rows
    // it changes, a language every row.
    connect(&state_, &AppState::routeListChanged, this, [this] { refreshRouteList(); });
    for (const auto signal : {&AppState::routeAvailabilityChanged, &AppState::selectedRouteIDChanged,
                              &AppState::routeTestProgressChanged}) {
        // refreshRows repaints only the changed rows, rather than reloading the list as
        // refreshRouteList does.
        connect(&state_, signal, &routeListView_->routeModel(), &RouteListModel::refreshRows);
    }
    connect(&state_, &AppState::diagnosticLogChanged, this, [this] { refreshLog(); });
    // Clearing the portal URL from anywhere closes the sheet; a new URL does not present one here.
    connect(&state_, &AppState::accountPortalURLChanged, this, [this] {
        if (!state_.accountPortalURL()) closeAccountPortalSheet();
    });
    // Connected before the model's language update, so texts refresh first and the rows follow.
    connect(&languageSetting_, &LanguageSetting::changed, this, refreshAll);
    connect(&languageSetting_, &LanguageSetting::changed, this,
            [this] { routeListView_->routeModel().setLanguage(this->language()); });

    // Both panels start closed.
    setPanelOpen(*advancedContent_, false);
    setPanelOpen(*diagnosticsContent_, false);
    routeListView_->routeModel().setLanguage(this->language());
    refreshRouteList();
    refresh();
    refreshLog();
    // Runs last, after every text is set, so the first minimum covers the real contents.
    fitMinimumSize();
}

ContentView::~ContentView() {
    // The sheet goes with its window, and with it the portal's address.
    if (sheet_) {
        // Disconnected first, so nothing the sheet emits while it is deleted reaches this window
        // mid-destruction.
        disconnect(sheet_, nullptr, this, nullptr);
        // Deleted at once rather than later, since its window is going away.
        delete sheet_.data();
        // The state then holds no portal URL without a sheet. The sheet's callbacks check their
        // QPointer, so any that run later do nothing.
        state_.setAccountPortalURL(std::nullopt);
    }
}

AppLanguage ContentView::language() const { return languageSetting_.language(); }

// A text, a state or the language that changes what the layout needs asks
// for a new layout; the minimum follows it (a window below it grows to it).
bool ContentView::event(QEvent* event) {
    // The base class handles the event first; the sheet is placed from the window's new position
    // or size.
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    // Each layout request recomputes the minimum, so text or language changes that need more room
    // raise it.
    case QEvent::LayoutRequest: fitMinimumSize(); break;
    case QEvent::Move:
    // Keeps an open portal sheet over the window as it moves or resizes.
    case QEvent::Resize: placeAccountPortalSheet(); break;
    default: break;
    }
    return handled;
}

// The layout's own minimum leaves out the wrapped texts' heights: the height
// is the one the layout needs at the minimum width, wrapped texts included.
void ContentView::fitMinimumSize() {
    // activate brings the size hints below up to date.
    QLayout& content = *layout();
    content.activate();
    // Example: a layout minimum of 960 wide gives 960. The height is then the layout's height for
    // width 960, wrapped texts included, but never below 640.
    const int width = std::max(kMinimumSize.width(), content.totalMinimumSize().width());
    const int height = std::max(kMinimumSize.height(), content.hasHeightForWidth()
                                                           ? content.totalMinimumHeightForWidth(width)
                                                           : content.totalMinimumSize().height());
    // Set only when it differs, so an unchanged result does nothing.
    if (minimumSize() != QSize(width, height)) setMinimumSize(width, height);
}

void ContentView::placeAccountPortalSheet() {
    QDialog* const sheet = sheet_.data();
    if (sheet == nullptr) return;
    // The window's client rectangle in screen coordinates, frame excluded.
    const QRect window(mapToGlobal(QPoint(0, 0)), size());
    // Example: an ideal 860x760 in a 1120x780 window stays 860x760 and sits 130 pixels in from the
    // left, at the top. In a 900x600 window the height bounds to 600, then grows to the sheet's
    // 620 minimum, which wins over the window.
    const QSize size = sheet->sizeHint().boundedTo(window.size()).expandedTo(sheet->minimumSize());
    sheet->setGeometry(window.x() + (window.width() - size.width()) / 2, window.y(), size.width(), size.height());
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    languageSetting_.fixStoredCode();
}

// ----- Building -----

QWidget* ContentView::buildLeftColumn() {
    auto* column = new QWidget(this);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(22);
    // At least 560 pixels wide with its padding, and more when its contents
    // need it (a minimum width set on the column would hide theirs).
    layout->addStrut(560 - 2 * 28);
    layout->addWidget(buildHeader());
    layout->addWidget(buildStatusCard());
    layout->addWidget(buildRoutesPanel(), 1);
    return column;
}

QWidget* ContentView::buildHeader() {
    header_ = new QWidget(this);
    auto* layout = new QHBoxLayout(header_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto* icon = new QLabel(header_);
    icon->setPixmap(headerIcon());
    // Fixed to the pixmap's 48 pixels, so the label never scales it.
    icon->setFixedSize(48, 48);
    layout->addWidget(icon);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = makeLabel(header_, ui::systemFont(30, QFont::DemiBold));
    title->setText(QStringLiteral("Tarnel Direct"));
    subtitle_ = makeLabel(header_, ui::font(TextStyle::callout), ui::color(ColorName::secondary, palette()));
    titles->addWidget(title);
    titles->addWidget(subtitle_);
    layout->addLayout(titles);
    layout->addStretch(1);

    auto* picker = new QWidget(header_);
    picker->setObjectName(QStringLiteral("window.language"));
    picker->setAccessibleName(QStringLiteral("Language"));
    // Fixed width, so the header's layout does not shift between languages.
    picker->setFixedWidth(112);
    languagePicker_ = makeSegments(picker, {"RU", "EN"});
    connect(languagePicker_, &QButtonGroup::idClicked, this,
            [this](int id) { languageSetting_.setStoredCode(id == 0 ? "ru" : "en"); });
    layout->addWidget(picker);

    pill_ = new StatusPill(header_);
    pill_->setObjectName(QStringLiteral("tunnel.status"));
    layout->addWidget(pill_);
    return header_;
}

QWidget* ContentView::buildStatusCard() {
    auto* card = new ui::PanelCard(18, this);
    auto* row = new QHBoxLayout;
    row->setSpacing(18);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    headline_ = makeLabel(card, ui::systemFont(34, QFont::Bold));
    headline_->setObjectName(QStringLiteral("tunnel.headline"));
    routeLine_ = ui::makeWrappingLabel(card, ui::font(TextStyle::body), ui::color(ColorName::secondary, palette()));
    // At most two lines of the body font, plus 2 pixels, however long the route's title.
    routeLine_->setMaximumHeight(2 * QFontMetrics(routeLine_->font()).lineSpacing() + 2);
    const QFont noticeFont = ui::font(TextStyle::callout, QFont::Medium);
    const QColor orange = ui::color(ColorName::orange, palette());
    notice_ = new ui::IconLabel("exclamationmark.triangle.fill", noticeFont, orange, card);
    // Shown only when the tunnel failed and the connection is still engaged; see refresh.
    retryHint_ = new ui::IconLabel("lock.shield", noticeFont, orange, card);
    retryHint_->setObjectName(QStringLiteral("tunnel.retry-hint"));
    helperRefusal_ = new ui::IconLabel("exclamationmark.triangle.fill", noticeFont,
                                       ui::color(ColorName::red, palette()), card);
    helperRefusal_->setObjectName(QStringLiteral("tunnel.helper-refusal"));
    texts->addWidget(headline_);
    texts->addWidget(routeLine_);
    texts->addWidget(helperRefusal_);
    texts->addWidget(notice_);
    texts->addWidget(retryHint_);
    texts->addStretch(1);
    row->addLayout(texts, 1);

    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(10);
    connect_ = makeButton(card, "power", ButtonKind::prominent, ControlSize::large, "tunnel.connect");
    disconnect_ = makeButton(card, "stop.fill", ButtonKind::standard, ControlSize::large, "tunnel.disconnect");
    // The window's Connect (the selected route; 12 s a candidate; the launch
    // flag's plan and gate); whether it started is shown by the state.
    connect(connect_, &QPushButton::clicked, this, [this] { (void)state_.connect(); });
    connect(disconnect_, &QPushButton::clicked, this, [this] { state_.disconnect(); });
    for (QPushButton* button : {connect_, disconnect_}) {
        // Both buttons share a fixed width, so their labels in either language do not move the
        // layout.
        button->setFixedWidth(128);
        buttons->addWidget(button, 0, Qt::AlignHCenter);
    }
    buttons->addStretch(1);
    row->addLayout(buttons);
    card->content().addLayout(row);

    auto* chips = new QHBoxLayout;
    chips->setSpacing(10);
    // Its text is set in refresh, by language.
    methodsChip_ = new InfoChip("network", "", card);
    chips->addWidget(new InfoChip("lock.shield", "TUN route", card));
    chips->addWidget(methodsChip_);
    chips->addWidget(new InfoChip("desktopcomputer", "Intel + Apple Silicon", card));
    chips->addStretch(1);
    card->content().addLayout(chips);
    return card;
}

QWidget* ContentView::buildRoutesPanel() {
    auto* card = new ui::PanelCard(12, this);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    routesTitle_ = makeLabel(card, ui::font(TextStyle::title3, QFont::DemiBold));
    header->addWidget(routesTitle_);
    header->addStretch(1);
    testAll_ = makeButton(card, "checkmark.circle", ButtonKind::standard, ControlSize::small, "routes.test-all");
    stopTest_ = makeButton(card, "stop.fill", ButtonKind::standard, ControlSize::small, "routes.test-all.cancel");
    connect(testAll_, &QPushButton::clicked, this, [this] { state_.testAllRoutes(); });
    connect(stopTest_, &QPushButton::clicked, this, [this] { state_.stopRouteTest(); });
    refresh_ = makeButton(card, "arrow.clockwise", ButtonKind::standard, ControlSize::small, "subscription.refresh");
    connect(refresh_, &QPushButton::clicked, this, [this] { refreshPressed(); });
    routeCount_ = new ui::CapsuleView(card);
    routeCount_->setObjectName(QStringLiteral("routes.count"));
    for (QWidget* item : {static_cast<QWidget*>(testAll_), static_cast<QWidget*>(stopTest_),
                          static_cast<QWidget*>(refresh_), static_cast<QWidget*>(routeCount_)}) {
        header->addWidget(item);
    }
    card->content().addLayout(header);

    progress_ = new QWidget(card);
    progress_->setObjectName(QStringLiteral("routes.test-all.progress"));
    auto* progressLayout = new QVBoxLayout(progress_);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(5);
    auto* barRow = new QHBoxLayout;
    barRow->setSpacing(10);
    progressBar_ = new QProgressBar(progress_);
    progressBar_->setRange(0, kProgressScale);
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    progressFigure_ = makeLabel(progress_, ui::font(TextStyle::caption, QFont::DemiBold));
    progressFigure_->setObjectName(QStringLiteral("routes.test-all.figure"));
    progressFigure_->setMinimumWidth(42);
    progressFigure_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    barRow->addWidget(progressBar_, 1);
    barRow->addWidget(progressFigure_);
    progressLayout->addLayout(barRow);
    progressRouteName_ =
        makeLabel(progress_, ui::font(TextStyle::caption), ui::color(ColorName::secondary, palette()));
    progressLayout->addWidget(progressRouteName_);
    card->content().addWidget(progress_);

    // Page 0 is the empty view and page 1 the list; refreshRouteList chooses between them by item
    // count.
    routeList_ = new QStackedWidget(card);
    emptyRoutes_ = new EmptyRoutesView(routeList_);
    emptyRoutes_->setMinimumHeight(180);
    routeListView_ = new RouteListView(state_, routeList_);
    routeListView_->setMinimumHeight(250);
    // A click or a key on a row selects its route.
    connect(routeListView_, &RouteListView::rowChosen, this, [this](int row) {
        const auto chosen = routeListView_->routeModel().row(row);
        // A row without a route ID selects nothing.
        if (chosen && chosen->routeID) state_.selectRoute(*chosen->routeID);
    });
    routeList_->addWidget(emptyRoutes_);
    routeList_->addWidget(routeListView_);
    card->content().addWidget(routeList_, 1);
    return card;
}

// ----- Reading the state -----

void ContentView::refresh() {
    const AppLanguage lang = language();
    // Each label is given in both languages, and text picks the one for lang.
    const auto pair = [lang](const char* english, const char* russian) {
        return QString::fromUtf8(text(lang, english, russian));
    };
    const TunnelStatus status = state_.tunnelStatus();
    const bool testing = state_.routeTestProgress().has_value();
    const bool engaged = state_.isConnectionEngaged();

    // Header.
    setLabel(*subtitle_,
             pair("Direct VPN client for macOS Monterey and newer", "Прямой VPN-клиент для macOS Monterey и новее"));
    const auto stored = appLanguageFromRawValue(languageSetting_.storedCode());
    for (QAbstractButton* button : languagePicker_->buttons()) {
        // Each button is checked when its language matches the stored code, not the effective
        // language.
        const bool checked = stored == (languagePicker_->id(button) == 0 ? AppLanguage::ru : AppLanguage::en);
        button->setChecked(checked);
    }
    if (!stored) {
        // An unknown stored code matches no item.
        languagePicker_->setExclusive(false);
        for (QAbstractButton* button : languagePicker_->buttons()) button->setChecked(false);
        languagePicker_->setExclusive(true);
    }
    pill_->setLanguage(lang);
    pill_->setStatus(status);

    // Status card.
    const QString headlines[] = {pair("Ready to connect", "Готово к подключению"),
                                 pair("Checking connection", "Проверяем соединение"), pair("Connected", "Подключено"),
                                 pair("VPN interrupted", "VPN прерван")};
    switch (status) {
        case TunnelStatus::disconnected: setLabel(*headline_, headlines[0]); break;
        case TunnelStatus::connecting: setLabel(*headline_, headlines[1]); break;
        case TunnelStatus::connected: setLabel(*headline_, headlines[2]); break;
        case TunnelStatus::failed: setLabel(*headline_, headlines[3]); break;
    }
    // As wide as the widest headline of the language, so that the window's
    // minimum does not change with the status.
    int headlineWidth = 0;
    for (const QString& headline : headlines) {
        // The minimum width is the widest of all four headlines in the current language, not just
        // the one shown.
        headlineWidth = std::max(headlineWidth, headline_->fontMetrics().boundingRect(QRect(), Qt::AlignLeft, headline).width());
    }
    headline_->setMinimumWidth(headlineWidth);
    const RouteNode* displayed = state_.displayedRoute();
    setLabel(*routeLine_, displayed != nullptr ? qt(displayed->displayTitle()) : qt(kNoRouteLine));
    const std::optional<UnprovenStart>& unproven = state_.environment().unprovenStart;
    if (unproven) {
        // The helper's text is rebuilt only while an unproven start is recorded; otherwise the
        // label is hidden and its old text stays.
        const UnprovenStartNotice refusal = unprovenStartNotice(*unproven);
        const std::string_view chosen = lang == AppLanguage::ru ? refusal.russian : refusal.english;
        helperRefusal_->setText(QString::fromUtf8(chosen.data(), static_cast<qsizetype>(chosen.size())));
    }
    helperRefusal_->setVisible(unproven.has_value());
    notice_->setText(qt(lang == AppLanguage::ru ? state_.connectionNoticeInRussian() : state_.connectionNotice()));
    // Visibility follows the English notice, whichever language is shown.
    notice_->setVisible(!state_.connectionNotice().empty());
    retryHint_->setText(pair("Use Disconnect to clear any remaining tunnel state before retrying.",
                             "Нажмите «Отключить», чтобы очистить оставшееся состояние туннеля перед новой попыткой."));
    // Appears only after a failure that left the connection engaged.
    retryHint_->setVisible(status == TunnelStatus::failed && engaged);
    setLabel(*connect_, pair("Connect", "Подключить"));
    connect_->setEnabled(state_.canConnect());
    setLabel(*disconnect_, pair("Disconnect", "Отключить"));
    disconnect_->setEnabled(engaged);
    methodsChip_->setText(text(lang, "Multiple connection methods", "Несколько способов подключения"));

    // Routes panel.
    setLabel(*routesTitle_, pair("Routes", "Маршруты"));
    setLabel(*testAll_, pair("Test all", "Проверить все"));
    // Test All and Stop swap places, depending on whether a route test is running.
    testAll_->setVisible(!testing);
    testAll_->setEnabled(state_.canTestAllRoutes());
    setLabel(*stopTest_, pair("Stop", "Остановить"));
    stopTest_->setVisible(testing);
    setLabel(*refresh_, state_.isImporting() ? pair("Updating", "Обновление") : pair("Refresh", "Обновить"));
    refresh_->setEnabled(state_.canRefresh());
    refresh_->setToolTip(qt(state_.refreshHint()));

    const auto& progress = state_.routeTestProgress();
    progress_->setVisible(progress.has_value());
    if (progress) {
        // Example: 3 of 8 completed gives 0.375, and the bar shows 3750 of 10000. A total of 0
        // gives 0, and the clamp keeps completed above total at a full bar.
        const double fraction =
            progress->total > 0 ? std::clamp(static_cast<double>(progress->completed) / progress->total, 0.0, 1.0)
                                : 0.0;
        progressBar_->setValue(static_cast<int>(std::lround(fraction * kProgressScale)));
        setLabel(*progressFigure_, QString::number(progress->completed) + "/" + QString::number(progress->total));
        const auto name = state_.routeTestCurrentRouteName();
        progressRouteName_->setText(name ? qt(*name) : QString());
        // The route name line is hidden when no route is being tested or its name is empty.
        progressRouteName_->setVisible(name && !name->empty());
    }
    emptyRoutes_->setLanguage(lang);
    refreshPanels(lang);
}

void ContentView::refreshRouteList() {
    const std::size_t count = state_.routeListItems().size();
    // The capsule shows the number of route list items.
    routeCount_->setContent(std::to_string(count), {},
                            {ui::font(TextStyle::caption, QFont::DemiBold), ui::color(ColorName::primary, palette()),
                             ui::color(ColorName::secondary, palette()), 0.12, 8, 4});
    routeList_->setCurrentIndex(count == 0 ? 0 : 1);
    // reload rebuilds every row; the narrower row updates come from refreshRows.
    routeListView_->routeModel().reload();
}

// ----- Actions -----

// An update of the saved access link; without one, only a line that says
// why nothing happens.
void ContentView::refreshPressed() {
    if (!state_.hasAccessLink()) {
        state_.appendLog(kUpdateUnavailableLine);
        return;
    }
    state_.importSubscription(false, true);
}

// ----- The account portal sheet -----

void ContentView::presentAccountPortalSheet() {
    const auto& url = state_.accountPortalURL();
    // Nothing happens while a sheet is already up, without a URL, or without a factory.
    if (sheet_ || !url || !sheetFactory_) return;
    AccountPortalSheetRequest request{
        *url, languageSetting_.languageCode(),
        [self = QPointer<ContentView>(this)](const std::string& link) {
            if (self) self->accountPortalSheetHandoff(link);
        },
        [self = QPointer<ContentView>(this)] {
            if (self) self->state_.setAccountPortalURL(std::nullopt);
        }};
    QDialog* sheet = sheetFactory_(request, this);
    // A null result means no sheet was made; the factory has already arranged the onClose that
    // clears the URL.
    if (sheet == nullptr) return;
    sheet_ = sheet;
    // Set here too, so a dialog from any factory blocks the window.
    sheet->setWindowModality(Qt::WindowModal);
    connect(sheet, &QDialog::finished, this, [this] { accountPortalSheetFinished(); });
    // Placed before show, so the sheet appears at its final geometry.
    placeAccountPortalSheet();
    sheet->show();
}

// A handoff link caught in the sheet goes where every URL the system opens
// goes: the state's account handoff.
void ContentView::accountPortalSheetHandoff(const std::string& url) { emit handoffCaught(url); }

// The system dismissed the sheet (it ended by itself).
void ContentView::accountPortalSheetFinished() {
    // Clearing the URL also reaches closeAccountPortalSheet through accountPortalURLChanged. If
    // that has already closed the sheet, the call below finds sheet_ empty and returns.
    if (state_.accountPortalURL()) state_.setAccountPortalURL(std::nullopt);
    closeAccountPortalSheet();
}

void ContentView::closeAccountPortalSheet() {
    if (!sheet_) return;
    QDialog* sheet = sheet_.data();
    // Cleared and disconnected first, so anything the hide sets off finds no sheet to place or
    // finish again.
    sheet_.clear();
    disconnect(sheet, nullptr, this, nullptr);
    sheet->hide();
    // deleteLater, not delete: this can run from inside the sheet's own code, such as onClose
    // called while the remote sheet handles a message.
    sheet->deleteLater();
}

}  // namespace tarnel
