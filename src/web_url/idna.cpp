#include "web_url/idna.hpp"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "util/text.hpp"

namespace zelvo::web_url {

namespace {

// ICU 72 has no switch for the hyphen and DNS length checks and always
// reports them; browsers turn both checks off, so these reports are ignored
// and every other one refuses the name.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// One converter for the process: ICU's UTS #46 object is immutable once
// opened and safe to share between threads. None when ICU cannot open it
// (its data is missing), in which case every name is refused.
const UIDNA* uts46() {
  static const UIDNA* const converter = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return converter;
}

bool is_forbidden_domain_byte(unsigned char b) {
  if (b <= 0x1F || b == 0x7F) return true;
  switch (b) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Browsers refuse a label whose Punycode decodes to text that itself begins
// with "xn--" (a later UTS #46 rule for when hyphens are not checked). ICU 72
// only reports it among the hyphen errors that are ignored above, so such
// labels are decoded again and checked here.
bool has_label_decoding_to_ace_prefix(const UIDNA* converter, std::string_view ascii) {
  std::size_t start = 0;
  while (start <= ascii.size()) {
    auto end = ascii.find('.', start);
    if (end == std::string_view::npos) end = ascii.size();
    const std::string_view label = ascii.substr(start, end - start);
    if (label.size() > 4 && label.substr(0, 4) == "xn--") {
      // Punycode yields at most one character per input byte, each at most
      // four bytes of UTF-8.
      std::vector<char> decoded(label.size() * 4 + 16);
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t length =
          uidna_labelToUnicodeUTF8(converter, label.data(), static_cast<std::int32_t>(label.size()), decoded.data(),
                                   static_cast<std::int32_t>(decoded.size()), &info, &status);
      if (U_SUCCESS(status) && length >= 4 && std::string_view(decoded.data(), 4) == "xn--") return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const UIDNA* converter = uts46();
  if (converter == nullptr) return std::nullopt;
  // ICU reads UTF-8 only; the host parser hands over what percent-decoding
  // produced, which may be any bytes. Invalid sequences become U+FFFD, which
  // IDNA then refuses.
  const std::string text = util::lossy_utf8(domain);
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;

  std::vector<char> out(text.size() * 2 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = uidna_nameToASCII_UTF8(converter, text.data(), static_cast<std::int32_t>(text.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length) + 1);
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(converter, text.data(), static_cast<std::int32_t>(text.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status) || length < 0) return std::nullopt;
  if ((info.errors & ~kIgnoredErrors) != 0) return std::nullopt;

  std::string ascii(out.data(), static_cast<std::size_t>(length));
  if (ascii.empty()) return std::nullopt;
  for (const char c : ascii) {
    const auto b = static_cast<unsigned char>(c);
    // A label that kept non-ASCII text was not converted: never pass it on.
    if (b >= 0x80 || is_forbidden_domain_byte(b)) return std::nullopt;
  }
  if ((info.errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_label_decoding_to_ace_prefix(converter, ascii)) {
    return std::nullopt;
  }
  return ascii;
}

}  // namespace zelvo::web_url
