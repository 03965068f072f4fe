// XML primitives: the token reader, the typed element parsers, skipping,
// the line parsers, entity conversion, IO_STREAM and MFILE.
#include "support/xml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "support/error_numbers.h"

namespace {

using tq_test::ScratchDir;

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// A read-only FILE over bytes that may contain NULs.
FilePtr file_over(const std::string& bytes) {
  // fmemopen keeps a pointer to the buffer; keep one alive per stream.
  static std::vector<std::unique_ptr<std::string>> keep;
  // Each string sits behind its own pointer, so growth of the vector moves the pointers and not
  // the bytes that open streams still read. Empty input gets one NUL as backing while the stream
  // length passed below stays zero.
  keep.emplace_back(new std::string(bytes.empty() ? std::string(1, '\0') : bytes));
  return FilePtr(fmemopen(&(*keep.back())[0], bytes.empty() ? 0 : bytes.size(), "r"), fclose);
}

// Picks which attach call feeds the reader. The two inputs are not equivalent: a 0xFF byte or a
// NUL can end one of them and not the other.
enum class Source { kMemory, kFile };

// Every token read_tag hands out, as "T:" tag or "X:" text, then "END".
std::vector<std::string> tokens_of(const std::string& doc, Source src) {
  IO_STREAM in;
  // A unique_ptr runs its deleter only on a non-null pointer, so a memory run never reaches
  // fclose. In a file run the stream must stay open until the last read_tag, which is why the
  // owner lives at function scope.
  FilePtr f(nullptr, fclose);
  if (src == Source::kFile) {
    f = file_over(doc);
    in.attach_file(f.get());
  } else {
    in.attach_read_buffer(doc.c_str());
  }
  XML_READER xp(&in);
  std::vector<std::string> out;
  // Bounds a reader that stops consuming input. The loop allows two calls more than there are
  // bytes, enough for one token per byte and the final end report; a reader that stalls falls out
  // and fails on the marker instead of hanging.
  for (size_t guard = 0; guard <= doc.size() + 1; guard++) {
    // A true result means the input is exhausted and no token was delivered, the reverse of what
    // the name may suggest. The tests below therefore use ASSERT_FALSE wherever a token must be
    // there.
    if (xp.read_tag()) {
      out.push_back("END");
      return out;
    }
    // The token is copied at once because the reader reuses the same array for the next one.
    out.push_back((xp.token_is_tag ? "T:" : "X:") + std::string(xp.token));
  }
  out.push_back("NO PROGRESS");
  return out;
}

// ------------------------------------------------------------ token reader

struct TokenCase {
  const char* what;
  std::string doc;
  std::vector<std::string> want;
  // Both flags default to true, so a row runs over each source unless it says otherwise. Rows turn
  // one off where the byte values themselves make the sources differ.
  bool memory = true;  // run over an in-memory text
  bool file = true;    // run over a stdio file
};

std::string repeat(const std::string& s, size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) r += s;
  return r;
}

TEST(XmlReadTag, TokenSequences) {
  const std::string text300 = repeat("x", 300);
  // Fifteen bytes repeated 7000 times make 105000. The text keeps coming close to the end of a
  // comment, with two dashes, a space and a bracket at each join, but the true closing sequence
  // appears only at the very end.
  const std::string long_comment = "<!--" + repeat("- > -- >> <a> -", 7000) + "-->";
  // Overlong input has two outcomes here: 300 characters of text are cut to 246 and the closing
  // tag still follows, while 5000 characters lose the text and everything after it. The row with
  // an embedded NUL gives its length, 4 + 1 + 4 = 9, because a plain literal would stop at the
  // NUL.
  const std::vector<TokenCase> cases = {
      {"element", "<a>1</a>", {"T:a", "X:1", "T:/a", "END"}},
      {"whitespace trimmed",
       " \t\n<a>  hello world \r\n</a>",
       {"T:a", "X:hello world", "T:/a", "END"}},
      {"self-closing with attribute", "<x a=\"1\"/>", {"T:x/", "END"}},
      {"self-closing with space", "<x />", {"T:x/", "END"}},
      {"xml declaration", "<?xml version=\"1.0\"?><r/>", {"T:?xml", "T:r/", "END"}},
      {"comment", "<!-- c --><a/>", {"T:a/", "END"}},
      {"empty comment", "<!----><a/>", {"T:a/", "END"}},
      {"comment with dashes", "<!-- a -- b -> c ---><a/>", {"T:a/", "END"}},
      {"100 KB comment", long_comment + "<a/>", {"T:a/", "END"}},
      {"comment between elements",
       "<a>1</a><!--x--><b>2</b>",
       {"T:a", "X:1", "T:/a", "T:b", "X:2", "T:/b", "END"}},
      {"unterminated comment", "<a/><!-- never closed", {"T:a/", "END"}},
      {"unterminated tag", "<a/><abc", {"T:a/", "END"}},
      {"text at end of input is lost", "<a/>tail", {"T:a/", "END"}},
      {"cdata", "<![CDATA[ x ]]>", {"X:x", "END"}},
      {"cdata keeps brackets and markup",
       "<![CDATA[a]]b>c<d>&amp;]]>",
       {"X:a]]b>c<d>&amp;", "END"}},
      {"unterminated cdata", "<![CDATA[ abc ]]", {"END"}},
      {"246-character cut",
       "<a>" + text300 + "</a>",
       {"T:a", "X:" + text300.substr(0, 246), "T:/a", "END"}},
      {"text longer than the token buffer", "<a>" + repeat("y", 5000) + "</a>", {"T:a", "END"}},
      {"tag name longer than the token buffer", "<" + repeat("n", 5000) + ">", {"END"}},
      {"high bytes are not whitespace",
       "<a>\xa0x\xe9\xa0</a>",
       {"T:a", "X:\xa0x\xe9\xa0", "T:/a", "END"}},
      {"0xFF ends an in-memory text", "<a/>\xff<b/>", {"T:a/", "END"}, true, false},
      {"0xFF is a byte in a file", "<a/>\xff<b/>", {"T:a/", "X:\xff", "T:b/", "END"}, false, true},
      {"NUL ends a file", std::string("<a/>\0<b/>", 9), {"T:a/", "END"}, false, true},
      {"empty input", "", {"END"}},
      {"whitespace only", " \n\t ", {"END"}},
  };
  for (const auto& c : cases) {
    // From memory a 0xFF byte is read as a signed char, -1, which equals EOF, so the same document
    // ends early there and goes on in a file. Two rows share that document and split it between
    // the flags.
    if (c.memory) {
      EXPECT_EQ(tokens_of(c.doc, Source::kMemory), c.want) << c.what << " (memory)";
    }
    if (c.file) {
      EXPECT_EQ(tokens_of(c.doc, Source::kFile), c.want) << c.what << " (file)";
    }
  }
}

