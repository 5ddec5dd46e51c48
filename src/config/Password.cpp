#include "config/Password.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Texts.h"

namespace vz::password {

namespace {

void fillRandom(unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Exception("Cannot read random bytes");
    }
    // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
    // there.
    done += static_cast<size_t>(n);
  }
}

class SystemCrypt : public Crypt {
 public:
  String run(const String& plain, const String& setting) override {
    struct crypt_data data;
    memset(&data, 0, sizeof(data));
    const char* result = crypt_r(plain.bytes(), setting.bytes(), &data);
    if (!result || result[0] == '*') return String();
    return String(result);
  }
};

}  // namespace

Crypt& systemCrypt() {
  // Never destroyed: see the lifetime rule in the architecture notes.
  static auto* crypt = new SystemCrypt();
  return *crypt;
}

String salt() {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof(setting))) {
    throw Exception("Cannot make a password salt");
  }
  return String(setting);
}

String hash(const String& plain, Crypt& crypt) {
  String result = crypt.run(plain, salt());
  if (result.isEmpty()) throw Exception("Cannot hash the password");
  return result;
}

bool isHash(const String& stored) {
  return stored.startsWith("$") && crypt_checksalt(stored.bytes()) == CRYPT_SALT_OK;
}

bool verify(const String& plain, const String& stored, Crypt& crypt) {
  if (!isHash(stored)) return false;
  String result = crypt.run(plain, stored);
  if (result.isEmpty()) return false;
  return sameBytes(result.view(), stored.view());
}

String randomLetters(int length) {
  String letters;
  while (letters.length() < length) {
    unsigned char bytes[32];
    fillRandom(bytes, sizeof(bytes));
    for (unsigned char b : bytes) {
      // 234 = 9 * 26: dropping larger bytes keeps every letter equally likely.
      if (b >= 234 || letters.length() >= length) continue;
      // Byte 233 gives 25, the letter Z; 234 would start again at A.
      letters += static_cast<char>('A' + b % 26);
    }
  }
  return letters;
}

}  // namespace vz::password
