#include "app/ui/route_list.hpp"

#include <QAbstractItemDelegate>
#include <QKeyEvent>
#include <QScrollBar>

#include <algorithm>
#include <utility>

#include "app/state/app_state.hpp"

namespace tarnel {

namespace {

// Rows stand 10 pixels apart, the first and the last 2 from the list's
// ends: each item holds its row and its share of the gaps around it.
constexpr int kListEnd = 2;
constexpr int kHalfGap = 5;

QRect rowInItem(const QRect& item, int row, int count) {
    return item.adjusted(0, row == 0 ? kListEnd : kHalfGap, 0, row == count - 1 ? -kListEnd : -kHalfGap);
}

// Paints a RouteListModel's rows; every row is as tall as the others, and
// only its place in the list changes its item's height.
class RouteRowDelegate final : public QAbstractItemDelegate {
public:
    RouteRowDelegate(int rowHeight, QObject* parent) : QAbstractItemDelegate(parent), rowHeight_(rowHeight) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const auto* model = qobject_cast<const RouteListModel*>(index.model());
        if (model == nullptr) return;
        if (const auto row = model->row(index.row())) {
            paintRouteRow(*painter, rowInItem(option.rect, index.row(), model->rowCount()), *row, option.palette);
        }
    }

    // No width of its own: the list gives each row its width.
    [[nodiscard]] QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int count = index.model()->rowCount();
        return {0, rowHeight_ + (index.row() == 0 ? kListEnd : kHalfGap) +
                       (index.row() == count - 1 ? kListEnd : kHalfGap)};
    }

private:
    int rowHeight_;
};

}  // namespace

// ----- RouteListModel -----

RouteListModel::RouteListModel(const AppState& state, QObject* parent) : QAbstractListModel(parent), state_(state) {
    shown_ = readShown(interaction_);
}

int RouteListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(shown_.size());
}

const RouteListItem* RouteListModel::entry(int row) const {
    const auto& items = state_.routeListItems();
    if (row < 0 || static_cast<std::size_t>(row) >= std::min(items.size(), shown_.size())) return nullptr;
    return &items[static_cast<std::size_t>(row)];
}

std::optional<RouteRow> RouteListModel::row(int row) const {
    const RouteListItem* item = entry(row);
    if (item == nullptr) return std::nullopt;
    const Shown& shown = shown_[static_cast<std::size_t>(row)];
    return RouteRow{item->catalog, item->route ? std::optional(item->route->id) : std::nullopt, shown.isSelected,
                    shown.availability, interaction_, language_};
}

QVariant RouteListModel::data(const QModelIndex& index, int role) const {
    if (index.column() != 0) return {};
    const auto shown = row(index.row());
    if (!shown) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return shown->accessibleName();
        case Qt::AccessibleDescriptionRole: return shown->accessibleDescription();
        case NameRole: return shown->name();
        default: return {};
    }
}

Qt::ItemFlags RouteListModel::flags(const QModelIndex& index) const {
    const auto shown = row(index.row());
    if (!shown || index.column() != 0) return Qt::NoItemFlags;
    return shown->isEnabled() ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::ItemNeverHasChildren;
}

std::vector<int> RouteListModel::rowsNamed(std::string_view name) const {
    constexpr std::string_view prefix = "route.";
    std::vector<int> found;
    if (!name.starts_with(prefix)) return found;
    const std::string_view id = name.substr(prefix.size());
    for (int index = 0; index < rowCount(); ++index) {
        if (const RouteListItem* item = entry(index); item != nullptr && item->id() == id) found.push_back(index);
    }
    return found;
}

std::optional<int> RouteListModel::selectedRow() const {
    const auto found = std::ranges::find(shown_, true, &Shown::isSelected);
    if (found == shown_.end()) return std::nullopt;
    return static_cast<int>(found - shown_.begin());
}

// The highlighted route is the one under test while a test names one, else
// the selected one; an entry without a route is never highlighted. No row
// takes a click during a route test.
std::vector<RouteListModel::Shown> RouteListModel::readShown(bool& interaction) const {
    const auto& progress = state_.routeTestProgress();
    interaction = !progress.has_value();
    const std::optional<std::string>& highlighted =
        progress && progress->currentRouteID ? progress->currentRouteID : state_.selectedRouteID();
    const auto& items = state_.routeListItems();
    std::vector<Shown> shown;
    shown.reserve(items.size());
    for (const RouteListItem& item : items) {
        shown.push_back({item.route && highlighted && item.route->id == *highlighted, state_.availability(item)});
    }
    return shown;
}

void RouteListModel::reload() {
    beginResetModel();
    shown_ = readShown(interaction_);
    endResetModel();
}