TEST(XmlReadTag, AttributeBuffer) {
  struct Case {
    std::string doc;
    // The size counts the terminator: 8 keeps the seven characters up to the h of homeXXXX, 1
    // keeps nothing, and 256 keeps three characters of the long attribute's opening plus 252
    // letters.
    int attr_size;
    const char* want_token;
    std::string want_attr;
  };
  const std::vector<Case> cases = {
      {"<venue name=\"home\">", 256, "venue", "name=\"home\""},
      {"<x a=\"1\"/>", 256, "x/", "a=\"1\""},
      {"<x  a = \"1\" >", 256, "x", " a = \"1\" "},
      {"<venue name=\"homeXXXX\">", 8, "venue", "name=\"h"},
      {"<venue name=\"home\">", 1, "venue", ""},
      {"<venue>", 256, "venue", ""},
      {"<venue k=\"" + repeat("v", 10000) + "\">", 256, "venue", "k=\"" + repeat("v", 252)},
  };
  for (const auto& c : cases) {
    IO_STREAM in;
    // The sibling shows that a cut attribute is still consumed up to the end of its tag; leftover
    // characters would turn up as the next token.
    std::string doc = c.doc + "<next/>";
    in.attach_read_buffer(doc.c_str());
    XML_READER xp(&in);
    std::vector<char> attr(c.attr_size + 1, '#');  // one guard byte past the size
    ASSERT_FALSE(xp.read_tag(attr.data(), c.attr_size)) << c.doc.substr(0, 40);
    EXPECT_STREQ(xp.token, c.want_token);
    EXPECT_EQ(std::string(attr.data()), c.want_attr) << c.doc.substr(0, 40);
    EXPECT_EQ(attr[c.attr_size], '#') << "wrote past the attribute buffer";
    // A later token without attributes leaves the buffer empty.
    ASSERT_FALSE(xp.read_tag(attr.data(), c.attr_size));
    EXPECT_STREQ(xp.token, "next/");
    EXPECT_STREQ(attr.data(), "");
  }
}

TEST(XmlReadTag, MatchTag) {
  IO_STREAM in;
  in.attach_read_buffer("<a></a>");
  XML_READER xp(&in);
  ASSERT_FALSE(xp.read_tag());
  // The match is on the whole name: a longer name does not match, and the slash of a closing tag
  // is part of the name. Start and end tags can therefore never be confused.
  EXPECT_TRUE(xp.match_tag("a"));
  EXPECT_FALSE(xp.match_tag("ab"));
  EXPECT_FALSE(xp.match_tag("/a"));
  ASSERT_FALSE(xp.read_tag());
  EXPECT_TRUE(xp.match_tag("/a"));
  EXPECT_FALSE(xp.match_tag("a"));
}

TEST(XmlReadStartTag, FirstTagOfDocument) {
  struct Case {
    const char* doc;
    bool want;
  };
  // One XML declaration, white space and comments may come before the wanted tag. A second
  // declaration, text, another tag or the self-closing form of the wanted one makes the call fail.
  const std::vector<Case> cases = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<vbox_job>", true},
      {"<vbox_job>", true},
      {"  <!-- generated -->\n<vbox_job>", true},
      {"<other>", false},
      {"<vbox_job/>", false},
      {"<?xml?><?xml?><vbox_job>", false},
      {"text<vbox_job>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    IO_STREAM in;
    in.attach_read_buffer(c.doc);
    XML_READER xp(&in);
    // A sentinel is planted because read_start_tag leaves token alone. A caller must not look at
    // token after it, since it holds whatever was there before.
    strcpy(xp.token, "untouched");
    // Here true means the tag was found, the opposite sense of read_tag, where true reports the
    // end of input.
    EXPECT_EQ(xp.read_start_tag("vbox_job"), c.want) << c.doc;
    EXPECT_STREQ(xp.token, "untouched") << "the start tag is not read into token";
  }
}

// ---------------------------------------------------------- typed parsers

enum class Kind { kInt, kUlong, kUllong, kDouble, kBool, kText, kString };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::kInt:
      return "parse_int";
    case Kind::kUlong:
      return "parse_ulong";
    case Kind::kUllong:
      return "parse_ullong";
    case Kind::kDouble:
      return "parse_double";
    case Kind::kBool:
      return "parse_bool";
    case Kind::kText:
      return "parse_text";
    case Kind::kString:
      return "parse_string";
  }
  return "?";
}

// Values of all kinds are compared as printed text, so one table can serve parsers with different
// output types. The value is filled in on failure too, for the check that nothing was written.
struct ParseResult {
  bool ok;
  std::string value;  // the output variable afterwards, printed
};

