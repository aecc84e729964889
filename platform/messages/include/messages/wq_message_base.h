// WQMessageBase: one message of the XML message library. A message is made
// from (module, number); its tag is module << 24 | the class value of the
// catalogue (messages/catalogue.def), or module << 24 alone for a class the
// catalogue does not know. Fields are addressed by ordinal, schema index,
// owner tag and name hash.
//
// Ownership: a message owns its fields, nested objects and list items; copies
// are deep (a move is a copy). Threads: not shared while one thread writes;
// const members may run concurrently. No locks.
//
// Field access rules. For a catalogued class a field must be in its schema,
// with the same ordinal and index (where the call passes them), the same kind
// and the object's own tag as owner tag. For an uncatalogued class a field is
// made by its first write and keeps that kind. An access that breaks a rule is
// refused: a getter gives an empty value (a reference getter a scratch value
// that the message does not keep), a setter changes nothing; each refusal is
// reported on stderr, since it is a fault of the calling code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CZuFile;
struct WQClassInfo;
struct WQFieldTable;

// Results of unserialize, readXmlFromFile and serialize (0 = success).
enum EWQXmlResult : int {
  kWQXmlOk = 0,
  kWQXmlBadText = 1,        // not well-formed XML, or no root element
  kWQXmlWrongClass = 2,     // the root names another class, or none we know
  kWQXmlBadField = 3,       // unknown or repeated field, wrong kind, bad value
  kWQXmlTooDeep = 4,        // nested deeper than kWQMaxNesting
  kWQXmlNotCatalogued = 5,  // this object's class has no schema to read by
  kWQXmlUnwritable = 6,     // a string holds a NUL byte, or a child of another class
  kWQXmlFileError = 7,      // the file could not be read, or is too large
  kWQXmlForbiddenChar = 8,  // a string holds a character XML 1.0 does not allow
};

// A sentence saying what an EWQXmlResult means.
const char* WQXmlResultText(int result);

// Deepest nesting of objects that XML text may carry or a message may hold.
constexpr int kWQMaxNesting = 32;
// Largest file readXmlFromFile reads.
constexpr int64_t kWQMaxXmlFileBytes = 64ll << 20;

class WQMessageBase {
 public:
  WQMessageBase(uint32_t module, uint32_t number);
  WQMessageBase(const WQMessageBase& other);
  WQMessageBase& operator=(const WQMessageBase& other);
  virtual ~WQMessageBase();

  // Both clear every field, leaving the object as newly made.
  void initialize();
  void reset();

  uint32_t getTagID() const { return tag_; }
  // "Indexing::StreamInfo"; for an uncatalogued class "Unknown(module/number)".
  std::string getTagName() const;
  uint32_t getModule() const { return module_; }
  uint32_t getNumber() const { return number_; }

  // Integer and string fields. Unset fields read as 0 and "".
  int64_t getint64(uint32_t index, uint32_t ownerTag, uint32_t hash) const;
  bool isSet(uint32_t ordinal, uint32_t ownerTag, uint32_t hash) const;
  void setint64(uint32_t ordinal, uint32_t index, int64_t value, uint32_t ownerTag,
                uint32_t hash);
  void setstring(uint32_t ordinal, uint32_t index, const std::string& value, uint32_t ownerTag,
                 uint32_t hash);
  std::string getstring(uint32_t ordinal, uint32_t index, uint32_t ownerTag, uint32_t hash) const;
  const std::string& getstringByRef(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                    uint32_t hash) const;
  // The string object itself; writing a non-empty text through it sets the field.
  std::string& getpstringobjectByRef(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                     uint32_t hash);

  // The pointer slot of a nested object of class (childModule, childNumber).
  // With `create` a missing child is made first; otherwise the slot may hold
  // nullptr. The message owns whatever the slot points to. `access` is kept
  // for the callers' form; every caller passes true.
  WQMessageBase*& getObjectAccessor(bool access, bool create, uint32_t ordinal, uint32_t index,
                                    uint32_t ownerTag, uint32_t hash, uint32_t childModule,
                                    uint32_t childNumber);
  // Stores a copy of `child`, which must be of the field's class.
  void setObjectAccessor(const WQMessageBase& child, uint32_t ordinal, uint32_t index,
                         uint32_t ownerTag, uint32_t hash);

  // Lists. Every call for one field returns the same list object, whatever
  // `startIteration` says (loops pass true to start and false to test the
  // end). A list counts as set once it was set or holds items.
  std::vector<int>& getlistint(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                               uint32_t hash, bool startIteration);
  std::vector<unsigned int>& getlistuint(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                         uint32_t hash, bool startIteration);
  std::vector<long long>& getlistlonglong(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                          uint32_t hash, bool startIteration);
  std::vector<unsigned long>& getlistulong(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                           uint32_t hash, bool startIteration);
  std::vector<std::string>& getliststring(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                          uint32_t hash, bool startIteration);
  // Items are held as WQMessageBase of the field's class.
  std::vector<WQMessageBase>& getlistobject(uint32_t ordinal, uint32_t index, uint32_t ownerTag,
                                            uint32_t hash, bool startIteration);

  // Replace a list with a copy of *values (which must not be null).
  void setlistint(uint32_t ordinal, uint32_t index, const std::vector<int>* values,
                  uint32_t ownerTag, uint32_t hash);
  void setlistuint(uint32_t ordinal, uint32_t index, const std::vector<unsigned int>* values,
                   uint32_t ownerTag, uint32_t hash);
  void setlistlonglong(uint32_t ordinal, uint32_t index, const std::vector<long long>* values,
                       uint32_t ownerTag, uint32_t hash);
  void setlistulong(uint32_t ordinal, uint32_t index, const std::vector<unsigned long>* values,
                    uint32_t ownerTag, uint32_t hash);
  void setlistobject(uint32_t ordinal, uint32_t index, const std::vector<WQMessageBase>* values,
                     uint32_t ownerTag, uint32_t hash);

  // XML text. `indent` false gives the compact form used on the wire and in
  // files: the declaration, then the root element named after the class
  // ("<Indexing_StreamInfo ..."). Integer and string fields are attributes,
  // nested objects and lists child elements. On failure `out` is empty; a
  // string holding a control character other than tab, line feed and
  // carriage return (or U+FFFE, U+FFFF, a surrogate) is kWQXmlForbiddenChar.
  int serialize(std::string& out, bool indent) const;
  // Fill this object from XML text of its own class. On failure the object
  // is left as it was. Only catalogued classes can be read. Text holding a
  // character XML 1.0 does not allow, raw or as a character reference, is
  // kWQXmlBadText.
  int unserialize(const std::string& text);
  int unserialize(const char* text);

  // The whole content of an open file is one message. readXmlFromFile reads
  // from the file's start and returns an EWQXmlResult; dumpXmlToFile replaces
  // the content and returns true on success.
  int readXmlFromFile(CZuFile* file);
  bool dumpXmlToFile(CZuFile* file) const;

  // One line for logs: the compact XML without the declaration.
  std::string AsString() const;

 private:
  friend struct WQMessageAccess;

  uint32_t module_;
  uint32_t number_;
  uint32_t tag_;
  const WQClassInfo* class_;  // nullptr for an uncatalogued class
  std::unique_ptr<WQFieldTable> fields_;
  // Slot handed out by a refused getObjectAccessor; deleted with the message.
  WQMessageBase* refusedChild_ = nullptr;
};