void RouteListModel::refreshRows() {
    // A list of another length is read whole when the state announces it.
    if (state_.routeListItems().size() != shown_.size()) return;
    bool interaction = true;
    std::vector<Shown> now = readShown(interaction);
    const bool every = interaction != interaction_;
    interaction_ = interaction;
    std::vector<std::pair<int, int>> runs;
    for (std::size_t index = 0; index < now.size(); ++index) {
        if (!every && now[index] == shown_[index]) continue;
        const int changed = static_cast<int>(index);
        if (!runs.empty() && runs.back().second == changed - 1) {
            runs.back().second = changed;
        } else {
            runs.emplace_back(changed, changed);
        }
    }
    shown_ = std::move(now);
    for (const auto& [first, last] : runs) emit dataChanged(index(first), index(last));
}

void RouteListModel::setLanguage(AppLanguage language) {
    if (language == language_) return;
    language_ = language;
    if (!shown_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
}

// ----- RouteListView -----

RouteListView::RouteListView(const AppState& state, QWidget* parent)
    : QListView(parent), model_(new RouteListModel(state, this)), rowHeight_(routeRowHeight()) {
    setModel(model_);
    setItemDelegate(new RouteRowDelegate(rowHeight_, this));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A scroll area's step.
    verticalScrollBar()->setSingleStep(20);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A click leaves the list where it is; a key scrolls to its row itself.
    setAutoScroll(false);
    // The rows stand on the panel.
    viewport()->setAutoFillBackground(false);
    connect(this, &QAbstractItemView::clicked, this, &RouteListView::choose);
    // A list made again stays where it was scrolled to (as far as it
    // reaches), as a list of widgets rebuilt in place did.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { offsetBeforeReset_ = verticalScrollBar()->value(); });
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        executeDelayedItemsLayout();
        verticalScrollBar()->setValue(offsetBeforeReset_);
        updateGeometry();
    });
}

QRect RouteListView::rowRect(int row) const {
    const QRect item = visualRect(model_->index(row));
    return item.isValid() ? rowInItem(item, row, model_->rowCount()) : QRect();
}

QModelIndex RouteListView::indexAt(const QPoint& point) const {
    const QModelIndex index = QListView::indexAt(point);
    return index.isValid() && rowRect(index.row()).contains(point) ? index : QModelIndex();
}

QSize RouteListView::sizeHint() const {
    const int count = model_->rowCount();
    const int rows = 2 * kListEnd + count * rowHeight_ + std::max(0, count - 1) * 2 * kHalfGap;
    return {QListView::sizeHint().width(), std::min(rows, 24 * fontMetrics().height())};
}

void RouteListView::choose(const QModelIndex& index) {
    if (index.isValid() && (model_->flags(index) & Qt::ItemIsEnabled)) emit rowChosen(index.row());
}

std::optional<int> RouteListView::rowForKey(int key) const {
    const int count = model_->rowCount();
    const auto reachable = [this](int row) { return (model_->flags(model_->index(row)) & Qt::ItemIsEnabled) != 0; };
    // The first row a click reaches from `from` on, stepping by `step`,
    // before `end` (exclusive; -1 or count for the list's ends); with
    // `another`, the first of a route other than the highlighted one.
    const auto firstFrom = [&](int from, int step, int end, bool another = false) -> std::optional<int> {
        for (int row = from; row != end && row >= 0 && row < count; row += step) {
            if (reachable(row) && !(another && model_->row(row)->isSelected)) return row;
        }
        return std::nullopt;
    };
    const std::optional<int> current = model_->selectedRow();
    const int page = std::max(1, viewport()->height() / (rowHeight_ + 2 * kHalfGap));
    switch (key) {
        // The next route: a catalog that lists the highlighted one twice
        // does not hold the key on its second row.
        case Qt::Key_Down: return firstFrom(current ? *current + 1 : 0, 1, count, true);
        case Qt::Key_Up: return firstFrom(current ? *current - 1 : count - 1, -1, -1, true);
        case Qt::Key_Home: return firstFrom(0, 1, count);
        case Qt::Key_End: return firstFrom(count - 1, -1, -1);
        case Qt::Key_PageDown: {
            // A page on, or the last row before it that a click reaches.
            const int from = current.value_or(-1);
            const int target = std::min(count - 1, from + page);
            if (const auto after = firstFrom(target, 1, count)) return after;
            return firstFrom(target - 1, -1, from);
        }
        case Qt::Key_PageUp: {
            const int from = current.value_or(count);
            const int target = std::max(0, from - page);
            if (const auto before = firstFrom(target, -1, -1)) return before;
            return firstFrom(target + 1, 1, from);
        }
        default: return std::nullopt;
    }
}

void RouteListView::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End: break;
        default: event->ignore(); return;
    }
    event->accept();
    const auto row = rowForKey(event->key());
    if (!row) return;
    const QModelIndex index = model_->index(*row);
    // A key that lands on the highlighted route (Home on the first row, End
    // on the last) only shows it: choosing it again would log a selection
    // and make a failover's choice the user's.
    if (!model_->row(*row)->isSelected) choose(index);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    scrollTo(index);
}

}  // namespace tarnel
