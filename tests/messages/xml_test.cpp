// The XML form: every catalogued class round-trips, the text has the shape
// peers rely on, and hostile text fails cleanly.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "message_fill.h"
#include "messages/message_classes.h"
#include "messages/xml_decoder.h"
#include "messages/xml_tree.h"

namespace {

// Checks the XML form in both directions, comparing written text with exact strings or reading it
// back, and feeding broken text to the readers. An object's unserialize expects its own class,
// XMLDecoder::unSerialize chooses the class from the root element, and WQReadXmlTree takes a
// document that is not one message. Texts name a field while accessors address it by numbers, so
// the two must be kept in step by hand: streamName is 8, 14 and 0xbf78bb. Failure tests start from
// an object or string that already holds something, to see whether it is kept or cleared.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>";

TEST(XmlTest, EveryClassRoundTrips) {
  for (const WQClassInfo& cls : WQCatalogue::Classes()) {
    SCOPED_TRACE(cls.qualifiedName);
    std::unique_ptr<WQMessageBase> filled(cls.make());
    FillAll(*filled, 5);
    for (bool indent : {false, true}) {
      std::string text;
      ASSERT_EQ(filled->serialize(text, indent), 0);
      // rfind with position 0 can match at the start alone, so this is a prefix test. With indent
      // a line feed stands between the declaration and the root element.
      EXPECT_EQ(text.rfind(kDeclaration + std::string(indent ? "\n<" : "<") + cls.elementName, 0),
                0u)
          << text.substr(0, 120);

      // A new object of the same class, so nothing in it can come from the one that was written.
      std::unique_ptr<WQMessageBase> read(cls.make());
      ASSERT_EQ(read->unserialize(text), 0) << text;
      EXPECT_TRUE(SameFields(*filled, *read));

      std::string why;
      // The decoder is given no class; the tag check below shows that it found the right one from
      // the text.
      std::unique_ptr<WQMessageBase> decoded(XMLDecoder::unSerialize(text, &why));
      ASSERT_NE(decoded, nullptr) << why;
      EXPECT_EQ(decoded->getTagID(), cls.tag);
      EXPECT_TRUE(SameFields(*filled, *decoded));
    }
  }
}

TEST(XmlTest, FlatRecordIsOneSelfClosedElement) {
  Common::Ack ack;
  ack.setint64(1, 1, 4294967295ll, ack.getTagID(), 0x9cb015);  // code -1 as carried
  std::string text;
  ASSERT_EQ(ack.serialize(text, false), 0);
  EXPECT_EQ(text, std::string(kDeclaration) + "<Common_Ack errorCode=\"4294967295\"/>");
  // AsString gives the element without the XML declaration.
  EXPECT_EQ(ack.AsString(), "<Common_Ack errorCode=\"4294967295\"/>");
}

// The records of a swept log that the lean update document renames hold
// scalar fields only: each, fully filled, is one self-closed element.
TEST(XmlTest, SweptLogRecordsAreOneElementEach) {
  for (uint32_t tag :
       {App::SQLDbBackupInfo::kTag, App::SQLDbBackupFileInfo::kTag, App::SQLDbAfileInfo::kTag}) {
    const WQClassInfo* cls = WQCatalogue::FindByTag(tag);
    ASSERT_NE(cls, nullptr);
    std::unique_ptr<WQMessageBase> filled(cls->make());
    FillAll(*filled, 3);
    std::string text;
    ASSERT_EQ(filled->serialize(text, false), kWQXmlOk);
    // sizeof counts the terminating NUL of the array, so one less is the length of the
    // declaration.
    const std::string body = text.substr(sizeof kDeclaration - 1);
    SCOPED_TRACE(body);
    EXPECT_EQ(body.rfind("<" + cls->elementName + " ", 0), 0u);
    // Searching from 1 skips the opening bracket. A further one could only start a child or an end
    // tag, because a bracket inside a value is written as &lt;.
    EXPECT_EQ(body.find('<', 1), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 2), "/>");
  }
}

