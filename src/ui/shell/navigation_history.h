#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace quellor::ui {

// One visited page: the route (page operation name) with the arguments it was shown with.
struct NavLocation {
    QString route;
    QVariantList args;
    QVariantMap kwargs;
    QString key;  // equal keys mean the same location
};

// The canonical key of a location: route, printed positional arguments, then the keyword
// arguments sorted by keyword.
QString navigation_key(const QString& route, const QVariantList& args, const QVariantMap& kwargs);

// The browser-like history of application pages: records showings, replays back and forward.
// Holds at most 100 locations. UI thread only.
class NavigationHistory {
  public:
    using Route = std::function<void(const QVariantList&, const QVariantMap&)>;
    static constexpr int kMaxEntries = 100;

    // Called after every change of position or content (to update the buttons).
    explicit NavigationHistory(std::function<void()> on_change = {})
        : on_change_(std::move(on_change)) {}

    // Attaches the page operations that recording and replaying use. A second call is ignored.
    void install(std::map<QString, Route> routes);
    bool installed() const { return installed_; }

    // Records a page that has just been shown; ignored while replaying or before installing.
    void record(const QString& route, const QVariantList& args = {},
                const QVariantMap& kwargs = {});
    // Puts `route` in place of the current location, whose page turned out not to exist: no new
    // visit is recorded and forward history stays. When the location before it is `route`
    // already, the current one is dropped and that one becomes current.
    void redirect(const QString& route, const QVariantList& args = {},
                  const QVariantMap& kwargs = {});
    void back();
    void forward();

    bool can_go_back() const;
    bool can_go_forward() const;
    bool replaying() const { return replaying_; }
    int index() const { return index_; }
    const std::vector<NavLocation>& entries() const { return history_; }

  private:
    void replay(int target);
    void changed() const;

    std::map<QString, Route> routes_;
    std::vector<NavLocation> history_;
    int index_ = -1;
    bool replaying_ = false;
    bool installed_ = false;
    std::function<void()> on_change_;
};

}  // namespace quellor::ui
