#pragma once
// A window test's fixture built again over preferences written first, as a program started with
// them: the application goes before the window it drives.
#include "common/json_io.hpp"

namespace vx::test {

template <class Fixture>
void rebuild_with_prefs(Fixture& fixture, const ojson& prefs) {
  fixture.app.reset();
  fixture.window.reset();
  write_json_atomic(fixture.dir.prefs_file(), prefs);
  fixture.build();
}

}  // namespace vx::test
