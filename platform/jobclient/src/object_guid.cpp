/*
 * Makes repeatable GUIDs by hashing a fixed namespace and a list of NUL-ended fields. The two
 * public functions differ in their first field, "object" or "version", which keeps their names
 * apart for the same path. Field order, number format and namespace are all part of the result:
 * changing one gives existing items new GUIDs.
 */
#include "jobclient/object_guid.h"

#include <openssl/sha.h>


namespace {

// The namespace every item GUID is made in.
constexpr unsigned char kNamespace[16] = {0x6c, 0x6d, 0x2d, 0x69, 0x64, 0x78, 0x2d, 0x67,
                                          0x75, 0x69, 0x64, 0x2d, 0x6e, 0x73, 0x00, 0x01};

// Fields are separated by a NUL byte, which no path or number holds, so
// different argument lists never give the same name.
void AddField(std::string& name, const std::string& field) {
  name += field;
  name.push_back('\0');
}

std::string NameGuid(const std::string& name) {
  std::string input(reinterpret_cast<const char*>(kNamespace), sizeof kNamespace);
  input += name;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Puts the version, 5, in the high half of byte 6 and keeps the low half: 0xab becomes 0x5b.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
  // Sets the top two bits of byte 8 to 10, so 0xff becomes 0xbf and that digit is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  // Uses 16 of SHA-1's 20 bytes: 32 hex digits plus 4 dashes give the 36 characters reserved.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xf]);
  }
  return text;
}

}  // namespace

int GetObjectGuid(const std::string& path, int kind, char separator, std::string& guid) {
  std::string name;
  AddField(name, "object");
  AddField(name, path);
  AddField(name, std::to_string(kind));
  AddField(name, std::string(1, separator));
  guid = NameGuid(name);
  return 0;
}

int GetVersionGuid(const std::string& path, const std::string& backupSet, int64_t firstTime,
                   int64_t secondTime, int64_t wordA, int64_t wordB, int kind, char separator,
                   std::string& guid, int64_t wordC) {
  std::string name;
  AddField(name, "version");
  AddField(name, path);
  AddField(name, backupSet);
  // wordC is hashed right after kind although it is the last parameter; keep this order.
  for (int64_t word : {firstTime, secondTime, wordA, wordB, static_cast<int64_t>(kind), wordC})
    AddField(name, std::to_string(word));
  AddField(name, std::string(1, separator));
  guid = NameGuid(name);
  return 0;
}