// The exact unindented text of nested objects and lists, with the escaping
// of attribute values (peers and files read this form).
TEST(XmlTest, NestedObjectsAndListsHaveTheirExactUnindentedForm) {
  Indexing::HandleLogFileReq request;
  WQMessageBase*& info = request.getObjectAccessor(true, true, 1, 1, request.getTagID(), 0xc4684e,
                                                   Indexing::StreamInfo::kModule,
                                                   Indexing::StreamInfo::kNumber);
  // Holds the characters that need care in an attribute: <, &, the double quote, tab, line feed
  // and carriage return come out escaped, while >, the single quote and the two bytes of U+00E9
  // stay as they are.
  info->setstring(8, 14, "s<1>&\"'\t\n\r\xc3\xa9", Indexing::StreamInfo::kTag, 0xbf78bb);
  // Set after the child, yet written ahead of it: scalar fields become attributes of the start tag
  // and objects become elements inside it.
  request.setstring(2, 2, "/a/ActionLog_1.al", request.getTagID(), 0x57cae0);

  Indexing::StreamDirInfo dir;
  // The empty item must survive as v="" and not be dropped, or the list would shrink on its way
  // through XML.
  dir.getliststring(2, 5, dir.getTagID(), 0x42c824, true) = {"a&b", ""};
  // The smallest and largest 32-bit unsigned values, written in plain decimal.
  std::vector<unsigned int> ids = {0, 4294967295u};
  dir.setlistuint(3, 6, &ids, dir.getTagID(), 0x91de96);
  dir.setint64(4, 7, -12, dir.getTagID(), 0xf0c0d2);

  // With no field set there are neither attributes nor children, so the element closes itself.
  Indexing::StreamInfo empty;
  const struct {
    const WQMessageBase* message;
    std::string text;
  } cases[] = {
      {&request,
       "<Indexing_HandleLogFileReq logFilePath=\"/a/ActionLog_1.al\"><streamInfo "
       "streamName=\"s&lt;1>&amp;&quot;'&#09;&#10;&#13;\xc3\xa9\"/></Indexing_HandleLogFileReq>"},
      {&dir,
       "<Indexing_StreamDirInfo alwaysValid=\"-12\"><componentIds><item v=\"a&amp;b\"/><item "
       "v=\"\"/></componentIds><streamArchFileIds><item v=\"0\"/><item "
       "v=\"4294967295\"/></streamArchFileIds></Indexing_StreamDirInfo>"},
      {&empty, "<Indexing_StreamInfo/>"},
  };
  for (const auto& c : cases) {
    std::string text;
    ASSERT_EQ(c.message->serialize(text, false), kWQXmlOk);
    EXPECT_EQ(text, kDeclaration + c.text);
    EXPECT_EQ(c.message->AsString(), c.text);
  }
}

TEST(XmlTest, UnserializeFromCharText) {
  Indexing::TransferStatusResp resp;
  ASSERT_EQ(resp.unserialize("<Indexing_TransferStatusResp pendingWork=\"3\"/>"), 0);
  EXPECT_EQ(resp.getint64(1, resp.getTagID(), 0x2d3db8), 3);
  // The cast picks the overload for C strings; a null pointer is answered with a result code and
  // not read.
  EXPECT_EQ(resp.unserialize(static_cast<const char*>(nullptr)), kWQXmlBadText);
}

TEST(XmlTest, UnwritableMessagesFailToSerialize) {
  Indexing::StreamInfo s;
  // The length 3 is given because the string would otherwise end at the NUL, and the case would
  // test a harmless "a".
  s.setstring(8, 14, std::string("a\0b", 3), s.getTagID(), 0xbf78bb);
  // Old content in the output must be cleared on failure, so a caller cannot take it for the new
  // text.
  std::string text = "stale";
  EXPECT_EQ(s.serialize(text, false), kWQXmlUnwritable);
  EXPECT_TRUE(text.empty());

  Indexing::JobCommit commit;  // an item of another class put in by reference
  // setlistobject would refuse this item, but a push through the reference passes no check, so the
  // mismatch is caught on writing.
  commit.getlistobject(1, 1, commit.getTagID(), 0x236ce4, true).push_back(Common::Ack());
  EXPECT_EQ(commit.serialize(text, false), kWQXmlUnwritable);

  // A chain deeper than the nesting cap (only an uncatalogued class can hold one).
  WQMessageBase top(7, 3);
  WQMessageBase* at = &top;
  // Goes two levels past the limit. Each step makes a child of the same uncatalogued class and
  // moves down into it.
  for (int i = 0; i < kWQMaxNesting + 2; ++i) {
    at = at->getObjectAccessor(true, true, 1, 1, at->getTagID(), 0x1, 7, 3);
  }
  EXPECT_EQ(top.serialize(text, false), kWQXmlTooDeep);
}

