#pragma once
// The listener's limits and the options a listener starts with; apart from the listener itself so
// that what only passes the options on (the application's dependencies) needs no more of it.
#include <cstddef>

namespace vx {

class Clock;
class HistoryWriter;

inline constexpr std::size_t BUFFER_SIZE = 65536;
inline constexpr int SOCKET_TIMEOUT_SECONDS = 300;
inline constexpr int CLIENT_BACKLOG = 20;
inline constexpr std::size_t MAX_RAW_CAPTURE_BYTES = 2097152;
inline constexpr std::size_t MAX_CLIENT_CONNECTIONS = 64;
// Results acknowledged and stored but not yet taken by the window. Past this many, a connection
// reads its next chunk only once the window has caught up: the analyzer waits for its next
// acknowledgement instead of the program's memory growing without bound under a flood. A queued
// result costs about 1.5 KB, so the queue stays near 300 MB at most, while sixteen analyzers
// sending 2,000 messages of five results at once still pass without waiting. Only a connection
// holding more than its share of the limit (the limit over the open connections) waits: a flood
// from one peer never holds back another's acknowledgement.
inline constexpr std::size_t MAX_QUEUED_RESULTS = 200000;
// One peer address holds at most this share of the connections, so that one host on the network
// cannot take every connection from the analyzer.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 8;
// With every connection taken, a new address gets the place of the connection silent longest,
// when it has been silent at least this long (a sender waits no longer for a frame).
inline constexpr int IDLE_EVICTION_SECONDS = 30;
// A refused address is logged once in this time, however often it tries.
inline constexpr int REFUSAL_LOG_SECONDS = 60;
// How often history lines that could not be written are tried again, and how long after a failed
// write new results are refused before the next one is tried.
inline constexpr int HELD_RETRY_MS = 1000;
// A plain HL7 message that may have more segments coming is taken as whole once no byte has come
// for this long. Segments written one by one follow each other within milliseconds; a sender
// that waits for the acknowledgement of its last small write (Nagle) can be held back by a
// delayed acknowledgement of up to 200 ms; an analyzer waits seconds for its ACK.
inline constexpr int PLAIN_HL7_QUIET_MS = 300;
// A frame, block or message begun and not finished after this much silence is dropped, so that
// the connection reads the next one. A sender writes a unit in one go; a few lost segments
// resent by TCP still arrive within it, and the analyzer, which waits 10 s for its ACK, still
// has time to send the next one.
inline constexpr int UNIT_QUIET_MS = 2500;

// An ASTM message (its frames joined) is held up to the size of the longest HL7 message taken;
// beyond it the message is dropped and its frames are answered NAK until the sender ends the
// transmission, so one sender cannot grow the memory without bound.
inline constexpr std::size_t MAX_ASTM_MESSAGE_BYTES = 64u * 1024u * 1024u;

struct ListenerOptions {
  // Lets start() bind port 0 whatever the configured port (0 included), so a test learns the
  // OS-chosen port through port() and never collides with another test.
  bool bind_any_port_for_tests = false;
  int receive_timeout_ms = SOCKET_TIMEOUT_SECONDS * 1000;
  std::size_t max_connections = MAX_CLIENT_CONNECTIONS;
  std::size_t max_queued_results = MAX_QUEUED_RESULTS;  // 0: no limit
  std::size_t max_astm_message_bytes = MAX_ASTM_MESSAGE_BYTES;
  int accept_poll_ms = 1000;
  int persist_poll_ms = 500;
  // How long stop() waits for each group of threads before it logs and forces them.
  int join_timeout_ms = 5000;
  std::size_t max_connections_per_address = MAX_CONNECTIONS_PER_ADDRESS;
  int held_retry_ms = HELD_RETRY_MS;
  // Measured on `clock`, so a test with a manual clock decides when the sender has gone quiet.
  int plain_quiet_ms = PLAIN_HL7_QUIET_MS;
  int unit_quiet_ms = UNIT_QUIET_MS;  // on `clock` too
  // The silence of connections, the refusal log's minute and the plain HL7 quiet time; none: the
  // global clock.
  const Clock* clock = nullptr;
  // Where the history lines go and how they are synced; none: the history files.
  HistoryWriter* history_writer = nullptr;
};

}  // namespace vx
