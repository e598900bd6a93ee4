/*
 * Turns a stored order into HL7 or ASTM text, delivers it over a short-lived TCP connection and
 * judges the analyzer's answer; the same order fields also answer worklist queries. push_item
 * checks the target, send_payload picks the protocol and talks through PushConnection, and the
 * order is marked sent only when send_payload returns without throwing. Failures on the way are
 * thrown and become text in push_item or probe_connection. Order values pass a cleaner or the date
 * reader before they are put between separators.
 */
#include "link/orders.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdio>

#include "common/dates.hpp"
#include "common/gender.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "link/framing.hpp"
#include "link/hl7.hpp"

namespace vx {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A bad byte becomes a space instead of vanishing, so "A^B" turns into "A B" and the words stay
// apart. Bytes from 0x80 up pass, which keeps UTF-8 letters whole.
std::string clean_with(std::string_view value, std::string_view delimiters) {
  std::string out(value);
  for (char& c : out)
    if (is_control(static_cast<unsigned char>(c)) || delimiters.find(c) != std::string_view::npos) c = ' ';
  return trim(out);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text must hold digits only and be short enough for an int; hl7_date passes two or four
// digits.
int number_of(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::string local_ts14(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  LocalDateTime t = local_from_epoch(static_cast<double>(secs));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// UTF-8, each invalid sequence replaced by U+FFFD, cut to `limit` characters.
std::string decode_reply(std::string_view bytes, std::size_t limit) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size() && n < limit; ++n) {
    const std::size_t from = i;
    // next_utf8 moves i past what it read, so the bytes between from and i are one character. An
    // invalid sequence also counts as one toward the limit.
    if (next_utf8(bytes, i) < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(bytes.substr(from, i - from));
  }
  return out;
}

// MSA-1 of a reply, upper case; "" when the reply holds no MSA segment.
std::string reply_ack_code(std::string_view reply) {
  std::size_t at = 0;
  while ((at = reply.find("MSA|", at)) != std::string_view::npos) {
    // "MSA|" counts only at the start of a segment: at the beginning of the reply or after CR, LF
    // or VT. The same letters inside a field are passed over and the search goes on.
    if (at == 0 || reply[at - 1] == '\r' || reply[at - 1] == '\n' || reply[at - 1] == VT) {
      std::string_view rest = reply.substr(at + 4);
      rest = rest.substr(0, rest.find_first_of("|^\r\n\x1c"));
      return upper_ascii(trim_view(rest));
    }
    at += 4;
  }
  return {};
}

using asio::ip::tcp;

// One blocking conversation whose connection attempt and each receive are bounded by the time-out.
class PushConnection {
 public:
  explicit PushConnection(double timeout_s)
      : timeout_(std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0))), sock_(io_) {}
  // Errors are ignored because the socket may never have connected, or a time-out may have closed
  // it already.
  ~PushConnection() {
    asio::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  void connect(const std::string& ip, long long port) {
    asio::error_code ec;
    tcp::resolver resolver(io_);
    auto endpoints = resolver.resolve(ip, std::to_string(port), ec);
    if (ec) throw PushError(ec.message());
    bool done = false;
    asio::error_code result;
    // The one time-out covers the attempts on all resolved endpoints together. The handler writes
    // to locals of this call, which works because run_until does not return before the handler has
    // run.
    asio::async_connect(sock_, endpoints, [&](const asio::error_code& e, const tcp::endpoint&) {
      result = e;
      done = true;
    });
    if (!run_until(done)) throw PushError("timed out");
    if (result) throw PushError(result.message());
    // Small writes such as a lone EOT go out at once instead of waiting for an earlier one to be
    // acknowledged. If the option cannot be set, the connection is used all the same.
    sock_.set_option(tcp::no_delay(true), ec);
  }

  void send(std::string_view bytes) {
    asio::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) throw PushError(ec.message());
  }

  enum class Got { data, timed_out, closed };
  // Takes what a single read brings, from one byte up to max, so a long reply may come back in
  // part. On a time-out or a close `out` is empty; after a time-out the socket is closed and the
  // connection is finished.
  Got receive(std::string& out, std::size_t max) {
    out.resize(max);
    bool done = false;
    std::size_t n = 0;
    asio::error_code result;
    sock_.async_read_some(asio::buffer(out.data(), max), [&](const asio::error_code& e, std::size_t k) {
      result = e;
      n = k;
      done = true;
    });
    if (!run_until(done)) {
      out.clear();
      return Got::timed_out;
    }
    if (result == asio::error::eof) {
      out.clear();
      return Got::closed;
    }
    if (result) throw PushError(result.message());
    out.resize(n);
    return Got::data;
  }

 private:
  // False when the time-out came first; the socket is then closed and the operation drained.
  bool run_until(bool& done) {
    // A context that ran out of work stays stopped, and the next run would return at once without
    // this restart.
    io_.restart();
    io_.run_for(timeout_);
    if (done) return true;
    asio::error_code ignored;
    sock_.close(ignored);
    // Closing the socket cancels the pending operation, but its handler still has to run while the
    // caller's locals and buffer exist. That run sets `done` too, so the return value, not `done`,
    // tells that the time ran out.
    io_.restart();
    io_.run();
    return false;
  }

  // The socket is built on io_, so io_ must be declared before it: members are constructed in this
  // order and destroyed in reverse.
  std::chrono::milliseconds timeout_;
  asio::io_context io_;
  tcp::socket sock_;
};

// One byte of the ASTM handshake: ACK, or the push fails with `refused` (a closed connection too).
void expect_ack(PushConnection& c, std::string_view refused) {
  std::string got;
  // Silence is reported as a time-out, while a close or another byte gives the caller's text,
  // which names the step that failed. Only one byte is read; anything behind it waits for the next
  // receive.
  switch (c.receive(got, 1)) {
    case PushConnection::Got::timed_out: throw PushError("timed out");
    case PushConnection::Got::closed: throw PushError(std::string(refused));
    case PushConnection::Got::data:
      if (got.size() != 1 || got[0] != ACK) throw PushError(std::string(refused));
  }
}

}  // namespace

