// iconv over the system's code-page conversions: each character goes to
// UTF-16 with MultiByteToWideChar and on to the target with
// WideCharToMultiByte, so that a conversion stops exactly before a character
// that is invalid or does not fit, as iconv does.
#include <windows.h>

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace {

struct Encoding {
  const char *name;
  UINT code_page;
  // Bytes of the character that starts with lead, 0 if no character does.
  size_t (*length)(unsigned char lead);
};

size_t single_byte(unsigned char) { return 1; }

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

constexpr UINT latin1_code_page = 28591;
constexpr std::array encodings{Encoding{"UTF-8", CP_UTF8, utf8_length},
                               Encoding{"ISO-8859-1", latin1_code_page, single_byte}};

struct Converter {
  const Encoding *from;
  const Encoding *to;
};

// Every pair, so that a converter is a fixed entry and closing frees nothing.
constexpr auto converters = [] {
  std::array<Converter, encodings.size() * encodings.size()> all{};
  for (size_t from = 0; from < encodings.size(); ++from) {
    for (size_t to = 0; to < encodings.size(); ++to) {
      all[from * encodings.size() + to] = Converter{&encodings[from], &encodings[to]};
    }
  }
  return all;
}();

const Encoding *find_encoding(const char *name) {
  for (const Encoding &encoding : encodings) {
    if (name != nullptr && _stricmp(name, encoding.name) == 0) {
      return &encoding;
    }
  }
  return nullptr;
}

size_t fail(int error) {
  errno = error;
  return static_cast<size_t>(-1);
}

} // namespace

extern "C" iconv_t iconv_open(const char *tocode, const char *fromcode) {
  const Encoding *to = find_encoding(tocode);
  const Encoding *from = find_encoding(fromcode);
  if (to == nullptr || from == nullptr) {
    errno = EINVAL;
    return reinterpret_cast<iconv_t>(-1);
  }
  const size_t index = static_cast<size_t>(from - encodings.data()) * encodings.size() +
                       static_cast<size_t>(to - encodings.data());
  return const_cast<Converter *>(&converters[index]);
}

extern "C" size_t iconv(iconv_t cd, char **inbuf, size_t *inbytesleft, char **outbuf, size_t *outbytesleft) {
  if (cd == nullptr || cd == reinterpret_cast<iconv_t>(-1)) {
    return fail(EBADF);
  }
  if (inbuf == nullptr || *inbuf == nullptr) {
    return 0;
  }
  const Converter &converter = *static_cast<const Converter *>(cd);
  const bool to_utf8 = converter.to->code_page == CP_UTF8;
  while (*inbytesleft > 0) {
    const size_t length = converter.from->length(static_cast<unsigned char>(**inbuf));
    if (length == 0) {
      return fail(EILSEQ);
    }
    if (length > *inbytesleft) {
      return fail(EINVAL);
    }
    WCHAR wide[2];
    const DWORD strict = converter.from->code_page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
    const int units = MultiByteToWideChar(converter.from->code_page, strict, *inbuf, static_cast<int>(length), wide, 2);
    if (units <= 0) {
      return fail(EILSEQ);
    }
    char bytes[4];
    BOOL defaulted = FALSE;
    // UTF-8 takes no default character; anything else reports one it had to use.
    const int count = WideCharToMultiByte(converter.to->code_page, 0, wide, units, bytes, sizeof bytes, nullptr,
                                          to_utf8 ? nullptr : &defaulted);
    if (count <= 0 || defaulted) {
      return fail(EILSEQ);
    }
    if (static_cast<size_t>(count) > *outbytesleft) {
      return fail(E2BIG);
    }
    std::memcpy(*outbuf, bytes, static_cast<size_t>(count));
    *outbuf += count;
    *outbytesleft -= static_cast<size_t>(count);
    *inbuf += length;
    *inbytesleft -= length;
  }
  return 0;
}

extern "C" int iconv_close(iconv_t cd) {
  if (cd == nullptr || cd == reinterpret_cast<iconv_t>(-1)) {
    errno = EBADF;
    return -1;
  }
  return 0;
}
