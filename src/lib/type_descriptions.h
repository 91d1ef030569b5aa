// Typed descriptions of every record and enum the pages exchange with the program: names,
// member order, which members may be null or left out, and the strings of enum values. Built
// once at start-up into a map ordered by type key; nothing consults them afterwards.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib {

enum class Primitive : std::uint8_t {
  I8,
  I16,
  I32,
  I64,
  I128,
  Isize,
  U8,
  U16,
  U32,
  U64,
  U128,
  Usize,
  F32,
  F64,
  Bool,
  Char,
  String
};

// A type's name and the FNV-1a hash of its name, declaring module and place.
struct TypeKey {
  std::string name;
  std::uint64_t hash = 0;
  auto operator<=>(const TypeKey&) const = default;
};

struct TypeRef {
  std::string name;
  TypeKey key;
  bool operator==(const TypeRef&) const = default;
};

struct FieldDescription;
struct VariantDescription;

struct TypeShape {
  enum class Kind { Primitive, List, Map, Nullable, Tuple, Record, Enum, Reference };
  Kind kind = Kind::Tuple;
  Primitive primitive = Primitive::String;
  // List: the element; Map: key and value; Nullable: the inner shape; Tuple: the elements.
  std::vector<TypeShape> items;
  std::optional<TypeRef> reference;
  // Record and Enum bodies.
  std::string name;
  std::optional<TypeKey> key;
  std::vector<FieldDescription> fields;
  std::vector<VariantDescription> variants;

  bool operator==(const TypeShape&) const;
};

struct FieldDescription {
  std::string name;
  std::string doc;
  TypeShape shape;
  bool optional = false;  // the reader fills it in when missing
  bool operator==(const FieldDescription&) const = default;
};

struct VariantDescription {
  std::string name;  // the variant's JSON string
  bool operator==(const VariantDescription&) const = default;
};

struct TypeDescription {
  std::string name;
  std::string doc;
  TypeKey key;
  std::string location;  // "file:line:column" of the description's declaration
  TypeShape body;
};

// An entry is a placeholder (none) while its description is being built.
using TypeDescriptionMap = std::map<TypeKey, std::optional<TypeDescription>>;

TypeShape primitive_shape(Primitive p);
TypeShape list_shape(TypeShape element);
TypeShape string_map_shape(TypeShape value);
TypeShape nullable_shape(TypeShape inner);
TypeShape tuple_shape(std::vector<TypeShape> elements = {});
TypeShape reference_shape(TypeRef ref);

// The described types, each adding itself and every described type of its fields to the map
// (depth-first, in field order) and returning its reference.
TypeRef describe_app_settings(TypeDescriptionMap& map);
TypeRef describe_shortcut_binding(TypeDescriptionMap& map);
TypeRef describe_binding_response(TypeDescriptionMap& map);
TypeRef describe_implementation_change_result(TypeDescriptionMap& map);
TypeRef describe_llm_prompt(TypeDescriptionMap& map);
TypeRef describe_post_process_action(TypeDescriptionMap& map);
TypeRef describe_saved_processing_model(TypeDescriptionMap& map);
TypeRef describe_hardware_profile(TypeDescriptionMap& map);
TypeRef describe_log_level(TypeDescriptionMap& map);
TypeRef describe_model_info(TypeDescriptionMap& map);
TypeRef describe_audio_device(TypeDescriptionMap& map);
TypeRef describe_custom_sounds(TypeDescriptionMap& map);
TypeRef describe_model_unload_timeout(TypeDescriptionMap& map);
TypeRef describe_model_load_status(TypeDescriptionMap& map);
TypeRef describe_history_entry(TypeDescriptionMap& map);

// FNV-1a, 64 bits.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace velmo_app_lib
