/*
 * Builds the sample answer anew on each call, so a test can change or erase keys in its own copy
 * without affecting another.
 */
#include "support/model_answer.hpp"

namespace ordvena::test {

Json invoice_answer() {
  Json a = Json::object();
  a["document_type"] = "RECHNUNG";
  a["confidence"] = 0.95;
  a["title"] = "Stromrechnung Februar 2024";
  a["sender"] = "Stadtwerke Musterstadt";
  a["recipient"] = "Erika Mustermann";
  a["document_date"] = "2024-03-15";
  a["amount"] = 119.0;
  a["currency"] = "EUR";
  a["reference_number"] = "RE-2024-1";
  a["tags"] = Json::array({"strom"});
  a["summary"] = "Stromrechnung.";
  a["tax_relevant"] = false;
  a["tax_category"] = "Keine";
  a["tax_year"] = 2024;
  // An explicit null keeps the key present in the object; leaving it out would make it absent.
  a["warranty_info"] = nullptr;
  a["needs_review"] = false;
  a["review_questions"] = Json::array();
  a["filing_scope"] = "Privat";
  a["filing_scope_confidence"] = 0.9;
  return a;
}

}  // namespace ordvena::test