// Runs one typed parser on the element "name" at the current token. The
// output variable starts as `initial` (printed form), so a failing parser
// can be checked for leaving it alone.
ParseResult run_parser(XML_READER& xp, Kind kind, const char* name, const std::string& initial,
                       int text_size = 4096) {
  char buf[64];
  switch (kind) {
    case Kind::kInt: {
      int v = atoi(initial.c_str());
      bool ok = xp.parse_int(name, v);
      return {ok, std::to_string(v)};
    }
    case Kind::kUlong: {
      unsigned long v = strtoul(initial.c_str(), nullptr, 10);
      bool ok = xp.parse_ulong(name, v);
      return {ok, std::to_string(v)};
    }
    case Kind::kUllong: {
      unsigned long long v = strtoull(initial.c_str(), nullptr, 10);
      bool ok = xp.parse_ullong(name, v);
      return {ok, std::to_string(v)};
    }
    case Kind::kDouble: {
      double v = strtod(initial.c_str(), nullptr);
      bool ok = xp.parse_double(name, v);
      // Six significant digits are printed, so the expected strings in the table must be written
      // in that form, such as 4.94066e-324 for the smallest subnormal.
      snprintf(buf, sizeof buf, "%g", v);
      return {ok, buf};
    }
    case Kind::kBool: {
      // Only the exact word true starts the variable as true; any other initial text means false.
      bool v = initial == "true";
      bool ok = xp.parse_bool(name, v);
      return {ok, v ? "true" : "false"};
    }
    case Kind::kText: {
      std::vector<char> t(text_size + 1, '#');
      // The prefill is bounded by the same size as the parser's buffer, so a row with size 6
      // starts from the five characters initi. It also leaves the buffer terminated, which makes
      // reading it below valid even if the parser writes nothing.
      snprintf(t.data(), text_size, "%s", initial.c_str());
      bool ok = xp.parse_text(name, t.data(), text_size);
      EXPECT_EQ(t[text_size], '#') << "wrote past the text buffer";
      return {ok, t.data()};
    }
    case Kind::kString: {
      std::string v = initial;
      bool ok = xp.parse_string(name, v);
      return {ok, v};
    }
  }
  return {false, ""};
}

struct TypedCase {
  Kind kind;
  std::string doc;  // an element named a
  bool ok;
  // Used only by rows that succeed; a failing row leaves it empty and is checked against the
  // initial value instead.
  std::string want;  // the value on success
  int text_size = 4096;
};

