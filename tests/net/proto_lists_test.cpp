/*
 * Tests the VEK list parsers and readers: the client status byte, client lines in TLV and tag
 * form, change lines applied to a TVEKClientList, whole lists, count lines, ban, admin and access
 * lines, modes, networks, notices and text messages. Readers take a TVEKMemoryConnection holding
 * the bytes a server would send, and several cases vary its ChunkSize to show that the result does
 * not depend on how the bytes arrive. Format errors are compared by exact message through
 * ListError, while connection failures are expected as their own exception types. The converter's
 * CP1251 charset turns a lone 0xC0 byte into "А" wherever a line is not UTF-8.
 */
#include "net/proto_lists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ansi_unicode_converter.h"
#include "net/proto_types.h"
#include "support/memory_connection.h"

namespace {

// The raw bytes of the error a call raises, or "" when it raises none.
template <class F>
std::string ListError(F&& f) {
  // Only EVEKErrorListFormat is caught; any other exception escapes and fails the calling test.
  try {
    f();
  } catch (const EVEKErrorListFormat& e) {
    return e.Message();
  }
  return "";
}

class ProtoListsTest : public ::testing::Test {
 protected:
  ProtoListsTest() { conv.SetCharset(u"CP1251"); }

  // One change line, read and applied as a marker of its own.
  void Apply(const std::string& line, TVEKClientList& list) {
    // length starts at the list size and is passed to the parser, which must leave it at the size
    // the change produces. For example, "0003-2" on six entries must leave 4, matching the list
    // after publishing.
    std::size_t length = list.Size();
    TVEKClientChanges changes;
    changes.push_back(VekParseClientListChange(line, length, conv));
    // A parse that throws never reaches PublishChanges, which is why a failing line leaves the
    // list untouched.
    list.PublishChanges(std::move(changes));
    EXPECT_EQ(list.Size(), length);
  }

  TVEKClientRec Client(const std::string& id, const std::u16string& on) {
    TVEKClientRec r;
    r.ID = id;
    r.ON = on;
    return r;
  }