// Gives all opening tags and then all closing ones: depth 2 with <a> and </a> gives
// <a><a></a></a>.
std::string Nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Each text goes into an Indexing::StreamInfo that already holds a job id;
// a failure must leave it as it was.
TEST(XmlTest, HostileTextFailsCleanly) {
  // The result expected is that of unserialize. Broken XML gives kWQXmlBadText, a root of another
  // class kWQXmlWrongClass, and well-formed text that does not fit the class kWQXmlBadField. The
  // 100000 nested elements must end in such a code too, and not exhaust the stack.
  struct Case {
    const char* what;
    std::string text;
    int result;
  };
  const std::string root = "<Indexing_StreamInfo ";
  const Case cases[] = {
      {"garbage", "\x01\xff not xml at all <<<", kWQXmlBadText},
      {"empty", "", kWQXmlBadText},
      {"unclosed", root + "jobId=\"1\">", kWQXmlBadText},
      {"two roots", root + "/>" + root + "/>", kWQXmlBadText},
      {"NUL inside", root + std::string("jobId=\"1\0\"/>", 12), kWQXmlBadText},
      {"deep unknown nesting", root + ">" + Nested("<a>", "</a>", 100000) + "</Indexing_StreamInfo>",
       kWQXmlBadField},
      {"another class", "<Common_Ack errorCode=\"1\"/>", kWQXmlWrongClass},
      {"unknown class", "<Foo_Bar/>", kWQXmlWrongClass},
      {"unknown field", root + "nosuch=\"1\"/>", kWQXmlBadField},
      {"number too big", root + "jobId=\"99999999999999999999\"/>", kWQXmlBadField},
      {"not a number", root + "jobId=\"12abc\"/>", kWQXmlBadField},
      {"empty number", root + "jobId=\"\"/>", kWQXmlBadField},
      {"number with blank", root + "jobId=\" 1\"/>", kWQXmlBadField},
      {"field given twice", root + "jobId=\"1\" jobId=\"2\"/>", kWQXmlBadField},
      {"value as element", root + "><jobId/></Indexing_StreamInfo>", kWQXmlBadField},
      {"object as value", root + "idxDbInfo=\"x\"/>", kWQXmlBadField},
      {"text in element", root + ">hello</Indexing_StreamInfo>", kWQXmlBadField},
      {"bad field in child", root + "><idxDbInfo dbName=\"d\" x=\"1\"/></Indexing_StreamInfo>",
       kWQXmlBadField},
      {"child given twice",
       root + "><idxDbInfo/><idxDbInfo/></Indexing_StreamInfo>", kWQXmlBadField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indexing::StreamInfo s;
    // A job id set beforehand shows whether a failed read touches the object; several texts carry
    // a valid jobId ahead of the broken part.
    s.setint64(1, 1, 5, s.getTagID(), 0x9a9b8);
    EXPECT_EQ(s.unserialize(c.text), c.result);
    EXPECT_EQ(s.getint64(1, s.getTagID(), 0x9a9b8), 5);
    EXPECT_FALSE(s.isSet(8, s.getTagID(), 0xbf78bb));
    if (c.text.rfind("<Common_Ack", 0) == 0) continue;  // a good Ack for the decoder
    std::string why;
    // The decoder needs a known class as well, so <Foo_Bar/> fails here too; each refusal has to
    // come with a reason.
    EXPECT_EQ(XMLDecoder::unSerialize(c.text, &why), nullptr);
    EXPECT_FALSE(why.empty());
  }
}

TEST(XmlTest, HostileListsFailCleanly) {
  // Each text stands inside an otherwise empty JobCommit. The number cases sit just outside the
  // unsigned 32-bit range: -1 is below it, and 4294967296 is 2 to the power of 32, one above the
  // largest value.
  struct Case {
    const char* what;
    std::string lists;
  };
  const Case cases[] = {
      {"negative unsigned", "<archFileIds><item v=\"-1\"/></archFileIds>"},
      {"unsigned above 32 bits", "<archFileIds><item v=\"4294967296\"/></archFileIds>"},
      {"item with a second value", "<archFileIds><item v=\"1\" w=\"2\"/></archFileIds>"},
      {"item of another name", "<archFileIds><value v=\"1\"/></archFileIds>"},
      {"item with content", "<archFileIds><item v=\"1\"><x/></item></archFileIds>"},
      {"attribute on the list", "<archFileIds n=\"1\"/>"},
      {"object item of another class",
       "<streamFilesCounts><Common_Ack/></streamFilesCounts>"},
      {"bad field in an object item",
       "<streamFilesCounts><Indexing_StreamFilesCount logCount=\"x\"/></streamFilesCounts>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indexing::JobCommit commit;
    EXPECT_EQ(commit.unserialize("<Indexing_JobCommit>" + c.lists + "</Indexing_JobCommit>"),
              kWQXmlBadField);
    // The list of ids stays unset, so a first item that was read is not left behind when something
    // later in the list fails.
    EXPECT_FALSE(commit.isSet(2, commit.getTagID(), 0x215dd2));
  }
  Indexing::TransferFileReq req;  // signed 32-bit engine types
  // 2147483648 would fit an unsigned 32-bit field but is one more than a signed one can hold.
  EXPECT_EQ(req.unserialize("<Indexing_TransferFileReq><engineTypes><item v=\"2147483648\"/>"
                            "</engineTypes></Indexing_TransferFileReq>"),
            kWQXmlBadField);
}

// A standard parser refuses a document holding a character XML 1.0 does not
// allow, raw or as a character reference; so does the decoder, and what it
// takes writes back as a document such a parser reads.
TEST(XmlTest, CharactersXmlForbidsAreRefusedRawOrAsReferences) {
  struct Case {
    const char* what;
    std::string value;     // as written between the quotes
    bool taken;
    std::string decoded;   // the value read, when taken
  };
  // The accepted values mark the edges of what XML 1.0 allows: tab, line feed and carriage return
  // are the permitted characters below U+0020, and U+10FFFF is the last code point. The escaped
  // ampersand must be decoded once: &amp;#1; becomes the four characters &#1; and not the
  // character U+0001.
  const Case cases[] = {
      {"&#1;", "a&#1;b", false, ""},
      {"&#31;", "a&#31;b", false, ""},
      {"&#x1F;", "a&#x1F;b", false, ""},
      {"&#xFFFE;", "a&#xFFFE;b", false, ""},
      {"&#xFFFF;", "&#xFFFF;", false, ""},
      {"&#0;", "a&#0;b", false, ""},
      {"a surrogate", "&#xD800;", false, ""},
      {"past U+10FFFF", "&#x110000;", false, ""},
      {"far past U+10FFFF", "&#99999999999999999999;", false, ""},
      {"raw control character", "a\x01b", false, ""},
      {"raw U+FFFE", "a\xef\xbf\xbe" "b", false, ""},
      {"reference without digits", "&#x;", false, ""},
      {"reference without its end", "&#49 b", false, ""},
      {"&#9;", "a&#9;b", true, "a\tb"},
      {"&#10;", "a&#10;b", true, "a\nb"},
      {"&#13;", "a&#13;b", true, "a\rb"},
      {"&#x20;", "a&#x20;b", true, "a b"},
      {"&#x10FFFF;", "&#x10FFFF;", true, "\xf4\x8f\xbf\xbf"},
      {"an escaped ampersand", "&amp;#1;", true, "&#1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = "<Indexing_StreamInfo streamName=\"" + c.value + "\"/>";
    Indexing::StreamInfo s;
    s.setint64(1, 1, 5, s.getTagID(), 0x9a9b8);
    std::string why;
    // Decoded before the branch, so object and decoder judge the same text in both outcomes.
    std::unique_ptr<WQMessageBase> decoded(XMLDecoder::unSerialize(text, &why));
    if (!c.taken) {
      EXPECT_EQ(s.unserialize(text), kWQXmlBadText);
      EXPECT_EQ(s.getint64(1, s.getTagID(), 0x9a9b8), 5) << "a refused text changed the object";
      EXPECT_EQ(decoded, nullptr);
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_EQ(s.unserialize(text), kWQXmlOk);
    EXPECT_EQ(s.getstring(8, 14, s.getTagID(), 0xbf78bb), c.decoded);
    ASSERT_NE(decoded, nullptr) << why;
    std::string written;
    // Writing again has to escape what was decoded. A raw tab or line feed in an attribute would
    // be turned into a space by a standard parser, and a bare & in &#1; would become a forbidden
    // reference.
    ASSERT_EQ(s.serialize(written, false), kWQXmlOk);
    Indexing::StreamInfo again;
    ASSERT_EQ(again.unserialize(written), kWQXmlOk) << written;
    EXPECT_EQ(again.getstring(8, 14, again.getTagID(), 0xbf78bb), c.decoded);
  }
  // A value that opens a comment hides nothing.
  Indexing::StreamInfo s;
  // A scan that took <!-- for the start of a comment would skip ahead to --> in the third value
  // and miss the &#1; between them.
  EXPECT_EQ(s.unserialize("<Indexing_StreamInfo streamName=\"<!--\" altDbName=\"&#1;\" "
                          "backupSetName=\"-->\"/>"),
            kWQXmlBadText);
}

TEST(XmlTest, StringsHoldingCharactersXmlForbidsFailToSerialize) {
  struct Case {
    const char* what;
    std::string value;
    int result;
  };
  // The values lie close to the border: U+FFFD ends in the byte bd and is allowed, while U+FFFE,
  // with the same first two bytes, ends in be and is not. The bytes ed a0 80 would be the
  // surrogate U+D800.
  const Case cases[] = {
      {"U+0001", "a\x01b", kWQXmlForbiddenChar},
      {"U+001F", "\x1f", kWQXmlForbiddenChar},
      {"U+FFFE", "a\xef\xbf\xbe", kWQXmlForbiddenChar},
      {"U+FFFF", "\xef\xbf\xbf", kWQXmlForbiddenChar},
      {"a surrogate", "\xed\xa0\x80", kWQXmlForbiddenChar},
      {"tab, line feed, carriage return", "a\tb\nc\rd", kWQXmlOk},
      {"U+FFFD", "\xef\xbf\xbd", kWQXmlOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indexing::StreamInfo value;
    value.setstring(8, 14, c.value, value.getTagID(), 0xbf78bb);
    std::string text = "stale";
    EXPECT_EQ(value.serialize(text, false), c.result);
    // The text is empty exactly when writing failed, so neither "stale" nor a half-written
    // document is left.
    EXPECT_EQ(text.empty(), c.result != kWQXmlOk);

    Indexing::StreamDirInfo list;  // the same in a list of strings
    // List items are written by another path than attributes, so they need the same check.
    list.getliststring(2, 5, list.getTagID(), 0x42c824, true).push_back(c.value);
    EXPECT_EQ(list.serialize(text, false), c.result);
  }
  EXPECT_STREQ(WQXmlResultText(kWQXmlForbiddenChar),
               "a string holds a character XML 1.0 does not allow");
}

// Long runs of plain text are scanned a word at a time: a forbidden
// character is found at whatever offset it sits, raw or as a reference, and
// what is allowed there passes.
TEST(XmlTest, ForbiddenCharactersAreFoundAtEveryOffsetOfALongText) {
  struct Case {
    const char* what;
    std::string value;
    int written;  // serialising the value raw
  };
  const Case cases[] = {
      {"U+0001", "\x01", kWQXmlForbiddenChar},
      {"U+001F", "\x1f", kWQXmlForbiddenChar},
      {"U+FFFE", "\xef\xbf\xbe", kWQXmlForbiddenChar},
      {"a surrogate", "\xed\xa0\x80", kWQXmlForbiddenChar},
      {"past U+10FFFF", "\xf4\x90\x80\x80", kWQXmlForbiddenChar},
      {"tab", "\t", kWQXmlOk},
      {"U+00E9", "\xc3\xa9", kWQXmlOk},
      {"U+FFFD", "\xef\xbf\xbd", kWQXmlOk},
  };
  // 24 characters make three words of eight bytes, so the loop puts the character at each position
  // within a word and at both ends of the text.
  const std::string pad(24, 'p');
  for (const Case& c : cases) {
    for (size_t at = 0; at <= pad.size(); ++at) {
      SCOPED_TRACE(std::string(c.what) + " at offset " + std::to_string(at));
      Indexing::StreamInfo value;
      // At offset 7 the three bytes of U+FFFE take positions 7 to 9 and so lie across the border
      // of an eight-byte word, where a check of single words could miss them.
      value.setstring(8, 14, pad.substr(0, at) + c.value + pad.substr(at), value.getTagID(),
                      0xbf78bb);
      std::string text;
      EXPECT_EQ(value.serialize(text, false), c.written);
    }
  }
  for (size_t at = 0; at <= pad.size(); ++at) {
    SCOPED_TRACE("&#1; at offset " + std::to_string(at));
    Indexing::StreamInfo s;
    // The same offsets for reading, where the text around the value shifts the start of the run as
    // well.
    EXPECT_EQ(s.unserialize("<Indexing_StreamInfo streamName=\"" + pad.substr(0, at) + "&#1;" +
                            pad.substr(at) + "\"/>"),
              kWQXmlBadText);
    // The same object takes the allowed reference right after the refusal, so a failed read leaves
    // it usable.
    EXPECT_EQ(s.unserialize("<Indexing_StreamInfo streamName=\"" + pad.substr(0, at) + "&#9;" +
                            pad.substr(at) + "\"/>"),
              kWQXmlOk);
  }
}

// No DOCTYPE is processed, so entity definitions cannot multiply the text.
TEST(XmlTest, EntitiesAreNotExpanded) {
  // If the definitions were applied, &b; would grow to eight times ten letters. Here the DOCTYPE
  // is passed over and the reference stays in the value as three plain characters.
  const std::string text =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      "<Indexing_StreamInfo streamName=\"&b;\"/>";
  Indexing::StreamInfo s;
  ASSERT_EQ(s.unserialize(text), 0);
  EXPECT_EQ(s.getstring(8, 14, s.getTagID(), 0xbf78bb), "&b;");
}

// A document that is not one message is read as a tree whose elements keep
// their own text, which reads again as the record it came from.
TEST(XmlTest, DocumentTreeKeepsEachElementsOwnText) {
  const std::string document =
      std::string(kDeclaration) +
      "<Doc version=\"2\"><Part n=\"1\"><Common_Ack errorCode=\"7\" "
      "errorMessage=\"a&amp;b&#10;\"/></Part><Part n=\"2\">x</Part></Doc>";
  WQXmlElement root;
  ASSERT_EQ(WQReadXmlTree(document, root), kWQXmlOk);
  EXPECT_EQ(root.name, "Doc");
  ASSERT_NE(root.Attribute("version"), nullptr);
  EXPECT_EQ(*root.Attribute("version"), "2");
  // An attribute that is absent gives null, which keeps it apart from one that is present but
  // empty.
  EXPECT_EQ(root.Attribute("n"), nullptr);
  ASSERT_EQ(root.children.size(), 2u);
  // The first Part holds just an element, the second the letter x, so hasText speaks of an
  // element's own characters and not of its children.
  EXPECT_FALSE(root.children[0].hasText);
  EXPECT_TRUE(root.children[1].hasText);
  ASSERT_EQ(root.children[0].children.size(), 1u);
  Common::Ack ack;
  // The element's xml is its text as it stood, still escaped. unserialize therefore decodes it for
  // the first time, and a&amp;b&#10; becomes a&b and a line feed.
  ASSERT_EQ(ack.unserialize(root.children[0].children[0].xml), kWQXmlOk);
  EXPECT_EQ(ack.getstring(2, 2, Common::Ack::kTag, 0x9044d4), "a&b\n");

  std::string deep;
  // Because of <= the loop wraps one time more than the limit: with a limit of 3 it would build
  // four nested elements.
  for (int i = 0; i <= kWQMaxNesting; ++i) deep = "<e>" + deep + "</e>";
  const struct {
    const char* name;
    std::string text;
    int result;
  } bad[] = {
      {"cut short", "<Doc><Part>", kWQXmlBadText},
      {"two roots", "<a/><b/>", kWQXmlBadText},
      {"a forbidden character", "<a v=\"\x01\"/>", kWQXmlBadText},
      {"too deep", deep, kWQXmlTooDeep},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    WQXmlElement tree;
    std::string why;
    EXPECT_EQ(WQReadXmlTree(c.text, tree, &why), c.result);
    EXPECT_FALSE(why.empty());
    // Even the text cut short, whose root had already been opened, leaves the caller's element
    // empty.
    EXPECT_TRUE(tree.name.empty());
  }
}

}  // namespace
