/*
 * Fills the new patient form and applies its rules for gender marks, required fields and the test
 * code.
 */
#include "ui_model/new_patient.hpp"

#include "common/text.hpp"

namespace vx {

void NewPatientForm::set_gender_mark(const std::string& code, bool ticked) {
  // Clearing a mark that is not the chosen one changes nothing: with "female" set, unticking
  // "male" keeps "female".
  if (ticked)
    gender = code;
  else if (gender == code)
    gender.clear();
}

bool NewPatientForm::has_required() const { return !trim(patient_name).empty() && !trim(sample_id).empty(); }

std::string NewPatientForm::order_test_code() const {
  std::string code = trim(test_code);
  return code.empty() ? std::string("CBC") : code;
}

NewPatientForm new_patient_form(const std::string& order_key, const std::string& default_test) {
  NewPatientForm form;
  form.sample_id = order_key;
  form.patient_id = order_key;
  form.test_code = default_test.empty() ? std::string("CBC") : default_test;
  return form;
}

}  // namespace vx
