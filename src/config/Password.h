// Salted password hashes for the configuration editor's password file, and the random first
// password. Hashes use the system crypt with the library's preferred method; the plain text of a
// password is never kept after hashing.
#pragma once

#include "core/String.h"

namespace vz::password {

// A fresh salted hash of plain; throws Exception when the system cannot make one.
String hash(const String& plain);
// True when stored is a hash this library can check.
bool isHash(const String& stored);
// True when plain hashes to stored; compares without leaking timing of the first mismatch.
bool verify(const String& plain, const String& stored);
// length capital letters from the kernel's random source.
String randomLetters(int length);

}  // namespace vz::password