TEST(XmlTypedParsers, ElementForms) {
  const std::string digits300 = repeat("1", 300);
  const std::string text300 = repeat("t", 300);
  const std::string text100k = repeat("k", 100 * 1024);
  // Integers follow C prefixes, so 0x10 is 16 and 017 is 15. An empty element reads as zero for
  // the number parsers, yet a self-closing one fails; parse_bool is the other way round, true for
  // self-closing and a failure for empty. Text must fit with its terminator: abcdef passes at size
  // 7 and fails at 6. In CDATA at size 16 the limit is 7, so four characters plus the three
  // closing ones fit and five do not.
  const std::vector<TypedCase> cases = {
      {Kind::kInt, "<a> 12 </a>", true, "12"},
      {Kind::kInt, "<a>\t\n12\r\n</a>", true, "12"},
      {Kind::kInt, "<a>-42</a>", true, "-42"},
      {Kind::kInt, "<a>0x10</a>", true, "16"},
      {Kind::kInt, "<a>017</a>", true, "15"},
      {Kind::kInt, "<a></a>", true, "0"},
      {Kind::kInt, "<a><!-- note -->7</a>", true, "7"},
      {Kind::kInt, "<a>12x</a>", false, ""},
      {Kind::kInt, "<a/>", false, ""},
      {Kind::kInt, "<a>5</b>", false, ""},
      {Kind::kInt, "<a></b>", false, ""},
      {Kind::kInt, "<a>" + digits300 + "</a>", false, ""},
      {Kind::kInt, "<a>99999999999</a>", false, ""},
      {Kind::kInt, "<a>7<b/></a>", false, ""},
      {Kind::kInt, "<a>&#55;</a>", false, ""},
      {Kind::kInt, "<a>7", false, ""},
      {Kind::kUlong, "<a>0x10</a>", true, "16"},
      {Kind::kUlong, "<a>4294967295</a>", true, "4294967295"},
      {Kind::kUlong, "<a></a>", true, "0"},
      {Kind::kUlong, "<a/>", false, ""},
      {Kind::kUlong, "<a>1 2</a>", false, ""},
      {Kind::kUllong, "<a>18446744073709551615</a>", true, "18446744073709551615"},
      {Kind::kUllong, "<a>18446744073709551616</a>", false, ""},
      {Kind::kUllong, "<a>017</a>", true, "15"},
      {Kind::kUllong, "<a></a>", true, "0"},
      {Kind::kDouble, "<a> 2.5e3 </a>", true, "2500"},
      {Kind::kDouble, "<a>-0.125</a>", true, "-0.125"},
      {Kind::kDouble, "<a></a>", true, "0"},
      {Kind::kDouble, "<a/>", false, ""},
      {Kind::kDouble, "<a>1.5.2</a>", false, ""},
      {Kind::kDouble, "<a>1e999</a>", false, ""},
      // Underflow reads as the subnormal (or zero) that strtod gives.
      {Kind::kDouble, "<a>4.9406564584124654e-324</a>", true, "4.94066e-324"},
      {Kind::kDouble, "<a>1e-400</a>", true, "0"},
      {Kind::kDouble, "<a>5</b>", false, ""},
      {Kind::kBool, "<a/>", true, "true"},
      {Kind::kBool, "<a />", true, "true"},
      {Kind::kBool, "<a>0</a>", true, "false"},
      {Kind::kBool, "<a>1</a>", true, "true"},
      {Kind::kBool, "<a>0x10</a>", true, "true"},
      {Kind::kBool, "<a></a>", false, ""},
      {Kind::kBool, "<a>yes</a>", false, ""},
      {Kind::kBool, "<a>1</b>", false, ""},
      {Kind::kText, "<a/>", true, ""},
      {Kind::kText, "<a></a>", true, ""},
      {Kind::kText, "<a>  x &amp; y  </a>", true, "x & y"},
      {Kind::kText, "<a>&lt;b&gt;&quot;&apos;</a>", true, "<b>\"'"},
      {Kind::kText, "<a><![CDATA[ <b>&amp; ]]></a>", true, "<b>&amp;"},
      {Kind::kText, "<a>caf\xc3\xa9</a>", true, "caf\xc3\xa9"},
      {Kind::kText, "<a>" + text300 + "</a>", true, text300},
      {Kind::kText, "<a>abcdef</a>", true, "abcdef", 7},
      {Kind::kText, "<a>abcdef</a>", false, "", 6},
      // CDATA keeps at most size - 9 bytes, its "]]>" included.
      {Kind::kText, "<a><![CDATA[abcd]]></a>", true, "abcd", 16},
      {Kind::kText, "<a><![CDATA[abcde]]></a>", false, "", 16},
      {Kind::kText, "<a>x<b>y</b></a>", false, ""},
      {Kind::kText, "<a><b/></a>", false, ""},
      {Kind::kText, "<a>5</b>", false, ""},
      {Kind::kText, "<a>unterminated", false, ""},
      {Kind::kString, "<a> s </a>", true, "s"},
      {Kind::kString, "<a/>", true, ""},
      {Kind::kString, "<a>" + text100k + "</a>", true, text100k},
      {Kind::kString, "<a>5</b>", false, ""},
  };
  for (const auto& c : cases) {
    // The sibling shows where a successful parser stopped. For the unterminated rows it also means
    // the parser meets a different tag, not the end of input, where the closing tag should be.
    std::string doc = c.doc + "<z/>";
    std::string where = std::string(kind_name(c.kind)) + " on " + c.doc.substr(0, 60);
    // A failing parser must leave the output alone; two different initial
    // values make sure it did not merely write the same one.
    std::vector<std::string> initials = {"77", "5"};
    // The numeric initials cannot be used for this kind: neither spells true, so both would start
    // the variable as false and an overwrite with false would go unseen.
    if (c.kind == Kind::kBool) initials = {"true", "false"};
    if (c.kind == Kind::kText || c.kind == Kind::kString) initials = {"initial"};
    for (const auto& initial : initials) {
      IO_STREAM in;
      in.attach_read_buffer(doc.c_str());
      XML_READER xp(&in);
      // The parsers work on an element whose start tag has already been read, so this call must
      // come first.
      ASSERT_FALSE(xp.read_tag()) << where;
      // Taken as a copy, since the parser reads on through the same reader and the check is that
      // its token afterwards equals this one.
      const std::string start_token = xp.token;
      ParseResult r = run_parser(xp, c.kind, "a", initial, c.text_size);
      EXPECT_EQ(r.ok, c.ok) << where;
      EXPECT_EQ(xp.token, start_token) << where << ": token must still name the element";
      if (c.ok) {
        EXPECT_EQ(r.value, c.want) << where;
        // The whole element was consumed: the next token is the sibling.
        ASSERT_FALSE(xp.read_tag()) << where;
        EXPECT_STREQ(xp.token, "z/") << where;
      } else if (c.kind != Kind::kText) {
        // Text is left out of this check, so nothing is promised about a character buffer after
        // parse_text has failed. Callers should use it only on success.
        EXPECT_EQ(r.value, initial) << where << ": output changed on failure";
      }
    }
  }
}

TEST(XmlTypedParsers, OtherElementConsumesNothing) {
  for (Kind k : {Kind::kInt, Kind::kUlong, Kind::kUllong, Kind::kDouble, Kind::kBool, Kind::kText,
                 Kind::kString}) {
    IO_STREAM in;
    in.attach_read_buffer("<b>5</b><a/>");
    XML_READER xp(&in);
    ASSERT_FALSE(xp.read_tag());
    // The current token is b while the parser is asked for a. This is what lets a caller try one
    // typed parser after another on the same token: a mismatch returns false and the content, here
    // 5, is still next.
    ParseResult r = run_parser(xp, k, "a", k == Kind::kBool ? "false" : "77");
    EXPECT_FALSE(r.ok) << kind_name(k);
    ASSERT_FALSE(xp.read_tag());
    EXPECT_STREQ(xp.token, "5") << kind_name(k) << " consumed part of another element";
  }
}

// ------------------------------------------------------------ skip_element

TEST(XmlSkipElement, SkipsToTheMatchingEndTag) {
  struct Case {
    const char* what;
    std::string body;  // what follows <s>
  };
  // Nested elements of the same name must be counted, so the third closing tag ends that row.
  // Children need not balance: a stray closing tag and the overlong child that is never closed do
  // not upset the search. The last row nests 200000 deep, where an approach that recursed once per
  // level could exhaust the stack.
  const std::vector<Case> cases = {
      {"text only", "1</s>"},
      {"children", "<a>1</a><b/><c x=\"2\"/></s>"},
      {"same name nested", "<s><s>x</s></s></s>"},
      {"stray end tag", "<a></b></a></s>"},
      {"end tag inside cdata", "<![CDATA[</s>]]></s>"},
      {"end tag inside a comment", "<!-- </s> --></s>"},
      {"overlong tag name", "<" + repeat("n", 300) + ">x</s>"},
      {"100 KB text", repeat("w", 100 * 1024) + "</s>"},
      {"deep nesting", repeat("<a>", 200000) + repeat("</a>", 200000) + "</s>"},
  };
  for (const auto& c : cases) {
    std::string doc = "<s>" + c.body + "<next/>";
    IO_STREAM in;
    in.attach_read_buffer(doc.c_str());
    XML_READER xp(&in);
    ASSERT_FALSE(xp.read_tag());
    // The name passed in is the reader's own token array, so the skip has to cope with an argument
    // that further reading may overwrite.
    xp.skip_element(xp.token, false, "test");
    ASSERT_FALSE(xp.read_tag()) << c.what;
    EXPECT_STREQ(xp.token, "next/") << c.what;
  }
}

