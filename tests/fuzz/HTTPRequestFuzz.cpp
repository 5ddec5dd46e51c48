// Any bytes as the head of a request: the parser must end with a request or an Exception, never
// crash, read past its input or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/Exception.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vz::TextHeadSource source(bytes);
  try {
    vz::HTTPRequest request(source);
    const vz::AcceptLanguage& languages = request.getLanguages();
    if (languages.count() > vz::AcceptLanguage::kMaxEntries) __builtin_trap();
    for (int i = 1; i < languages.count(); i++) {
      if (languages[i - 1].quality < languages[i].quality) __builtin_trap();
    }
  } catch (const vz::Exception&) {
  }
  if (source.consumed() > size) __builtin_trap();
  return 0;
}
