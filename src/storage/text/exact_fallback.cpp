#include "storage/text/exact_fallback.h"

#include <limits>

#include "storage/cancel.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

constexpr uint32_t kCheckEvery = 4096;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Steps 1 and 3 of counting one token, the matcher step between them.
template <class Between>
QueryResult<uint64_t> count_tokens(std::string_view segment, bool cjk, std::string& scratch,
                                   uint32_t& counter, TermFrequencies& frequencies,
                                   Between between) {
  uint64_t n = 0;
  std::optional<QueryError> stopped;
  for_each_segment_token(segment, cjk, scratch, [&](std::string_view token) {
    if (++counter >= kCheckEvery) {
      counter = 0;
      switch (query_stop_reason()) {
        case QueryStop::Cancelled:
          stopped = QueryError::cancelled();
          return false;
        case QueryStop::Timeout:
          stopped = QueryError::timeout();
          return false;
        case QueryStop::None:
          break;
      }
    }
    between(token);
    auto it = frequencies.find(token);
    if (it == frequencies.end()) {
      frequencies.emplace(std::string(token), 1);
    } else if (it->second != std::numeric_limits<uint32_t>::max()) {
      ++it->second;
    }
    ++n;
    return true;
  });
  if (stopped) return std::unexpected(std::move(*stopped));
  return n;
}

}  // namespace

QueryResult<uint64_t> count_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                                           uint32_t& counter, TermMatchState& matcher,
                                           TermFrequencies& frequencies) {
  return count_tokens(segment, cjk, scratch, counter, frequencies,
                      [&](std::string_view token) { matcher.advance(token); });
}

QueryResult<uint64_t> count_segment_tokens_for_hits(std::string_view segment, bool cjk,
                                                    std::string& scratch, uint32_t& counter,
                                                    TermFrequencies& frequencies) {
  return count_tokens(segment, cjk, scratch, counter, frequencies, [](std::string_view) {});
}

QueryResult<std::optional<ExactTextDocument>> exact_full_text_document(
    const ValueMap& node_properties, const std::vector<std::string>& properties,
    uint64_t limit_bytes, const std::vector<CompiledPhrase>& phrases) {
  if (properties.empty() || node_properties.empty()) return std::optional<ExactTextDocument>();
  uint64_t total = 0;
  bool found = false;
  for (const auto& name : properties) {
    auto it = node_properties.find(name);
    if (it == node_properties.end() || it->second.kind() != ValueKind::Str) continue;
    total = add_saturating(total, it->second.as_str().size());
    found = true;
  }
  if (!found) return std::optional<ExactTextDocument>();
  if (total > limit_bytes) {
    return std::unexpected(QueryError::storage(
        StorageError::search_document_limit_exceeded(kExactFallbackLabel, total, limit_bytes)));
  }
  ExactTextDocument doc;
  TermMatchState matcher(phrases);
  uint32_t counter = 0;
  std::string scratch;
  std::optional<QueryError> failed;
  for (const auto& name : properties) {
    auto it = node_properties.find(name);
    if (it == node_properties.end() || it->second.kind() != ValueKind::Str) continue;
    for_each_text_segment(it->second.as_str(), [&](std::string_view segment, bool cjk) {
      if (failed) return;
      auto n = count_segment_tokens(segment, cjk, scratch, counter, matcher, doc.term_frequencies);
      if (!n) {
        failed = std::move(n.error());
        return;
      }
      doc.length = add_saturating(doc.length, *n);
    });
    if (failed) return std::unexpected(std::move(*failed));
  }
  doc.phrases_matched = matcher.all_matched();
  return std::optional<ExactTextDocument>(std::move(doc));
}

}  // namespace tavrin
