#pragma once
// The notification window: the visible notices in a list beside the rendered body of the selected
// one, with mark-as-read, refresh and close. Owned by the main window and modal over it; it never
// waits for the network (fetches and read marks run on the application's workers).
#include <QDialog>

#include <cstdint>
#include <optional>

#include "common/catalog.hpp"

class QLabel;
class QPushButton;
class QTextBrowser;
class QTreeWidget;
class QUrl;

namespace vx {

class VexalLISApp;

class NotificationWindow : public QDialog {
  Q_OBJECT
 public:
  NotificationWindow(VexalLISApp& app, QWidget* owner, std::optional<std::int64_t> focus_id = std::nullopt);

  // Lists the visible notices again and shows `focus_id` when listed, else the first.
  void fill(std::optional<std::int64_t> focus_id);
  std::optional<std::int64_t> shown_id() const { return shown_; }
  void mark_read();

  QTreeWidget* list() const { return list_; }
  QLabel* title_label() const { return title_; }
  QLabel* meta_label() const { return meta_; }
  QLabel* sync_label() const { return sync_; }
  QTextBrowser* body() const { return body_; }
  QPushButton* mark_read_button() const { return mark_b_; }
  QPushButton* refresh_button() const { return refresh_b_; }
  QPushButton* close_button() const { return close_b_; }
  static constexpr int kTitleColumn = 235;
  static constexpr int kMinTitleColumn = 160;

 protected:
  void done(int result) override;

 private:
  std::string text(const char* key) const;
  void show_notice(std::int64_t id);
  void open_link(const QUrl& url);

  VexalLISApp& app_;
  Lang lang_;
  QTreeWidget* list_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* meta_ = nullptr;
  QLabel* sync_ = nullptr;
  QTextBrowser* body_ = nullptr;
  QPushButton* mark_b_ = nullptr;
  QPushButton* refresh_b_ = nullptr;
  QPushButton* close_b_ = nullptr;
  std::optional<std::int64_t> shown_;
};

// The body view's text: the runs of the notice's HTML with their formats and links.
void render_notice_into(QTextBrowser* view, const std::string& html);

}  // namespace vx