std::string clean_hl7(std::string_view value) { return clean_with(value, "|^~\\&"); }

std::string clean_astm(std::string_view value) { return clean_with(value, "|^\\&"); }

std::string hl7_date(std::string_view value) {
  // Read first as the patient card reads it, so "5.6.1990" is the date the card shows.
  if (auto d = read_birth_date(value)) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d%02d%02d", d->year, d->month, d->day);
    return out;
  }
  const std::string_view t = trim_view(value);
  const std::string digits = digits_of(t);
  if (digits.size() < 8) return {};
  std::string ymd;
  // With the year first, the leading eight digits are already in order. Otherwise they are taken
  // as day, month, year: 05061990 gives 1990, 06 and 05, so 19900605.
  if (t.size() >= 4 && all_digits(t.substr(0, 4)))
    ymd = digits.substr(0, 8);
  else
    ymd = digits.substr(4, 4) + digits.substr(2, 2) + digits.substr(0, 2);
  // Digits that name no day would be read by the analyzer as some other patient's birth date.
  std::string_view v = ymd;
  if (!is_valid_date(number_of(v.substr(0, 4)), number_of(v.substr(4, 2)), number_of(v.substr(6, 2)))) return {};
  return ymd;
}

// "A B C" gives family "C" and given "A B"; a single word is the family name and leaves given
// empty. Cleaning comes after the split, so a word "A^B" becomes "A B" and still counts as one
// word.
NameParts name_parts(std::string_view full_name, std::string (*clean)(std::string_view)) {
  std::vector<std::string> words;
  for (std::string& w : split(squeeze_white(full_name), ' ')) {
    if (clean) w = clean(w);
    if (!w.empty()) words.push_back(std::move(w));
  }
  NameParts n;
  if (words.empty()) return n;
  n.family = words.back();
  words.pop_back();
  n.given = join(words, " ");
  return n;
}

std::string hl7_order_control_id(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // 1234567890123 ms gives LIS67890123. The number is not padded with zeros, and it starts over
  // after about 27.8 hours.
  return "LIS" + std::to_string(ms % 100000000);
}

