/*
 * Turns a node version's properties into indexable text and filter values, tokenizes that document
 * into a payload, and hashes the payload into a fingerprint. Validation chains the last two steps,
 * so its result equals what a builder gets by calling them one after the other. The push digest
 * takes finished fingerprints and never looks at the documents.
 */
#include "storage/sst/text/v4_external/text_document.h"

#include "core/binary.h"
#include "storage/sst/search_delta/segment_binding.h"
#include "storage/sst/text/v4/format.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

constexpr uint64_t kMaxPayloadEncoding = uint64_t{512} << 20;

}  // namespace

std::optional<TextDocument> text_document_from_properties(
    std::span<const std::string> index_properties, std::span<const std::string> filter_properties,
    bool has_index_label, const ValueMap& properties) {
  if (!has_index_label) return std::nullopt;
  TextDocument doc;
  bool any = false;
  for (const std::string& name : index_properties) {
    const auto it = properties.find(name);
    if (it == properties.end() || it->second.kind() != ValueKind::Str) continue;
    // The separator depends on a string having been seen, not on the text being non-empty: an
    // empty string followed by "b" gives " b".
    if (any) doc.text.push_back(' ');
    doc.text += it->second.as_str();
    any = true;
  }
  if (!any) return std::nullopt;
  for (const std::string& name : filter_properties) {
    const auto it = properties.find(name);
    if (it == properties.end()) continue;
    // A value with no filter form is left out, and the document is still produced without it.
    if (auto v = FilterValue::from_value(it->second)) doc.filters.emplace(name, std::move(*v));
  }
  return doc;
}

StorageResult<TextV4Payload> text_v4_payload(const TextDocument& doc) {
  for (const auto& [name, value] : doc.filters) {
    if (name.empty()) {
      return std::unexpected(StorageError::invariant("native-filter property name is empty"));
    }
  }
  return TextV4Payload{tokenize_text(doc.text), doc.filters};
}

StorageResult<uint64_t> text_v4_payload_fingerprint(const TextV4Payload& payload) {
  TRY_ASSIGN(const std::string encoded,
             encode_bounded("text payload fingerprint", kMaxPayloadEncoding, 1, kMaxPayloadEncoding,
                            [&](auto& w) {
                              // Each count precedes its list to mark where it ends. The map
                              // iterates in name order, so equal payloads encode alike however
                              // their filters were added.
                              w.count(payload.tokens.size());
                              for (const std::string& t : payload.tokens) w.text(t);
                              w.count(payload.filters.size());
                              for (const auto& [name, value] : payload.filters) {
                                w.text(name);
                                value.encode(w);
                              }
                            }));
  Xxh3Hasher h;
  h.update(ByteView(kTextV4PayloadDomain));
  h.update(ByteView(encoded));
  return h.nonzero_digest();
}

StorageResult<uint64_t> validate_text_v4_push(const TextDocument& doc) {
  TRY_ASSIGN(const TextV4Payload payload, text_v4_payload(doc));
  return text_v4_payload_fingerprint(payload);
}

void hash_text_v4_push_record(Xxh3Hasher& state, const NodeId& node_id, uint64_t lsn,
                              std::optional<uint64_t> before, std::optional<uint64_t> after) {
  state.update(ByteView(node_id.bytes().data(), 16));
  // Holds the 8-byte lsn first, then a presence byte with the fingerprint behind it. An absent
  // `before` and a present `after` add 1 + 9 bytes.
  uint8_t b[9];
  store_le<uint64_t>(b, lsn);
  state.update(ByteView(b, 8));
  for (const auto& fp : {before, after}) {
    b[0] = fp ? 1 : 0;
    if (fp) store_le<uint64_t>(b + 1, *fp);
    state.update(ByteView(b, fp ? 9 : 1));
  }
}

}  // namespace tavrin
