/*
 * Builds the answer schemas as JSON values and hands them out through accessors that return a
 * reference to one shared constant object per schema. Small helpers make the property types, and
 * object_schema wraps a set of properties and marks the keys as required. The combined schema is
 * assembled from the same metadata, tax and warranty property builders that the step schemas use,
 * so a field changed there changes in both ways of asking.
 */
#include "analysis/schemas.hpp"

#include <string>
#include <vector>

#include "analysis/normalize.hpp"

namespace ordvena::analysis {

namespace {

// A type list lets the value be null: nullable("string") gives {"type": ["string", "null"]}. The
// key itself stays required where object_schema is used, so "not found" is answered with null
// instead of a left-out key.
Json nullable(const char* type) { return Json{{"type", Json::array({type, "null"})}}; }

Json unit_number() { return Json{{"type", "number"}, {"minimum", 0}, {"maximum", 1}}; }

// null is not accepted here, so an answer without entries has to be an empty list.
Json string_list() { return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}; }

Json document_type_property() {
  Json values = Json::array();
  for (const auto& entry : DOCUMENT_TYPE_LABELS) values.push_back(std::string(entry.value));
  return Json{{"type", "string"}, {"enum", values}};
}

Json tax_category_property() {
  Json values = Json::array();
  // In the order the templates list them.
  for (const char* v : {"Werbungskosten", "Sonderausgaben", "Aussergewoehnliche_Belastungen", "Handwerkerleistungen",
                        "Haushaltsnahe_Dienstleistungen", "Vorsorgeaufwendungen", "Keine"})
    values.push_back(v);
  // "type" and "enum" must both hold for a value, so null has to stand in the enum too; the
  // nullable type alone would not admit it.
  values.push_back(nullptr);
  Json p = nullable("string");
  p["enum"] = values;
  return p;
}

Json warranty_properties() {
  Json type = nullable("string");
  type["enum"] = Json::array({"LEGAL", "MANUFACTURER", "EXTENDED", nullptr});
  Json props = Json::object();
  props["has_warranty"] = Json{{"type", "boolean"}};
  props["product_name"] = nullable("string");
  props["purchase_date"] = nullable("string");
  props["warranty_duration_months"] = nullable("integer");
  props["warranty_end_date"] = nullable("string");
  props["warranty_type"] = type;
  props["store_name"] = nullable("string");
  return props;
}

Json object_schema(Json properties) {
  Json required = Json::array();
  // The keys are collected before the properties are moved into the schema below; afterwards there
  // would be nothing left to read.
  for (const auto& [key, _] : properties.items()) required.push_back(key);
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  s["required"] = std::move(required);
  return s;
}

Json metadata_properties() {
  Json p = Json::object();
  p["title"] = nullable("string");
  p["sender"] = nullable("string");
  p["recipient"] = nullable("string");
  p["document_date"] = nullable("string");
  p["amount"] = nullable("number");
  p["currency"] = nullable("string");
  p["reference_number"] = nullable("string");
  p["tags"] = string_list();
  p["summary"] = nullable("string");
  return p;
}

Json tax_properties() {
  Json p = Json::object();
  p["tax_relevant"] = Json{{"type", "boolean"}};
  p["tax_category"] = tax_category_property();
  p["tax_year"] = nullable("integer");
  return p;
}

Json build_combined() {
  Json p = Json::object();
  p["document_type"] = document_type_property();
  p["confidence"] = unit_number();
  // A named value, because items() only refers to the object; called on a temporary in the loop
  // head it would outlive what it iterates over.
  const Json metadata = metadata_properties();
  for (const auto& [key, value] : metadata.items()) p[key] = value;
  const Json tax = tax_properties();
  for (const auto& [key, value] : tax.items()) p[key] = value;
  Json warranty = Json::object();
  warranty["type"] = Json::array({"object", "null"});
  warranty["properties"] = warranty_properties();
  p["warranty_info"] = warranty;
  p["needs_review"] = Json{{"type", "boolean"}};
  p["review_questions"] = string_list();
  p["filing_scope"] = nullable("string");
  p["filing_scope_confidence"] = unit_number();
  return object_schema(std::move(p));
}

Json build_classify() {
  Json p = Json::object();
  p["document_type"] = document_type_property();
  p["confidence"] = unit_number();
  return object_schema(std::move(p));
}

Json build_warranty() {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = warranty_properties();
  // Only has_warranty is required, so an answer for a document without a warranty may be that
  // single field.
  s["required"] = Json::array({"has_warranty"});
  return s;
}

Json build_verifier() {
  Json p = Json::object();
  p["issues"] = string_list();
  return object_schema(std::move(p));
}

}  // namespace

const Json& combined_schema() {
  // Built on the first call; the initialisation of a local static is thread-safe, and the
  // reference stays valid until the program ends.
  static const Json s = build_combined();
  return s;
}
const Json& classify_schema() {
  static const Json s = build_classify();
  return s;
}
const Json& metadata_schema() {
  static const Json s = object_schema(metadata_properties());
  return s;
}
const Json& tax_schema() {
  static const Json s = object_schema(tax_properties());
  return s;
}
const Json& warranty_schema() {
  static const Json s = build_warranty();
  return s;
}
const Json& verifier_schema() {
  static const Json s = build_verifier();
  return s;
}

}  // namespace ordvena::analysis