std::string build_hl7_order_message(const ojson& item, bool wrap_mllp, const Clock* clock) {
  const Clock& c = clock ? *clock : global_clock();
  const std::string sample = clean_hl7(text_field(item, "sample_id"));
  std::string patient = clean_hl7(text_field(item, "patient_id"));
  // An order without a patient number is sent under its sample number, so the PID field is filled
  // whenever there is a sample.
  if (patient.empty()) patient = sample;
  const NameParts name = name_parts(text_field(item, "patient_name"), clean_hl7);
  std::string test = clean_hl7(text_field(item, "test_code"));
  if (test.empty()) test = "CBC";
  std::string m =
      "MSH|^~\\&|VX_LIS|LAB|VEXAL|ANALYZER|" + local_ts14(c) + "||OML^O21|" + hl7_order_control_id(c) + "|P|2.3.1\r";
  m += "PID|1||" + patient + "||" + name.family + "^" + name.given + "||" + hl7_date(text_field(item, "birth_date")) +
       "|" + clean_hl7(sex_letter(text_field(item, "gender"))) + "\r";
  m += "ORC|NW|" + sample + "\r";
  // The sample is field 2; the 29 bars after it add empty fields up to field 31.
  m += "SPM|1|" + sample + std::string(29, '|') + "\r";
  m += "OBR|1|" + sample + "||" + test + "^" + test + "\r";
  return hl7_wrap(std::move(m), wrap_mllp);
}

// The checksum runs over the frame number, the text and ETX, but not STX, so the body is built
// apart and STX is put before it afterwards. The five extra bytes reserved are STX, two checksum
// digits, CR and LF.
std::string astm_frame(std::string_view text, int frame_no) {
  std::string body = std::to_string(frame_no);
  body.append(text);
  body.push_back(ETX);
  std::string out;
  out.reserve(body.size() + 5);
  out.push_back(STX);
  out.append(body);
  out.append(StreamProtocolParser::calc_astm_checksum(body));
  out.append("\r\n");
  return out;
}

std::string build_astm_order_message(const ojson& item) {
  const std::string sample = clean_astm(text_field(item, "sample_id"));
  std::string patient = clean_astm(text_field(item, "patient_id"));
  if (patient.empty()) patient = sample;
  const NameParts name = name_parts(text_field(item, "patient_name"), clean_astm);
  // The default is chosen after cleaning, so a code made only of separators also becomes CBC.
  // Unlike the HL7 order, this one sends the code in upper case.
  std::string test = unicode_upper(clean_astm(text_field(item, "test_code")));
  if (test.empty()) test = "CBC";
  std::string t = "H|\\^&|||VX_LIS|||||VEXAL||P|1\r";
  t += "P|1|" + patient + "|||" + name.family + "^" + name.given + "||" + hl7_date(text_field(item, "birth_date")) +
       "|" + clean_astm(sex_letter(text_field(item, "gender"))) + "\r";
  t += "O|1|" + sample + "||^^^" + test + "|R||||||N||||||||||||||O\r";
  t += "L|1|N\r";
  // The whole message, from H to L, travels as one frame with number 1, so the sender waits for a
  // single frame acknowledgement.
  return astm_frame(t, 1);
}

std::string send_payload(const std::string& ip, long long port, std::string_view mode, const ojson& item,
                         double timeout_s) {
  // Case and outer spaces do not matter. Only ASTM and HL7_PLAIN are told apart below; an empty or
  // unknown mode is sent as HL7 in an MLLP block.
  std::string m = upper_ascii(trim_view(mode));
  if (m.empty()) m = "HL7_MLLP";
  // The resolver would wrap a number above 65535 onto some other port of the analyzer.
  if (!is_tcp_port(port)) throw PushError(kPortError);
  PushConnection c(timeout_s);
  c.connect(ip, port);
  if (m == "ASTM") {
    // The order of the handshake is fixed: ENQ asks for the line, the frame follows only after an
    // ACK, and EOT ends the transmission once the frame is acknowledged. No answer to EOT is
    // awaited. Anything but ACK throws, so later steps are not reached.
    c.send(std::string_view(&ENQ, 1));
    expect_ack(c, kAstmEnqNotAcked);
    c.send(build_astm_order_message(item));
    expect_ack(c, kAstmFrameNotAcked);
    c.send(std::string_view(&EOT, 1));
    return std::string(kAstmAckReply);
  }
  c.send(build_hl7_order_message(item, m != "HL7_PLAIN"));
  std::string got;
  // Silence or a close after the message went out counts as sent, not as a failure; a connection
  // error still throws.
  if (c.receive(got, kHl7ReplyBytes) != PushConnection::Got::data) return std::string(kHl7SentReply);
  // The reply is the message: the MLLP block bytes are transport, and unreadable in a box.
  std::string_view body = got;
  if (!body.empty() && body.front() == VT) body.remove_prefix(1);
  // The block end may have arrived only in part, so a lone FS at the end is removed as well.
  if (body.ends_with(MLLP_END))
    body.remove_suffix(MLLP_END.size());
  else if (!body.empty() && body.back() == FS)
    body.remove_suffix(1);
  if (body.empty()) return std::string(kHl7SentReply);
  std::string reply = decode_reply(body, kPushReplyChars);
  // The code is looked for in the whole body, not in the shortened reply, so an MSA segment beyond
  // the 300 characters still counts. A reply without MSA, or with another code such as AA, is a
  // delivery.
  const std::string code = reply_ack_code(body);
  // A refusal is no delivery: the order stays for the retry.
  if (code == "AE" || code == "AR" || code == "CE" || code == "CR") throw PushError(reply);
  return reply;
}

