/*
 * Runs a chat against a scripted engine and checks the line of figures that goes with a finished
 * reply. A test queues raw stream lines, sends a message through the fixture and reads the
 * transcript back turn by turn. The line must show in the accessible text and under the bubble but
 * stay out of the stored messages, and it must follow both the setting and the figures held in
 * memory.
 */
#include <QCheckBox>
#include <QDialog>
#include <QTest>

#include "chat_test_fixture.h"
#include "ui/chat/transcript_model.h"

using quellor::config::Json;
using quellor::testing::ChatAppFixture;
namespace dialogs = quellor::ui::dialogs;

namespace {

// The speed is 42 / 2.295081967 s = 18.3, and the used context is 1162 + 42 = 1,204. The limit of
// 8,192 is not in the scripted reply, so this string also depends on a value from outside the
// script.
const QString kFigures = QStringLiteral("42 tokens \u00b7 18.3 tok/s \u00b7 context 1,204 / 8,192");

// A reply whose final object carries exactly these figures (42 tokens in 2.295 s after a
// 1,162-token prompt).
quellor::fakes::ChatScript reply_with(const std::string& done_line) {
    quellor::fakes::ChatScript script;
    script.raw_lines = {R"({"message": {"role": "assistant", "content": "Aye."}, "done": false})",
                        done_line};
    script.ending = quellor::fakes::ChatScript::Ending::NoDone;
    return script;
}

// The duration is in nanoseconds: 2295081967 is the 2.295 s behind the expected rate.
const std::string kDoneWithFigures =
    R"({"message": {"role": "assistant", "content": ""}, "done": true, "done_reason": "stop", )"
    R"("prompt_eval_count": 1162, "eval_count": 42, "eval_duration": 2295081967})";

// The figures line of every turn, in order ("" where there is none).
QStringList figures(ChatAppFixture& f) {
    QStringList out;
    for (int i = 0; i < f.transcript()->row_count(); ++i) {
        const auto* row = f.transcript()->row_at(i);
        // Rows of other kinds are skipped, so positions in the result count turns and not view
        // rows.
        if (row->kind == quellor::ui::TranscriptRow::Kind::Turn) {
            out << row->figures;
        }
    }
    return out;
}

// A failed QVERIFY returns from this helper only, so the calling test carries on to its own
// checks.
void set_figures_setting(ChatAppFixture& f, bool shown) {
    f.app->open_settings();
    auto* window = f.root->findChild<QDialog*>("settings_dialog");
    QVERIFY(window != nullptr);
    window->findChild<QCheckBox*>("settings_reply_figures")->setChecked(shown);
    quellor::testing::click(window->findChild<quellor::ui::RoundedButton*>("settings_save"));
}

}  // namespace

class ReplyFiguresTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void a_finished_reply_shows_its_figures_until_the_setting_hides_them() {
        ChatAppFixture f;
        const Json mara = f.character("Mara");
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.root->show();
        f.engine.queue_chat(reply_with(kDoneWithFigures));
        QVERIFY(f.send_and_wait(QStringLiteral("Hello")));
        // The user's turn comes first and has no figures; a null QString compares equal to an
        // empty one.
        QCOMPARE(figures(f), (QStringList{QString(), kFigures}));

        // Screen readers hear the line with the reply; it sits under the bubble.
        auto* view = f.transcript();
        const int last = view->row_count() - 1;
        const QString spoken =
            view->model()->index(last, 0).data(Qt::AccessibleTextRole).toString();
        QCOMPARE(spoken, QStringLiteral("Mara: Aye.\n") + kFigures);
        auto* model = static_cast<quellor::ui::TranscriptModel*>(view->model());
        const auto geometry = model->geometry(last, view->visualRect(model->index(last, 0)),
                                              view->_chat_turn_row_width());
        QVERIFY(!geometry.figures.isEmpty());
        QVERIFY(geometry.figures.top() > geometry.bubble.bottom());

        // Not part of the message anywhere it is kept.
        const auto stored = f.stored();
        QCOMPARE(stored.size(), std::size_t{2});
        QVERIFY(stored[1]["content"] == "Aye.");
        QVERIFY(f.state().messages[1]["content"] == "Aye.");

        // No new reply is sent between the two switches, so hiding must leave the figures in
        // memory for the line to come back.
        set_figures_setting(f, false);
        QVERIFY(quellor::config::load_config()["show_reply_figures"] == false);
        QCOMPARE(figures(f), (QStringList{QString(), QString()}));
        set_figures_setting(f, true);
        QCOMPARE(figures(f), (QStringList{QString(), kFigures}));
    }

    void absent_figures_show_nothing_and_a_reopened_chat_has_none() {
        ChatAppFixture f;
        const Json mara = f.character("Mara");
        f.app->start_new_chat(mara["id"].get<std::string>());
        f.root->show();
        // The count is a string, the duration is negative and the prompt count is missing, so
        // there is nothing to work a rate out from; the reply must end normally all the same.
        f.engine.queue_chat(reply_with(
            R"({"message": {"content": ""}, "done": true, "eval_count": "42", "eval_duration": -1})"));
        QVERIFY(f.send_and_wait(QStringLiteral("Hello")));
        QCOMPARE(figures(f), (QStringList{QString(), QString()}));

        // A reply stored by an earlier run has no figures: only this run's replies do.
        f.engine.queue_chat(reply_with(kDoneWithFigures));
        QVERIFY(f.send_and_wait(QStringLiteral("Again")));
        QCOMPARE(figures(f), (QStringList{QString(), QString(), QString(), kFigures}));
        f.app->chat_page().state().reply_figures.clear();  // as after a restart
        // The rows have to be rebuilt after the clearing; the stored messages hold no figures to
        // bring back.
        f.app->chat_page()._render_message_history();
        QCOMPARE(figures(f), (QStringList{QString(), QString(), QString(), QString()}));
    }
};

QUELLOR_UI_TEST_MAIN(ReplyFiguresTest)
#include "reply_figures_test.moc"
