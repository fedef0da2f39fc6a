/*
 * Tokenizes the string properties of one node and counts the tokens, in two forms built on one
 * core. Strings are cut into segments and segments into tokens, and each token goes to a callback
 * that feeds the phrase matcher and the counts. One form returns a new map of every distinct
 * token; the other keeps only the tokens a query asks for, in members reused from document to
 * document. The byte limit and the interruption check sit in the shared helpers, so both forms
 * fail alike.
 */
#include "storage/text/exact_fallback.h"

#include <limits>

#include "storage/cancel.h"
#include "storage/text/tokenizer.h"

namespace tavrin {

namespace {

constexpr uint32_t kCheckEvery = 4096;

uint64_t add_saturating(uint64_t a, uint64_t b) {
  // Compares with the room left, because a + b itself could wrap: with a one below the maximum and
  // b = 3 the plain sum would be 1, while this gives the maximum.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

void add_count(uint32_t& slot) {
  // Stays at the maximum; wrapping to 0 would make a very frequent term look absent.
  if (slot != std::numeric_limits<uint32_t>::max()) ++slot;
}

// Hands every token of one segment to `count`, running the interruption
// check every 4,096 tokens of `counter`; returns the number of tokens.
template <class Count>
QueryResult<uint64_t> count_tokens(std::string_view segment, bool cjk, std::string& scratch,
                                   uint32_t& counter, Count count) {
  uint64_t n = 0;
  std::optional<QueryError> stopped;
  for_each_segment_token(segment, cjk, scratch, [&](std::string_view token) {
    // `counter` belongs to the caller and carries over between segments, so a text of many short
    // segments still reaches the check. The 4,096th token triggers it before being counted.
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
    count(token);
    ++n;
    return true;
  });
  if (stopped) return std::unexpected(std::move(*stopped));
  return n;
}

void add_frequency(TermFrequencies& frequencies, std::string_view token) {
  // Looked up by view, so a string is built only for the first occurrence of a token.
  auto it = frequencies.find(token);
  if (it == frequencies.end()) {
    frequencies.emplace(std::string(token), 1);
  } else {
    add_count(it->second);
  }
}

// Hands every token of the indexed strings of a node to `count`; the
// length, or nullopt when none of `properties` is a string property.
template <class Count>
QueryResult<std::optional<uint64_t>> count_document(const ValueMap& node_properties,
                                                    const std::vector<std::string>& properties,
                                                    uint64_t limit_bytes, Count count) {
  using Length = std::optional<uint64_t>;
  if (properties.empty() || node_properties.empty()) return Length();
  uint64_t total = 0;
  bool found = false;
  // Sums the bytes before any tokenizing, so an oversized document fails before `count` has seen a
  // token; exactly `limit_bytes` still passes. A name listed twice counts twice, here and in the
  // loop below.
  for (const auto& name : properties) {
    auto it = node_properties.find(name);
    if (it == node_properties.end() || it->second.kind() != ValueKind::Str) continue;
    total = add_saturating(total, it->second.as_str().size());
    found = true;
  }
  if (!found) return Length();
  if (total > limit_bytes) {
    return std::unexpected(QueryError::storage(
        StorageError::search_document_limit_exceeded(kExactFallbackLabel, total, limit_bytes)));
  }
  uint64_t length = 0;
  uint32_t counter = 0;
  std::string scratch;
  std::optional<QueryError> failed;
  for (const auto& name : properties) {
    auto it = node_properties.find(name);
    if (it == node_properties.end() || it->second.kind() != ValueKind::Str) continue;
    for_each_text_segment(it->second.as_str(), [&](std::string_view segment, bool cjk) {
      // The segment walk has no early exit, so after a failure the remaining segments of the
      // string are passed over uncounted.
      if (failed) return;
      auto n = count_tokens(segment, cjk, scratch, counter, count);
      if (!n) {
        failed = std::move(n.error());
        return;
      }
      length = add_saturating(length, *n);
    });
    if (failed) return std::unexpected(std::move(*failed));
  }
  // Zero is a valid length: a node whose only indexed string is empty gives 0, not nullopt.
  return Length(length);
}

}  // namespace

QueryResult<uint64_t> count_segment_tokens(std::string_view segment, bool cjk, std::string& scratch,
                                           uint32_t& counter, TermMatchState& matcher,
                                           TermFrequencies& frequencies) {
  return count_tokens(segment, cjk, scratch, counter, [&](std::string_view token) {
    matcher.advance(token);
    add_frequency(frequencies, token);
  });
}

QueryResult<uint64_t> count_segment_tokens_for_hits(std::string_view segment, bool cjk,
                                                    std::string& scratch, uint32_t& counter,
                                                    TermFrequencies& frequencies) {
  return count_tokens(segment, cjk, scratch, counter,
                      [&](std::string_view token) { add_frequency(frequencies, token); });
}

QueryResult<std::optional<ExactTextDocument>> exact_full_text_document(
    const ValueMap& node_properties, const std::vector<std::string>& properties,
    uint64_t limit_bytes, const std::vector<CompiledPhrase>& phrases) {
  ExactTextDocument doc;
  // One matcher runs through all the properties without a reset, so a phrase may begin in one
  // property and end in the next one listed.
  TermMatchState matcher(phrases);
  TRY_ASSIGN(auto length,
             count_document(node_properties, properties, limit_bytes, [&](std::string_view token) {
               matcher.advance(token);
               add_frequency(doc.term_frequencies, token);
             }));
  if (!length) return std::optional<ExactTextDocument>();
  doc.length = *length;
  doc.phrases_matched = matcher.all_matched();
  return std::optional<ExactTextDocument>(std::move(doc));
}

// tf_ is declared after terms_, so it is sized from the member already filled and not from the
// moved-from parameter. Keep that order of declaration.
QueryTermCounter::QueryTermCounter(std::vector<std::string> terms,
                                   std::vector<std::string> prefixes)
    : terms_(std::move(terms)), prefixes_(std::move(prefixes)), tf_(terms_.size(), 0) {
  slots_.reserve(terms_.size());
  for (size_t i = 0; i < terms_.size(); ++i) slots_.emplace(terms_[i], static_cast<uint32_t>(i));
  for (const auto& p : prefixes_) {
    if (p.empty()) {
      any_prefix_ = true;
    } else {
      // Lets add() dismiss a token by one table lookup: with the single prefix "ab", "cat" stops
      // there, while "axe" goes on to the full comparison.
      first_bytes_[static_cast<uint8_t>(p[0])] = 1;
    }
  }
}

void QueryTermCounter::add(std::string_view token) {
  // A token can be an exact term and also fall under a prefix, so a hit here does not end the
  // method.
  if (auto it = slots_.find(token); it != slots_.end()) add_count(tf_[it->second]);
  if (any_prefix_ || (!token.empty() && first_bytes_[static_cast<uint8_t>(token[0])])) {
    // The token is stored once however many prefixes it starts with; for_each_prefix_token pairs
    // it with each of them later.
    bool under = any_prefix_;
    for (size_t p = 0; !under && p < prefixes_.size(); ++p) under = token.starts_with(prefixes_[p]);
    if (!under) return;
    if (auto it = prefix_tokens_.find(token); it != prefix_tokens_.end()) {
      add_count(it->second);
    } else {
      prefix_tokens_.emplace(std::string(token), 1);
    }
  }
}

QueryResult<bool> QueryTermCounter::count(const ValueMap& node_properties,
                                          const std::vector<std::string>& properties,
                                          uint64_t limit_bytes,
                                          const std::vector<CompiledPhrase>& phrases) {
  // Drops what the previous document left. After an error the counts may be partial while length_
  // is still 0, so the accessors describe a document only once this method has returned true.
  std::fill(tf_.begin(), tf_.end(), 0);
  prefix_tokens_.clear();
  length_ = 0;
  phrases_matched_ = true;
  TermMatchState matcher(phrases);
  const bool match_phrases = !phrases.empty();
  TRY_ASSIGN(auto length,
             count_document(node_properties, properties, limit_bytes, [&](std::string_view token) {
               if (match_phrases) matcher.advance(token);
               add(token);
             }));
  if (!length) return false;
  length_ = *length;
  phrases_matched_ = matcher.all_matched();
  return true;
}

}  // namespace tavrin