std::string probe_connection(const std::string& ip, long long port, double timeout_s) {
  // No port of TCP: the resolver would wrap it onto another port, or look it up as a service name.
  if (!is_tcp_port(port)) return kPortError;
  try {
    PushConnection c(timeout_s);
    c.connect(ip, port);
    return {};
  } catch (const PushError& e) {
    return e.what();
  }
}

long long push_port(std::string_view text) {
  // Text that is no number and a number outside the range both give 0, which push_item then
  // refuses.
  const auto port = parse_int(trim_view(text));
  return port && is_tcp_port(*port) ? *port : 0;
}

PushOutcome push_item(const PushTarget& target, const ojson& item, WorklistStore& store,
                      std::string_view invalid_port_text, double timeout_s) {
  const std::string ip = trim(target.ip);
  if (ip.empty() || !is_tcp_port(target.port)) return {false, std::string(invalid_port_text)};
  std::string reply;
  try {
    // Building the message happens inside the try as well, so an order that cannot be turned into
    // text is reported like a failed connection.
    reply = send_payload(ip, target.port, target.protocol, item, timeout_s);
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
  // Kept outside the try: by now the analyzer has the order, and a store error caught above would
  // report it as not delivered.
  store.mark_sent(item, reply);
  return {true, reply};
}

std::string build_worklist_query_response(std::string_view incoming, const AppConfig& cfg, bool wrap_mllp,
                                          const WorklistStore& store) {
  const std::string queried = trim(extract_hl7_query_sample_id(incoming));
  std::optional<ojson> order;
  try {
    order = store.lookup(queried);
  } catch (const std::exception&) {
    order.reset();  // a store that cannot be read has no orders to answer with
  }
  // An unknown sample and an unreadable store end alike, in the no-data answer, so the analyzer
  // gets a reply either way.
  if (!order) return build_hl7_query_response(incoming, &cfg, wrap_mllp);
  // The header comes from the query itself, and its control id goes back in MSA so the analyzer
  // can match the answer to its question.
  const Hl7ReplyHeader h = hl7_reply_header(incoming);
  // The stored sample number goes first and the queried one fills in when it is empty. The patient
  // number falls back to the queried sample too.
  std::string sample = clean_hl7(first_non_empty({text_field(*order, "sample_id"), queried}));
  std::string patient = clean_hl7(first_non_empty({text_field(*order, "patient_id"), queried}));
  const NameParts name = name_parts(text_field(*order, "patient_name"), clean_hl7);
  std::string test = clean_hl7(text_field(*order, "test_code"));
  if (test.empty()) test = "CBC";
  std::string m = hl7_reply_msh(h, ts14(), "RSP^K11");
  m += "MSA|AA|" + h.control_id + "\r";
  m += "QAK|" + sample + "|OK|Q11^Query by parameter^HL7\r";
  m += "QPD|Q11^Query by parameter^HL7|" + sample + "|" + sample + "\r";
  m += "PID|1||" + patient + "||" + name.family + "^" + name.given + "||" + hl7_date(text_field(*order, "birth_date")) +
       "|" + clean_hl7(sex_letter(text_field(*order, "gender"))) + "\r";
  m += "ORC|NW|" + sample + "\r";
  m += "SPM|1|" + sample + "\r";
  m += "OBR|1|" + sample + "||" + test + "^" + test + "\r";
  return hl7_wrap(std::move(m), wrap_mllp);
}

}  // namespace vx
