/*
 * Maps the schema types to and from their JSON form. Record types are described by constexpr field
 * tables, which list each member's key and whether it must be present, and the codecs run over
 * those tables. DataType has its own codec because it is a variant: a bare name for most kinds, an
 * object carrying a dimension for the two vector kinds. PropertyDef also has its own, since its
 * name is validated after reading. The tables come before the codecs, as C++ wants a
 * specialization declared before its first use.
 */
#include "storage/manifest/schema.h"

#include "core/schema_names.h"

namespace tavrin {

namespace {

// Passed to each step of reading a DataType, so that the head, the payload and the end are parsed
// under the same form.
constexpr JsonEnumForm kPlain = JsonEnumForm::Plain;

// The payload of the two vector kinds.
struct DimPayload {
  uint32_t dim = 0;
};

// This table and the Int8Vector one differ only in their description texts; the single required
// member is the same.
constexpr auto kFloatVectorPayload = with_long_description(
    json_record<DimPayload>("struct variant DataType::FloatVector",
                            json_field<&DimPayload::dim>("dim", JsonPresence::Required)),
    "struct variant DataType::FloatVector with 1 element");
constexpr auto kInt8VectorPayload = with_long_description(
    json_record<DimPayload>("struct variant DataType::Int8Vector",
                            json_field<&DimPayload::dim>("dim", JsonPresence::Required)),
    "struct variant DataType::Int8Vector with 1 element");

// Linear scan comparing names byte for byte. Nothing here refuses duplicate names, and the first
// match wins. The result points into the definition's own vector, so changing that vector can
// invalidate it.
template <class T>
const PropertyDef* find_property(const T& def, std::string_view name) {
  for (const PropertyDef& p : def.properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

// The quoted strings are the keys found in stored manifests: renaming a required one would make
// existing manifests fail to read. The three flags are not marked Required, so they may be left
// out.
template <>
struct JsonRecordDef<PropertyDef> {
  static constexpr auto spec = json_record<PropertyDef>(
      "struct PropertyDefRepr", json_field<&PropertyDef::name>("name", JsonPresence::Required),
      json_field<&PropertyDef::data_type>("data_type", JsonPresence::Required),
      json_field<&PropertyDef::nullable>("nullable"), json_field<&PropertyDef::unique>("unique"),
      json_field<&PropertyDef::indexed>("indexed"));
};

template <>
struct JsonRecordDef<LabelDef> {
  static constexpr auto spec = json_record<LabelDef>(
      "struct LabelDef", json_field<&LabelDef::name>("name", JsonPresence::Required),
      json_field<&LabelDef::properties>("properties", JsonPresence::Required));
};

template <>
struct JsonRecordDef<EdgeTypeDef> {
  static constexpr auto spec = json_record<EdgeTypeDef>(
      "struct EdgeTypeDef", json_field<&EdgeTypeDef::name>("name", JsonPresence::Required),
      json_field<&EdgeTypeDef::src_label>("src_label", JsonPresence::Required),
      json_field<&EdgeTypeDef::dst_label>("dst_label", JsonPresence::Required),
      json_field<&EdgeTypeDef::properties>("properties"));
};

template <>
struct JsonRecordDef<Constraint> {
  static constexpr auto spec = json_record<Constraint>(
      "struct Constraint", json_field<&Constraint::name>("name", JsonPresence::Required),
      json_field<&Constraint::label>("label", JsonPresence::Required),
      json_field<&Constraint::properties>("properties", JsonPresence::Required),
      json_field<&Constraint::kind>("kind", JsonPresence::Required));
};

template <>
struct JsonRecordDef<IndexDef> {
  static constexpr auto spec = json_record<IndexDef>(
      "struct IndexDef", json_field<&IndexDef::name>("name", JsonPresence::Required),
      json_field<&IndexDef::label>("label", JsonPresence::Required),
      json_field<&IndexDef::properties>("properties", JsonPresence::Required));
};

// A schema without constraints or indexes still loads because neither is marked Required; adding
// that mark would refuse such JSON.
template <>
struct JsonRecordDef<Schema> {
  static constexpr auto spec = json_record<Schema>(
      "struct Schema", json_field<&Schema::version>("version", JsonPresence::Required),
      json_field<&Schema::labels>("labels", JsonPresence::Required),
      json_field<&Schema::edge_types>("edge_types", JsonPresence::Required),
      json_field<&Schema::constraints>("constraints"), json_field<&Schema::indexes>("indexes"));
};

const PropertyDef* LabelDef::property(std::string_view name) const {
  return find_property(*this, name);
}

const PropertyDef* EdgeTypeDef::property(std::string_view name) const {
  return find_property(*this, name);
}

// Reads the variant name, then the payload its kind calls for, then the end of the variant. For
// {"FloatVector":{"dim":384}} the name is entry 10 of kDataTypeNames, which is also the enum
// value, so the cast gives FloatVector and the payload sets dim to 384. This works only while the
// names and the enum keep the same order.
JsonResult<void> JsonCodec<DataType>::read(JsonReader& r, DataType& out) {
  TRY_ASSIGN(JsonVariantHead head, read_variant_head(r, kDataTypeNames, "enum DataType", kPlain));
  auto kind = static_cast<DataTypeKind>(head.index);
  DimPayload payload;
  if (kind == DataTypeKind::FloatVector || kind == DataTypeKind::Int8Vector) {
    // A bare "FloatVector" string ends here: without a payload there is no dimension to read.
    if (!head.has_payload)
      return std::unexpected(missing_variant_payload(r, kPlain, "struct variant"));
    TRY(read_variant_payload(r, head, [&](JsonReader& pr) {
      return kind == DataTypeKind::FloatVector ? read_record(pr, kFloatVectorPayload, payload)
                                               : read_record(pr, kInt8VectorPayload, payload);
    }));
  } else {
    TRY(read_unit_payload(r, head, kPlain));
  }
  TRY(read_variant_end(r, head, kPlain));
  // Assigned only after every step has succeeded, so a failed read leaves `out` as it was. For the
  // other kinds payload.dim is still 0, as DataType requires.
  out = DataType{kind, payload.dim};
  return {};
}

void JsonCodec<DataType>::write(JsonWriter& w, const DataType& v) {
  if (!v.is_vector()) {
    w.string(v.name());
    return;
  }
  // The FloatVector table serves Int8Vector too: v.name() supplies the variant's name, and the
  // payload is the same "dim" member for both.
  write_variant(w, v.name(),
                [&](JsonWriter& pw) { write_record(pw, kFloatVectorPayload, DimPayload{v.dim}); });
}

// By the time the name is checked `out` has been filled, so after an error the caller must not use
// it.
JsonResult<void> JsonCodec<PropertyDef>::read(JsonReader& r, PropertyDef& out) {
  TRY(read_record(r, JsonRecordDef<PropertyDef>::spec, out));
  // The name is checked once the whole record is read; the failure is placed
  // by the enclosing list.
  auto valid = validate_property_name(out.name);
  if (!valid) return std::unexpected(JsonError{valid.error().to_string(), 0, 0});
  return {};
}

void JsonCodec<PropertyDef>::write(JsonWriter& w, const PropertyDef& v) {
  write_record(w, JsonRecordDef<PropertyDef>::spec, v);
}

TAVRIN_DEFINE_RECORD_CODEC(LabelDef)
TAVRIN_DEFINE_RECORD_CODEC(EdgeTypeDef)
TAVRIN_DEFINE_RECORD_CODEC(Constraint)
TAVRIN_DEFINE_RECORD_CODEC(IndexDef)
TAVRIN_DEFINE_RECORD_CODEC(Schema)

}  // namespace tavrin
