#pragma once
// The vendor's notification service: the list of notices and the read marks, each a JSON POST over
// libcurl (HTTPS peers and host names verified). Every request carries this workstation's
// installation identifier in the "X-Installation-Id" header; it is never written to a log line.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/pref_keys.hpp"
#include "common/records.hpp"

namespace vx {

// The preference that holds the service's address; empty (the default): no client, nothing polled.
// The table names it from a literal, so its text ends in a zero.
inline constexpr const char* kNotificationServiceUrlKey = pref::notification_service_url.name.data();
inline constexpr const char* kNotificationsPath = "/api/v1/notifications";
inline constexpr const char* kNotificationsReadPath = "/api/v1/notifications/read";
inline constexpr std::int64_t kNotificationTimeoutMs = 15'000;
inline constexpr std::size_t kMaxReadMarkIds = 100;

// The service's value as a whole number (a fractional number cut to its whole part, a text of
// digits read); none when it does not convert.
std::optional<std::int64_t> notice_id_of(const ojson& value);

// The ids a read-mark request carries: the positive ones, distinct, ascending, at most 100.
std::vector<std::int64_t> read_mark_ids(const std::vector<std::int64_t>& ids);
// The read-mark request body; none when no id is left (nothing is sent then).
std::optional<ojson> read_mark_body(const std::vector<std::int64_t>& ids);

// The ids of the reply's notices without a read mark (a missing id counts as 0); none when one of
// them has an id that does not convert.
std::optional<std::vector<std::int64_t>> unread_reply_ids(const std::vector<ojson>& reply);
// The locally read ids the service still reports unread, in the order given.
std::vector<std::int64_t> read_ids_to_send(const std::vector<std::int64_t>& locally_read,
                                           const std::vector<std::int64_t>& unread_on_service);

// The setting as the service's base address, trimmed and without trailing '/': an http or https
// address with a host, no white space or control characters, no query or fragment. None otherwise.
std::optional<std::string> notification_service_base(std::string_view setting);

// A random identifier of 32 lower-case hex digits.
std::string new_installation_id();
// Letters, digits and '-' only, 8 to 64 of them: what may travel in a header.
bool valid_installation_id(std::string_view id);
// This workstation's identifier from `file`; a missing or invalid one is replaced by a fresh one,
// written there (a failed write gives the fresh one for this run).
std::string installation_id_from(const std::filesystem::path& file);

// Where the client keeps this workstation's identifier: read, or made and written, at its first request.
struct InstallationIdFile {
  std::filesystem::path path;
};

class NotificationClient {
 public:
  // An identifier that is not valid is replaced by a fresh one.
  NotificationClient(std::string installation_id, std::string base, std::int64_t timeout_ms = kNotificationTimeoutMs);
  NotificationClient(InstallationIdFile file, std::string base, std::int64_t timeout_ms = kNotificationTimeoutMs);
  virtual ~NotificationClient() = default;

  // The entries of the reply's `notifications` list that are objects (none when the member is
  // missing); none on any failure, a member that is not a list included. Blocks: worker threads only.
  virtual std::optional<std::vector<ojson>> fetch_notifications();
  // The ids the service reports marked; an empty list when its `read_ids` is not a list and, with
  // no id to send, without a request. None on failure. Blocks: worker threads only.
  virtual std::optional<std::vector<std::int64_t>> mark_notifications_read(const std::vector<std::int64_t>& ids);

  // Reads or makes the identifier on the first call (file access: worker threads only).
  std::string installation_id();
  const std::string& base() const { return base_; }

 private:
  std::optional<ojson> post(const char* path, const ojson& body);

  std::mutex id_mu_;  // a fetch and a read mark may run at once
  std::optional<std::filesystem::path> id_file_;
  std::string installation_id_;
  std::string base_;
  std::int64_t timeout_ms_;
};

}  // namespace vx
