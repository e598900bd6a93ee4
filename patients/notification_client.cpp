/*
 * Turns a service address, a stored identifier and lists of notice ids into POST requests, and the
 * replies back into plain values. Both public requests go through post, which attaches the
 * identifier and folds an unsuccessful answer and malformed JSON into one empty result. The
 * identifier is settled under a mutex at first use and then kept. The free functions hold no
 * state: unread_reply_ids and read_ids_to_send narrow local read marks to those the service lacks,
 * and read_mark_body shapes the list that mark_notifications_read sends.
 */
#include "patients/notification_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "patients/web_client.hpp"

namespace vx {

namespace {
// Bodies reach 100,000 characters and a list 200 notices: far more than the web platform's answers.
constexpr std::size_t kReplyLimit = 64u * 1024u * 1024u;

// Missing, null, blank text and false count as unread; true, a number or any other value counts as
// read.
bool no_read_mark(const ojson& notice) {
  auto it = notice.find("read_at");
  if (it == notice.end() || it->is_null()) return true;
  if (it->is_string()) return trim(it->get<std::string>()).empty();
  return it->is_boolean() && !it->get<bool>();
}
}  // namespace

std::optional<std::int64_t> notice_id_of(const ojson& value) {
  // Stays below 2^63 (about 9.22e18), so the cast of a truncated double fits; casting one out of
  // range is undefined. 12.9 gives 12 and -3.7 gives -3.
  constexpr double kLimit = 9.0e18;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = trim(value.get<std::string>());
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // A lone sign has no digits left. Eighteen digits fit 64 bits whatever they are, so stoll
    // cannot throw; leading zeros count towards the 18.
    if (i == s.size() || s.size() - i > 18) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::vector<std::int64_t> read_mark_ids(const std::vector<std::int64_t>& ids) {
  std::set<std::int64_t> distinct;
  for (std::int64_t id : ids)
    if (id > 0) distinct.insert(id);
  // The set has already sorted and deduplicated: {7, -1, 3, 7} becomes {3, 7}. The cut below
  // therefore drops the largest ids, and the caller is not told.
  std::vector<std::int64_t> out(distinct.begin(), distinct.end());
  if (out.size() > kMaxReadMarkIds) out.resize(kMaxReadMarkIds);
  return out;
}

std::optional<ojson> read_mark_body(const std::vector<std::int64_t>& ids) {
  const std::vector<std::int64_t> kept = read_mark_ids(ids);
  if (kept.empty()) return std::nullopt;
  ojson body = ojson::object();
  body["notification_ids"] = kept;
  return body;
}

std::optional<std::vector<std::int64_t>> unread_reply_ids(const std::vector<ojson>& reply) {
  std::vector<std::int64_t> out;
  for (const ojson& n : reply) {
    if (!n.is_object() || !no_read_mark(n)) continue;
    auto it = n.find("id");
    if (it == n.end() || it->is_null()) {
      // The 0 is a placeholder that read_mark_ids would drop, since it keeps positive ids only.
      out.push_back(0);
      continue;
    }
    std::optional<std::int64_t> id = notice_id_of(*it);
    // One unreadable id voids the whole list, so the caller cannot mistake a partial answer for a
    // complete one.
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

std::vector<std::int64_t> read_ids_to_send(const std::vector<std::int64_t>& locally_read,
                                           const std::vector<std::int64_t>& unread_on_service) {
  // Serves lookup only; order and repeats come from locally_read. {5, 2, 9} against {9, 5} gives
  // {5, 9}.
  const std::set<std::int64_t> unread(unread_on_service.begin(), unread_on_service.end());
  std::vector<std::int64_t> out;
  for (std::int64_t id : locally_read)
    if (unread.count(id)) out.push_back(id);
  return out;
}

std::string new_installation_id() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Each digit carries four bits, 128 in all, and the result passes valid_installation_id.
  for (int i = 0; i < 32; ++i) id += kHex[rd() % 16];
  return id;
}

bool valid_installation_id(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string installation_id_from(const std::filesystem::path& file) {
  try {
    std::ifstream in(file);
    std::string stored;
    // Only the first line counts, and trimming tolerates a stray carriage return. An unopened or
    // empty file falls through to a new identifier without a log line.
    if (in && std::getline(in, stored) && valid_installation_id(trim(stored))) return trim(stored);
  } catch (...) {
    log_caught({"Reading the installation id from ", file.string(), " failed: "});
  }
  std::string id = new_installation_id();
  try {
    std::filesystem::create_directories(file.parent_path());
    write_text_atomic(file, id + "\n");
  } catch (...) {
    // This run goes on with the new id; the next one makes another.
    log_caught({"Writing the installation id to ", file.string(), " failed: "});
  }
  return id;
}

std::optional<std::string> notification_service_base(std::string_view setting) {
  std::string url = trim(setting);
  std::string scheme;
  for (const char* s : {"http://", "https://"}) {
    const std::string_view prefix(s);
    // The scheme matches in any letter case, but url keeps its own spelling; scheme serves later
    // only for its length.
    if (url.size() >= prefix.size() && lower_ascii(std::string_view(url).substr(0, prefix.size())) == prefix)
      scheme = s;
  }
  if (scheme.empty()) return std::nullopt;
  // The request path is appended to this text, so a '?' or '#' would pull that path into the query
  // or fragment.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') return std::nullopt;
  while (url.size() > scheme.size() && url.back() == '/') url.pop_back();
  const std::string_view rest = std::string_view(url).substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const std::string_view host =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host[0] == ':') return std::nullopt;
  return url;
}

NotificationClient::NotificationClient(std::string installation_id, std::string base, std::int64_t timeout_ms)
    : installation_id_(valid_installation_id(installation_id) ? std::move(installation_id) : new_installation_id()),
      base_(trim(base)),
      timeout_ms_(timeout_ms) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// Only the path is stored here, so construction touches no file.
NotificationClient::NotificationClient(InstallationIdFile file, std::string base, std::int64_t timeout_ms)
    : id_file_(std::move(file.path)), base_(trim(base)), timeout_ms_(timeout_ms) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string NotificationClient::installation_id() {
  // Held during the file work too, so two simultaneous first requests cannot each make an
  // identifier. Clearing id_file_ ends the file access for good.
  std::lock_guard lk(id_mu_);
  if (id_file_) {
    installation_id_ = installation_id_from(*id_file_);
    id_file_.reset();
  }
  return installation_id_;
}

std::optional<ojson> NotificationClient::post(const char* path, const ojson& body) {
  WebPost p;
  p.url = base_ + path;
  p.body = json_body(body);
  p.accept_json = true;
  p.timeout_ms = timeout_ms_;
  WebPostOptions options;
  options.extra_headers = {"X-Installation-Id: " + installation_id()};
  options.answer_limit = kReplyLimit;
  const WebAnswer answer = post_json(p, options);
  if (!answer.success()) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value instead of a throw.
  ojson reply = ojson::parse(answer.text, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  return reply;
}

std::optional<std::vector<ojson>> NotificationClient::fetch_notifications() {
  std::optional<ojson> reply = post(kNotificationsPath, ojson::object());
  if (!reply) return std::nullopt;
  std::vector<ojson> out;
  auto it = reply->find("notifications");
  if (it == reply->end()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const ojson& n : *it)
    if (n.is_object()) out.push_back(n);
  return out;
}

std::optional<std::vector<std::int64_t>> NotificationClient::mark_notifications_read(
    const std::vector<std::int64_t>& ids) {
  std::optional<ojson> body = read_mark_body(ids);
  if (!body) return std::vector<std::int64_t>{};
  std::optional<ojson> reply = post(kNotificationsReadPath, *body);
  if (!reply) return std::nullopt;
  std::vector<std::int64_t> out;
  auto it = reply->find("read_ids");
  if (it == reply->end() || !it->is_array()) return out;
  // An id that does not convert is skipped here, unlike in unread_reply_ids, so the other
  // confirmations survive.
  for (const ojson& v : *it)
    if (std::optional<std::int64_t> id = notice_id_of(v)) out.push_back(*id);
  return out;
}

}  // namespace vx
