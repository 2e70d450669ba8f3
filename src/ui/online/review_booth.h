#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "config/json_format.h"
#include "ui/online/online_context.h"

class QComboBox;
class QDialog;
class QLabel;
class QListWidget;
class QWidget;

namespace quellor::ui {

class AccountSession;

// The owner's review booth: the queue by status, one submission's content with its portrait,
// the approve/reject form, "Test in Chat" review copies and the raw definition. UI thread;
// every service call runs on a worker and lands only while its widgets still exist.
class ReviewBooth : public QObject {
    Q_OBJECT

  public:
    // Uses the context's frame, routes, account client and characters.
    ReviewBooth(QObject* parent, OnlineContext context, AccountSession& session);

    // Lives for the run, so the page reopens with the last filter.
    QString review_status_filter = QStringLiteral("pending");
    std::vector<config::Json> review_submission_rows;
    std::optional<std::string> review_selected_submission_id;

    void show_review_submissions_page();
    void _refresh_review_queue();
    void _review_load_submission(const std::string& submission_id);
    void open_review_in_chat(const config::Json& submission, const QString& portrait_path);
    QDialog* open_review_raw_definition(const config::Json& submission);

  Q_SIGNALS:
    void queue_rendered();
    void detail_rendered();
    void decision_finished();

  private:
    void _render_review_empty_detail(const QString& message);
    void _render_review_queue_result(const config::Json& reply);
    void _render_review_queue_error(const QString& message);
    void _review_queue_selected();
    void _render_review_submission_detail(const config::Json& submission,
                                          const QString& portrait_path);
    // `shown_portrait`: the portrait file the owner was shown with the form (empty: none).
    void _review_send_decision(const config::Json& submission, bool approve,
                               const QString& shown_portrait);
    void set_decision_enabled(bool enabled);

    OnlineContext context_;
    AccountSession& session_;
    QPointer<QListWidget> queue_list_;
    QPointer<QLabel> queue_status_;
    QPointer<QWidget> detail_;
    QPointer<QWidget> notes_;
    QPointer<QComboBox> tier_;
    QPointer<QLabel> decision_status_;
    QPointer<QWidget> approve_;
    QPointer<QWidget> reject_;
    bool filling_list_ = false;
    // Counts the drawings of the detail, so a late answer knows whether its form is still shown.
    int form_serial_ = 0;
    // The submission a refused decision reloads, with the message its next drawing shows.
    std::optional<std::pair<std::string, QString>> review_notice_;
};

}  // namespace quellor::ui