  TAnsiUnicodeConverter conv;
};

// --- Client lines ----------------------------------------------------------

TEST_F(ProtoListsTest, ClientStatusByte) {
  struct Case {
    std::string line;
    std::size_t offset;
    std::string error;  // "" when the byte is valid
    int vs, lo, m, type, utf8;
  };
  // Each case reads two hex digits at the offset: "xx2e" is read in lowercase from position 2, "0"
  // lacks its second digit, and an empty line or an offset past the end lacks the first. A valid
  // byte fills all five status fields.
  const std::vector<Case> cases = {
      {"81", 0, "", 1, 0, 0, 0, 1},
      {"xx2e", 2, "", 2, 1, 1, 2, 0},
      {"1C", 0, "", 0, 1, 1, 1, 0},
      {"4F", 0, "Invalid visible status", 0, 0, 0, 0, 0},
      {"30", 0, "Invalid client type", 0, 0, 0, 0, 0},
      {"G0", 0, "Invalid 1st nibble of Status", 0, 0, 0, 0, 0},
      {"0", 0, "Invalid 2nd nibble of Status", 0, 0, 0, 0, 0},
      {"", 0, "Invalid 1st nibble of Status", 0, 0, 0, 0, 0},
      {"8", 5, "Invalid 1st nibble of Status", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TVEKClientRec rec;
    std::uint8_t status = 0;
    const std::string err = ListError([&] { VekParseClientStatus(c.line, c.offset, status, rec); });
    if (!c.error.empty()) {
      EXPECT_EQ(err, "Unknown client list format: " + c.error + ": " + c.line);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(rec.VisibleStatus, c.vs);
    EXPECT_EQ(rec.MarkLO, c.lo);
    EXPECT_EQ(rec.MarkM, c.m);
    EXPECT_EQ(rec.ClientType, c.type);
    EXPECT_EQ(rec.Utf8, c.utf8);
  }
}

TEST_F(ProtoListsTest, ClientLineTlv) {
  TVEKClientRec rec;
  // UTF-8 by the status byte; an unknown tag is skipped; the id is raw.
  VekParseClientLineTlv("802" "03" "abc" "Z01" "q" "8" "02" "\x01\xff" "6" "04" "\xd0\x9c\xd0\xbd", 0, rec, conv);
  EXPECT_EQ(rec.ON, u"abc");
  EXPECT_EQ(rec.CT, u"Мн");
  EXPECT_EQ(rec.ID, std::string("\x01\xff"));
  EXPECT_EQ(rec.Utf8, 1);

  // Server charset without bit 7; all text tags.
  TVEKClientRec r2;
  // Offset 2 skips the leading "--", and through CP1251 the byte 0xC0 in ON becomes "А".
  VekParseClientLineTlv("--112" "01" "\xc0" "301b401d501n601c", 2, r2, conv);
  EXPECT_EQ(r2.ON, u"А");
  EXPECT_EQ(r2.BC, u"b");
  EXPECT_EQ(r2.DS, u"d");
  EXPECT_EQ(r2.NN, u"n");
  EXPECT_EQ(r2.CT, u"c");
  EXPECT_EQ(r2.ClientType, clt_GATEWAY);
  EXPECT_EQ(r2.VisibleStatus, vs_NotAvailable);

  const struct {
    std::string line, error;
  } bad[] = {
      {"002" "05" "abc", "Invalid format client line"},     // value past the end
      {"002" "81FF" "abc", "Invalid format client line"},   // long form, not there
      {"002" "84FFFFFFFF" "x", "Invalid format client line"},
      {"0022", "Unknown client list format: Invalid TLV: 0022"},    // prefix not hex
      {"002", "Unknown client list format: Invalid TLV: 002"},      // prefix missing
      {"0028500", "Unknown client list format: Invalid TLV: 0028500"},  // five length bytes
  };
  // A value running past the end is reported as a bare "Invalid format client line", while a
  // prefix that cannot be read carries the list-format prefix and the whole line.
  for (const auto& c : bad) {
    TVEKClientRec r;
    EXPECT_EQ(ListError([&] { VekParseClientLineTlv(c.line, 0, r, conv); }), c.error) << c.line;
  }
}

TEST_F(ProtoListsTest, ClientLineTags) {
  struct Case {
    std::string line;
    int vs, lo, m, type;
  };
  // Later type tags win: "PC Only" followed by <CL>1</CL> gives a gateway, and the reverse order
  // gives a PC client. A line with no tags at all gives a crosslink with every status field zero.
  const std::vector<Case> cases = {
      {"<S>6</S><M>0</M><BC>PC Only</BC>", 1, 1, 0, clt_PC},
      {"<S></S><M></M><BC>Crosslink</BC>", 0, 0, 0, clt_CROSSLINK},
      {"<S>1</S><M>x</M><BC>145.500</BC>", 1, 0, 1, clt_GATEWAY},
      {"<S>2</S><M>00</M>", 2, 0, 0, clt_CROSSLINK},
      {"<S>5</S><M>abc</M>", 0, 1, 1, clt_CROSSLINK},
      {"<S>9</S><M>12</M>", 2, 1, 1, clt_CROSSLINK},
      {"<BC>PC Only</BC><CL>1</CL>", 0, 0, 0, clt_GATEWAY},
      {"<CL>1</CL><BC>PC Only</BC>", 0, 0, 0, clt_PC},
      {"<CL>7</CL>", 0, 0, 0, clt_PC},
      {"", 0, 0, 0, clt_CROSSLINK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TVEKClientRec rec;
    VekParseClientLineTags(c.line, rec, conv);
    EXPECT_EQ(rec.VisibleStatus, c.vs);
    EXPECT_EQ(rec.MarkLO, c.lo);
    EXPECT_EQ(rec.MarkM, c.m);
    EXPECT_EQ(rec.ClientType, c.type);
  }

  TVEKClientRec rec;
  rec.DS = u"kept";
  // Text tags may hold '<', an unknown tag is skipped, NN goes through CP1251, an empty DS leaves
  // the earlier value, and ID bytes are copied raw.
  VekParseClientLineTags("<ON>a<b</ON><XX>skip</XX><NN>\xc0</NN><CT>c</CT><DS></DS><ID>\x01i</ID>", rec, conv);
  EXPECT_EQ(rec.ON, u"a<b");
  EXPECT_EQ(rec.NN, u"А");
  EXPECT_EQ(rec.CT, u"c");
  EXPECT_EQ(rec.DS, u"kept");
  EXPECT_EQ(rec.ID, "\x01i");

  // Text outside a tag pair, a closing tag in a different case, a tag left open and an empty tag
  // name are each rejected, with the whole line in the message.
  for (const std::string line : {"x<S>1</S>", "<S>1</S> <M>1</M>", "<S>1</s>", "<S>1", "<>x</>", "<S"}) {
    TVEKClientRec r;
    EXPECT_EQ(ListError([&] { VekParseClientLineTags(line, r, conv); }),
              "Unknown client list format: tag: " + line);
  }
}

// --- Client-list changes ---------------------------------------------------

TEST_F(ProtoListsTest, ClientListChangeLines) {
  // The list before each line: ids "0".."5".
  auto six = [&] {
    TVEKClientsArray l;
    for (int i = 0; i < 6; ++i) l.push_back(Client(std::to_string(i), u""));
    return l;
  };
  auto ids = [](const TVEKClientList& l) {
    std::string s;
    for (std::size_t i = 0; i < l.Size(); ++i) s += l.At(i).ID.empty() ? "_" : l.At(i).ID;
    return s;
  };
  struct Case {
    std::string line, error, ids;  // ids after a successful line
  };
  // Each line is four hex digits of index, a command and its argument. '-' deletes a count
  // starting at the index, and the count must fit ("0003-4" passes the end of six). '+' inserts a
  // TLV client line at any index up to the size, so 0006 appends and 0007 fails. '=' replaces and
  // '*' sets a status, and both need an existing index.
  const std::vector<Case> cases = {
      {"0003-2", "", "0125"},
      {"0000-0", "", "012345"},
      {"0003-", "Wrong delete count", ""},
      {"0003-x", "Wrong delete count", ""},
      {"0003-4", "Invalid delete count", ""},
      {"0006-0", "Invalid index", ""},
      {"0006+00" "8" "01" "n", "", "012345n"},
      {"0000+00" "8" "01" "n", "", "n012345"},
      {"0007+00" "8" "01" "n", "Invalid index", ""},
      {"0006+0", "Invalid 2nd nibble of Status", ""},
      {"0002=00" "8" "01" "r", "", "01r345"},
      {"0006=00", "Wrong index", ""},
      {"0005*81", "", "012345"},
      {"0006*81", "Wrong index", ""},
      {"0005*8", "Wrong length", ""},
      {"000A*4F", "Wrong index", ""},
      {"0001*4F", "Invalid visible status", ""},
      {"0001?", "Wrong command", ""},
      {"0001", "Wrong length", ""},
      {"00g1*81", "Wrong index", ""},
      {"-001-1", "Wrong index", ""},
  };
  // A line with both a bad index and a bad status, "000A*4F", reports the index; the same status
  // at index 1 reports the status.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TVEKClientList list(six());
    const std::string err = ListError([&] { Apply(c.line, list); });
    if (!c.error.empty()) {
      EXPECT_EQ(err, "Unknown client list format: " + c.error + ": " + c.line);
      EXPECT_EQ(ids(list), "012345");  // a failing line changes nothing
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(ids(list), c.ids);
    }
  }

  // A status change keeps the entry's texts and sets its status fields.
  TVEKClientsArray eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(Client(std::to_string(i), u"name"));
  TVEKClientList list(std::move(eleven));
  // Index 0x0A is entry 10, the last of eleven.
  Apply("000A*81", list);
  EXPECT_EQ(list.At(10).VisibleStatus, vs_NotAvailable);
  EXPECT_EQ(list.At(10).Utf8, 1);
  EXPECT_EQ(list.At(10).ON, u"name");
  // The refused status leaves the one set before it in place.
  EXPECT_EQ(ListError([&] { Apply("000A*4F", list); }),
            "Unknown client list format: Invalid visible status: 000A*4F");
  EXPECT_EQ(list.At(10).VisibleStatus, vs_NotAvailable);

  // Inserts stop where a 16-bit index ends: repeated markers cannot grow the
  // list without bound.
  TVEKClientList full;
  // At the maximum count, even an insert at FFFF is refused as an invalid index. Deleting entry
  // FFFE frees a slot, after which an insert at the front succeeds.
  full.PublishEmpty(kVekListMaxCount);
  EXPECT_EQ(ListError([&] { Apply("FFFF+008" "01" "n", full); }),
            "Unknown client list format: Invalid index: FFFF+00801n");
  EXPECT_EQ(full.Size(), static_cast<std::size_t>(kVekListMaxCount));
  Apply("FFFE-1", full);
  Apply("0000+008" "01" "n", full);
  EXPECT_EQ(full.At(0).ID, "n");
}

// A marker is read whole before any of it is applied: a failing line leaves
// the list as it was, earlier lines of the marker included; the lines are
// checked against the list as the earlier ones leave it.
TEST_F(ProtoListsTest, ClientListDiffIsReadWholeBeforeItIsApplied) {
  TVEKClientList list(TVEKClientsArray{Client("a", u""), Client("b", u"")});
  // After the two header bytes and the count 3, the lines insert "c" at 2 (size 3), delete index 0
  // (size 2), then address index 9, which does not exist. The trailing "next" is not part of the
  // marker.
  TVEKMemoryConnection failing(std::string("\x00\x01", 2) + "3\r\n0002+008" "01" "c\n0000-1\n0009*80\nnext", true);
  EXPECT_EQ(ListError([&] { (void)VekReadClientListDiff(failing, conv, list.Size()); }),
            "Unknown client list format: Wrong index: 0009*80");
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.At(0).ID, "a");

  // Index 2 is valid only after the insert before it.
  TVEKMemoryConnection good(std::string("\x00\x01", 2) + "3\r\n0002+008" "01" "c\n0000-1\n0001*81\n", true);
  // VekReadClientListDiff only returns the changes. The list still starts with "a" until
  // PublishChanges applies them, giving [b, c] with c now not available.
  TVEKClientChanges changes = VekReadClientListDiff(good, conv, list.Size());
  EXPECT_EQ(list.At(0).ID, "a");
  list.PublishChanges(std::move(changes));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_EQ(list.At(0).ID, "b");
  EXPECT_EQ(list.At(1).ID, "c");
  EXPECT_EQ(list.At(1).VisibleStatus, vs_NotAvailable);
}

// A marker of many changes to a long list: the list is the one the lines
// describe, and a snapshot taken before keeps what it held (a status or a
// replace makes a new record instead of changing the shared one).
TEST_F(ProtoListsTest, ClientListDiffChangesALongListWithoutTouchingSnapshots) {
  TVEKClientsArray start;
  std::vector<std::string> model;
  for (int i = 0; i < 3000; ++i) {
    start.push_back(Client("c" + std::to_string(i), u"name"));
    model.push_back("c" + std::to_string(i));
  }
  TVEKClientList list(std::move(start));
  const TVEKClientsSnapshot before = list.Snapshot();
  // Produces upper-case hex padded to the given number of digits, as the change lines expect:
  // hex(1917, 4) is "077D".
  auto hex = [](size_t v, int digits) {
    char b[8];
    std::snprintf(b, sizeof b, "%0*zX", digits, v);
    return std::string(b);
  };
  std::string lines;
  int n = 0;
  for (size_t k = 0; k < 600; ++k) {
    // Multiplying by 7919 scatters the positions. k = 0 inserts "n0" at 0, making 3001 entries; k
    // = 1 then deletes at 7919 % 3001 = 1917, which is the line "077D-1".
    const size_t at = (k * 7919) % model.size();
    const std::string id = "n" + std::to_string(k);
    switch (k % 4) {
      case 0:
        lines += hex(at, 4) + "+008" + hex(id.size(), 2) + id + "\n";
        model.insert(model.begin() + static_cast<long>(at), id);
        break;
      case 1:
        lines += hex(at, 4) + "-1\n";
        model.erase(model.begin() + static_cast<long>(at));
        break;
      case 2:
        lines += hex(at, 4) + "=008" + hex(id.size(), 2) + id + "\n";
        model[at] = id;
        break;
      // A status change alters no id, so the model is left as it is.
      default:
        lines += hex(at, 4) + "*81\n";
        break;
    }
    ++n;
  }
  // The header bytes come first, then the line count, then the 600 lines, all read as one marker.
  TVEKMemoryConnection conn(std::string("\0\0", 2) + std::to_string(n) + "\r\n" + lines);
  list.PublishChanges(VekReadClientListDiff(conn, conv, list.Size()));
  ASSERT_EQ(list.Size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(list.At(i).ID, model[i]) << i;
  ASSERT_EQ(before.size(), 3000u);
  for (size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(before[i]->ID, "c" + std::to_string(i)) << i;
    ASSERT_EQ(before[i]->VisibleStatus, vs_Available) << i;
  }
}

// --- Whole lists -----------------------------------------------------------

TEST_F(ProtoListsTest, ClientListsReplaceOnlyWhenComplete) {
  // Each chunk size must give the same results.
  for (int chunk : {0, 1, 3}) {
    SCOPED_TRACE(chunk);
    TVEKClientsArray list = {Client("old", u"")};
    TVEKMemoryConnection tags(std::string("\x12\x34", 2) + "2\r\n<ID>x</ID><ON>X</ON>\n<ID>y</ID>\n\x07");
    tags.ChunkSize = chunk;
    VekReadClientListTags(tags, conv, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ON, u"X");
    EXPECT_EQ(list[1].ID, "y");
    // The reader stops right after its last line: the trailing 0x07 stays unread for the next
    // marker.
    EXPECT_EQ(tags.Unread(), 1u);

    TVEKMemoryConnection tlv(std::string("\0\0", 2) + "1\n008" "01" "t\n");
    tlv.ChunkSize = chunk;
    // A complete TLV list replaces the whole previous list, not just its first entries.
    VekReadClientListTlv(tlv, conv, list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, "t");

    // A bad second line leaves the previous list.
    TVEKMemoryConnection bad(std::string("\0\0", 2) + "2\n008" "01" "u\n00\x01\n");
    bad.ChunkSize = chunk;
    EXPECT_NE(ListError([&] { VekReadClientListTlv(bad, conv, list); }), "");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, "t");
  }
}

TEST_F(ProtoListsTest, CountsAreCheckedBeforeAnyLineIsRead) {
  using Reader = std::function<void(TVEKConnection&)>;
  TVEKClientsArray clients;
  TVEKBlockMuteArray bans;
  TVEKAdminsArray admins;
  TVEKRightsArray rights;
  TVEKModesArray modes;
  const struct {
    const char* name;
    bool header;
    Reader read;
    std::string error;
  } readers[] = {
      {"client tags", true, [&](TVEKConnection& c) { VekReadClientListTags(c, conv, clients); },
       "invalid number of lines at list of client"},
      {"client tlv", true, [&](TVEKConnection& c) { VekReadClientListTlv(c, conv, clients); },
       "invalid number of lines at list of client"},
      {"client diff", true, [&](TVEKConnection& c) { (void)VekReadClientListDiff(c, conv, 0); },
       "invalid number of lines at list of client"},
      {"client count", false, [&](TVEKConnection& c) { (void)VekReadClientCount(c); },
       "invalid number of lines at list of client"},
      {"bans tags", false, [&](TVEKConnection& c) { VekReadBlockMuteListTags(c, conv, bans); },
       "invalid number of lines at list of bans"},
      {"bans tlv", false, [&](TVEKConnection& c) { VekReadBlockMuteListTlv(c, conv, bans); },
       "invalid number of lines at list of bans"},
      {"admins tags", false, [&](TVEKConnection& c) { VekReadAdminListTags(c, conv, admins); },
       "invalid number of lines at list of bans"},
      {"admins tlv", false, [&](TVEKConnection& c) { VekReadAdminListTlv(c, conv, admins); },
       "invalid number of lines at list of admins"},
      {"access tags", false, [&](TVEKConnection& c) { VekReadAccessListTags(c, conv, rights); },
       "invalid number of lines at access list"},
      {"access tlv", false, [&](TVEKConnection& c) { VekReadAccessListTlv(c, conv, rights); },
       "invalid number of lines at access list"},
      {"modes", false, [&](TVEKConnection& c) { VekReadAccessModes(c, modes); },
       "invalid number of lines at access mode"},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    // Only the client-list readers start with the two header bytes; the others begin at the count
    // line.
    const std::string head = r.header ? std::string("\0\0", 2) : "";
    // Negative, non-numeric, empty, above-65535 and trailing-space counts are each refused. "+0"
    // below is accepted, so a leading plus is allowed.
    for (const char* count : {"-1", "x", "", "65536", "2147483647", "1 "}) {
      TVEKMemoryConnection conn(head + count + "\nline\n");
      EXPECT_EQ(ListError([&] { r.read(conn); }), r.error) << count;
      // 5 is the length of "line\n": the count line was consumed, and not one line was read.
      EXPECT_EQ(conn.Unread(), 5u) << count;
    }
    // The largest count is accepted; the lines are then simply missing.
    if (std::string(r.name) != "client count") {
      TVEKMemoryConnection conn(head + "65535\n");
      // With only the count present, the reader hits the end of the connection, which surfaces as
      // EVEKErrorPeerDisconnected rather than as a format error.
      EXPECT_THROW(r.read(conn), EVEKErrorPeerDisconnected);
    }
    // Zero is an empty list.
    TVEKMemoryConnection empty(head + "+0\n");
    r.read(empty);
  }
  // The last client read had a count of zero, so the array ends empty.
  EXPECT_TRUE(clients.empty());

  TVEKMemoryConnection count("3\n");
  EXPECT_EQ(VekReadClientCount(count), 3u);
}

TEST_F(ProtoListsTest, BlockMuteLines) {
  TVEKBlockMuteRec rec;
  // Tag lines must hold AI, NN, CT, BC, CM, ON and ID in that order. With an empty ON, CM "Name"
  // becomes the name and the client a PC one.
  VekParseBlockMuteLineTags("<AI>ai</AI><NN>n</NN><CT>c</CT><BC>PC Only</BC><CM>Name</CM><ON></ON><ID>i</ID>", rec,
                            conv);
  EXPECT_EQ(rec.ON, u"Name");
  EXPECT_EQ(rec.ClientType, clt_PC);
  EXPECT_EQ(rec.AI, u"ai");
  EXPECT_EQ(rec.BC, u"PC Only");
  EXPECT_EQ(rec.ID, "i");

  TVEKBlockMuteRec r2;
  VekParseBlockMuteLineTags("<AI></AI><NN></NN><CT></CT><BC>PC Only</BC><CM>2</CM><ON>\xc0</ON><ID></ID>", r2, conv);
  EXPECT_EQ(r2.ON, u"А");
  EXPECT_EQ(r2.ClientType, clt_PC);
  TVEKBlockMuteRec r3;
  // CM "0" gives a gateway and an empty name, even with BC "PC Only".
  VekParseBlockMuteLineTags("<AI></AI><NN></NN><CT></CT><BC>PC Only</BC><CM>0</CM><ON></ON><ID></ID>", r3, conv);
  EXPECT_EQ(r3.ON, u"");
  EXPECT_EQ(r3.ClientType, clt_GATEWAY);

  const struct {
    std::string line, error;
  } bad[] = {
      {"<NN></NN>", "tag <AI> not in place"},
      {"<AI>", "tag </AI> not found"},
      {"<AI></AI> <NN></NN>", "tag <NN> not in place"},
      {"<AI></AI><NN></NN><CT></CT><BC></BC><CM>x", "tag </CM> not found"},
      {"<AI></AI><NN></NN><CT></CT><BC></BC><CM></CM><ON></ON>", "tag <ID> not in place"},
      {"x", "wrong length"},
      {"2000", "wrong charset flag"},
      {"1300", "wrong client type"},
      {"00205ab", "Invalid TLV: \"00205ab\""},
      {"002G", "Invalid TLV: \"002G\""},
  };
  for (const auto& c : bad) {
    TVEKBlockMuteRec r;
    // Lines starting with '<' go to the tag parser, and the rest go to the TLV one.
    auto parse = c.line[0] == '<' ? VekParseBlockMuteLineTags : VekParseBlockMuteLineTlv;
    EXPECT_EQ(ListError([&] { parse(c.line, r, conv); }), "Unknown bans/mutes list format: " + c.error) << c.line;
  }

  TVEKBlockMuteRec t;
  // The first two characters are a charset flag and a client type, and "12" means UTF-8 text and a
  // PC client. "2000" and "1300" show that a third value in either position is refused.
  VekParseBlockMuteLineTlv("12" "201a" "301b" "501\xd0" "601c" "801i" "901s" "A02\xd0\x90", t, conv);
  EXPECT_EQ(t.ClientType, clt_PC);
  EXPECT_EQ(t.ON, u"a");
  EXPECT_EQ(t.NN, u"");  // a broken UTF-8 byte decodes to nothing
  EXPECT_EQ(t.AI, u"А");
  TVEKBlockMuteRec t2;
  // With "01", the text is in the server charset and the client is a gateway. The empty A field
  // still leaves AI as tag 9's value.
  VekParseBlockMuteLineTlv("01" "901\xc0" "A00", t2, conv);
  EXPECT_EQ(t2.AI, u"А");
  EXPECT_EQ(t2.ClientType, clt_GATEWAY);
}

TEST_F(ProtoListsTest, AdminAndAccessLines) {
  TVEKAdminRec a;
  // CM "2" gives a PC client, while "3", "22" or a missing ID fail, all with the bare admins
  // message.
  VekParseAdminLineTags("<NN>n</NN><CT>c</CT><BC>b</BC><CM>2</CM><ON>o</ON><ID>i</ID>", a, conv);
  EXPECT_EQ(a.ON, u"o");
  EXPECT_EQ(a.ClientType, clt_PC);
  for (const std::string line : {"<NN>n</NN><CT>c</CT><BC>b</BC><CM>3</CM><ON>o</ON><ID>i</ID>",
                                 "<NN>n</NN><CT>c</CT><BC>b</BC><CM>22</CM><ON>o</ON><ID>i</ID>",
                                 "<NN>n</NN><CT>c</CT><BC>b</BC><CM>2</CM><ON>o</ON>"}) {
    TVEKAdminRec r;
    EXPECT_EQ(ListError([&] { VekParseAdminLineTags(line, r, conv); }), "Unknown admins list format") << line;
  }
  TVEKAdminRec at;
  VekParseAdminLineTlv("01" "501\xc0" "901x", at, conv);
  EXPECT_EQ(at.NN, u"А");
  EXPECT_EQ(at.ClientType, clt_GATEWAY);
  for (const auto& [line, error] : std::vector<std::pair<std::string, std::string>>{
           {"01", "wrong length"}, {"x100", "wrong charset flag"}, {"0x00", "wrong client type"},
           {"01502a", "Invalid TLV: \"01502a\""}}) {
    TVEKAdminRec r;
    // The admin TLV form reports its errors under the bans/mutes prefix.
    EXPECT_EQ(ListError([&] { VekParseAdminLineTlv(line, r, conv); }), "Unknown bans/mutes list format: " + error);
  }

  TVEKRightRec r;
  VekParseAccessLineTags("<AI>0</AI><NN>n</NN><CT>c</CT><BC>b</BC><ON>o</ON><ID>i</ID>", r, conv);
  // An AI tag of "0" reads as true, and "1" as false.
  EXPECT_TRUE(r.AI);
  EXPECT_EQ(r.ID, "i");
  TVEKRightRec r1;
  VekParseAccessLineTags("<AI>1</AI><NN></NN><CT></CT><BC></BC><ON></ON><ID></ID>", r1, conv);
  EXPECT_FALSE(r1.AI);
  TVEKRightRec rt;
  VekParseAccessLineTlv("10" "002id" "202\xd0\x90" "601c", rt, conv);
  EXPECT_TRUE(rt.AI);
  EXPECT_EQ(rt.ON, u"А");
  EXPECT_EQ(rt.ID, "id");
  EXPECT_EQ(rt.CT, u"c");
  TVEKRightRec rt2;
  VekParseAccessLineTlv("01" "201\xc0", rt2, conv);
  EXPECT_FALSE(rt2.AI);
  EXPECT_EQ(rt2.ON, u"А");
  const struct {
    std::string line, error;
  } bad[] = {
      {"<AI>2</AI><NN></NN><CT></CT><BC></BC><ON></ON><ID></ID>", "Unknown access list format"},
      {"<AI>0</AI><NN></NN><CT></CT><BC></BC><ON></ON>", "Unknown access list format"},
      {"10", "Unknown access list format"},
      {"2000", "Unknown access list format"},
      {"0200", "Unknown bans/mutes list format: wrong client type"},
      {"00205a", "Unknown access list format"},
      {"002x", "Unknown access list format"},
  };
  // Access errors carry the bare access message, except a bad client type, which is reported under
  // the bans/mutes prefix.
  for (const auto& c : bad) {
    TVEKRightRec x;
    auto parse = c.line[0] == '<' ? VekParseAccessLineTags : VekParseAccessLineTlv;
    EXPECT_EQ(ListError([&] { parse(c.line, x, conv); }), c.error) << c.line;
  }
}

TEST_F(ProtoListsTest, ModesNetworksAndNotices) {
  TVEKModesArray modes = {9};
  TVEKMemoryConnection m("3\n1\n-2\n+30\n");
  // Each line is a signed number with '+' accepted, and the read replaces the previous modes.
  VekReadAccessModes(m, modes);
  EXPECT_EQ(modes, (TVEKModesArray{1, -2, 30}));
  TVEKMemoryConnection mb("2\n1\n2x\n");
  // A bad line fails the read and leaves the three modes from before.
  EXPECT_EQ(ListError([&] { VekReadAccessModes(mb, modes); }), "invalid access mode(s)");
  EXPECT_EQ(modes.size(), 3u);

  TVEKNetworksArray nets;
  TVEKMemoryConnection n("2\n\xd0\x90\nB\n");
  // With the UTF-8 flag, the bytes D0 90 decode to "А"; without it, the CP1251 byte C0 does. The
  // second read replaces the two networks with one.
  VekReadNetworks(n, conv, true, nets);
  EXPECT_EQ(nets, (TVEKNetworksArray{u"А", u"B"}));
  TVEKMemoryConnection n2("1\n\xc0\n");
  VekReadNetworks(n2, conv, false, nets);
  EXPECT_EQ(nets, (TVEKNetworksArray{u"А"}));

  auto response = [&](const std::string& script, bool networks) -> std::string {
    TVEKMemoryConnection c(script);
    TVEKNoticesArray out;
    try {
      networks ? VekReadNetworks(c, conv, false, out) : VekReadNotices(c, conv, false, out);
    } catch (const EVEKErrorInvalidServerResponse& e) {
      return e.Message();
    }
    return "";
  };
  // A network count of zero or below is refused as an empty list, and a non-number is quoted in
  // the error. Notices refuse 99999 and -1 but accept 0.
  EXPECT_NE(response("0\n", true).find("networks: \"empty network list\""), std::string::npos);
  EXPECT_NE(response("-3\n", true).find("networks: \"empty network list\""), std::string::npos);
  EXPECT_NE(response("two\n", true).find("networks: \"two\""), std::string::npos);
  EXPECT_NE(response("99999\n", false).find("notices: \"99999\""), std::string::npos);
  EXPECT_NE(response("-1\n", false).find("notices: \"-1\""), std::string::npos);
  EXPECT_EQ(response("0\n", false), "");
}

// --- Messages --------------------------------------------------------------

TEST_F(ProtoListsTest, TextMessages) {
  TVEKClientsArray three = {Client("s1", u"First"), Client("s2", u"Sender"), Client("s2", u"Later")};
  three[1].CT = u"Town";
  const TVEKClientList clients(std::move(three));

  for (int chunk : {0, 1}) {
    SCOPED_TRACE(chunk);
    // N counts the sender and the flag line.
    TVEKMemoryConnection c("4\ns2\nline one\n\xc0\nP\n\x07");
    c.ChunkSize = chunk;
    // Two entries have the ID "s2", and the sender's name and CT come from the first of them,
    // "Sender" with "Town". The flag "P" marks a private message, and the 0x07 is left for the
    // next marker.
    auto msg = VekReadTextMessage(c, conv, false, clients);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->SenderId, "s2");
    EXPECT_EQ(msg->SenderName, u"Sender");
    EXPECT_EQ(msg->SenderCity, u"Town");
    EXPECT_EQ(msg->Lines, (std::vector<std::u16string>{u"line one", u"А"}));
    EXPECT_TRUE(msg->Private);
    EXPECT_EQ(c.Unread(), 1u);

    // An N of 2 leaves no text lines. CRLF endings are accepted, the flag "A" is not private, and
    // an unknown sender gets an empty name.
    TVEKMemoryConnection u("2\nnobody\r\nA\r\n");
    u.ChunkSize = chunk;
    msg = VekReadTextMessage(u, conv, true, clients);
    ASSERT_TRUE(msg);
    EXPECT_TRUE(msg->Lines.empty());
    EXPECT_FALSE(msg->Private);
    EXPECT_EQ(msg->SenderName, u"");
  }

  // N below 2 or not a number: no message, nothing more read.
  for (const char* n : {"1", "0", "-5", "x", ""}) {
    TVEKMemoryConnection c(std::string(n) + "\nA\nP\n");
    EXPECT_FALSE(VekReadTextMessage(c, conv, false, clients)) << n;
    // 4 is the length of "A\nP\n": only the count line was read.
    EXPECT_EQ(c.Unread(), 4u) << n;
  }

  // A bad flag line drops the message; the next marker is where it should be.
  for (const char* flag : {"X", "AP", "", "p"}) {
    TVEKMemoryConnection c(std::string("3\ns1\ntext\n") + flag + "\n\x04");
    EXPECT_FALSE(VekReadTextMessage(c, conv, false, clients)) << flag;
    // The flag line is consumed even when it is refused, so only the 0x04 that starts the next
    // marker remains.
    EXPECT_EQ(c.Unread(), 1u) << flag;
  }

  // Connection failures are not swallowed.
  TVEKMemoryConnection cut("3\ns1\ntext\n");
  // The data ends before the flag line.
  EXPECT_THROW(VekReadTextMessage(cut, conv, false, clients), EVEKErrorPeerDisconnected);
  TVEKMemoryConnection slow("3\ns1\n");
  // The timeout is queued after the sender line, so it strikes while the text line is awaited.
  slow.AppendTimeout();
  slow.Append("text\nA\n");
  EXPECT_THROW(VekReadTextMessage(slow, conv, false, clients), EVEKErrorReadTimedout);
  // The last line lacks its newline, and the read ends as a disconnect rather than a timeout.
  TVEKMemoryConnection quiet("3\ns1\ntext", false);
  EXPECT_THROW(VekReadTextMessage(quiet, conv, false, clients), EVEKErrorPeerDisconnected);
  // A stop request during the message ends it as a stop, not as a message.
  TVEKMemoryConnection stopped("3\ns1\n");
  stopped.SetCloseAtEnd(false);
  // Stopping is set and the connection is kept open at its end, so the missing lines end the read
  // as EVEKErrorProtoStopped instead of a disconnect.
  stopped.Stopping = true;
  EXPECT_THROW(VekReadTextMessage(stopped, conv, false, clients), EVEKErrorProtoStopped);
}

}  // namespace
