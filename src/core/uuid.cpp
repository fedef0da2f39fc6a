/*
 * Parses, formats, hashes and generates 16-byte identifiers. Parsing picks a form by text length
 * and decodes it quickly; only after a failure is the input scanned again to word the error.
 * Time-ordered ids take their timestamp and counter from one mutex-guarded generator shared by the
 * process, then add random bytes outside the lock. Both text outputs go through the same
 * formatter.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

#include "core/hex.h"
#include "core/text_format.h"
#include "core/utf8.h"

namespace tavrin {

namespace {

// Offsets of the groups within the 36-character form; the hyphen ending group g sits at
// kGroupStarts[g + 1] - 1.
constexpr size_t kGroupStarts[5] = {0, 9, 14, 19, 24};
constexpr size_t kGroupLens[5] = {8, 4, 4, 4, 12};
constexpr std::string_view kUrnPrefix = "urn:uuid:";

// 32 hex digits into 16 bytes.
bool parse_simple(std::string_view s, Uuid::Bytes& out) {
  // Needs at least 32 characters in s, which the callers ensure. On failure out may be partly
  // written.
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_digit_value(s[2 * i]);
    int lo = hex_digit_value(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

// The 36-character 8-4-4-4-12 form.
bool parse_hyphenated(std::string_view s, Uuid::Bytes& out) {
  if (s.size() != 36) return false;
  char digits[32];
  size_t n = 0;
  for (size_t i = 0; i < 36; ++i) {
    bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here) {
      if (s[i] != '-') return false;
    } else {
      digits[n++] = s[i];
    }
  }
  return parse_simple(std::string_view(digits, 32), out);
}

std::string fault(UuidFault f, std::initializer_list<std::string_view> args) {
  return fill(kUuidFaultTexts[static_cast<size_t>(f)], args);
}

// Explains why `input` is none of the accepted forms.
std::string describe_fault(std::string_view input) {
  std::string_view body = input;
  // Added to body positions so that they count from the start of the whole input: in "{g}" the g
  // has body index 0 and is reported at 1 + 0 + 1 = 2.
  size_t offset = 0;
  bool simple = true;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
    simple = false;
  } else if (input.starts_with(kUrnPrefix)) {
    body = input.substr(kUrnPrefix.size());
    offset = kUrnPrefix.size();
    simple = false;
  }

  size_t hyphens = 0;
  size_t bounds[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '-') {
      // Only four positions are kept, but counting goes on so that the group count is right.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_digit_value(c) < 0) {
      // Everything before i was a hex digit or a hyphen, so i is at the start of a character and
      // not inside one.
      return fault(UuidFault::kCharacter,
                   {utf8_char_or_replacement(body, i), dec(uint64_t{offset + i + 1})});
    }
  }
  // Braced or prefixed text without hyphens goes on to the next test and is reported as one group.
  if (hyphens == 0 && simple) return fault(UuidFault::kSimpleLength, {dec(uint64_t{input.size()})});
  if (hyphens != 4) return fault(UuidFault::kGroupCount, {dec(uint64_t{hyphens + 1})});
  // Five groups: the first whose end is misplaced is reported; all groups
  // before it start where they should, so its length is its real length.
  for (size_t g = 0; g < 4; ++g) {
    // A first hyphen at 7 instead of 8 reports group 0, expected 8, found 7. The subtraction
    // cannot wrap, since this hyphen comes after the one that ended the previous group.
    if (bounds[g] != kGroupStarts[g + 1] - 1) {
      return fault(UuidFault::kGroupLength, {dec(uint64_t{g}), dec(uint64_t{kGroupLens[g]}),
                                             dec(uint64_t{bounds[g] - kGroupStarts[g]})});
    }
  }
  // Group 4 is measured to the end of the whole text, braces or prefix
  // included, as the parser this text follows reports it.
  return fault(UuidFault::kGroupLength, {"4", "12", dec(uint64_t{input.size() - kGroupStarts[4]})});
}

uint64_t unix_millis_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

uint64_t random_u64() {
  uint8_t b[8];
  fill_random(b);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

constexpr uint64_t kCounterBits = 42;
constexpr uint64_t kCounterMax = (uint64_t{1} << kCounterBits) - 1;

struct V7Generator {
  std::mutex mutex;
  uint64_t last_ms = 0;  // guarded by mutex
  uint64_t counter = 0;  // guarded by mutex

  // A fresh counter leaves its top bit clear, so at least 2^41 ids fit in
  // one millisecond before the timestamp has to move ahead.
  static uint64_t seed_counter() { return random_u64() & (kCounterMax >> 1); }

  void next(uint64_t& ms, uint64_t& ctr) {
    // The clock is read before the lock, so another thread may already have stored a later time;
    // that case is handled like a clock that stepped back.
    uint64_t now = unix_millis_now();
    std::lock_guard lock(mutex);
    // The pair (last_ms, counter) grows on every path: a later time may reseed the counter, but
    // within the same stored millisecond the counter only goes up.
    if (now > last_ms) {
      last_ms = now;
      counter = seed_counter();
    } else if (counter < kCounterMax) {
      ++counter;
    } else {
      ++last_ms;  // counter exhausted (or clock behind): borrow the next millisecond
      counter = seed_counter();
    }
    ms = last_ms;
    ctr = counter;
  }
};

V7Generator& global_v7_generator() {
  static V7Generator g;
  return g;
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from done.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (done == out.size()) return;
  // Only the bytes still missing are drawn here.
  std::random_device rd;
  for (; done < out.size(); ++done) out[done] = static_cast<uint8_t>(rd());
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  Bytes bytes;
  bool ok = false;
  // The length is settled before any character is read, so the fixed offsets below stay inside the
  // text.
  switch (text.size()) {
    case 32:
      ok = parse_simple(text, bytes);
      break;
    case 36:
      ok = parse_hyphenated(text, bytes);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && parse_hyphenated(text.substr(1, 36), bytes);
      break;
    case 45:
      ok = text.starts_with(kUrnPrefix) && parse_hyphenated(text.substr(9), bytes);
      break;
    default:
      break;
  }
  if (!ok) return std::unexpected(describe_fault(text));
  return Uuid(bytes);
}

Uuid Uuid::random_v4() {
  Bytes b;
  fill_random(b);
  // The high nibble of byte 6 becomes version 4 and the top two bits of byte 8 become the variant
  // 10: 0xAB turns into 0x4B, 0xFF into 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Uuid Uuid::now_v7() {
  uint64_t ms, ctr;
  global_v7_generator().next(ms, ctr);
  Bytes b;
  // Most significant byte first, so that comparing bytes compares times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  // The counter follows, also high bits first, around the version and variant: 4 bits here, then
  // 8, 6, 8, 8 and 8, together 42. Changing this order would break the increasing order of ids.
  b[6] = static_cast<uint8_t>(0x70 | ((ctr >> 38) & 0x0F));
  b[7] = static_cast<uint8_t>(ctr >> 30);
  b[8] = static_cast<uint8_t>(0x80 | ((ctr >> 24) & 0x3F));
  b[9] = static_cast<uint8_t>(ctr >> 16);
  b[10] = static_cast<uint8_t>(ctr >> 8);
  b[11] = static_cast<uint8_t>(ctr);
  fill_random(std::span<uint8_t>(b.data() + 12, 4));
  return Uuid(b);
}

void format_uuid_bytes(const uint8_t bytes[16], char out[36]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Bytes 4, 6, 8 and 10 start new groups, which puts the hyphens at 8, 13, 18 and 23. No
    // terminator is written.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kDigits[bytes[i] >> 4];
    out[o++] = kDigits[bytes[i] & 15];
  }
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  format_uuid_bytes(bytes_.data(), s.data());
  return s;
}

void Uuid::append_to(std::string& out) const {
  size_t at = out.size();
  out.resize(at + 36);
  format_uuid_bytes(bytes_.data(), out.data() + at);
}

}  // namespace tavrin

size_t std::hash<tavrin::Uuid>::operator()(const tavrin::Uuid& u) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, u.bytes().data(), 8);
  std::memcpy(&b, u.bytes().data() + 8, 8);
  // Multiplying one half first keeps ids with two equal halves from all cancelling to zero in the
  // XOR.
  return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}
