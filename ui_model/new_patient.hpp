#pragma once
// The new patient dialog's form, without a window: the seven texts, the gender marks and what
// a save needs of them.
#include <string>

namespace vx {

struct NewPatientForm {
  std::string patient_name, birth_date, phone, patient_id, sample_id, doctor, test_code;
  std::string gender;  // "", "male" or "female"

  // The two marks are exclusive: ticking one clears the other; clearing the ticked one leaves none.
  void set_gender_mark(const std::string& code, bool ticked);
  bool male_ticked() const { return gender == "male"; }
  bool female_ticked() const { return gender == "female"; }
  // Name and sample id, stripped, both given.
  bool has_required() const;
  // The test code of the order, stripped; "CBC" when empty.
  std::string order_test_code() const;
};

// The form as the dialog opens it: the sample id and the patient id a fresh order key, the test
// code the preferred default test.
NewPatientForm new_patient_form(const std::string& order_key, const std::string& default_test);

}  // namespace vx
