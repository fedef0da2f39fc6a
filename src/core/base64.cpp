/*
 * Turns bytes into base64 text and back, three bytes to four symbols of 6 bits each. Both
 * alphabets share one encoder and one decoder, which take the alphabet or its reverse table as a
 * parameter. The padded decoder first strips the closing "=" signs, then hands the rest to the
 * shared one, which checks length and symbols before building output. Failures come back as
 * filled-in message texts, never as partial output.
 */
#include "core/base64.h"

#include <array>

#include "core/hex.h"
#include "core/text_format.h"

namespace tavrin {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  // The uint8_t cast keeps the index within 0 to 255 where char is signed; bytes outside the
  // alphabet keep the -1.
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlSafeTable = make_table(kUrlSafe);

std::string encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte gives 8 bits, spread over two symbols with four zero bits at the end: 0x41 becomes
    // 0x410000, whose top two groups are 16 and 16, "QQ".
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::string show_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string("'") + c + "'";
  return "0x" + hex_digits(u, 2);
}

std::string fault(Base64Fault f, std::initializer_list<std::string_view> args = {}) {
  return fill(kBase64FaultTexts[static_cast<size_t>(f)], args);
}

// Decodes `text` (no padding left in it): full groups of four, then a tail
// of 2 or 3 symbols whose unused low bits must be zero.
Result<std::string, std::string> decode_unpadded(std::string_view text, const DecodeTable& table) {
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) {
    return std::unexpected(fault(Base64Fault::kLength, {dec(uint64_t{text.size()})}));
  }
  // Checking every symbol first means sym() below never meets a -1, which its cast would turn into
  // 0xFFFFFFFF.
  for (size_t i = 0; i < text.size(); ++i) {
    if (table[static_cast<uint8_t>(text[i])] < 0) {
      if (text[i] == '=') return std::unexpected(fault(Base64Fault::kPadding));
      return std::unexpected(fault(Base64Fault::kSymbol, {show_char(text[i]), dec(uint64_t{i})}));
    }
  }
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  auto sym = [&](size_t i) { return static_cast<uint32_t>(table[static_cast<uint8_t>(text[i])]); };
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  size_t rest = text.size() - i;
  if (rest == 2) {
    // "QQ" is 16 and 16 and gives 65; "QR" ends in 17, whose low four bits are 1, and is refused,
    // since dropping them would give 65 too.
    if ((sym(i + 1) & 15) != 0) {
      return std::unexpected(
          fault(Base64Fault::kLastSymbol, {show_char(text[i + 1]), dec(uint64_t{i + 1})}));
    }
    out.push_back(static_cast<char>((sym(i) << 2) | (sym(i + 1) >> 4)));
  } else if (rest == 3) {
    if ((sym(i + 2) & 3) != 0) {
      return std::unexpected(
          fault(Base64Fault::kLastSymbol, {show_char(text[i + 2]), dec(uint64_t{i + 2})}));
    }
    // Three symbols hold 18 bits, two bytes and two spare: "TWE" is 19, 22, 4, so v is 79236 and
    // the bytes are 77 and 97.
    uint32_t v = (sym(i) << 12) | (sym(i + 1) << 6) | sym(i + 2);
    out.push_back(static_cast<char>(v >> 10));
    out.push_back(static_cast<char>(v >> 2));
  }
  return out;
}

}  // namespace

std::string base64_encode(ByteView data) { return encode(data, kStandard, true); }

std::string base64url_encode(ByteView data) { return encode(data, kUrlSafe, false); }

Result<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fault(Base64Fault::kLength, {dec(uint64_t{text.size()})}));
  }
  // Padding may only close the last group: "xx==" or "xxx=".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  if (pad > 0 && text.size() >= 3 && text[text.size() - 3] == '=') {
    return std::unexpected(fault(Base64Fault::kPadding));
  }
  // Cutting only at the end keeps the reported offsets true for the caller's text.
  return decode_unpadded(text.substr(0, text.size() - pad), kStandardTable);
}

Result<std::string, std::string> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlSafeTable);
}

}  // namespace tavrin
