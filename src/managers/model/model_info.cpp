/*
 * Turns a model record into an ordered JSON object and into a one-line text for logs. The two
 * functions share nothing but the record and list its fields by hand, so a new field has to be
 * added to each. Neither form carries expected_bytes.
 */
#include "managers/model/model_info.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace velmo_app_lib::managers::model {

nlohmann::ordered_json to_json(const ModelInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["filename"] = m.filename;
  j["url"] = m.url ? nlohmann::ordered_json(*m.url) : nlohmann::ordered_json(nullptr);
  j["size_mb"] = m.size_mb;
  j["is_downloaded"] = m.is_downloaded;
  j["is_downloading"] = m.is_downloading;
  j["partial_size"] = m.partial_size;
  j["is_directory"] = m.is_directory;
  j["engine_type"] = engine_type_name(m.engine_type);
  // 32-bit scores written in their shortest form (0.9, not 0.8999999761581421).
  j["accuracy_score"] = std::stod(fmt::format("{}", m.accuracy_score));
  // Converting the float directly would widen its rounding error into the output; going through
  // the text "0.85" gives the double nearest to 0.85.
  j["speed_score"] = std::stod(fmt::format("{}", m.speed_score));
  j["supports_translation"] = m.supports_translation;
  j["is_recommended"] = m.is_recommended;
  j["supported_languages"] = m.supported_languages;
  j["is_custom"] = m.is_custom;
  if (m.expected_sha256) j["expected_sha256"] = *m.expected_sha256;
  return j;
}

// Arguments are matched to the placeholders by position, and neighbours of the same type, such as
// the flags, can be swapped without a compile error. {:?} quotes and escapes the strings, and
// doubled braces print as single ones.
std::string debug_string(const ModelInfo& m) {
  return fmt::format(
      "ModelInfo {{ id: {:?}, name: {:?}, description: {:?}, filename: {:?}, url: {}, size_mb: "
      "{}, is_downloaded: {}, is_downloading: {}, partial_size: {}, is_directory: {}, "
      "engine_type: {}, accuracy_score: {}, speed_score: {}, supports_translation: {}, "
      "is_recommended: {}, supported_languages: {}, is_custom: {}, expected_sha256: {} }}",
      m.id, m.name, m.description, m.filename,
      m.url ? fmt::format("Some({:?})", *m.url) : std::string("None"), m.size_mb, m.is_downloaded,
      m.is_downloading, m.partial_size, m.is_directory, engine_type_name(m.engine_type),
      m.accuracy_score, m.speed_score, m.supports_translation, m.is_recommended,
      m.supported_languages, m.is_custom,
      m.expected_sha256 ? fmt::format("Some({:?})", *m.expected_sha256) : std::string("None"));
}

}  // namespace velmo_app_lib::managers::model
