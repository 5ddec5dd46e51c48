// Salted password hashes for the configuration editor's password file, and the random first
// password. Hashes use the system crypt with the library's preferred method; the plain text of a
// password is never kept after hashing.
#pragma once

#include "core/String.h"

namespace vz::password {

// The one-way function under every hash and check here, and their whole cost: the system crypt
// of plain under setting, a salt or a stored hash whose method, cost and salt it takes. Hashes and
// checks take it as a parameter, so that the work a check does can be counted.
class Crypt {
 public:
  virtual ~Crypt() = default;
  // The hash, or an empty string when the system refuses setting.
  virtual String run(const String& plain, const String& setting) = 0;
};

// The system crypt.
Crypt& systemCrypt();
// A fresh salt of the preferred method at its default cost; throws Exception when the system
// cannot make one.
String salt();
// A fresh salted hash of plain; throws Exception when the system cannot make one.
String hash(const String& plain, Crypt& crypt = systemCrypt());
// True when stored is a hash this library can check (a salt alone passes too).
bool isHash(const String& stored);
// True when plain hashes to stored; compares without leaking timing of the first mismatch. A
// stored salt alone costs the same run and never matches.
bool verify(const String& plain, const String& stored, Crypt& crypt = systemCrypt());
// length capital letters from the kernel's random source.
String randomLetters(int length);

}  // namespace vz::password
