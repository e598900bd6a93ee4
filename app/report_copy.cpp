// The designed report of the classic list's selection on the clipboard.
#include "app/vexal_app.hpp"

#include <exception>
#include <stdexcept>

#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "patients/cards.hpp"
#include "reports/clipboard.hpp"
#include "ui_model/clipboard_text.hpp"
#include "patients/session_fragment.hpp"

namespace vx {

FragmentInputs VexalLISApp::fragment_inputs() {
  FragmentInputs in;
  in.prefs = read_prefs(deps.dir);
  in.ui_language = language_;
  in.print_wbc_rbc_plt_messages = ui_prefs().print_wbc_rbc_plt_messages;
  return in;
}

std::string VexalLISApp::fragment_text_of(const std::string& key) {
  const ojson* found = result_sessions.peek(key);
  const ojson session = found ? *found : ojson::object();
  return fragment_plain_text(
      ckeditor_html(session, card_for_session(session, deps.dir.cards_file()), fragment_inputs()));
}

void VexalLISApp::copy_selected() {
  const std::vector<std::string> keys = selected_keys_op ? selected_keys_op() : std::vector<std::string>{};
  if (keys.empty()) return;
  const Lang lang = language_of(language_);
  const std::string title = tr(CatalogId::report_copy, lang, "copy");
  const std::string saved = tr(CatalogId::report_copy, lang, "saved");
  // The report with its design; the fallback's failure is never the one shown.
  std::string failure;
  try {
    const std::string payload = html_clipboard_payload(build_print_html(keys));
    // Programs that take no HTML get each selected patient's text, one line each.
    std::string plain;
    for (const std::string& key : keys) {
      if (!result_sessions.contains(key)) continue;
      if (!plain.empty()) plain += '\n';
      plain += fragment_text_of(key);
    }
    if (!clipboard_) throw std::runtime_error("Clipboard band");
    std::string error;
    if (clipboard_->put_html(payload, plain, &error)) {
      messages().info(title, saved);
      return;
    }
    failure = error.empty() ? "Clipboard HTML" : error;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The first selected patient's fragment as plain text.
  try {
    const std::string plain = fragment_text_of(keys.front());
    if (clipboard_ && clipboard_->put_text(plain)) {
      messages().info(title, saved);
      return;
    }
  } catch (const std::exception& e) {
    log_warning(std::string("Copying the report as plain text failed: ") + e.what());
  }
  messages().error(title, failure);
}

}  // namespace vx