TEST(XmlSkipElement, NothingToSkipForEndAndSelfClosingTags) {
  for (const char* doc : {"<s/><next/>", "</s><next/>"}) {
    IO_STREAM in;
    in.attach_read_buffer(doc);
    XML_READER xp(&in);
    ASSERT_FALSE(xp.read_tag());
    // A self-closing or closing tag has no content of its own. Reading on from here would swallow
    // the sibling, so the call must return without consuming input.
    xp.skip_element(xp.token, false, "test");
    ASSERT_FALSE(xp.read_tag()) << doc;
    EXPECT_STREQ(xp.token, "next/") << doc;
  }
}

TEST(XmlSkipElement, EndOfInputEndsTheSkip) {
  IO_STREAM in;
  in.attach_read_buffer("<s><a><b>text");
  XML_READER xp(&in);
  ASSERT_FALSE(xp.read_tag());
  xp.skip_element(xp.token, false, "test");
  // The skip has to come back even though no closing tag exists, and it leaves the reader at the
  // end, which the true result shows.
  EXPECT_TRUE(xp.read_tag());
}

TEST(XmlSkipElement, VerboseNamesTheTagAndThePlace) {
  IO_STREAM in;
  in.attach_read_buffer("<mystery>1</mystery>");
  XML_READER xp(&in);
  ASSERT_FALSE(xp.read_tag());
  // Captures cannot overlap in gtest, so each one is collected before the next begins.
  testing::internal::CaptureStderr();
  xp.skip_element(xp.token, true, "vbox_job");
  std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the colon, so the message may have other text in front of it without
  // failing the test.
  EXPECT_NE(err.find(": Unrecognized XML tag '<mystery>' in vbox_job; skipping\n"),
            std::string::npos)
      << err;
  testing::internal::CaptureStderr();
  // The reader holds a pointer to the stream, so attaching new text to the stream is enough for
  // the same reader to go on with it.
  in.attach_read_buffer("<quiet>1</quiet>");
  ASSERT_FALSE(xp.read_tag());
  xp.skip_element(xp.token, false, "vbox_job");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ------------------------------------------------------ entity conversion

TEST(XmlEntities, Unescape) {
  struct Case {
    std::string in, want;
  };
  // Numeric references work without a semicolon, named ones do not, and hexadecimal ones stay as
  // they are. The text is converted once, so an escaped ampersand followed by lt; gives an entity
  // that is not converted again. 321 is 256 + 65, hence the letter A, and a zero reference is
  // dropped instead of cutting the string short.
  const std::vector<Case> cases = {
      {"a&lt;b&#65;c&amp;&x", "a<bAc&&x"},
      {"&#66", "B"},
      {"&quot;&apos;&gt;&lt;&amp;", "\"'><&"},
      {"&lt &amp", "&lt &amp"},
      {"&#x41;", "&#x41;"},
      {"&# 65;", "&# 65;"},
      {"&", "&"},
      {"&&lt;", "&<"},
      {"&amp;lt;", "&lt;"},
      {"&#233;", "\xe9"},
      {"&#321;", "A"},  // low 8 bits
      {"&#" + repeat("9", 40) + ";z", "\xffz"},
      {"&#0;z", "z"},
      {"&#65 and more; text", "A and more; text"},
      {"plain \xff\x80 bytes", "plain \xff\x80 bytes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::vector<char> buf(c.in.begin(), c.in.end());
    // The conversion works in place on a terminated, writable buffer, and the vector built from
    // the string's range has no terminator of its own.
    buf.push_back(0);
    unescape_xml(buf.data());
    EXPECT_EQ(std::string(buf.data()), c.want) << c.in;
  }
}

TEST(XmlEntities, Escape) {
  struct Case {
    std::string in;
    int size;
    std::string want;
  };
  // Control characters other than tab, newline and carriage return are dropped, while quotes and
  // the closing bracket pass unchanged. For the limit, size 10 gives 2, which is passed at the
  // third letter. Size 12 gives 4: one four-byte entity only reaches it, so a second is written.
  // Size 7 gives -1, already passed at the start, so the output is empty.
  const std::vector<Case> cases = {
      {"a<b>&\"\n\xe9", 256, "a&lt;b>&amp;\"&#10;&#233;"},
      {"x\x01y\x1f'z\x7f", 256, "xy'z\x7f"},
      {"\t\r", 256, "&#9;&#13;"},
      {"\xff", 256, "&#255;"},
      // Writing stops once the output has passed size - 8 bytes.
      {"aaaaaaaaaaaa", 10, "aaa"},
      {"<<<<", 12, "&lt;&lt;"},
      {"\xe9\xe9\xe9", 14, "&#233;&#233;"},
      {"abc", 7, ""},
      {"abc", 1, ""},
      {"", 8, ""},
  };
  for (const auto& c : cases) {
    std::vector<char> out(c.size + 1, '#');
    escape_xml(c.in.c_str(), out.data(), c.size);
    EXPECT_EQ(std::string(out.data()), c.want) << c.in << " size " << c.size;
    EXPECT_EQ(out[c.size], '#') << "wrote past the output";
  }
}

TEST(XmlEntities, EscapeThenUnescapeRestoresEveryKeptByte) {
  std::string all;
  for (int b = 1; b < 256; b++) {
    // Leaves out the control bytes that escaping drops, because they could not come back. Zero is
    // excluded by the loop start, as it would end the C string.
    if (b >= 0x20 || b == 9 || b == 10 || b == 13) all += static_cast<char>(b);
  }
  // The longest replacement, a three-digit reference, takes six bytes. The extra 16 keep the
  // output below the point where escape_xml stops early, which would look like lost bytes.
  std::vector<char> out(all.size() * 6 + 16);
  escape_xml(all.c_str(), out.data(), static_cast<int>(out.size()));
  unescape_xml(out.data());
  EXPECT_EQ(std::string(out.data()), all);
}

// ----------------------------------------------------- line-oriented parsing

TEST(XmlLineParse, Functions) {
  enum F { kText, kString, kInt, kDouble, kBool, kAttr };
  struct Case {
    F f;
    std::string buf;
    // Text, string and number parsers are given the tag with its brackets; the boolean and
    // attribute parsers are given the bare name.
    const char* tag;
    bool ok;
    std::string want;
    int size = 256;
  };
  // These parsers are looser than the reader's: text too long for the buffer is cut to fit, three
  // characters at size 4, and an integer may be followed by other text. Range is still enforced,
  // so 4294967296, which is 2 to the power 32, fails and does not wrap to zero.
  const std::vector<Case> cases = {
      {kText, "<orvex_dir> /var/lib/x&amp;y </orvex_dir>", "<orvex_dir>", true, "/var/lib/x&y"},
      {kText, "<a>abcdef</a>", "<a>", true, "abc", 4},
      {kText, "<b>1</b>", "<a>", false, ""},
      {kText, "<a>no end", "<a>", false, ""},
      {kText, "<a></a>", "<a>", true, ""},
      {kString, "<p>  proxy  </p>", "<p>", true, "proxy"},
      {kString, "<p>x", "<p>", false, ""},
      {kInt, "<n>12</n>", "<n>", true, "12"},
      {kInt, "<n>0x10</n>", "<n>", true, "16"},
      {kInt, "<n>-7 rest</n>", "<n>", true, "-7"},
      {kInt, "<n>99999999999999999999</n>", "<n>", false, ""},
      {kInt, "<n>4294967296</n>", "<n>", false, ""},
      {kInt, "<m>1</m>", "<n>", false, ""},
      {kDouble, "<d>1.5</d>", "<d>", true, "1.5"},
      {kDouble, "<d>inf</d>", "<d>", false, ""},
      {kDouble, "<d>nan</d>", "<d>", false, ""},
      {kDouble, "<d>1e999</d>", "<d>", false, ""},
      {kBool, "<x/>", "x", true, "true"},
      {kBool, "<x />", "x", true, "true"},
      {kBool, "<x>0</x>", "x", true, "false"},
      {kBool, "<x>1</x>", "x", true, "true"},
      {kBool, "<y/>", "x", false, ""},
      {kBool, "<xy/>", "x", false, ""},
      {kAttr, "<venue name=\"home\">", "name", true, "home"},
      {kAttr, "<venue name=\"homeland\">", "name", true, "hom", 4},
      {kAttr, "<venue>", "name", true, ""},
      {kAttr, "<venue name=\"unterminated>", "name", true, ""},
  };
  for (const auto& c : cases) {
    std::string got = "unset";
    bool ok = false;
    switch (c.f) {
      case kText: {
        std::vector<char> out(c.size + 1, '#');
        ok = line_parse_text(c.buf.c_str(), c.tag, out.data(), c.size);
        // The buffer is full of guard characters and has no terminator until the parser writes
        // one, so it may be read as a string only after success.
        if (ok) got = out.data();
        EXPECT_EQ(out[c.size], '#') << c.buf;
        break;
      }
      case kString: {
        std::string s = "unset";
        ok = line_parse_string(c.buf.c_str(), c.tag, s);
        got = s;
        break;
      }
      case kInt: {
        int v = 77;
        ok = line_parse_int(c.buf.c_str(), c.tag, v);
        got = std::to_string(v);
        break;
      }
      case kDouble: {
        double v = 77;
        ok = line_parse_double(c.buf.c_str(), c.tag, v);
        char b[64];
        snprintf(b, sizeof b, "%g", v);
        got = b;
        break;
      }
      case kBool: {
        bool v = c.buf.find(">1<") != std::string::npos ? false : true;  // opposite of the answer
        bool before = v;
        ok = line_parse_bool(c.buf.c_str(), c.tag, v);
        got = v ? "true" : "false";
        if (!ok) {
          EXPECT_EQ(v, before) << c.buf;
        }
        break;
      }
      case kAttr: {
        std::vector<char> out(c.size + 1, '#');
        line_parse_attr(c.buf.c_str(), c.tag, out.data(), c.size);
        // The attribute parser's outcome shows only in the buffer: a missing or unterminated
        // attribute yields an empty string. The buffer is read without a condition, so the parser
        // must terminate it in each of these cases.
        ok = true;
        got = out.data();
        EXPECT_EQ(out[c.size], '#') << c.buf;
        break;
      }
    }
    EXPECT_EQ(ok, c.ok) << c.buf;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.buf;
    }
  }
}

// ---------------------------------------------------------------- IO_STREAM

TEST(IoStream, MemoryFgets) {
  struct Case {
    const char* text;
    int size;
    std::vector<std::string> want;  // lines until null
  };
  // This differs from the stdio function in two ways. A last line without a newline is not
  // returned at all, and the part of a line that does not fit is discarded: at size 4 the first
  // line gives abc and the next call starts at xy. Size 1 still counts as a read and gives an
  // empty string.
  const std::vector<Case> cases = {
      {"abc", 256, {}},
      {"ab\ncd", 256, {"ab\n"}},
      {"ab\n\ncd\n", 256, {"ab\n", "\n", "cd\n"}},
      {"abcdef\nxy\n", 4, {"abc", "xy\n"}},
      {"a\n", 1, {""}},
      {"", 256, {}},
  };
  for (const auto& c : cases) {
    IO_STREAM in;
    in.attach_read_buffer(c.text);
    std::vector<std::string> got;
    std::vector<char> buf(c.size + 1, '#');
    // The cap of ten stops a stream that never returns null; the longest expected list has three
    // lines.
    while (got.size() < 10 && in.fgets(buf.data(), c.size)) {
      got.push_back(buf.data());
      EXPECT_EQ(buf[c.size], '#');
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(IoStream, MemoryGetcReadsSignedBytes) {
  IO_STREAM in;
  in.attach_read_buffer("A\xe9\xff");
  EXPECT_EQ(in.getc(), 'A');
  // 0xE9 is 233, and as a signed char 233 - 256 = -23. A caller that looks up or classifies the
  // byte has to convert it to unsigned first.
  EXPECT_EQ(in.getc(), -23);
  EXPECT_EQ(in.getc(), -1);  // 0xFF
  EXPECT_EQ(in.getc(), -1);  // the terminating NUL, not passed
  EXPECT_EQ(in.getc(), -1);
  // Attaching again starts at the beginning of the new text, whatever position the old one had
  // reached.
  in.attach_read_buffer("xy");
  in.ungetc('x');  // nothing read yet: stays at the start
  EXPECT_EQ(in.getc(), 'x');
  in.ungetc('x');
  EXPECT_EQ(in.getc(), 'x');
  EXPECT_EQ(in.getc(), 'y');
}

TEST(IoStream, PrintfIntoEachSink) {
  char wbuf[8];
  IO_STREAM out;
  out.attach_write_buffer(wbuf, sizeof wbuf);
  // Attaching already terminates the buffer, so it is a valid empty string before anything is
  // printed.
  EXPECT_STREQ(wbuf, "");
  out.printf("%s", "hello");
  out.printf("%d", 12345);
  // Five letters, two digits and the terminator fill all eight bytes; the digits 345 are dropped.
  EXPECT_STREQ(wbuf, "hello12") << "appended and truncated to the buffer";

  MFILE mf;
  out.attach_memory_file(&mf);
  out.printf("<%s>%d</%s>\n", "n", 5, "n");
  EXPECT_EQ(std::string(mf.buf, mf.len), "<n>5</n>\n");

  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  ASSERT_NE(f, nullptr);
  out.attach_file(f);
  out.printf("x=%d", 3);
  // The pointer and size of a memory stream are reliable only after a flush or close, so the close
  // comes before the comparison. The text then belongs to the caller, who frees it.
  fclose(f);
  EXPECT_EQ(std::string(text, size), "x=3");
  free(text);
  EXPECT_EQ(std::string(mf.buf, mf.len), "<n>5</n>\n") << "the old sink was detached";
}

// -------------------------------------------------------------------- MFILE

TEST(Mfile, AppendsAndOverlongFormat) {
  MFILE mf;
  EXPECT_EQ(mf.printf("%s-%d", "a", 1), 3);
  // As with fwrite, the result counts items and not bytes: two one-byte items here add xy, and
  // below two items of five bytes add ten characters but again return 2.
  EXPECT_EQ(mf.write("xyz", 1, 2), 2u);
  EXPECT_EQ(mf.puts("pq"), 2);
  EXPECT_EQ(mf._putchar('!'), '!');
  EXPECT_EQ(mf.write("0123456789", 5, 2), 2u);
  const std::string want = "a-1xypq!0123456789";
  EXPECT_EQ(std::string(mf.buf), want);
  EXPECT_EQ(mf.len, static_cast<int>(want.size()));

  const std::string big(100000, 'b');
  testing::internal::CaptureStderr();
  // A single formatted text must stay below 100000 bytes; one of exactly that length is refused
  // whole, with -1 and nothing added.
  EXPECT_EQ(mf.printf("%s", big.c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(mf.buf), want) << "nothing appended";
  EXPECT_NE(err.find("ERROR: buffer too small in MFILE::vprintf()\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ERROR: k=100000, BUFSIZE=100000\n"), std::string::npos) << err;
  // One byte less fits.
  EXPECT_EQ(mf.printf("%s", big.c_str() + 1), 99999);
  // The limit applies to one call and not to the buffer: 18 bytes were already held, and the total
  // is now 100017.
  EXPECT_EQ(mf.len, static_cast<int>(want.size()) + 99999);
}

TEST(Mfile, FlushWritesEverythingOnceAndCloseReleases) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("out.xml");
  MFILE mf;
  ASSERT_EQ(mf.open(path.c_str(), "w"), 0);
  std::string want;
  // Each line has 14 fixed bytes plus its digits, so the loop gathers 368890 bytes, several times
  // what one formatted call may hold.
  for (int i = 0; i < 20000; i++) {  // well over 100000 bytes in all
    mf.printf("<line>%d</line>\n", i);
    want += "<line>" + std::to_string(i) + "</line>\n";
  }
  ASSERT_GT(want.size(), 100000u);
  EXPECT_EQ(mf.flush(), 0);
  // Flushing empties the buffer. Were the length kept, the close below would write the same lines
  // a second time and the comparison with the file would fail.
  EXPECT_EQ(mf.len, 0);
  mf.puts("tail\n");
  want += "tail\n";
  // Close must write what is still buffered, since the tail line was added after the flush and
  // reaches the file no other way.
  EXPECT_EQ(mf.close(), 0);
  EXPECT_EQ(mf.buf, nullptr);
  EXPECT_EQ(mf.f, nullptr);

  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string got;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) got.append(chunk, n);
  fclose(f);
  EXPECT_EQ(got, want);

  // After close the next write starts a new buffer.
  mf.puts("again");
  ASSERT_NE(mf.buf, nullptr);
  EXPECT_EQ(std::string(mf.buf), "again");

  EXPECT_EQ(mf.open(dir.file("missing/x").c_str(), "w"), ERR_FOPEN);
  MFILE unopened;
  unopened.puts("x");
  // Text may be collected without a file, but flushing it needs one, and the call reports that
  // with an error code.
  EXPECT_EQ(unopened.flush(), ERR_NULL_POINTER);
}

TEST(Mfile, DetachBufferHandsOverTheText) {
  MFILE mf;
  mf.printf("%s", "abc");
  char* p = nullptr;
  int n = -1;
  // Ownership of the allocation moves to the caller, who releases it with free. The object must
  // drop its own pointer, or its next write would go into memory already freed.
  mf.detach_buffer(p, n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(p, "abc");
  free(p);
  EXPECT_EQ(mf.buf, nullptr);
  EXPECT_EQ(mf.len, 0);
  mf.puts("new");
  EXPECT_STREQ(mf.buf, "new");
}

// ------------------------------------------------- element copying helpers

TEST(XmlCopy, AppendToBuffer) {
  // A null pointer is a valid start, and the pointer is passed by reference because an append may
  // move the text. The caller frees the result.
  char* p = nullptr;
  ASSERT_EQ(append_to_buffer(p, "ab"), 0);
  ASSERT_EQ(append_to_buffer(p, ""), 0);
  ASSERT_EQ(append_to_buffer(p, "cd"), 0);
  EXPECT_STREQ(p, "abcd");
  free(p);
}

TEST(XmlCopy, DupElement) {
  struct Case {
    std::string file;
    int want_rc;
    std::string want;
  };
  const std::string long_line = repeat("L", 600) + "\n";
  // The file starts after the opening tag, which the copy puts back from the name. The line
  // holding the closing tag is replaced as a whole, so an x before it and text after it are lost.
  // Without a closing tag the result pointer stays null and there is nothing to free.
  const std::vector<Case> cases = {
      {"  <a>1</a>\n</project>\nafter\n", 0, "<project>\n  <a>1</a>\n</project>\n"},
      {"x</project> trailing\n", 0, "<project>\n</project>\n"},
      {long_line + "</project>\n", 0, "<project>\n" + long_line + "</project>\n"},
      {"  <a>1</a>\n", ERR_XML_PARSE, ""},
      {"", ERR_XML_PARSE, ""},
  };
  for (const auto& c : cases) {
    FilePtr f = file_over(c.file);
    char* result = nullptr;
    EXPECT_EQ(dup_element(f.get(), "project", &result), c.want_rc) << c.file;
    if (c.want_rc == 0) {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(std::string(result), c.want);
      free(result);
    } else {
      EXPECT_EQ(result, nullptr);
    }
  }
}

TEST(XmlCopy, CopyElementContents) {
  struct Case {
    const char* text;
    int size;  // 0: the string form
    int want_rc;
    std::string want;
  };
  // The contents are 9 + 5 = 14 bytes, so with the terminator 15 is the smallest size that works
  // and 14 fails. The line with the closing tag is not part of the copy.
  const std::vector<Case> cases = {
      {"<a>1</a>\n<b/>\n</prefs>\nafter\n", 0, 0, "<a>1</a>\n<b/>\n"},
      {"<a>1</a>\n<b/>\n</prefs>\nafter\n", 64, 0, "<a>1</a>\n<b/>\n"},
      {"</prefs>\n", 64, 0, ""},
      {"<a>1</a>\n<b/>\n</prefs>\n", 14, ERR_XML_PARSE, ""},
      {"<a>1</a>\n<b/>\n</prefs>\n", 15, 0, "<a>1</a>\n<b/>\n"},
      {"<a>1</a>\n", 0, ERR_XML_PARSE, ""},
      {"<a>1</a>\n", 64, ERR_XML_PARSE, ""},
      {"<a>1</a>\n</prefs>", 0, ERR_XML_PARSE, ""},  // a last line without newline is never read
  };
  for (const auto& c : cases) {
    IO_STREAM in;
    in.attach_read_buffer(c.text);
    std::string where = std::string(c.text) + " size " + std::to_string(c.size);
    if (c.size == 0) {
      // The old text shows that the string form replaces its output and does not append to it.
      std::string out = "old";
      testing::internal::CaptureStderr();
      EXPECT_EQ(copy_element_contents(in, "</prefs>", out), c.want_rc) << where;
      std::string err = testing::internal::GetCapturedStderr();
      if (c.want_rc == 0) {
        EXPECT_EQ(out, c.want) << where;
        EXPECT_EQ(err, "");
      } else {
        EXPECT_EQ(err, "copy_element_contents(): no end tag\n") << where;
      }
    } else {
      std::vector<char> out(c.size + 1, '#');
      EXPECT_EQ(copy_element_contents(in, "</prefs>", out.data(), c.size), c.want_rc) << where;
      // After a failure only the guard byte is checked, so the content of the buffer must not be
      // relied on then.
      if (c.want_rc == 0) {
        EXPECT_EQ(std::string(out.data()), c.want) << where;
      }
      EXPECT_EQ(out[c.size], '#') << where;
    }
  }
}

}  // namespace
