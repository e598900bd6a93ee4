// The heap the sessions hold per received result, measured over the whole intake chain with
// items as the HL7 parser makes them. The program keeps every result of the day in memory, so
// the bytes a result costs decide how many a day's work can hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "common/raw_items.hpp"
#include "app_test_access.hpp"
#include "heap_in_use.hpp"
#include "link/hl7.hpp"

using namespace vx;

namespace {

// A blood count panel as a haematology analyzer sends it: LOINC code, name, unit, range.
struct Analyte {
  const char* loinc;
  const char* name;
  const char* unit;
  const char* range;
};
constexpr Analyte kPanel[] = {
    {"6690-2", "WBC", "10*9/L", "4.00-10.00"},
    {"789-8", "RBC", "10*12/L", "3.50-5.50"},
    {"718-7", "HGB", "g/L", "110-160"},
    {"4544-3", "HCT", "%", "37.0-54.0"},
    {"787-2", "MCV", "fL", "80.0-100.0"},
    {"785-6", "MCH", "pg", "27.0-34.0"},
    {"786-4", "MCHC", "g/L", "320-360"},
    {"777-3", "PLT", "10*9/L", "100-300"},
    {"788-0", "RDW-CV", "%", "11.0-16.0"},
    {"21000-5", "RDW-SD", "fL", "35.0-56.0"},
    {"32623-1", "MPV", "fL", "6.5-12.0"},
    {"32207-3", "PDW", "", "15.0-17.0"},
    {"10002", "PCT", "%", "0.108-0.282"},
    {"736-9", "LYM%", "%", "20.0-40.0"},
    {"5905-5", "MON%", "%", "3.0-12.0"},
    {"770-8", "NEU%", "%", "50.0-70.0"},
    {"713-8", "EOS%", "%", "0.5-5.0"},
    {"706-2", "BAS%", "%", "0.0-1.0"},
    {"731-0", "LYM#", "10*9/L", "0.80-4.00"},
    {"742-7", "MON#", "10*9/L", "0.12-1.20"},
    {"751-8", "NEU#", "10*9/L", "2.00-7.00"},
    {"711-2", "EOS#", "10*9/L", "0.02-0.50"},
    {"704-7", "BAS#", "10*9/L", "0.00-0.10"},
    {"10013", "P-LCR", "%", "11.0-45.0"},
    {"10014", "P-LCC", "10*9/L", "30-90"},
    {"48386-7", "IG%", "%", "0.0-0.6"},
    {"51584-1", "IG#", "10*9/L", "0.00-0.06"},
    {"30392-5", "NRBC%", "/100WBC", "0.00-0.00"},
    {"30392-6", "NRBC#", "10*9/L", "0.000-0.000"},
    {"17849-1", "RET%", "%", "0.50-2.50"},
};

// Sample n's message: 5 to 30 results, each OBX line as the analyzer writes it.
std::string cbc_message(int n) {
  const int count = 5 + (n * 7) % 26;
  std::string id = std::to_string(100000 + n);
  std::string msg = "MSH|^~\\&|BC-6800|Mindray|||20260101120000||ORU^R01|" + id + "|P|2.3.1||||||UNICODE\r" +
                    "PID|1||PAT" + id + "^^^^MR||DOE^JOHN " + std::to_string(n) + "|||M\r" + "PV1|1|O|^^\r" +
                    "OBR|1||SMP" + id + "|00001^Automated Count^99MRC||||||||||||||||||||HM\r";
  for (int k = 0; k < count; ++k) {
    const Analyte& a = kPanel[k];
    std::string value = std::to_string(1 + (n + 3 * k) % 97) + "." + std::to_string((n * k) % 100);
    const char* flag = (n + k) % 5 == 0 ? "H" : (n + k) % 7 == 0 ? "L" : "N";
    msg += "OBX|" + std::to_string(k + 1) + "|NM|" + a.loinc + "^" + a.name + "^LN||" + value + "|" + a.unit + "|" +
           a.range + "|" + flag + "|||F|||20260101120000\r";
  }
  return msg;
}

struct HeldMemory : ::testing::Test, test::AppSeams {
  HeldMemory() : AppSeams("vexal_lis_data") {}
  std::unique_ptr<VexalLISApp> app;
  long long results = 0;

  void SetUp() override {
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
  }
  // Samples [from, to) through the chain, item by item as the pump hands them on; the timers
  // the items arm run after each sample, so nothing transient is left when the heap is read.
  void feed(int from, int to) {
    for (int n = from; n < to; ++n) {
      for (const ResultItem& it : parse_hl7_message(cbc_message(n), "10.0.0.5:7000", nullptr, {})) {
        ojson item;
        to_json(item, it);
        app->add_result(item);
        ++results;
      }
      sched.advance(2000);
    }
  }
};

}  // namespace

// Every sample is its own session, so the figure covers its rows, kept raw items, parameters
// and whatever the later steps tag the rows with. The first samples register the codes in the
// profile file and fill the caches; only the samples after them are counted.
TEST_F(HeldMemory, AHeldResultCostsUnderItsBound) {
  const int warm = 100;
  const int counted = vx::test::kSanitizerHeap ? 40 : 600;
  feed(0, warm);
  const long long results0 = results;
  const std::size_t heap0 = test::heap_in_use();
  feed(warm, warm + counted);
  const std::size_t heap1 = test::heap_in_use();
  const long long held = results - results0;

  ASSERT_EQ(AppTestAccess::sessions(*app).size(), static_cast<std::size_t>(warm + counted));
  const ojson& last = *app->current_sessions().peek("SMP" + std::to_string(100000 + warm + counted - 1));
  ASSERT_EQ(last["rows"].size(), raw_item_count(last));
  EXPECT_TRUE(last["rows"].back().contains("_v65_uid"));
  EXPECT_TRUE(last["rows"].back().contains("_source_code"));
  if (vx::test::kSanitizerHeap) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";

  const double per_result = (static_cast<double>(heap1) - static_cast<double>(heap0)) / static_cast<double>(held);
  std::printf("%lld results held: %.0f bytes each\n", held, per_result);
  // About 1.8 KB under jemalloc, whose small blocks carry no header (2.0 KB under glibc's allocator;
  // of it the row 1.57 KB, the packed item 0.14 KB); 3.7 KB while the kept items were held as
  // records, 4.4 KB while their entries were doubled by the one key the profile adds. A step that
  // makes every result hold more fails here.
#if defined(VEXAL_JEMALLOC)
  EXPECT_LT(per_result, 1900.0);
#else
  EXPECT_LT(per_result, 2120.0);
#endif
}
