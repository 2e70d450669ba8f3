/*
 * Keeps a list of visited locations and a position in it, and shows earlier or later ones again by
 * calling the page operation installed under their route name. New visits enter through record(),
 * while back() and forward() go through replay(), which moves the position first and puts it back
 * if the page operation throws. While a replay runs, record() does nothing, so a page that records
 * itself does not add a second visit.
 */
#include "ui/shell/navigation_history.h"

#include <iterator>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>

namespace quellor::ui {

QString navigation_key(const QString& route, const QVariantList& args, const QVariantMap& kwargs) {
    // Compact JSON is canonical here: objects print with sorted keys, QVariantMap is sorted too.
    const QByteArray printed_args =
        QJsonDocument(QJsonArray::fromVariantList(args)).toJson(QJsonDocument::Compact);
    const QByteArray printed_kwargs =
        QJsonDocument(QJsonObject::fromVariantMap(kwargs)).toJson(QJsonDocument::Compact);
    // Compact JSON escapes control characters, so the separator cannot turn up inside the printed
    // arguments.
    return route + QLatin1Char('\x1f') + QString::fromUtf8(printed_args) + QLatin1Char('\x1f') +
           QString::fromUtf8(printed_kwargs);
}

void NavigationHistory::install(std::map<QString, Route> routes) {
    if (installed_) {
        return;
    }
    routes_ = std::move(routes);
    installed_ = true;
}

void NavigationHistory::record(const QString& route, const QVariantList& args,
                               const QVariantMap& kwargs) {
    if (!installed_ || replaying_) {
        return;
    }
    NavLocation location{route, args, kwargs, navigation_key(route, args, kwargs)};
    // Showing the current location again adds nothing and keeps the forward entries.
    if (index_ >= 0 && index_ < static_cast<int>(history_.size()) &&
        history_[static_cast<std::size_t>(index_)].key == location.key) {
        changed();
        return;
    }
    // A new visit drops what lay ahead: with A, B, C and the position on B, recording D leaves A,
    // B, D.
    history_.erase(history_.begin() + (index_ + 1), history_.end());
    history_.push_back(std::move(location));
    // The oldest entries go first: at 101 entries one is erased, and the position becomes 99.
    if (history_.size() > static_cast<std::size_t>(kMaxEntries)) {
        history_.erase(history_.begin(),
                       history_.begin() + static_cast<long>(history_.size() - kMaxEntries));
    }
    index_ = static_cast<int>(history_.size()) - 1;
    changed();
}

void NavigationHistory::redirect(const QString& route, const QVariantList& args,
                                 const QVariantMap& kwargs) {
    // With no current location this is an ordinary visit, which record() still ignores during a
    // replay.
    if (!installed_ || index_ < 0 || index_ >= static_cast<int>(history_.size())) {
        record(route, args, kwargs);
        return;
    }
    NavLocation location{route, args, kwargs, navigation_key(route, args, kwargs)};
    const auto current = history_.begin() + index_;
    // With A, B, C and the position on B, a redirect to A leaves A, C with the position on A; a
    // redirect to D gives A, D, C.
    if (index_ > 0 && std::prev(current)->key == location.key) {
        history_.erase(current);
        --index_;
    } else {
        *current = std::move(location);
    }
    changed();
}

void NavigationHistory::back() {
    if (index_ <= 0) {
        changed();
        return;
    }
    replay(index_ - 1);
}

void NavigationHistory::forward() {
    if (index_ < 0 || index_ >= static_cast<int>(history_.size()) - 1) {
        changed();
        return;
    }
    replay(index_ + 1);
}

void NavigationHistory::replay(int target) {
    if (target < 0 || target >= static_cast<int>(history_.size())) {
        changed();
        return;
    }
    // A copy: the page operation may record or otherwise touch the history while it runs.
    const NavLocation location = history_[static_cast<std::size_t>(target)];
    // An unknown or empty route leaves the position where it was.
    const auto route = routes_.find(location.route);
    if (route == routes_.end() || !route->second) {
        changed();
        return;
    }
    const int previous = index_;
    replaying_ = true;
    // Set before the page operation runs, so a redirect() made by that page replaces the target
    // and not the page being left.
    index_ = target;
    try {
        route->second(location.args, location.kwargs);
    } catch (const std::exception& error) {
        // Exceptions must not cross the event loop: the step is undone and the page left as is.
        index_ = previous;
        qWarning("navigation: showing %s failed: %s", qUtf8Printable(location.route), error.what());
    } catch (...) {
        index_ = previous;
        qWarning("navigation: showing %s failed", qUtf8Printable(location.route));
    }
    replaying_ = false;
    changed();
}

bool NavigationHistory::can_go_back() const {
    return history_.size() > 1 && index_ > 0;
}

bool NavigationHistory::can_go_forward() const {
    return !history_.empty() && index_ >= 0 && index_ < static_cast<int>(history_.size()) - 1;
}

void NavigationHistory::changed() const {
    if (on_change_) {
        on_change_();
    }
}

}  // namespace quellor::ui
