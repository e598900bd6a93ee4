// The new patient form without a window: the gender marks, the required fields, the test code.
#include <gtest/gtest.h>

#include "ui_model/new_patient.hpp"

using namespace vx;

TEST(NewPatientForm, GenderMarksAreExclusiveAndRequiredFieldsAreStripped) {
  NewPatientForm f;
  EXPECT_EQ(f.gender, "");
  f.set_gender_mark("male", true);
  f.set_gender_mark("female", true);  // ticking the other clears the first
  EXPECT_EQ(f.gender, "female");
  EXPECT_FALSE(f.male_ticked());
  f.set_gender_mark("male", false);  // clearing the clear one changes nothing
  EXPECT_EQ(f.gender, "female");
  f.set_gender_mark("female", false);
  EXPECT_EQ(f.gender, "");

  struct Case {
    const char* name;
    const char* sample;
    bool ok;
  } cases[] = {{"Ali", "S1", true}, {"   ", "S1", false}, {"Ali", " \t", false}, {"", "", false}};
  for (const auto& c : cases) {
    f.patient_name = c.name;
    f.sample_id = c.sample;
    EXPECT_EQ(f.has_required(), c.ok) << c.name << "/" << c.sample;
  }
  f.test_code = "  ";
  EXPECT_EQ(f.order_test_code(), "CBC");
  f.test_code = " hb ";
  EXPECT_EQ(f.order_test_code(), "hb");
}
