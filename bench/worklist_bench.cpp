// The worklist read per result row and per query: 9,000 result rows and 1,000 queries against a
// store of 1,000 orders. The file is parsed again only when it changed, so what a row costs is a
// stat (none inside the window's pass scope) and a hash lookup, not a parse of the whole file.
#include <chrono>
#include <cstdio>
#include <string>

#include "common/file_stamp.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "link/orders.hpp"
#include "link/worklist_store.hpp"
#include "test_support.hpp"

using namespace vx;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  set_log_echo(false);
  TempDir tmp;
  WorklistStore& store = worklist_store(tmp.path / "vexal_analyzer_worklist.json");
  constexpr int kOrders = 1000, kRows = 9000, kQueries = 1000, kPass = 350;
  store.update([&](ojson& s) {
    for (int i = 0; i < kOrders; ++i) {
      const std::string id = "S" + std::to_string(100000 + i);
      s["items"][id] = ojson{{"sample_id", id},
                             {"patient_id", "P" + std::to_string(i)},
                             {"patient_name", "Karimova Dilnoza " + std::to_string(i)},
                             {"birth_date", "12.04.1985"},
                             {"gender", "female"},
                             {"phone", "+998901234567"},
                             {"doctor", "Dr. Aliyev"},
                             {"test_code", "CBC"},
                             {"updated_at", "2026-01-01T10:00:00"},
                             {"status", "sent"},
                             {"reply", "MSA|AA|1"}};
    }
    return true;
  });
  const std::size_t bytes = read_text(store.file()).size();
  const std::size_t parses0 = store.parses();

  // Half of the rows belong to stored orders, half to samples without one.
  auto sample_of = [](int row) { return "S" + std::to_string(100000 + (row / 9) * 2 % 2000); };

  auto t0 = std::chrono::steady_clock::now();
  int found = 0;
  for (int r = 0; r < kRows; ++r) found += store.has_order(sample_of(r));
  const double rows_bare = ms_since(t0);

  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < kRows;) {
    FileStampScope pass;  // as the window's queue pass opens one
    for (int end = std::min(kRows, r + kPass); r < end; ++r) found += store.has_order(sample_of(r));
  }
  const double rows_scoped = ms_since(t0);

  AppConfig cfg;
  t0 = std::chrono::steady_clock::now();
  std::size_t answered = 0;
  for (int q = 0; q < kQueries; ++q) {
    const std::string msg = "MSH|^~\\&|BC|MR|LIS|LAB|1||QBP^Q11|" + std::to_string(q) +
                            "|P|2.3.1\rQPD|Q11^Query|Q1|s-" + std::to_string(100000 + q * 2 % 2000) + "\r";
    answered += build_worklist_query_response(msg, cfg, true, store).find("|OK|") != std::string::npos;
  }
  const double queries = ms_since(t0);

  // The stat alone, for what a row outside a scope cannot go below.
  t0 = std::chrono::steady_clock::now();
  const std::string path = store.file().string();
  std::int64_t sizes = 0;
  for (int r = 0; r < kRows; ++r) sizes += file_stamp(path).size;
  const double stats = ms_since(t0);

  // What the same reads would cost if each parsed the file.
  t0 = std::chrono::steady_clock::now();
  constexpr int kParses = 20;
  for (int i = 0; i < kParses; ++i) (void)read_json_file(store.file());
  const double one_parse = ms_since(t0) / kParses;

  std::printf("worklist: %d orders, %zu bytes on disk\n", kOrders, bytes);
  std::printf("%d result rows, a stat each:            %8.2f ms (%.2f us a row), %d with an order\n", kRows, rows_bare,
              rows_bare * 1000.0 / kRows, found / 2);
  std::printf("%d result rows, passes of %d in a scope: %8.2f ms (%.2f us a row)\n", kRows, kPass, rows_scoped,
              rows_scoped * 1000.0 / kRows);
  std::printf("%d bare stats of the file:                  %8.2f ms%s\n", kRows, stats, sizes ? "" : " (no file?)");
  std::printf("%d query answers (loose match):         %8.2f ms (%.2f us a query), %zu answered from an order\n",
              kQueries, queries, queries * 1000.0 / kQueries, answered);
  std::printf("file parses during all of them: %zu; one parse costs %.2f ms (x %d rows = %.0f ms)\n",
              store.parses() - parses0, one_parse, kRows, one_parse * kRows);
  return 0;
}
