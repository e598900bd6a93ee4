// The contact actions of a patient: a Telegram or WhatsApp chat, an SMS, a call or the Instagram
// profile. The window thread checks the entry and shows its boxes; the opener runs on the
// background runner (xdg-open may stay in the foreground for seconds), its answer comes back
// through post(), and the web link that follows is timed by the scheduler.
#include "app/vexal_app.hpp"

#include "common/catalog.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "patients/contacts.hpp"

namespace vx {

namespace {

std::string card_text(const std::string& language, std::string_view key) {
  return tr(CatalogId::patient_card, language_of(language), key);
}

std::string_view scheme_of(const std::string& url) {
  const std::size_t colon = url.find(':');
  return colon == std::string::npos ? std::string_view{} : std::string_view(url).substr(0, colon);
}

// Never throws: a broken opener counts as a link that did not open.
bool open_with(UrlOpener* urls, const std::string& url, std::string& error) {
  if (!urls) {
    error = "no program is set to open links";
    return false;
  }
  try {
    if (urls->open(url, &error)) return true;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  if (error.empty()) error = "the link could not be opened";
  return false;
}

void open_phone(VexalLISApp& app, PhoneAction action, const ojson& session, const MessageOwner& parent) {
  std::optional<std::string> phone = app.contact_phone(session, parent);
  if (!phone) {
    // An invalid phone has had its error box already.
    if (trim(text_field(session, "phone")).empty()) {
      MessageSink& box = parent ? *parent : app.messages();
      box.info(card_text(app.language(), phone_action_key(action)), card_text(app.language(), "phone_missing"));
    }
    return;
  }
  ContactLinks links = phone_links(action, *phone);
  app.open_uri(links.app, links.web);
}

}  // namespace

std::optional<std::string> VexalLISApp::contact_phone(const ojson& session, const MessageOwner& parent) {
  std::optional<std::string> phone = normalize_phone(text_field(session, "phone"));
  if (!phone) {
    MessageSink& box = parent ? *parent : deps.messages;
    box.error(card_text(language_, "phone"), card_text(language_, "invalid_phone"));
    return std::nullopt;
  }
  if (phone->empty()) return std::nullopt;
  return phone;
}

void VexalLISApp::open_telegram(const ojson& session, const MessageOwner& parent) {
  open_phone(*this, PhoneAction::telegram, session, parent);
}
void VexalLISApp::open_whatsapp(const ojson& session, const MessageOwner& parent) {
  open_phone(*this, PhoneAction::whatsapp, session, parent);
}
void VexalLISApp::open_sms(const ojson& session, const MessageOwner& parent) {
  open_phone(*this, PhoneAction::sms, session, parent);
}
void VexalLISApp::open_call(const ojson& session, const MessageOwner& parent) {
  open_phone(*this, PhoneAction::call, session, parent);
}

void VexalLISApp::open_instagram(const ojson& session, const MessageOwner& parent) {
  const std::string address = instagram_address(text_field(session, "instagram"));
  if (address.empty()) {
    MessageSink& box = parent ? *parent : deps.messages;
    const Lang lang = language_of(language_);
    box.info(tr(CatalogId::patient_workspace, lang, "instagram"),
             tr(CatalogId::patient_workspace, lang, "instagram_missing"));
    return;
  }
  open_uri(address);
}

void VexalLISApp::open_uri(const std::string& primary, const std::string& fallback,
                           std::function<void(bool opened)> opened) {
  Background& background = push_background();
  background.run([life = lifeline_, urls = contact_urls_, primary, fallback, opened = std::move(opened),
                  sched = &deps.scheduler, background = &background] {
    std::string error;
    const bool ok = open_with(urls.get(), primary, error);
    std::lock_guard lk(life->mu);
    if (!life->alive) return;
    sched->post([life, urls, ok, error = std::move(error), scheme = std::string(scheme_of(primary)), fallback, opened,
                 sched, background] {
      {
        std::lock_guard lk2(life->mu);
        if (!life->alive) return;
      }
      if (!ok) log_warning("The " + scheme + ": link was not opened: " + error);
      if (!fallback.empty()) {
        // Later when the app took the link, so its window comes up first.
        sched->after(ok ? kFallbackAfterOpenMs : kFallbackAfterFailureMs, [life, urls, fallback, background] {
          {
            std::lock_guard lk3(life->mu);
            if (!life->alive) return;
          }
          background->run([urls, fallback] {
            std::string ignored;
            open_with(urls.get(), fallback, ignored);
          });
        });
      }
      if (opened) opened(ok);
    });
  });
}

}  // namespace vx
